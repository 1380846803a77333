#include <gtest/gtest.h>

#include "app/journal.hpp"
#include "testdir.hpp"

namespace qyl::app {
namespace {

using namespace std::chrono_literals;

class JournalTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto db = persist::SQLite::Open(path("broker.db"));
    ASSERT_TRUE(db);
    db_ = *db;
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    TempDirTest::TearDown();
  }
  std::int64_t count(std::vector<std::string> kinds = {}) {
    auto page = db_->Events(persist::EventQuery{.Kinds = std::move(kinds)});
    EXPECT_TRUE(page);
    return page ? page->Total : -1;
  }
  static broker::Event ev(const char* kind, Time at = Clock::now()) {
    return broker::Event{.Kind = kind, .At = at, .ClientID = "c"};
  }

  std::shared_ptr<persist::SQLite> db_;
  broker::EventBus bus_{100, 10};
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(LogLevel::Error, false);
};

TEST_F(JournalTest, KeepsWhatMattersAndWritesTheLastBatchAtStop) {
  journalWriter w(db_, log_, {true, 0, 0ns});
  w.Start(bus_);
  for (int k = 0; k < 450; ++k) bus_.Publish(ev(k % 3 == 0 ? "connect" : "publish"));
  for (auto kind : {"subscribe", "unsubscribe", "auth_fail", "disconnect"}) bus_.Publish(ev(kind));
  w.Stop();
  EXPECT_EQ(count({"connect"}), 150);
  EXPECT_EQ(count(), 152);
  EXPECT_EQ(w.Missed(), 0u);
}

TEST_F(JournalTest, DisabledWritesNothingButPurgeStillTrims) {
  std::vector<broker::Event> old(30, ev("connect", Clock::now() - 48h));
  ASSERT_TRUE(db_->AppendEvents(old));
  ASSERT_TRUE(db_->AppendEvents(std::vector<broker::Event>(20, ev("disconnect"))));
  journalWriter w(db_, log_, {false, 10, 24h});
  w.Start(bus_);  // purges at start
  bus_.Publish(ev("connect"));
  w.Stop();
  EXPECT_EQ(count({"connect"}), 0);
  EXPECT_EQ(count(), 10);
}

}  // namespace
}  // namespace qyl::app
