// The file: exact bytes of a new and of a full document, defaults, repairs, migrations, refusals
// of bad files, the atomic write and the flush.
#include <fstream>
#include <thread>
#include <unordered_set>

#include "store/testutil.hpp"

namespace qyl::store::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads a reference document in binary mode, because callers compare it with the store's output
// byte for byte. A name that cannot be opened yields an empty string and no error, so a wrong test
// data path shows up as a mismatch in the caller.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QYL_STORE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Document : public StoreTest {};

TEST_F(Document, NewFileIsWrittenAtOnceWithTheDefaultsInOrder) {
  auto s = open();
  ASSERT_TRUE(s);
  // Compared before Close, so these bytes come from Open itself and not from the last write.
  EXPECT_EQ(readAll(file_), fixture("default.json"));
  EXPECT_EQ(modeOf(file_), 0600);
  EXPECT_EQ(modeOf(dir_ + "/data"), 0700);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
  EXPECT_EQ(s->BrokerSettings(), DefaultBrokerSettings());
  EXPECT_EQ(s->WebSettings(), DefaultWebSettings());
  EXPECT_EQ(s->SMTP(), DefaultSMTPSettings());
  EXPECT_EQ(s->Journal(), DefaultJournalSettings());
  EXPECT_EQ(*s->Access(), DefaultAccessSettings());
  EXPECT_TRUE(s->Bridges().empty());
  EXPECT_OK(s->Close());
  // Close writes the document again, so this second comparison checks that an unchanged document
  // serialises to the same bytes.
  EXPECT_EQ(readAll(file_), fixture("default.json"));
}

TEST_F(Document, EveryRecordRoundTripsByteForByte) {
  writeDoc(fixture("full.json"));
  auto s = open();
  ASSERT_TRUE(s);
  auto alice = s->UserByName("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->ACL.size(), 2u);
  EXPECT_EQ(FormatRFC3339(alice->Created), "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(s->Sessions().size(), 0u);  // the fixture's session expired long before the test clock
  EXPECT_EQ(s->SMTP().FromName, "Плата");
  EXPECT_EQ(s->TopicLimits().at(0).Rate, 2.5);
  // 4294967295 is the largest 32-bit unsigned value; a signed 32-bit field on the way in or out
  // would spoil it.
  EXPECT_EQ(s->BrokerSettings().MaxSessionExpiry, 4294967295u);
  EXPECT_EQ(s->Bridges().at(0).Rules.at(0).RemotePrefix, "site7/");
  EXPECT_OK(s->Close());
  // The whole fixture must come back, including the expired session that Sessions() left out
  // above: hiding a session from readers does not remove it from the document.
  EXPECT_EQ(readAll(file_), fixture("full.json"));
}

TEST_F(Document, HtmlCharactersAreEscapedInStrings) {
  auto s = open();
  ASSERT_OK(s->SetRewrites({{"rewrite", "a/#", "<x>&", "b"}}));
  std::string text = readAll(file_);
  EXPECT_NE(text.find(R"("pattern": "\u003cx\u003e\u0026")"), std::string::npos) << text;
  EXPECT_EQ(fileJSON()["rewrites"][0]["pattern"], "<x>&");
  EXPECT_EQ(text.back(), '}');  // no line end after the closing brace
}

// Older documents lacked keys; their zeros mean "never set" and migration fills them.
TEST_F(Document, MigratesEachOlderVersionToFour) {
  struct Case {
    const char* name;
    const char* doc;
    // These three, like maxDelayed and limits below, are the values expected after opening, not
    // the ones put into the document.
    bool sys, delayed, updateCheck;
    std::int64_t maxDelayed;
    std::size_t limits;
  };
  // Each document has every switch off, maxDelayed 5 and one topic limit.
  auto doc = [](const char* version) {
    // The version member is spliced in with its own trailing comma, so an empty string gives a
    // valid document that has no version key at all.
    return std::string("{") + version +
           R"("broker": {"maxQoS": 2, "maxPacketSize": 10, "sysAvailable": false, "delayedAvailable": false,
              "maxDelayed": 5},
              "web": {"updateCheck": false},
              "topicLimits": [{"filter": "a/#", "action": "drop", "rate": 1, "scope": "topic", "enabled": true}]})";
  };
  // The steps add up with age. With no version, all three switches turn on, maxDelayed goes from 5
  // to 10000 and the topic limit is dropped. Version 1 keeps delayedAvailable off and maxDelayed
  // at 5; version 2 also keeps sysAvailable off; version 3 also keeps the limit and gains only
  // updateCheck. Version 9 is not refused: its values stay as they are, yet the file is stamped 4.
  const Case cases[] = {
      {"no version", "", true, true, true, 10000, 0},
      {"version 1", R"("version": 1,)", true, false, true, 5, 0},
      {"version 2", R"("version": 2,)", false, false, true, 5, 0},
      {"version 3", R"("version": 3,)", false, false, true, 5, 1},
      {"version 9", R"("version": 9,)", false, false, false, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = doc(c.doc);
    writeDoc(text);
    auto s = open();
    ASSERT_TRUE(s);
    auto b = s->BrokerSettings();
    EXPECT_EQ(b.SysAvailable, c.sys);
    EXPECT_EQ(b.DelayedAvailable, c.delayed);
    EXPECT_EQ(b.MaxDelayed, c.maxDelayed);
    EXPECT_EQ(s->WebSettings().UpdateCheck, c.updateCheck);
    EXPECT_EQ(s->TopicLimits().size(), c.limits);
    EXPECT_EQ(readAll(file_), text) << "migration is written by the flush, not by Open";
    // Waits up to about a second for the flush thread and stops as soon as the bytes differ. If no
    // flush comes, the version check below fails on the old document.
    for (int i = 0; i < 100 && readAll(file_) == text; ++i) std::this_thread::sleep_for(10ms);
    json f = fileJSON();
    EXPECT_EQ(f["version"], 4);
    EXPECT_EQ(f["broker"]["sysAvailable"], c.sys);
    EXPECT_EQ(f["topicLimits"].size(), c.limits);
    // The cases share one path, so this store has to be gone before the next turn puts its own
    // document there; a late write would overwrite it.
    s.reset();
  }
}

TEST_F(Document, CurrentVersionIsNotRewrittenByTheFlush) {
  std::string text = fixture("full.json");
  writeDoc(text);
  auto s = open();
  std::this_thread::sleep_for(300ms);  // three flush periods
  // Checked without calling Close, which writes even when nothing changed and would hide whether
  // loading had marked the document as changed.
  EXPECT_EQ(readAll(file_), text);
}

TEST_F(Document, RepairsWhatApplyDefaultsRepairs) {
  writeDoc(R"({"version": 4,
    "users": null, "sessions": null, "rewrites": null, "autoSubs": null, "topicLimits": null, "apiTokens": null,
    "broker": {"maxQoS": 1, "aclDenyAction": "Disconnect"},
    "web": {"sessionTtlHours": -2},
    "smtp": {"host": "h"},
    "access": {"rules": null, "geo": {"mode": "ALLOW", "countries": null}}})");
  auto s = open();
  ASSERT_TRUE(s);
  auto w = s->WebSettings();
  EXPECT_EQ(w.SessionTtlHours, -2);  // only exactly 0 takes the default
  EXPECT_EQ(w.DefaultLocale, "ru");
  EXPECT_EQ(w.DefaultTheme, "dark");
  EXPECT_EQ(w.BrokerName, "QYL MQTT");
  EXPECT_EQ(s->SMTP().TLSMode, "starttls");
  EXPECT_EQ(s->SMTP().BaseURL, kDefaultSMTPBaseURL);
  EXPECT_EQ(s->SMTP().Port, 0);  // not a broker key: zero stays
  // A word in the wrong case is replaced, not folded to lower case: "Disconnect" becomes "ignore"
  // here, and the geo mode "ALLOW" becomes "off" below.
  EXPECT_EQ(s->BrokerSettings().ACLDenyAction, "ignore");
  EXPECT_EQ(s->Access()->Geo.Mode, "off");
  EXPECT_FALSE(s->Access()->Geo.AllowUnknown);
  // Close forces a write, so the repaired lists can be checked in the file as well as in memory.
  ASSERT_OK(s->Close());
  json f = fileJSON();
  for (const char* k : {"users", "sessions", "rewrites", "autoSubs", "topicLimits", "apiTokens"}) {
    EXPECT_TRUE(f[k].is_array()) << k;
  }
  EXPECT_TRUE(f["access"]["rules"].is_array());
  EXPECT_TRUE(f["access"]["geo"]["countries"].is_array());
  // Bridges was absent from the input and, unlike the lists above, is written as null and not as
  // an empty array.
  EXPECT_TRUE(f["bridges"].is_null());
}

// A partial or hand-edited broker section must not load zeros that break the protocol.
TEST_F(Document, BrokerSectionTakesDefaultsForMissingKeysAndIsClamped) {
  struct Case {
    const char* name;
    const char* broker;  // the "broker" member, or empty for none
    // Edits a copy of the defaults into the expected result, so each row names only what differs
    // from them; an empty body means the plain defaults.
    std::function<void(BrokerSettings&)> expect;
  };
  const Case cases[] = {
      {"no section", "", [](BrokerSettings&) {}},
      {"only maxQoS", R"("broker": {"maxQoS": 1},)", [](BrokerSettings& b) { b.MaxQoS = 1; }},
      {"explicit zeros", R"("broker": {"maxQoS": 0, "maxPacketSize": 0, "maxQueue": 0, "maxInflight": 0, "receiveMaximum": 0},)",
       [](BrokerSettings& b) {
         // Zero is a legal value for MaxQoS and MaxPacketSize and is kept, while MaxQueue and
         // MaxInflight are raised to 1. ReceiveMaximum is left out here because its zero has to
         // come back as the default.
         b.MaxQoS = 0;
         b.MaxPacketSize = 0;
         b.MaxQueue = 1;
         b.MaxInflight = 1;
       }},
      {"too large QoS", R"("broker": {"maxQoS": 7, "maxQueue": -4},)",
       [](BrokerSettings& b) { b.MaxQueue = 1; }},
      {"nulls keep defaults", R"("broker": {"receiveMaximum": null, "retainAvailable": false},)",
       [](BrokerSettings& b) { b.RetainAvailable = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDoc(std::string("{") + c.broker + R"("version": 4})");
    auto s = open();
    ASSERT_TRUE(s);
    BrokerSettings want = DefaultBrokerSettings();
    c.expect(want);
    // The whole struct is compared, so a missing key that loaded as zero fails here even though no
    // row mentions it. In the row with QoS 7 and queue -4, the QoS must end at the default and the
    // queue at 1.
    EXPECT_EQ(s->BrokerSettings(), want);
  }
}

TEST_F(Document, UnknownKeysAreIgnoredAndNotWrittenBack) {
  writeDoc(R"({"version": 4, "future": {"x": 1}, "web": {"brokerName": "B", "colour": "red"},
               "users": [{"username": "u", "shoeSize": 44}]})");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WebSettings().BrokerName, "B");
  ASSERT_TRUE(s->UserByName("u"));
  ASSERT_OK(s->Close());
  json f = fileJSON();
  EXPECT_FALSE(f.contains("future"));
  EXPECT_FALSE(f["web"].contains("colour"));
  EXPECT_FALSE(f["users"][0].contains("shoeSize"));
}

TEST_F(Document, BadFilesFailOpenAndAreLeftUntouched) {
  struct Case {
    const char* name;
    std::string text;
    const char* detail;  // part of the decoder's complaint
  };
  // Numbers are checked against the width of their field: 300 does not fit uint8 and fails the
  // load, whereas the 7 in the test above fits and is clamped later. Error paths count from zero,
  // so the second user's first rule is users[1].acl[0]. The nesting case puts 100 brackets under
  // an unknown key, so the limit of 64 holds even for parts that would be ignored.
  const Case cases[] = {
      {"empty file", "", "unexpected end of input"},
      {"not JSON", "{version: 4}", "syntax error"},
      {"trailing bytes", R"({"version": 4} x)", "syntax error"},
      {"top-level array", "[]", "cannot unmarshal array into the document of type object"},
      {"string for bool", R"({"web": {"updateCheck": "yes"}})", "cannot unmarshal string into web.updateCheck of type bool"},
      {"QoS out of range", R"({"broker": {"maxQoS": 300}})", "cannot unmarshal number 300 into broker.maxQoS of type uint8"},
      {"negative unsigned", R"({"broker": {"maxInflight": -1}})", "broker.maxInflight of type uint16"},
      {"fraction for integer", R"({"journal": {"keepDays": 1.5}})", "journal.keepDays of type int64"},
      {"object for list", R"({"users": {}})", "cannot unmarshal object into users of type array"},
      {"bad element", R"({"users": [{"username": "a"}, {"acl": [{"allow": 1}]}]})", "users[1].acl[0].allow of type bool"},
      {"bad time", R"({"users": [{"created": "yesterday"}]})", "users[0].created: not an RFC 3339 time"},
      {"deep nesting", R"({"x": )" + std::string(100, '[') + std::string(100, ']') + "}", "nesting deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDoc(c.text);
    auto s = Store::Open(file_, options());
    ASSERT_FALSE(s);
    const std::string& msg = s.error().Text();
    // rfind with position 0 can match only at the start, so this demands the prefix and not just
    // its presence somewhere in the message.
    EXPECT_EQ(msg.rfind("store: parsing " + file_ + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
    // A failed open must not replace the file with defaults, or the user's data would be lost
    // before anyone could repair it by hand.
    EXPECT_EQ(readAll(file_), c.text);
  }
}

TEST_F(Document, UnreadableFileFailsWithTheReadingMessage) {
  std::filesystem::create_directories(file_);  // a directory where the file should be
  // A missing file is created with defaults, but any other read failure has to stop Open; taking
  // this for a new installation would hide the real problem.
  auto s = Store::Open(file_, options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: reading " + file_ + ": Is a directory");
}

TEST_F(Document, FailedCreationFailsOpen) {
  // A dangling link where the data directory should be: nothing to read, nothing to create.
  std::filesystem::create_directory_symlink(dir_ + "/gone/data", dir_ + "/data");
  // Looking through the dangling link reports that nothing exists, so Open goes on to create the
  // directory; mkdir then meets the link itself and answers "File exists".
  auto s = Store::Open(file_, options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: creating " + dir_ + "/data: File exists");
}

// A directory named like the temporary file makes every write fail without changing the rest.
// A change whose write failed is not made at all: the caller is told it failed, so the document
// must not hold it (nor hand it to the next write).
TEST_F(Document, FailedWriteChangesNothingInMemoryNorOnDisk) {
  auto s = open();
  std::string before = readAll(file_);
  std::filesystem::create_directory(file_ + ".tmp");
  BrokerSettings b = DefaultBrokerSettings();
  // Differs from the default of 2, so a value that leaked from the failed write would show in
  // memory here and in the file after Close.
  b.MaxQoS = 1;
  Status st = s->SetBrokerSettings(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "store: writing " + file_ + ".tmp: Is a directory");
  EXPECT_EQ(s->BrokerSettings().MaxQoS, 2);
  auto user = s->CreateUser("alice", "password1");
  ASSERT_FALSE(user);
  // The caller must be able to tell a failed write from a name that is taken.
  EXPECT_FALSE(user.error().Is(ErrUsernameExists()));
  EXPECT_EQ(s->UserByName("alice"), nullptr);
  EXPECT_TRUE(s->Users().empty());
  EXPECT_EQ(readAll(file_), before);

  std::filesystem::remove(file_ + ".tmp");
  ASSERT_OK(s->Close());  // nothing failed is carried by a later write
  EXPECT_EQ(fileJSON()["broker"]["maxQoS"], 2);
  EXPECT_TRUE(fileJSON()["users"].empty());
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
  auto again = open();
  ASSERT_TRUE(again->CreateUser("alice", "password1")) << "a retry must not find the failed user";
  // The count belongs to the newly opened store: opening an existing current file writes nothing,
  // and creating the user writes once.
  EXPECT_EQ(again->FileWrites(), 1u);
}

TEST_F(Document, LeftoverTemporaryFileDoesNotLeakItsMode) {
  auto s = open();
  writeAll(file_ + ".tmp", "old");
  std::filesystem::permissions(file_ + ".tmp", std::filesystem::perms::all);
  // Saving settings equal to the current ones still writes. The temporary file is renamed over
  // users.json, so the 0777 of the leftover would become the mode of the real file if it were
  // kept.
  ASSERT_OK(s->SetJournal(DefaultJournalSettings()));
  EXPECT_EQ(modeOf(file_), 0600);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
}

TEST_F(Document, CloseWritesOnceMoreEvenWhenNothingChanged) {
  auto s = open();
  // Rewrite the file behind the store's back: only a real write restores it.
  writeAll(file_, "{}");
  ASSERT_OK(s->Close());
  EXPECT_EQ(readAll(file_), fixture("default.json"));
}

// Timestamp-only changes are batched: however many requests, at most one write per period.
TEST_F(Document, TimestampChangesAreFlushedOncePerPeriod) {
  auto s = open(options(2000ms));
  auto token = s->CreateSession("192.0.2.1", "ua");
  ASSERT_TRUE(token);
  const std::string afterCreate = readAll(file_);
  // Collects each distinct content of the file, starting with the one CreateSession wrote at once.
  // One or two flushes therefore give a size of 2 or 3.
  std::unordered_set<std::string> seen{afterCreate};
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstChange{};
  while (std::chrono::steady_clock::now() - start < 4500ms) {
    clock_.Advance(Store::kLastUsePeriod);  // each check records a new last use
    ASSERT_TRUE(s->ValidSession(*token));
    std::string now = readAll(file_);
    // insert reports true only for content not met before, and a zero duration stands for "no
    // change yet", so this keeps the time of the first change alone.
    if (seen.insert(now).second && firstChange == std::chrono::steady_clock::duration{})
      firstChange = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(1ms);
  }
  // Two ticks in 4.5 s: the file changed at least once and at most twice.
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 3u);
  // The first flush is due about 2 s after Open, while a direct write would show within the first
  // few turns of the loop; 500 ms separates the two with room for a slow machine.
  EXPECT_GT(firstChange, 500ms) << "a timestamp change was written at once";
  EXPECT_NE(fileJSON()["sessions"][0]["lastSeen"], json::parse(afterCreate)["sessions"][0]["lastSeen"]);
}

TEST_F(Document, FailedBackgroundFlushIsLogged) {
  // Declared before the store so that it outlives it: the logger holds a pointer to this stream
  // and the flush thread may still use it.
  std::ostringstream out;
  OpenOptions o = options();
  o.log = std::make_shared<Logger>(LogLevel::Info, false, &out);
  auto s = open(o);
  auto token = s->CreateSession("192.0.2.1", "ua");
  ASSERT_TRUE(token);
  // Has to come after CreateSession, which writes the file at once and would fail with this
  // directory in the way.
  std::filesystem::create_directory(file_ + ".tmp");
  // Moves the test clock past the last-use period so that the next check records a new last use;
  // without one the flush would have nothing to write.
  clock_.Advance(Store::kLastUsePeriod + 1s);
  ASSERT_TRUE(s->ValidSession(*token));
  // The flush thread runs on real time, so advancing clock_ does not trigger it.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(s->Close());  // fails the same way
  std::string log = out.str();
  EXPECT_NE(log.find("settings flush failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Is a directory"), std::string::npos) << log;
}

TEST(CreateDataDir, MakesMissingParentsOwnerOnly) {
  // mkdtemp replaces the X characters in place, so base holds the real directory name from the
  // next line on.
  std::string base = (std::filesystem::temp_directory_path() / "qyl-store-dd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ASSERT_OK(CreateDataDir(base + "/a/b"));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b"));
  struct stat st {};
  // Looks at the parent and not the final directory, because a parent made along the way must be
  // closed to other users too.
  ASSERT_EQ(::stat((base + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_OK(CreateDataDir(base + "/a/b"));  // existing: fine
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qyl::store::testing
