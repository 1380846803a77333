// The broker's persistence hooks against a real database file.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/broker.hpp"
#include "persist/dbtest.hpp"

namespace qyl::persist {
namespace {

using broker::Broker;
using broker::Message;
using namespace std::chrono_literals;

class HooksTest : public testing::DBTest {
 protected:
  void TearDown() override {
    if (b_) b_->Close();  // closes the database too
    b_.reset();
    DBTest::TearDown();
  }

  // A broker over the current database, restored from it.
  Broker& start() {
    if (b_) b_->Close();
    if (!db_) reopen();
    b_ = Broker::New(broker::DefaultOptions(), nullptr, log_);
    auto st = b_->SetPersistence(db_);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return *b_;
  }
  // Closes the broker (final save, database closed) and opens the file again.
  void restart() {
    b_->Close();
    b_.reset();
    db_.reset();
    reopen();
    start();
  }
  // A session as a client would leave it: persistent, with a subscription.
  broker::SessionPtr addSession(const std::string& id, Time expiresAt, std::uint32_t expiry = 3600) {
    broker::SessionSnapshot s;
    s.ClientID = id;
    s.Version = 5;
    s.Expiry = expiry;
    s.Created = Clock::now();
    s.ExpiresAt = expiresAt;
    s.Subs = {std::make_shared<broker::Sub>(broker::NewSub(id, "t/" + id, 1, false, false, 0, 0))};
    return b_->restoreSession(s, Clock::now());
  }
  void save() {
    b_->persistSessions(true);
    db_->Sync();
  }
  // The "sessions saved" records logged so far (the database thread logs them before Sync returns).
  std::vector<nlohmann::json> saveRecords() {
    std::vector<nlohmann::json> out;
    std::istringstream in(logs_.str());
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line); j["msg"] == "sessions saved") out.push_back(j);
    return out;
  }

  std::ostringstream logs_;
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(LogLevel::Debug, true, &logs_);
  std::shared_ptr<Broker> b_;
};

Message retained(std::string topic, std::string payload, Time expires = {}) {
  Message m;
  m.Topic = std::move(topic);
  m.Payload = mqtt::Bytes::Copy(payload);
  m.QoS = 1;
  m.Retain = true;
  m.Created = Clock::now();
  m.Expires = expires;
  return m;
}

TEST_F(HooksTest, RetainedMessagesAreWrittenThroughAndRestored) {
  auto& b = start();
  b.StoreRetained(retained("keep", "1"));
  b.StoreRetained(retained("gone", "x"));
  b.StoreRetained(retained("gone", ""));
  b.StoreRetained(retained("$SYS/broker/uptime", "5"));
  b.StoreRetained(retained("short", "y", Clock::now() + 1500ms));
  db_->Sync();
  EXPECT_EQ(raw("SELECT topic FROM retained ORDER BY topic"), (std::vector<std::string>{"keep", "short"}));

  std::this_thread::sleep_for(1600ms);
  restart();
  EXPECT_EQ(b_->retained().Count(), 1);
  EXPECT_EQ(b_->stats().Retained.load(), 1);
  EXPECT_EQ(b_->retained().Match("#").at(0)->Topic, "keep");
  // The expired one is deleted from the file, not restored.
  EXPECT_EQ(raw("SELECT topic FROM retained"), std::vector<std::string>{"keep"});
}

TEST_F(HooksTest, SessionsAreRestoredOfflineAndExpiredOnesDeleted) {
  start();
  const Time later = Clock::now() + 1h;
  addSession("future", later);
  addSession("past", Clock::now() + 300ms);
  addSession("online", Clock::now() + 1h, 600);
  addSession("forever", Time{}, broker::Session::ExpiryNever);
  addSession("clean", Time{}, 0);      // ends with its connection: never saved
  save();
  EXPECT_EQ(raw("SELECT client_id FROM sessions ORDER BY client_id"),
            (std::vector<std::string>{"forever", "future", "online", "past"}));

  // As a save made while its client was connected leaves it: no deadline.
  raw("UPDATE sessions SET expires_at = 0 WHERE client_id = 'online'");
  std::this_thread::sleep_for(400ms);
  const Time before = Clock::now();
  restart();
  EXPECT_EQ(b_->stats().ClientsTotal.load(), 3);
  EXPECT_EQ(b_->GetSession("past"), nullptr);
  EXPECT_EQ(raw("SELECT count(*) FROM subscriptions WHERE client_id = 'past'"), std::vector<std::string>{"0"});
  auto future = b_->GetSession("future");
  ASSERT_NE(future, nullptr);
  EXPECT_FALSE(future->Online());
  EXPECT_EQ(UnixMilli(future->ExpiresAt()), UnixMilli(later));
  EXPECT_EQ(b_->subs().Match("t/future").size(), 1u);
  EXPECT_EQ(b_->stats().Subscriptions.load(), 3);
  // Restored without a deadline it would live for ever; its interval counts from the restore.
  auto online = b_->GetSession("online");
  ASSERT_NE(online, nullptr);
  EXPECT_GE(online->ExpiresAt(), before + 600s);
  EXPECT_LE(online->ExpiresAt(), Clock::now() + 600s);
  EXPECT_TRUE(IsZero(b_->GetSession("forever")->ExpiresAt()));
  // ... and that deadline is saved by the next save.
  save();
  EXPECT_NE(raw("SELECT expires_at FROM sessions WHERE client_id = 'online'"), std::vector<std::string>{"0"});
}

TEST_F(HooksTest, ASaveWritesOnlyWhatChanged) {
  start();
  std::vector<broker::SessionPtr> all;
  for (int k = 0; k < 50; ++k) {
    std::string id = "s";
    id += std::to_string(k);
    all.push_back(addSession(id, Clock::now() + 1h));
  }
  save();
  EXPECT_EQ(raw("SELECT count(*) FROM sessions"), std::vector<std::string>{"50"});
  auto records = saveRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "DEBUG");
  EXPECT_EQ(records[0]["sessions"], 50);
  EXPECT_EQ(records[0]["removed"], 0);
  EXPECT_EQ(records[0]["rowsWritten"], 100);  // a session and its subscription each
  EXPECT_EQ(records[0]["rowsDeleted"], 0);
  EXPECT_GT(records[0]["bytes"].get<std::int64_t>(), 0);
  EXPECT_GT(records[0]["ms"].get<double>(), 0);

  // Nothing changed, though the maintenance pass looked at every session: no database work at
  // all, and nothing logged.
  const auto writes = db_->Writes();
  b_->maintenanceTick();
  save();
  EXPECT_EQ(db_->Writes(), writes);
  EXPECT_EQ(saveRecords().size(), 1u);

  // Rows that a rewrite would replace carry a mark.
  raw("UPDATE sessions SET username = 'mark'");
  Message q = retained("t/s3", "queued");
  q.Retain = false;
  all[3]->Enqueue(q);
  all[7]->SetExpiry(0);  // no longer persistent
  b_->DropSession("s9");
  save();
  EXPECT_EQ(raw("SELECT count(*) FROM sessions WHERE username = 'mark'"), std::vector<std::string>{"47"});
  EXPECT_EQ(raw("SELECT client_id FROM sessions WHERE username != 'mark'"), std::vector<std::string>{"s3"});
  EXPECT_EQ(raw("SELECT count(*) FROM sessions WHERE client_id IN ('s7', 's9')"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw("SELECT client_id FROM queue"), std::vector<std::string>{"s3"});
  // s3 rewritten (3 rows for 2), s7 removed (2 rows); s9 went by a delete of its own.
  records = saveRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["sessions"], 1);
  EXPECT_EQ(records[1]["removed"], 1);
  EXPECT_EQ(records[1]["rowsWritten"], 3);
  EXPECT_EQ(records[1]["rowsDeleted"], 4);

  // With no persistent session left, the saved tables end up empty.
  for (auto& s : b_->Sessions()) b_->DropSession(s->ClientID);
  save();
  for (auto q : {"SELECT count(*) FROM sessions", "SELECT count(*) FROM subscriptions", "SELECT count(*) FROM queue",
                 "SELECT count(*) FROM inflight", "SELECT count(*) FROM incoming_qos2"})
    EXPECT_EQ(raw(q), std::vector<std::string>{"0"}) << q;
}

TEST_F(HooksTest, InflightMessagesComeBackInTheOrderSent) {
  start();
  auto s = addSession("c", Clock::now() + 1h);
  for (auto [id, state] : {std::pair{65535, 0}, {1, 2}, {2, 1}}) {
    mqtt::Publish p;
    p.QoS = state == 0 ? 1 : 2;
    p.Topic = "t/c";
    p.Payload = mqtt::Bytes::Copy("m" + std::to_string(id));
    ASSERT_TRUE(s->fillInflight(static_cast<std::uint16_t>(id), p, state));
  }
  ASSERT_EQ(s->addIncomingQoS2(9, 100), broker::Session::IncomingQoS2::Added);
  restart();
  auto r = b_->GetSession("c");
  ASSERT_NE(r, nullptr);
  std::vector<std::pair<int, int>> got;
  for (auto& e : r->PendingRedelivery()) got.emplace_back(e->Packet.PacketID, e->State.load());
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{65535, 0}, {1, 2}, {2, 1}}));
  EXPECT_EQ(r->PendingRedelivery()[2]->Packet.Payload.view(), "m2");
  EXPECT_EQ(r->addIncomingQoS2(9, 100), broker::Session::IncomingQoS2::Duplicate);
}

TEST_F(HooksTest, AnUnreadableRowDoesNotStopTheStart) {
  start();
  b_->StoreRetained(retained("fine", "1"));
  addSession("s", Clock::now() + 1h);
  save();
  raw("INSERT INTO retained (topic, payload, qos, props, created) VALUES ('broken', x'00', 1, 'no json', 1);"
      "INSERT INTO sessions (client_id, version, expiry, created, will) VALUES ('broken', 5, 60, 1, 'no json')");
  restart();
  EXPECT_EQ(b_->retained().Count(), 1);
  EXPECT_NE(b_->GetSession("s"), nullptr);
  EXPECT_EQ(b_->GetSession("broken"), nullptr);
}

}  // namespace
}  // namespace qyl::persist
