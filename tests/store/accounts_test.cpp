// Sections, MQTT users, browser sessions and API tokens: their rules, error values and what
// reaches the file.
#include <regex>

#include "auth/password.hpp"
#include "store/brokersettings.hpp"
#include "store/testutil.hpp"

namespace qyl::store::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The empty fixture classes in this file just give their groups separate names; file_, clock_,
// open and fileJSON come from StoreTest.
class Sections : public StoreTest {};

// The file is read while the store is still open, so these checks also show that a setter does not
// wait for Close before writing.
TEST_F(Sections, SettersNormaliseAndWriteAtOnce) {
  auto s = open();
  BrokerSettings b = DefaultBrokerSettings();
  b.MaxQoS = 5;
  b.MaxQueue = 0;
  b.MaxInflight = 0;
  b.ReceiveMaximum = 0;
  // Out-of-range values are corrected and not refused: QoS 5 becomes 2, an empty queue or inflight
  // limit becomes 1, and a receive maximum of 0 becomes 256.
  ASSERT_OK(s->SetBrokerSettings(b));
  auto f = fileJSON()["broker"];
  EXPECT_EQ(f["maxQoS"], 2);
  EXPECT_EQ(f["maxQueue"], 1);
  EXPECT_EQ(f["maxInflight"], 1);
  EXPECT_EQ(f["receiveMaximum"], 256);

  ASSERT_OK(s->SetWebSettings({10, "en", "light", "Mine", true}));
  // 0 is raised to 1, and the unknown language and theme become "ru" and "dark" instead of keeping
  // the earlier "en" and "light". The empty name is different: it leaves "Mine" in place.
  ASSERT_OK(s->SetWebSettings({0, "pt", "blue", "", false}));
  EXPECT_EQ(s->WebSettings(), (WebSettings{1, "ru", "dark", "Mine", false}));
  EXPECT_EQ(fileJSON()["web"]["brokerName"], "Mine");

  SMTPSettings m = DefaultSMTPSettings();
  m.Password = "first";
  ASSERT_OK(s->SetSMTP(m));
  // An empty password means unchanged, so a form that never shows the stored one can be saved
  // without erasing it. This holds only while the host stays the same.
  m.Password.clear();
  m.FromName = "Broker";
  ASSERT_OK(s->SetSMTP(m));
  EXPECT_EQ(s->SMTP().Password, "first");
  // Another server does not get the stored password.
  m.Host = "mail";
  ASSERT_OK(s->SetSMTP(m));
  EXPECT_EQ(s->SMTP().Password, "");
  EXPECT_EQ(s->SMTP().Host, "mail");
  m.Password = "second";
  ASSERT_OK(s->SetSMTP(m));
  EXPECT_EQ(fileJSON()["smtp"]["password"], "second");

  // Negative limits are stored as 0.
  ASSERT_OK(s->SetJournal({true, -1, -5}));
  EXPECT_EQ(s->Journal(), (JournalSettings{true, 0, 0}));
}

TEST_F(Sections, BridgesWithoutPasswordKeepTheOneOfTheSameName) {
  auto s = open();
  BridgeConfig a;
  a.Name = "cloud";
  a.Password = "pw";
  a.Rules = {{"t/#", "out", 1, "", "r/"}};
  ASSERT_OK(s->SetBridges({a}));
  // Three variants of the stored bridge, all without a password. They are matched against the list
  // saved before this call: "cloud" gets "pw" back, while "cloud2" and "Cloud" find no match and
  // stay empty.
  BridgeConfig same = a, renamed = a, cased = a;
  same.Password.clear();
  renamed.Name = "cloud2";
  renamed.Password.clear();
  cased.Name = "Cloud";
  cased.Password.clear();
  ASSERT_OK(s->SetBridges({same, renamed, cased}));
  auto got = s->Bridges();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Password, "pw");
  EXPECT_EQ(got[1].Password, "");  // no bridge of the new name existed
  EXPECT_EQ(got[2].Password, "");  // names compare case-sensitively
  EXPECT_EQ(fileJSON()["bridges"][0]["rules"][0]["remotePrefix"], "r/");
}

TEST_F(Sections, ListSettersReplaceTheWholeList) {
  auto s = open();
  ASSERT_OK(s->SetRewrites({{"rewrite", "a/#", "^a/(.*)$", "b/$1"}, {"drop", "x/#", "", ""}}));
  ASSERT_OK(s->SetAutoSubs({{"news/#", 1, true, false, 2}}));
  ASSERT_OK(s->SetTopicLimits({{"f/#", "drop", 0.5, "client", true}}));
  // One rule after two: the earlier "rewrite" and "drop" entries must both be gone, since the
  // setter replaces the list and does not append.
  ASSERT_OK(s->SetRewrites({{"drop", "y/#", "", ""}}));
  EXPECT_EQ(s->Rewrites(), (std::vector<RewriteRule>{{"drop", "y/#", "", ""}}));
  // Closing and opening again makes the following values come from the file and not from memory.
  ASSERT_OK(s->Close());
  auto r = open();
  EXPECT_EQ(r->Rewrites().size(), 1u);
  EXPECT_EQ(r->AutoSubs(), (std::vector<AutoSubRule>{{"news/#", 1, true, false, 2}}));
  EXPECT_EQ(r->TopicLimits().at(0).Rate, 0.5);
}

TEST(ApplyBrokerSettings, CopiesTheSettingsFieldsOnly) {
  broker::Options o;  // the built-in defaults
  // SysInterval has no counterpart in the broker settings, so this unusual value must come through
  // the copy unchanged.
  o.SysInterval = std::chrono::seconds(9);
  BrokerSettings b = DefaultBrokerSettings();
  b.MaxQoS = 1;
  b.RetainAvailable = false;
  b.ReceiveMaximum = 10;
  b.MaxMessageRate = 2.5;
  b.AllowAnonymous = true;
  // An empty action must not reach the options as it is; "ignore" is expected in its place.
  b.ACLDenyAction = "";
  ApplyBrokerSettings(o, b);
  EXPECT_EQ(o.MaxQoS, 1);
  EXPECT_FALSE(o.RetainAvailable);
  EXPECT_EQ(o.ReceiveMaximum, 10);
  EXPECT_EQ(o.MaxMessageRate, 2.5);
  EXPECT_TRUE(o.AllowAnonymous);
  EXPECT_EQ(o.ACLDenyAction, "ignore");
  EXPECT_EQ(o.SysInterval, std::chrono::seconds(9));
}

// ---------------------------------------------------------------- users

class Users : public StoreTest {};

// Checks both sides of an error: Is matches the general kind, while the text may add the detail
// shown to the user.
TEST_F(Users, ErrorValuesAndTheirTexts) {
  auto s = open();
  ASSERT_TRUE(s->CreateUser("alice", "password1"));
  ASSERT_TRUE(s->CreateAPIToken("ci", false));
  struct Case {
    const char* name;
    Error err;
    const Error& is;
    const char* text;
  };
  // Turns a result into its error. An unexpected success becomes "no error", which matches none of
  // the expected texts, so the case fails instead of reading an error that is not there.
  auto err = [](auto r) { return r ? Error("no error") : r.error(); };
  // The calls run in the order written while the array is being filled, against a store holding
  // just "alice" and "ci". The limits are tested one step outside: 65 characters where 64 are
  // allowed, 7 where 8 are required. " CI " collides with "ci" because token names are trimmed and
  // compared without case, and it shares the error used for usernames.
  const Case cases[] = {
      {"unknown user", err(s->DeleteUser("nobody")), ErrNotFound(), "store: not found"},
      {"update unknown", err(s->UpdateUser("nobody", [](MQTTUser&) { return Status{}; })), ErrNotFound(),
       "store: not found"},
      {"same name other case", err(s->CreateUser("ALICE", "password1")), ErrUsernameExists(),
       "store: username already exists"},
      {"65 characters", err(s->CreateUser(std::string(65, 'a'), "password1")), ErrInvalidInput(),
       "store: invalid input: username must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"at sign", err(s->CreateUser("a@b", "password1")), ErrInvalidInput(),
       "store: invalid input: username must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"accented letter", err(s->CreateUser("jos\xC3\xA9", "password1")), ErrInvalidInput(),
       "store: invalid input: username must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"blank name", err(s->CreateUser("   ", "password1")), ErrInvalidInput(),
       "store: invalid input: username must be 1-64 characters of letters, digits, dot, dash or underscore"},
      {"short password", err(s->CreateUser("carol", "1234567")), ErrInvalidInput(),
       "store: invalid input: password must be at least 8 characters"},
      {"short new password", err(s->SetUserPassword("alice", "1234567")), ErrInvalidInput(),
       "store: invalid input: password must be at least 8 characters"},
      {"token name too long", err(s->CreateAPIToken(std::string(65, 't'), false)), ErrInvalidInput(),
       "store: invalid input: token name must be 1-64 characters"},
      {"duplicate token", err(s->CreateAPIToken(" CI ", true)),
       ErrUsernameExists(), "store: username already exists"},
      {"unknown token", err(s->DeleteAPIToken("nope")), ErrNotFound(), "store: not found"},
      {"unknown rule", err(s->DeleteAccessRule("nope")), ErrNotFound(), "store: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_TRUE(c.err.Is(c.is));
  }
  EXPECT_FALSE(ErrNotFound().Is(ErrInvalidInput()));
  // The refused creations must not have left a user behind.
  EXPECT_EQ(s->Users().size(), 1u);
}

TEST_F(Users, CreateTrimsKeepsCaseAndFindsIgnoringCase) {
  auto s = open();
  auto r = s->CreateUser("  Alice \t", "password1");
  ASSERT_TRUE(r) << r.error().Text();
  const UserPtr u = *r;
  EXPECT_EQ(u->Username, "Alice");
  EXPECT_TRUE(u->Enabled);
  EXPECT_TRUE(u->ACL.empty());
  EXPECT_EQ(u->Created, clock_.Now());
  EXPECT_TRUE(auth::VerifyPassword(u->PasswordHash, "password1"));
  // Lookup trims and ignores case as well, and it returns the very record CreateUser handed out:
  // the pointers are compared, not the contents.
  EXPECT_EQ(s->UserByName(" aLiCe "), u);
  EXPECT_EQ(s->UserByName("alic"), nullptr);
  json f = fileJSON()["users"][0];
  EXPECT_EQ(f["username"], "Alice");
  EXPECT_EQ(f["passwordHash"], u->PasswordHash);
  // A user without rules is written with an empty array, not null.
  EXPECT_EQ(f["acl"], json::array());
  EXPECT_EQ(f["created"], FormatRFC3339(clock_.Now()));
}

TEST_F(Users, UpdatesNeverTouchRecordsAlreadyHandedOut) {
  auto s = open();
  ASSERT_TRUE(s->CreateUser("bob", "password1"));
  // Held across the changes below. An update has to put a new record in place of this one, because
  // readers may go on using the old one.
  const UserPtr before = s->UserByName("bob");
  const std::string file = readAll(file_);

  // The name matches without regard to case, and the callback's own error comes back as it is,
  // without the "store: " prefix.
  auto failed = s->UpdateUser("BOB", [](MQTTUser& u) {
    u.Enabled = false;  // changed, then refused: must not stick
    return Status(Fail("nope"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "nope");
  EXPECT_TRUE(s->UserByName("bob")->Enabled);
  EXPECT_EQ(readAll(file_), file) << "a refused change wrote the file";

  auto ok = s->UpdateUser("bob", [](MQTTUser& u) {
    u.Enabled = false;
    u.ACL = {{"t/#", "read", true}};
    return Status{};
  });
  ASSERT_TRUE(ok);
  EXPECT_FALSE((*ok)->Enabled);
  EXPECT_TRUE(before->Enabled) << "the record a reader holds changed under it";
  EXPECT_TRUE(before->ACL.empty());
  EXPECT_EQ(fileJSON()["users"][0]["acl"][0]["filter"], "t/#");

  ASSERT_OK(s->SetUserPassword("bob", "new password"));
  EXPECT_TRUE(auth::VerifyPassword(s->UserByName("bob")->PasswordHash, "new password"));
  // The old record still verifies the old password, so a password change replaces the record too.
  EXPECT_TRUE(auth::VerifyPassword(before->PasswordHash, "password1"));
}

TEST_F(Users, RenameDeleteAndReplaceKeepTheIndexRight) {
  auto s = open();
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(s->CreateUser(n, "password1"));
  // Renaming goes through UpdateUser, so the lookup by name must follow: "b" is no longer found,
  // and "Bee" is found in lower case.
  ASSERT_TRUE(s->UpdateUser("b", [](MQTTUser& u) {
    u.Username = "Bee";
    return Status{};
  }));
  EXPECT_EQ(s->UserByName("b"), nullptr);
  ASSERT_TRUE(s->UserByName("bee"));

  const std::string file = readAll(file_);
  // A delete that finds nobody fails and leaves the file byte for byte as it was.
  EXPECT_TRUE(s->DeleteUser("nobody").error().Is(ErrNotFound()));
  EXPECT_EQ(readAll(file_), file);

  // Removing the first user shifts those after it, so "c" is looked up again below to show that
  // the index still leads to the right record.
  ASSERT_OK(s->DeleteUser(" A "));
  std::vector<std::string> names;
  for (const UserPtr& u : s->Users()) names.push_back(u->Username);
  EXPECT_EQ(names, (std::vector<std::string>{"Bee", "c"}));
  EXPECT_EQ(s->UserByName("c")->Username, "c");

  // ReplaceUsers accepts names that differ only in case and keeps both. Lookup then gives the
  // first, so "x" finds the record with hash "h".
  MQTTUser x{"X", "h", true, {}, {}}, y{"x", "h2", false, {}, {}};
  ASSERT_OK(s->ReplaceUsers({x, y}));
  EXPECT_EQ(s->Users().size(), 2u);
  EXPECT_EQ(s->UserByName("x")->PasswordHash, "h");  // the first of equal names
  EXPECT_EQ(s->UserByName("c"), nullptr);
  EXPECT_EQ(fileJSON()["users"][1]["acl"], json::array());
}

TEST_F(Users, PublicViewCarriesNoSecret) {
  MQTTUser u{"u", "pbkdf2-sha256$x", true, {{"a/#", "read", true}}, Time{}};
  // Dumping and parsing again gives plain json on both sides, so the order of the keys does not
  // matter. The whole object is compared, which means an extra key such as the password hash would
  // fail the test.
  json j = json::parse(ojson(u.Public()).dump());
  EXPECT_EQ(j, json::parse(R"({"username": "u", "enabled": true, "acl": [{"filter": "a/#", "access": "read",
    "allow": true}], "created": "0001-01-01T00:00:00Z"})"));
}

TEST(ValidEmail, Syntax) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"a@b.c", true},           {"user.name+tag@example.org", true},
      {"a@b", false},            {"@b.co", false},
      {"ab.co@", false},         {"a b@c.de", false},
      {"a@b.c\n", false},        {"a@@b.co", false},
      {"a@b.", false},           {"a@.bc", false},
      {"a@x.bc.", false},        {"a@.b.c", true},  // a dot after the first character is enough
      {"x@y", false},  // shorter than 5
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.addr), c.ok) << c.addr;
  // The part before the at sign may have 64 characters but not 65. The last address has a
  // one-letter local part and is refused for its total length of 256.
  EXPECT_TRUE(ValidEmail(std::string(64, 'l') + "@example.org"));
  EXPECT_FALSE(ValidEmail(std::string(65, 'l') + "@example.org"));
  EXPECT_FALSE(ValidEmail("a@" + std::string(250, 'd') + ".org"));
}

// ---------------------------------------------------------------- sessions

class Sessions : public StoreTest {};

TEST_F(Sessions, LiveUntilTheirFixedExpiry) {
  auto s = open();
  auto token = s->CreateSession("192.0.2.7", "agent");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  json f = fileJSON()["sessions"][0];
  // Only the hash is stored, so a session cannot be taken over from the file alone; the token
  // itself exists just in the value returned by CreateSession.
  EXPECT_EQ(f["tokenHash"], auth::HashToken(*token));
  EXPECT_EQ(readAll(file_).find(*token), std::string::npos) << "the clear token reached the file";
  EXPECT_EQ(f["expires"], FormatRFC3339(clock_.Now() + 168h));
  EXPECT_EQ(f["ip"], "192.0.2.7");

  // One minute before the end the session is still valid, and this use moves LastSeen. The next
  // step goes one nanosecond past the 168 hours counted from creation.
  clock_.Advance(168h - 1min);
  EXPECT_TRUE(s->ValidSession(*token));
  EXPECT_EQ(s->Sessions().at(0)->LastSeen, clock_.Now());
  clock_.Advance(1min + 1ns);
  EXPECT_FALSE(s->ValidSession(*token));  // used a minute before: the expiry is never moved
  EXPECT_FALSE(s->ValidSession("not a token"));
  // An expired session disappears from the listing at once, yet its record stays in the file until
  // PurgeExpiredSessions removes it and returns how many went.
  EXPECT_TRUE(s->Sessions().empty());
  EXPECT_EQ(fileJSON()["sessions"].size(), 1u) << "expired sessions stay until purged";

  EXPECT_EQ(s->PurgeExpiredSessions(), 1);
  EXPECT_EQ(fileJSON()["sessions"].size(), 0u);
  EXPECT_EQ(s->PurgeExpiredSessions(), 0);
}

// Every API request checks its session or token: the last use is recorded at most once a minute,
// so a busy dashboard does not rewrite the document for each request.
TEST_F(Sessions, LastUseIsRecordedAtMostOncePerMinute) {
  auto s = open();
  auto token = s->CreateSession("ip", "");
  auto api = s->CreateAPIToken("t", false);
  ASSERT_TRUE(token && api);
  const Time created = clock_.Now();
  // A new token has never been used, so its first check is recorded at once, with no minute to
  // wait.
  ASSERT_TRUE(s->VerifyAPIToken(api->token));
  const Time firstUse = clock_.Now();
  // 59 seconds after the last recorded use both checks succeed but leave the times alone. The
  // further 2 seconds make 61, which is past the minute, so both times move.
  clock_.Advance(59s);
  EXPECT_TRUE(s->ValidSession(*token));
  EXPECT_EQ(s->Sessions().at(0)->LastSeen, created);
  auto rec = s->VerifyAPIToken(api->token);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->LastUsed, firstUse);
  clock_.Advance(2s);
  EXPECT_TRUE(s->ValidSession(*token));
  EXPECT_EQ(s->Sessions().at(0)->LastSeen, clock_.Now());
  EXPECT_EQ(s->VerifyAPIToken(api->token)->LastUsed, clock_.Now());
}

TEST_F(Sessions, Deleting) {
  auto s = open();
  auto a = s->CreateSession("a", "");
  auto b = s->CreateSession("b", "");
  ASSERT_TRUE(a && b);
  const std::string file = readAll(file_);
  // Deleting an unknown session succeeds without touching the file, unlike users, tokens and
  // access rules, where an unknown name gives ErrNotFound.
  ASSERT_OK(s->DeleteSession("unknown"));
  EXPECT_EQ(readAll(file_), file);
  ASSERT_OK(s->DeleteSession(*a));
  EXPECT_FALSE(s->ValidSession(*a));
  EXPECT_TRUE(s->ValidSession(*b));
  ASSERT_OK(s->DeleteAllSessions());
  EXPECT_FALSE(s->ValidSession(*b));
  EXPECT_EQ(fileJSON()["sessions"], json::array());
}

// Invalid UTF-8 from a browser must not make every later write of the document fail.
TEST_F(Sessions, InvalidUTF8InTheUserAgentIsWritable) {
  auto s = open();
  ASSERT_TRUE(s->CreateSession("ip", "bad \xff\xfe bytes"));
  // An unrelated write rewrites the whole document, including the stored user agent; the JSON
  // library refuses to output invalid UTF-8, so raw bytes kept there would make this call fail.
  // The two bad bytes must each have become a replacement character, EF BF BD.
  ASSERT_OK(s->SetJournal(DefaultJournalSettings()));
  EXPECT_EQ(fileJSON()["sessions"][0]["userAgent"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

// ---------------------------------------------------------------- API tokens

class Tokens : public StoreTest {};

TEST_F(Tokens, CreateVerifyDelete) {
  auto s = open();
  auto created = s->CreateAPIToken("  deploy ", true);
  ASSERT_TRUE(created) << created.error().Text();
  const std::string& token = created->token;
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(created->record->Name, "deploy");
  // The first eight characters of the clear token are kept, so a token can be recognised in a list
  // without being stored.
  EXPECT_EQ(created->record->Prefix, token.substr(0, 8));
  EXPECT_TRUE(IsZero(created->record->LastUsed));
  json f = fileJSON()["apiTokens"][0];
  EXPECT_EQ(f["lastUsed"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(f["tokenHash"], auth::HashToken(token));
  EXPECT_EQ(readAll(file_).find(token), std::string::npos);
  json pub = json::parse(ojson(created->record->Public()).dump());
  EXPECT_EQ(pub, json::parse(R"({"name": "deploy", "readOnly": true, "created": ")" +
                             FormatRFC3339(clock_.Now()) + R"(", "lastUsed": "0001-01-01T00:00:00Z", "prefix": ")" +
                             token.substr(0, 8) + R"("})"));

  EXPECT_EQ(s->VerifyAPIToken(""), nullptr);
  EXPECT_EQ(s->VerifyAPIToken("wrong"), nullptr);
  clock_.Advance(5s);
  // The returned record carries the new time, while the one from creation still shows no use:
  // recording a use replaces the record, as it does for users.
  auto rec = s->VerifyAPIToken(token);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->LastUsed, clock_.Now());
  EXPECT_TRUE(IsZero(created->record->LastUsed)) << "a handed-out record changed";

  // Deletion goes by name, without regard to case, and the token stops working at once.
  ASSERT_OK(s->DeleteAPIToken("DEPLOY"));
  EXPECT_EQ(s->VerifyAPIToken(token), nullptr);
  EXPECT_TRUE(s->APITokens().empty());
}

}  // namespace
}  // namespace qyl::store::testing
