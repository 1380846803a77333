// Durable acknowledgements against a real database file: the group commit, appended queue rows
// beside session snapshots, a full database that keeps its writes, and the files' modes.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/session.hpp"
#include "persist/dbtest.hpp"

namespace qyl::persist {
namespace {

using broker::DurableOutcome;
using namespace std::chrono_literals;

broker::MessagePtr msg(const std::string& payload, std::size_t pad = 0) {
  broker::Message m;
  m.Topic = "t";
  m.Payload = mqtt::Bytes::Copy(payload + std::string(pad, 'x'));
  m.QoS = 1;
  m.Created = Clock::now();
  return std::make_shared<const broker::Message>(std::move(m));
}

// "m" + 7 as "m7" (built by appending: GCC 12 warns, wrongly, on operator+ here).
std::string numbered(const char* prefix, int k) {
  std::string s(prefix);
  s.append(std::to_string(k));
  return s;
}

broker::SessionSnapshot session(const std::string& id, std::vector<broker::MessagePtr> queue, std::uint64_t mark) {
  broker::SessionSnapshot s;
  s.ClientID = id;
  s.Version = 5;
  s.Expiry = 3600;
  s.Created = Clock::now();
  s.Queue = std::move(queue);
  s.QueueMark = mark;
  return s;
}

class DurableTest : public testing::DBTest {
 protected:
  DurableOutcome durable() {
    std::promise<DurableOutcome> p;
    db_->WhenDurable([&](DurableOutcome o) { p.set_value(o); });
    return p.get_future().get();
  }
  // The queued payloads (without padding) of one saved session, in load order.
  std::vector<std::string> queued(const std::string& id) {
    auto l = db_->LoadSessions();
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (const auto& s : l->Items)
      if (s.ClientID == id)
        for (const auto& m : s.Queue) out.emplace_back(m->Payload.view().substr(0, m->Payload.view().find('x')));
    return out;
  }
};

TEST_F(DurableTest, AppendedMessagesFollowTheSnapshotAndARewriteKeepsOnlyTheLaterOnes) {
  db_->SaveSessionNow(session("c", {msg("a"), msg("b")}, 10));
  db_->AppendQueued("c", 11, msg("c"));
  db_->AppendQueued("c", 12, msg("d"));
  ASSERT_EQ(durable(), DurableOutcome::Stored);
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"a", "b", "c", "d"}));

  // a and b were delivered, c is still queued and was captured (mark 11); d came after.
  db_->SaveSessions(broker::SessionChanges{{session("c", {msg("c")}, 11)}, {}});
  db_->Sync();
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"c", "d"}));
  // An append that reaches the storage after a snapshot holding it adds nothing.
  db_->AppendQueued("c", 11, msg("c"));
  ASSERT_EQ(durable(), DurableOutcome::Stored);
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"c", "d"}));

  // The next run's marks start again from 1: its rows still sort after the old ones, and its first
  // rewrite replaces them all.
  reopen();
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"c", "d"}));
  db_->AppendQueued("c", 1, msg("e"));
  ASSERT_EQ(durable(), DurableOutcome::Stored);
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"c", "d", "e"}));
  db_->SaveSessions(broker::SessionChanges{{session("c", {msg("d"), msg("e")}, 1)}, {}});
  db_->Sync();
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"d", "e"}));
  db_->DeleteSessionRecord("c");
  db_->Sync();
  EXPECT_EQ(raw("SELECT COUNT(*) FROM queue"), (std::vector<std::string>{"0"}));
}

TEST_F(DurableTest, WaitersHearInTheOrderTheyAskedAndShareCommits) {
  db_->SaveSessionNow(session("c", {}, 0));
  constexpr int kN = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::atomic<bool> allStored{true};
  for (int k = 0; k < kN; ++k) {
    db_->AppendQueued("c", static_cast<std::uint64_t>(k + 1), msg(numbered("m", k)));
    db_->WhenDurable([&, k](DurableOutcome o) {
      if (o != DurableOutcome::Stored) allStored = false;
      std::lock_guard lk(mu);
      order.push_back(k);
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return order.size() == kN; }));
  EXPECT_TRUE(allStored);
  for (int k = 0; k < kN; ++k) ASSERT_EQ(order[k], k);
  lk.unlock();
  EXPECT_EQ(queued("c").size(), static_cast<std::size_t>(kN));
}

TEST_F(DurableTest, AFullDatabaseKeepsItsWritesAndWritesThemOnceThereIsRoom) {
  // Shared with the handler, which the database thread may still call after a failed check.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<broker::StorageHealth> health;
  };
  auto seen = std::make_shared<Seen>();
  auto& [mu, cv, health] = *seen;
  db_->SetHealthHandler([seen](const broker::StorageHealth& h) {
    std::lock_guard lk(seen->mu);
    seen->health.push_back(h);
    seen->cv.notify_all();
  });
  db_->SaveSessionNow(session("c", {}, 0));
  ASSERT_EQ(durable(), DurableOutcome::Stored);
  auto pages = raw("PRAGMA page_count");
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(db_->SetMaxPages(std::stoll(pages[0])));

  for (int k = 0; k < 4; ++k) db_->AppendQueued("c", static_cast<std::uint64_t>(k + 1), msg(numbered("q", k), 20000));
  auto r = msg("r", 20000);
  broker::Message rm = *r;
  rm.Topic = "ret";
  rm.Retain = true;
  db_->SaveRetained(std::make_shared<const broker::Message>(rm));
  EXPECT_EQ(durable(), DurableOutcome::Full);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !health.empty(); }));
    EXPECT_TRUE(health[0].Failing);
    EXPECT_TRUE(health[0].Full);
    EXPECT_NE(health[0].Text.find("full"), std::string::npos) << health[0].Text;
  }
  // Still full: the next waiter hears the same, and nothing was dropped on the way.
  db_->AppendQueued("c", 5, msg("q4", 20000));
  EXPECT_EQ(durable(), DurableOutcome::Full);

  ASSERT_TRUE(db_->SetMaxPages(0));
  {
    // The kept writes are tried again on their own, about a second later.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return health.size() >= 2; }));
    EXPECT_FALSE(health[1].Failing);
  }
  EXPECT_EQ(durable(), DurableOutcome::Stored);
  EXPECT_EQ(queued("c"), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
  EXPECT_EQ(raw("SELECT topic FROM retained"), (std::vector<std::string>{"ret"}));
  EXPECT_TRUE(failures().empty());
}

TEST_F(DurableTest, TheDatabaseAndItsCompanionFilesAreTheOwnersOnly) {
  (void)db_->Close();
  db_.reset();
  std::filesystem::remove(path_);
  const mode_t old = ::umask(022);
  reopen();
  db_->SaveSessionNow(session("c", {msg("a")}, 0));
  ASSERT_EQ(durable(), DurableOutcome::Stored);
  // Left by an older version with the wider mode: narrowed at the next open.
  (void)db_->Close();
  db_.reset();
  ::chmod(path_.c_str(), 0644);
  reopen();
  db_->AppendQueued("c", 1, msg("b"));
  ASSERT_EQ(durable(), DurableOutcome::Stored);
  ::umask(old);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "broker.db" << suffix;
  }
}

}  // namespace
}  // namespace qyl::persist
