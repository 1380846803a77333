/*
 * Runs the SQLite store against a real file and checks that what goes in survives a restart. Tests
 * hand records to db_, which queues retained, delayed and session changes and writes them later,
 * so Sync, Close or reopen has to come before a check that depends on them. Results are then read
 * in two ways: raw runs SQL directly and returns rows as text with columns joined by a bar, while
 * the Load functions return the decoded Items along with the Skipped rows. Errors of queued writes
 * surface through failures(), whereas event calls return their own result.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "persist/dbtest.hpp"

namespace qyl::persist {
namespace {

using broker::Message;
using testing::DBTest;
using namespace std::chrono_literals;

// Times in these tests are milliseconds since the Unix epoch, the same unit the time columns hold,
// so at(1000) can be compared directly with a raw value of 1000.
Time at(std::int64_t ms) { return FromUnixMilli(ms); }

// Created is a fixed instant and not the current time, so two calls with the same arguments build
// equal messages. The delayed test relies on this when it compares a loaded message with a fresh
// msg("x", "2").
Message msg(std::string topic, std::string payload, std::uint8_t qos = 1) {
  Message m;
  m.Topic = std::move(topic);
  m.Payload = mqtt::Bytes::Copy(payload);
  m.QoS = qos;
  m.Created = at(1'700'000'000'123);
  return m;
}

// ---------------------------------------------------------------- file and schema

TEST_F(DBTest, OpenCreatesTheSchemaAndReopeningChangesNothing) {
  // The name filter drops SQLite's own internal objects, such as automatic indexes for primary
  // keys. Sorting by type first puts the indexes ahead of the tables in the expected list.
  auto objects = raw("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  EXPECT_EQ(objects, (std::vector<std::string>{
                         "index|idx_delayed_due", "index|idx_events_at", "index|idx_events_kind_at",
                         "index|idx_events_remote", "index|idx_retained_expires", "table|delayed", "table|events",
                         "table|incoming_qos2", "table|inflight", "table|queue", "table|retained", "table|sessions",
                         "table|subscriptions"}));
  // The second open meets a file that already has its schema, so creating it must neither fail nor
  // add anything.
  reopen();
  EXPECT_EQ(raw("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"), objects);
  // WAL mode is recorded in the database file, so it also holds after the reopen.
  EXPECT_EQ(raw("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// Builds a retained table without the prefix column by hand, then lets the store open it. The
// column must appear, and the row written before it existed must still load.
TEST_F(DBTest, OpenAddsThePrefixColumnToAnOlderFile) {
  // The store has to let go of its file first. Removing the whole directory also takes away any
  // write-ahead log left beside the database, which must not be paired with the new file.
  ASSERT_TRUE(db_->Close());
  db_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &c), SQLITE_OK);
  // The INSERT names no columns, so its seven values fill the seven columns in order: topic 'a', a
  // one-byte payload, QoS 0, no properties, created 5, no expiry and an empty origin.
  ASSERT_EQ(sqlite3_exec(c,
                         "CREATE TABLE retained (topic TEXT PRIMARY KEY, payload BLOB NOT NULL, qos INTEGER NOT NULL, "
                         "props BLOB, created INTEGER NOT NULL, expires INTEGER NOT NULL DEFAULT 0, origin TEXT);"
                         "INSERT INTO retained VALUES ('a', x'01', 0, NULL, 5, 0, '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(c);
  reopen();
  EXPECT_EQ(raw("SELECT name FROM pragma_table_info('retained') WHERE name = 'prefix'"), std::vector<std::string>{"prefix"});
  auto loaded = db_->LoadRetained();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Items.size(), 1u);
  EXPECT_EQ(loaded->Items[0].Topic, "a");
}

// SQLite does not read the header when a file is opened, only at the first access. A file of 4096
// 'x' bytes therefore fails at the connecting step, while a missing directory already fails at
// opening, and the two error prefixes tell these cases apart.
TEST_F(DBTest, OpenRefusesAFileThatIsNotADatabase) {
  const std::string bad = dir_ + "/junk.db";
  std::ofstream(bad) << std::string(4096, 'x');
  auto db = SQLite::Open(bad);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Text().starts_with("persist: connecting to " + bad + ": ")) << db.error().Text();
  auto missingDir = SQLite::Open(dir_ + "/no/such/dir/broker.db");
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().Text().starts_with("persist: opening ")) << missingDir.error().Text();
}

TEST_F(DBTest, StatsCountRowsAndVacuumWorksOnAnEmptyFile) {
  auto s = db_->Stats();
  ASSERT_TRUE(s);
  // Row counts cannot be negative, so a sum of zero proves that all seven are zero.
  EXPECT_EQ(s->Retained + s->Sessions + s->Subscriptions + s->Queued + s->Inflight + s->Delayed + s->Events, 0);
  // The size is defined as page count times page size. The length of the main file would be a poor
  // reference, since in WAL mode recent pages may still be in the log.
  const auto pages = std::stoll(raw("PRAGMA page_count")[0]), size = std::stoll(raw("PRAGMA page_size")[0]);
  EXPECT_EQ(s->SizeBytes, pages * size);
  EXPECT_TRUE(db_->Vacuum());

  // There is no Sync here: the retained change must be counted by the time Stats runs, after
  // AppendEvents has returned.
  db_->SaveRetained(std::make_shared<Message>(msg("x", "1")));
  ASSERT_TRUE(db_->AppendEvents({broker::Event{.Kind = "connect", .At = at(1)}}));
  s = db_->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Retained, 1);
  EXPECT_EQ(s->Events, 1);
}

// ---------------------------------------------------------------- retained

TEST_F(DBTest, RetainedMessagesRoundTripWithTheirProperties) {
  // The payload starts with a zero byte, so its length is given explicitly; without it the string
  // would end up empty. The user properties repeat the key "k" and are not sorted, which shows
  // that both duplicates and order survive storage.
  Message full = msg("a/b", std::string("\x00\xff\x10", 3), 2);
  full.Origin = "pub";
  full.Expires = at(1'900'000'000'000);
  full.Props.emplace();
  full.Props->ContentType = "text/plain";
  full.Props->CorrelationData = mqtt::Bytes::Copy(std::string("\x00\x01\xfe", 3));
  full.Props->User = {{"k", "1"}, {"a", "2"}, {"k", "3"}};
  Message bare = msg("a/c", "x", 0);

  // The second save of "a/b" must replace the first, since the table keeps one row per topic. The
  // expected list below has two rows for three saves.
  db_->SaveRetained(std::make_shared<Message>(msg("a/b", "first")));
  db_->SaveRetained(std::make_shared<Message>(full));
  db_->SaveRetained(std::make_shared<Message>(bare));
  reopen();
  // The columns read as topic, expiry, origin and whether props is NULL. For "a/c" that gives
  // expiry 0, an empty origin between two bars, and 1 because a message without properties stores
  // NULL.
  EXPECT_EQ(raw("SELECT topic, expires, origin, props IS NULL FROM retained ORDER BY topic"),
            (std::vector<std::string>{"a/b|1900000000000|pub|0", "a/c|0||1"}));

  auto loaded = db_->LoadRetained();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->Items.size(), 2u);
  // The test does not depend on the load order, so the items are sorted by topic before being
  // compared by position.
  std::sort(loaded->Items.begin(), loaded->Items.end(), [](auto& x, auto& y) { return x.Topic < y.Topic; });
  // The messages were saved without the retain flag, but loading sets it, so the expected values
  // need it before the comparison.
  full.Retain = bare.Retain = true;
  EXPECT_EQ(loaded->Items[0], full);
  EXPECT_EQ(loaded->Items[1], bare);
  EXPECT_TRUE(IsZero(loaded->Items[1].Expires));
}

TEST_F(DBTest, RetainedChangesKeepTheirOrderPerTopic) {
  // Queued in quick succession: whatever the batching, the last change of each topic wins.
  for (int k = 0; k < 50; ++k) {
    // The five topics take turns, so their last saves are k = 45 to 49. Every seventh step also
    // deletes the topic just saved: k = 42 removes t/2, which comes back with 47, while k = 49
    // saves t/4 and deletes it straight away.
    db_->SaveRetained(std::make_shared<Message>(msg("t/" + std::to_string(k % 5), std::to_string(k))));
    if (k % 7 == 0) db_->DeleteRetained("t/" + std::to_string(k % 5));
  }
  // Neither delete finds a row: t/4 already went at k = 49 and the other topic never existed.
  // Deleting nothing must not count as a failure, which the empty failures() at the end confirms.
  db_->DeleteRetained("t/4");
  db_->DeleteRetained("never/saved");
  reopen();
  EXPECT_EQ(raw("SELECT topic, payload FROM retained ORDER BY topic"),
            (std::vector<std::string>{"t/0|45", "t/1|46", "t/2|47", "t/3|48"}));
  EXPECT_TRUE(failures().empty());
}

TEST_F(DBTest, RetainedChangesLandUnaskedAndABusyTopicCostsOneWritePerFlush) {
  // Nobody syncs: the change must reach the file on its own, within a flush period or so.
  db_->SaveRetained(std::make_shared<Message>(msg("alone", "1")));
  // Five seconds is only an upper bound for a slow machine; the loop ends as soon as the first
  // write is counted.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (db_->Writes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Nothing else has been written since the fixture opened the file, so the counter must read
  // exactly one.
  ASSERT_EQ(db_->Writes(), 1u) << "a lone retained change was never written";

  // Republished far faster than the flushes come: each flush writes the topic's latest once.
  const auto before = db_->Writes();
  // A flush may start while this loop is still running, and Sync then writes the remainder. That
  // makes two writes the limit for 2000 saves, and the surviving payload is the last one, 1999.
  for (int k = 0; k < 2000; ++k) db_->SaveRetained(std::make_shared<Message>(msg("busy", std::to_string(k))));
  db_->Sync();
  EXPECT_LE(db_->Writes() - before, 2u);
  EXPECT_EQ(raw("SELECT payload FROM retained WHERE topic = 'busy'"), std::vector<std::string>{"1999"});

  // Waiting changes are written by Close; one made after it is reported, not silently dropped.
  db_->SaveRetained(std::make_shared<Message>(msg("at/close", "x")));
  // Close must not report a failure for "at/close"; the single entry expected below belongs to the
  // delete made afterwards.
  ASSERT_TRUE(db_->Close());
  db_->DeleteRetained("after/close");
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].What, broker::WriteFailure::Op::DeleteRetained);
  EXPECT_EQ(f[0].Key, "after/close");
  reopen();
  EXPECT_EQ(raw("SELECT topic FROM retained ORDER BY topic"), (std::vector<std::string>{"alone", "at/close", "busy"}));
}

// One damaged row must not cost the others. Loading returns the good message and lists each bad
// row under its topic, with an error that says why.
TEST_F(DBTest, AnUnreadableRetainedRowIsSkippedWithItsKey) {
  db_->SaveRetained(std::make_shared<Message>(msg("good", "1")));
  db_->Sync();
  // Plain SQL gets rows past the store's own encoding. The three are broken in different ways:
  // properties that are not JSON, a QoS of 7 where 2 is the highest, and a wildcard in a topic
  // name.
  raw("INSERT INTO retained (topic, payload, qos, props, created) VALUES ('bad/props', x'00', 1, '{not json', 1),"
      " ('bad/qos', x'00', 7, NULL, 1), ('bad/+', x'00', 0, NULL, 1)");
  auto loaded = db_->LoadRetained();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Items.size(), 1u);
  EXPECT_EQ(loaded->Items[0].Topic, "good");
  std::vector<std::string> keys;
  for (auto& s : loaded->Skipped) keys.push_back(s.Key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"bad/+", "bad/props", "bad/qos"}));
  for (auto& s : loaded->Skipped) EXPECT_TRUE(s.Err.Text().starts_with("persist: ")) << s.Err.Text();
}

// ---------------------------------------------------------------- delayed

TEST_F(DBTest, DelayedRecordsLoadEarliestDueFirstAndADeleteAfterASaveSticks) {
  // The payload repeats the identifier, so a record paired with the wrong message would show up.
  auto d = [](std::uint64_t id, std::int64_t due) {
    return broker::DelayedMessage{id, at(due), "$delayed/5/x", msg("x", std::to_string(id))};
  };
  db_->SaveDelayed(d(1, 3000));
  db_->SaveDelayed(d(2, 1000));
  db_->SaveDelayed(d(3, 2000));
  db_->SaveDelayed(d(4, 500));
  db_->DeleteDelayed(4);  // released at once: its insert is ahead of it in the queue
  // Saving identifier 3 again replaces its record, moving the due time from 2000 to 2500.
  db_->SaveDelayed(d(3, 2500));
  reopen();
  auto loaded = db_->LoadDelayed();
  ASSERT_TRUE(loaded);
  std::vector<std::pair<std::uint64_t, std::int64_t>> got;
  for (auto& x : loaded->Items) got.emplace_back(x.ID, UnixMilli(x.Due));
  // Ordered by due time and not by identifier: 2 at 1000, 3 at its new 2500, then 1 at 3000.
  // Identifier 4 would have come first at 500 had its delete been lost.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{2, 1000}, {3, 2500}, {1, 3000}}));
  EXPECT_EQ(loaded->Items[0].Source, "$delayed/5/x");
  EXPECT_EQ(loaded->Items[0].Message, msg("x", "2"));
}

// ---------------------------------------------------------------- sessions

broker::SessionSnapshot snapshot(std::string id) {
  // Fills the scalar fields with recognisable values. The lists, the will and LastDisconnect stay
  // unset, so a test adds what it needs and can check that an unset time loads as zero.
  broker::SessionSnapshot s;
  s.ClientID = id;
  s.Username = "user";
  s.Version = 5;
  s.Expiry = 3600;
  s.Created = at(1000);
  s.LastConnect = at(2000);
  s.ExpiresAt = at(1'900'000'000'000);
  s.NextPacketID = 9;
  s.ReceiveMax = 20;
  s.MsgsSent = 3;
  s.BytesRecv = 77;
  return s;
}

// Derives everything from the identifier and state, so a test can rebuild the expected entry by
// calling this again with the same two arguments. Dup is set for any state other than 0.
broker::InflightSnapshot inflight(std::uint16_t id, int state) {
  broker::InflightSnapshot f;
  f.PacketID = id;
  f.State = state;
  f.Sent = at(5000 + id);
  f.Dup = state != 0;
  f.Message = msg("q/" + std::to_string(id), "p" + std::to_string(id), 1);
  // Cleared on the saved message and on the expected one alike, so the round trip says nothing
  // about a creation time on inflight messages.
  f.Message.Created = {};
  return f;
}

TEST_F(DBTest, SessionsRoundTripInTheirSavedOrder) {
  auto s = snapshot("c1");
  // Given with "z/#" first, yet stored in filter order: '$' sorts before 'z', so the rows are
  // expected the other way round.
  s.Subs = {std::make_shared<broker::Sub>(broker::NewSub("c1", "z/#", 1, false, false, 0, 0)),
            std::make_shared<broker::Sub>(broker::NewSub("c1", "$share/g/a/+", 2, true, true, 1, 7))};
  for (auto p : {"m0", "m1", "m2"}) s.Queue.push_back(std::make_shared<Message>(msg("q", p)));
  // Sent across the wrap of packet identifiers, and one acknowledged out of order.
  for (auto [id, st] : {std::pair{65534, 0}, {65535, 2}, {1, 1}, {7, 0}, {3, 0}})
    s.Inflight.push_back(inflight(static_cast<std::uint16_t>(id), st));
  // Deliberately out of order, as these identifiers load in ascending order, 4 before 40.
  s.IncomingQoS2 = {40, 4};
  s.Will = std::make_shared<Message>(msg("will", "bye", 1));
  s.WillDelay = 30;
  auto noWill = snapshot("c2");

  // The first list holds sessions to write, the second the client identifiers to remove.
  db_->SaveSessions({{s, noWill}, {}});
  reopen();
  // Queue positions are numbered from 0 within a session, which is what keeps the messages in
  // order on loading.
  EXPECT_EQ(raw("SELECT seq FROM queue WHERE client_id = 'c1' ORDER BY seq"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(raw("SELECT filter FROM subscriptions ORDER BY rowid"), (std::vector<std::string>{"$share/g/a/+", "z/#"}));
  EXPECT_EQ(raw("SELECT will IS NULL FROM sessions ORDER BY client_id"), (std::vector<std::string>{"0", "1"}));

  auto loaded = db_->LoadSessions();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->Skipped.empty());
  ASSERT_EQ(loaded->Items.size(), 2u);
  // Puts "c1" at index 0 and "c2" at index 1, whatever order the sessions load in.
  std::sort(loaded->Items.begin(), loaded->Items.end(), [](auto& x, auto& y) { return x.ClientID < y.ClientID; });
  const auto& got = loaded->Items[0];
  EXPECT_EQ(got.Username, "user");
  EXPECT_EQ(got.Expiry, 3600u);
  EXPECT_EQ(got.ExpiresAt, s.ExpiresAt);
  EXPECT_TRUE(IsZero(got.LastDisconnect));
  EXPECT_EQ(got.NextPacketID, 9);
  EXPECT_EQ(got.ReceiveMax, 20);
  EXPECT_EQ(got.MsgsSent, 3u);
  EXPECT_EQ(got.BytesRecv, 77u);
  EXPECT_EQ(got.WillDelay, 30u);
  ASSERT_TRUE(got.Will);
  EXPECT_EQ(*got.Will, *s.Will);
  std::vector<std::string> filters;
  for (auto& sub : got.Subs) filters.push_back(sub->Filter);
  std::sort(filters.begin(), filters.end());
  EXPECT_EQ(filters, (std::vector<std::string>{"$share/g/a/+", "z/#"}));
  ASSERT_EQ(got.Queue.size(), 3u);
  EXPECT_EQ(got.Queue[2]->Payload.view(), "m2");
  std::vector<int> ids, states;
  for (auto& f : got.Inflight) {
    ids.push_back(f.PacketID);
    states.push_back(f.State);
  }
  // The order of sending has to survive, not the numeric order. Sorting by identifier would give
  // 1, 3, 7, 65534, 65535 and lose the wrap from 65535 to 1.
  EXPECT_EQ(ids, (std::vector<int>{65534, 65535, 1, 7, 3}));
  EXPECT_EQ(states, (std::vector<int>{0, 2, 1, 0, 0}));
  EXPECT_EQ(got.Inflight[1].Message, inflight(65535, 2).Message);
  EXPECT_TRUE(got.Inflight[1].Dup);
  EXPECT_EQ(got.IncomingQoS2, (std::vector<std::uint16_t>{4, 40}));
  EXPECT_FALSE(loaded->Items[1].Will);
}

TEST_F(DBTest, ASaveTouchesOnlyTheSessionsItNames) {
  db_->SaveSessions({{snapshot("a"), snapshot("b"), snapshot("c")}, {}});
  db_->Sync();
  // Marks the rows as they are now: a save that rewrote "b" would lose the mark.
  raw("UPDATE sessions SET username = 'untouched' WHERE client_id = 'b'");
  auto a2 = snapshot("a");
  a2.Queue.push_back(std::make_shared<Message>(msg("q", "new")));
  // One call rewrites "a", removes "c" and names a client that has no row, which must be harmless.
  // "b" is in neither list and has to keep its marked username.
  db_->SaveSessions({{a2}, {"c", "never-saved"}});
  reopen();
  EXPECT_EQ(raw("SELECT client_id, username FROM sessions ORDER BY client_id"),
            (std::vector<std::string>{"a|user", "b|untouched"}));
  EXPECT_EQ(raw("SELECT client_id, seq FROM queue"), (std::vector<std::string>{"a|0"}));

  // Removing a session has to take its queued message along, or the row would stay behind without
  // an owner.
  db_->DeleteSessionRecord("a");
  reopen();
  EXPECT_EQ(raw("SELECT client_id FROM sessions"), std::vector<std::string>{"b"});
  EXPECT_EQ(raw("SELECT count(*) FROM queue"), std::vector<std::string>{"0"});
  EXPECT_TRUE(failures().empty());
}

TEST_F(DBTest, ASaveReportsItsRowsBytesAndTime) {
  std::mutex mu;
  std::vector<broker::SessionSave> saves;
  // The callback may run on another thread, so mu guards saves, and the checks below hold it too.
  // It captures both by reference, and the last Sync makes sure all three reports are in before
  // they are read.
  auto done = [&](const broker::SessionSave& r) {
    std::lock_guard lk(mu);
    saves.push_back(r);
  };
  auto a = snapshot("a");
  a.Subs = {std::make_shared<broker::Sub>(broker::NewSub("a", "x/1", 1, false, false, 0, 0)),
            std::make_shared<broker::Sub>(broker::NewSub("a", "x/2", 1, false, false, 0, 0))};
  db_->SaveSessions({{a, snapshot("b"), snapshot("c")}, {}}, done);
  // "a" rewritten with one queued message instead of its subscriptions, "c" removed.
  auto a2 = snapshot("a");
  a2.Queue.push_back(std::make_shared<Message>(msg("q", "new")));
  db_->SaveSessions({{a2}, {"c", "never-saved"}}, done);
  // Fails part-way: nothing is written, so nothing is counted.
  db_->Sync();
  // With this table gone the save of "d", which has an identifier to put there, cannot complete.
  // The removal of "b" requested in the same call must be undone with it.
  raw("DROP TABLE incoming_qos2");
  auto d = snapshot("d");
  d.IncomingQoS2 = {5};
  db_->SaveSessions({{d}, {"b"}}, done);
  db_->Sync();

  struct Want {
    bool ok;
    std::int64_t written, deleted;
  };
  // First save: three session rows and two subscriptions make 5 written. Second: the session row
  // of "a" and its queued message make 2 written, while the old row of "a", its two subscriptions
  // and the row of "c" make 4 deleted; the unknown client adds nothing. Third: rolled back, so
  // both counts are 0.
  const Want want[] = {{true, 5, 0}, {true, 2, 4}, {false, 0, 0}};
  std::lock_guard lk(mu);
  ASSERT_EQ(saves.size(), std::size(want));
  for (std::size_t k = 0; k < saves.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(saves[k].Ok, want[k].ok);
    EXPECT_EQ(saves[k].RowsWritten, want[k].written);
    EXPECT_EQ(saves[k].RowsDeleted, want[k].deleted);
    EXPECT_GT(saves[k].Took.count(), 0);
    // Whole pages of the write-ahead log, only for a committed save.
    if (want[k].ok) {
      EXPECT_GT(saves[k].BytesWritten, 0);
      // SQLite page sizes are powers of two starting at 512, so a whole number of pages divides by
      // 512 whatever size the file uses.
      EXPECT_EQ(saves[k].BytesWritten % 512, 0);
    } else {
      EXPECT_EQ(saves[k].BytesWritten, 0);
    }
  }
  // The failed save is reported here as well as through its callback, and the two good ones leave
  // no entry.
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0].What, broker::WriteFailure::Op::SaveSessions);
}

TEST_F(DBTest, UnreadableSessionRowsAreSkippedAndOrphansIgnored) {
  auto s = snapshot("ok");
  s.Queue = {std::make_shared<Message>(msg("q", "1")), std::make_shared<Message>(msg("q", "2"))};
  db_->SaveSessions({{s, snapshot("badwill")}, {}});
  db_->Sync();
  // Four kinds of damage: a will that cannot be decoded, a queued message with QoS 9, a
  // subscription whose session does not exist, and a session with protocol version 99.
  raw("UPDATE sessions SET will = 'garbage' WHERE client_id = 'badwill';"
      "UPDATE queue SET data = '{\"topic\":\"q\",\"qos\":9}' WHERE client_id = 'ok' AND seq = 0;"
      "INSERT INTO subscriptions VALUES ('ghost', 'x', '{}');"
      "INSERT INTO sessions (client_id, version, expiry, created) VALUES ('badversion', 99, 1, 1)");
  auto loaded = db_->LoadSessions();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->Items.size(), 1u);
  EXPECT_EQ(loaded->Items[0].ClientID, "ok");
  ASSERT_EQ(loaded->Items[0].Queue.size(), 1u);
  EXPECT_EQ(loaded->Items[0].Queue[0]->Payload.view(), "2");
  std::vector<std::string> skipped;
  for (auto& r : loaded->Skipped) skipped.push_back(r.Table + ":" + r.Key);
  std::sort(skipped.begin(), skipped.end());
  // A bad queue row costs just that message and is named by client and position, while a bad will
  // or version costs the whole session. The subscription of "ghost" is neither loaded nor listed.
  EXPECT_EQ(skipped, (std::vector<std::string>{"queue:ok 0", "sessions:badversion", "sessions:badwill"}));
}

// ---------------------------------------------------------------- journal

broker::Event ev(std::string kind, std::int64_t ms, std::string remote = "", std::string detail = "") {
  broker::Event e;
  e.Kind = std::move(kind);
  e.At = at(ms);
  e.Remote = std::move(remote);
  e.Detail = std::move(detail);
  return e;
}

TEST_F(DBTest, EventPagesFilterAndCount) {
  std::vector<broker::Event> batch;
  // Odd k gives "connect" and even k "disconnect", one event per millisecond from 10000 to 11199.
  // With the four below and the one appended separately the journal holds 1205.
  for (int k = 0; k < 1200; ++k) batch.push_back(ev(k % 2 ? "connect" : "disconnect", 10'000 + k));
  batch.push_back(ev("auth_fail", 50'000, "10.0.0.7"));
  batch.push_back(ev("banned", 50'001, "192.168.1.1", "from 10.0.0.9"));
  batch.push_back(ev("banned", 50'002, "172.16.0.1"));
  batch.push_back(ev("auth_fail", 50'003, "10.0.0.8"));
  ASSERT_TRUE(db_->AppendEvents(batch));
  ASSERT_TRUE(db_->AppendEvents({ev("error", 50'003, "", "same instant, later")}));

  // A limit of 0 or 5000 falls back to 200, so a limit that is too large is not cut to the
  // maximum, while 1000 is still honoured. A negative offset counts as 0, and offset 1200 leaves 5
  // of the 1205 rows. Total ignores paging.
  struct Case {
    std::int64_t limit, offset;
    std::size_t rows;
  } cases[] = {{0, 0, 200}, {5000, 0, 200}, {1000, 0, 1000}, {10, -5, 10}, {10, 1200, 5}};
  for (auto c : cases) {
    auto page = db_->Events(EventQuery{.Limit = c.limit, .Offset = c.offset});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Events.size(), c.rows) << c.limit << " " << c.offset;
    EXPECT_EQ(page->Total, 1205);
  }
  // Newest first, and for equal times the event appended later comes first. Both of these carry
  // 50003.
  auto newest = db_->Events(EventQuery{.Limit = 2});
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Events[0].Detail, "same instant, later");
  EXPECT_EQ(newest->Events[1].Remote, "10.0.0.8");

  auto found = db_->Events(EventQuery{.Kinds = {"auth_fail", "banned"}, .Search = "  10.0.0 ", .Limit = 1});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Total, 3);
  ASSERT_EQ(found->Events.size(), 1u);
  EXPECT_EQ(found->Events[0].Remote, "10.0.0.8");
  // The window covers k = 100 to 199, and its odd values 101 to 199 are 50 connects. The event at
  // 10199 is among them, so the end of the window is inclusive.
  auto window = db_->Events(EventQuery{.Kinds = {"connect"}, .From = at(10'100), .To = at(10'199)});
  ASSERT_TRUE(window);
  EXPECT_EQ(window->Total, 50);
  auto remote = db_->Events(EventQuery{.Remote = "172.16.0.1"});
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Total, 1);
}

TEST_F(DBTest, PurgeTrimsByCountAndAgeInChunks) {
  std::vector<broker::Event> batch;
  for (int k = 0; k < 150; ++k) batch.push_back(ev("connect", 1000 + k));
  ASSERT_TRUE(db_->AppendEvents(batch));
  const auto writes = db_->Writes();
  // A zero time and a zero count both mean no limit. Nothing is removed, and the write counter
  // shows that no write was made.
  auto none = db_->PurgeEvents(Time{}, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(db_->Writes(), writes);

  // A chunk of 7 splits the removal of 50 events into eight steps, so the returned number has to
  // be the sum over the chunks.
  db_->SetPurgeChunk(7);
  auto byCount = db_->PurgeEvents(Time{}, 100);
  ASSERT_TRUE(byCount);
  EXPECT_EQ(*byCount, 50);
  EXPECT_EQ(raw("SELECT min(at), count(*) FROM events"), std::vector<std::string>{"1050|100"});
  // The 100 remaining events run from 1050 to 1149. Those before 1120 are 70, and the one at
  // exactly 1120 stays; the 30 left are below the count limit, which therefore removes nothing
  // more.
  auto byAge = db_->PurgeEvents(at(1120), 100);
  ASSERT_TRUE(byAge);
  EXPECT_EQ(*byAge, 70);
  ASSERT_TRUE(db_->ClearEvents());
  EXPECT_EQ(raw("SELECT count(*) FROM events"), std::vector<std::string>{"0"});
}

TEST_F(DBTest, WritesQueuedDuringAPurgeLandBeforeItEnds) {
  // Keeping one of 50000 events in chunks of 200 takes 250 steps, which leaves the main thread
  // time to slip a write in between.
  std::vector<broker::Event> batch(50000, ev("connect", 1000));
  ASSERT_TRUE(db_->AppendEvents(batch));
  db_->SetPurgeChunk(200);
  std::atomic<bool> purged{false};
  std::thread purger([&] {
    EXPECT_TRUE(db_->PurgeEvents(Time{}, 1));
    purged = true;
  });
  // A retained write issued while the purge runs is written between two of its chunks.
  while (raw("SELECT count(*) < 50000 FROM events")[0] != "1") std::this_thread::yield();
  db_->SaveRetained(std::make_shared<Message>(msg("during", "purge")));
  const bool written = raw("SELECT count(*) FROM retained")[0] == "1";
  // Read after the row count: if the purge is still running now, it was also running when the
  // retained row was seen in the file.
  const bool purgeStillRunning = !purged.load();
  purger.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(purgeStillRunning) << "the purge finished before the write could be checked";
  EXPECT_EQ(raw("SELECT count(*) FROM events"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qyl::persist
