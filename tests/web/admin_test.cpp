// The administration endpoints of the MQTT authentication backend, the access guard, the country
// filter and the journal, through Server::Handle over a real settings store and database.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/guard.hpp"
#include "broker/options.hpp"
#include "web/authbackend.hpp"
#include "web/server.hpp"

namespace qyl::web::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Held as a std::string so that the cases can join it to literals with +.
const std::string kMask(kSecretMask);

// No password is ever accepted here; the requests in these tests authenticate with a bearer token
// instead.
class fakeAccount : public Account {
 public:
  Status SetPassword(std::string_view) override { return {}; }
  std::string Username() const override { return "admin"; }
  bool VerifyPassword(std::string_view) const override { return false; }
};

// Records what the handlers hand over; fails when told to.
class fakeAuthAdmin : public AuthAdmin {
 public:
  authn::Config AuthConfig() const override {
    std::lock_guard lk(mu);
    return active;
  }
  Status TestAuthConfig(const authn::Config& c) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so a call that is told to fail still counts as having
    // reached the backend.
    tested.push_back(c);
    if (!failWith.empty()) return Fail(failWith);
    return {};
  }
  Status ApplyAuthConfig(const authn::Config& c) override {
    std::lock_guard lk(mu);
    applied.push_back(c);
    if (!failWith.empty()) return Fail(failWith);
    // Replaced only on success: after a failed apply, AuthConfig still returns the previous
    // record.
    active = c;
    return {};
  }
  mutable std::mutex mu;
  authn::Config active;
  std::vector<authn::Config> tested, applied;
  // Empty means success; anything else becomes the error text of the next test or apply, until it
  // is cleared.
  std::string failWith;
};

// Keeps the calls in order as {enabled, rows, days}. Rows come before days here, while the JSON of
// the settings route names both fields, so a swap between the two would show up in these records.
class fakeJournal : public JournalControl {
 public:
  void SetJournalPolicy(bool enabled, std::int64_t rows, std::int64_t days) override {
    calls.push_back({enabled ? 1 : 0, rows, days});
  }
  std::vector<std::array<std::int64_t, 3>> calls;
};

// Gives each test a real settings store and broker in a temporary directory. A test calls server()
// before call(), since call() goes through server_; openDB() is needed only where the journal is
// to have a database, and its db_ must then be passed in the options.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-admin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store::OpenOptions so;
    so.hashIterations = 1000;
    auto st = store::Store::Open(dir_ + "/users.json", so);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    // With false the token has full rights; RoutesNeedAnAdministrator passes true and gets a token
    // whose writes are refused.
    auto tok = store_->CreateAPIToken("admin-token", false);
    ASSERT_TRUE(tok);
    token_ = tok->token;
    broker_ = broker::Broker::New(broker::DefaultOptions());
  }
  void TearDown() override {
    // The server goes first because it holds a plain pointer to geo_ and shares the database and
    // the store. Both of those are closed before their directory is removed. The null checks cover
    // tests without a database and a SetUp that stopped early.
    server_.reset();
    geo_.reset();
    if (db_) (void)db_->Close();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Builds the server from the caller's options, overwriting broker, store, account and data
  // directory with the fixture's. A second call replaces the server but keeps store_, so settings
  // saved through the first one are seen by the next.
  Server& server(ServerOptions o = {}) {
    o.broker = broker_;
    o.store = store_;
    o.account = std::make_shared<fakeAccount>();
    o.dataDir = dir_;
    server_ = Server::New(std::move(o));
    return *server_;
  }
  void openDB() {
    auto db = persist::SQLite::Open(dir_ + "/broker.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  // Hands the request straight to Handle, with no socket between. The target is split at the first
  // "?": "/api/journal?limit=2" gives the path "/api/journal" and the query "limit=2"; without a
  // "?" the path is the whole target and the query stays empty.
  Response call(std::string method, std::string target, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    r.headers = {{"authorization", "Bearer " + token_}};
    r.remote = "127.0.0.1:40000";
    return server_->Handle(std::move(r));
  }
  static json body(const Response& r) { return json::parse(r.body); }
  // Meant for error replies: on a body without an error object the lookup yields null, and turning
  // that into a string throws, which fails the test.
  static std::string code(const Response& r) { return body(r)["error"]["code"]; }
  static std::string message(const Response& r) { return body(r)["error"]["message"]; }

  std::string dir_, token_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<persist::SQLite> db_;
  // Owned here, while ServerOptions takes a plain pointer, so it must outlive server_.
  std::unique_ptr<geoip::Store> geo_;
  std::shared_ptr<Server> server_;
};

// ---------------------------------------------------------------- masking

TEST(AuthMask, ConnectionStrings) {
  struct tc {
    std::string dsn, masked;
  };
  const tc cases[] = {
      {"u:pw@tcp(db:3306)/mqtt", "u:" + kMask + "@tcp(db:3306)/mqtt"},
      {"u:@tcp(db:3306)/mqtt", "u:" + kMask + "@tcp(db:3306)/mqtt"},         // an empty password too
      {"u:p@ss:w@rd@unix(/run/s)/db", "u:" + kMask + "@unix(/run/s)/db"},  // the last "@" splits
      {"/var/lib/auth.db", "/var/lib/auth.db"},                            // SQLite: no "@"
      {"file@x.db", "file@x.db"},                                          // no ":" before the "@"
  };
  for (const auto& c : cases) EXPECT_EQ(maskDSNPassword(c.dsn), c.masked) << c.dsn;
  // The user ends at the first ":" and the password at the last "@", so a password may itself
  // contain both characters: here it is p@ss:w@rd.
  const dsnParts p = splitDSN("u:p@ss:w@rd@unix(/run/s)/db");
  EXPECT_TRUE(p.split);
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "p@ss:w@rd");
  EXPECT_EQ(p.rest, "unix(/run/s)/db");

  // A masked or empty password in the candidate stands for the active one. It is filled in only if
  // everything after the last "@" is the same as before; with no active password there is nothing
  // to protect, so the server may change and the result has an empty password.
  struct rc {
    std::string candidate, active, want;  // want "!" = refused
  };
  const rc restores[] = {
      {"u:" + kMask + "@tcp(db:3306)/mqtt", "u:pw@tcp(db:3306)/mqtt", "u:pw@tcp(db:3306)/mqtt"},
      {"v:@tcp(db:3306)/mqtt", "u:pw@tcp(db:3306)/mqtt", "v:pw@tcp(db:3306)/mqtt"},     // a new user keeps it
      {"u:new@tcp(db:3306)/mqtt", "u:pw@tcp(db:3306)/mqtt", "u:new@tcp(db:3306)/mqtt"},  // typed: replaced
      {"u:" + kMask + "@tcp(db:3306)/mqtt", "u:@tcp(db:3306)/mqtt", "u:@tcp(db:3306)/mqtt"},
      {"u:" + kMask + "@tcp(db:3306)/mqtt", "", "u:@tcp(db:3306)/mqtt"},
      {"/var/lib/auth.db", "u:pw@tcp(db:3306)/mqtt", "/var/lib/auth.db"},
      // The stored password never follows a changed server or database.
      {"u:" + kMask + "@tcp(evil:3306)/mqtt", "u:pw@tcp(db:3306)/mqtt", "!"},
      {"u:@tcp(db:3306)/other", "u:pw@tcp(db:3306)/mqtt", "!"},
      {"u:" + kMask + "@tcp(evil:3306)/mqtt", "u:@tcp(db:3306)/mqtt", "u:@tcp(evil:3306)/mqtt"},  // nothing to leak
  };
  for (const auto& c : restores) {
    auto got = restoreDSNPassword(c.candidate, c.active);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.candidate;
      EXPECT_EQ(got.error().Text(), "enter the secret again for the new server");
    } else {
      ASSERT_TRUE(got) << c.candidate;
      EXPECT_EQ(*got, c.want) << c.candidate;
    }
  }
}

TEST(AuthMask, JWTAndHTTPSecrets) {
  authn::Config active;
  active.Backend = "http";
  // emplace is needed first: JWT, HTTP and SQL are optional parts of the record and start out
  // absent.
  active.JWT.emplace().Secret = "jwt-secret";
  active.HTTP.emplace();
  active.HTTP->URL = "http://auth.local:8080/login";
  active.HTTP->ACLURL = "http://auth.local:8080/acl";
  active.HTTP->Headers = {{"X-Key", "S"}, {"X-Empty", ""}};
  const authn::Config shown = maskAuthConfig(active);
  EXPECT_EQ(shown.JWT->Secret, kMask);
  // at() throws on a missing key, so these lines also check that masking keeps the header names.
  EXPECT_EQ(shown.HTTP->Headers.at("X-Key"), kMask);
  EXPECT_EQ(shown.HTTP->Headers.at("X-Empty"), "") << "an empty value is shown empty";
  EXPECT_EQ(active.HTTP->Headers.at("X-Key"), "S") << "masking works on a copy";

  authn::Config back = shown;
  // There is no stored value behind this mask, so the header must come back empty; otherwise the
  // mask text itself would be sent as a header value.
  back.HTTP->Headers["X-New"] = kMask;  // new in the candidate, sent as the mask
  auto restored = unmaskAuthConfig(back, active);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->JWT->Secret, "jwt-secret");
  EXPECT_EQ(restored->HTTP->Headers.at("X-Key"), "S");
  EXPECT_EQ(restored->HTTP->Headers.at("X-New"), "");
  EXPECT_EQ(restored->HTTP->Headers.at("X-Empty"), "");

  authn::Config emptyJWT;
  emptyJWT.JWT.emplace().Algorithm = "HS256";
  // An empty secret is left out of the JSON altogether, so a client that sends the record back has
  // no secret in it. That is why the next checks treat an empty secret as "keep the active one".
  EXPECT_EQ(ConfigToJSON(maskAuthConfig(emptyJWT))["jwt"].contains("secret"), false);
  authn::Config sentEmpty = emptyJWT;
  EXPECT_EQ(unmaskAuthConfig(sentEmpty, active)->JWT->Secret, "jwt-secret") << "an empty secret keeps the active one";
  EXPECT_EQ(unmaskAuthConfig(sentEmpty, authn::Config{})->JWT->Secret, "");

  // Header values go only where they were set for: scheme, host and port of both addresses.
  struct tc {
    std::string url, aclUrl;
    bool kept;
  };
  // The case of the host, the path and the query do not count, so the first row keeps the headers.
  // A different host, port or scheme in either address refuses them; an empty ACL address does
  // not.
  const tc targets[] = {
      {"http://AUTH.local:8080/other/path?x=1", "", true},
      {"http://auth.local:8080/login", "http://auth.local:8080/acl2", true},
      {"http://evil.example:8080/login", "", false},
      {"http://auth.local:8081/login", "", false},
      {"https://auth.local:8080/login", "", false},
      {"http://auth.local:8080/login", "http://evil.example/acl", false},
      {"http://user@evil.example:8080@auth.local:8080/", "", true},  // the host is what follows the last "@"
  };
  for (const auto& t : targets) {
    // Each row starts again from the masked record, because the typed header set at the end of the
    // loop would otherwise carry over.
    authn::Config c = shown;
    c.HTTP->URL = t.url;
    c.HTTP->ACLURL = t.aclUrl;
    auto got = unmaskAuthConfig(c, active);
    EXPECT_EQ(bool(got), t.kept) << t.url << " " << t.aclUrl;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "enter the secret again for the new server");
    }
    // A typed value may go anywhere.
    c.HTTP->Headers["X-Key"] = "typed";
    // The JWT secret is still masked and X-Empty is still empty here, yet neither holds back the
    // new address: the first is not a header, and the second has no stored value to protect.
    EXPECT_TRUE(unmaskAuthConfig(c, active)) << t.url;
  }
}

// ---------------------------------------------------------------- the three routes

TEST_F(AdminTest, AuthBackendRoutes) {
  // Started without an AuthAdmin, so both reading and switching the backend answer 501.
  server();
  EXPECT_EQ(call("GET", "/api/settings/mqtt-auth").status, 501);
  Response r = call("PUT", "/api/settings/mqtt-auth", R"({"mqttAuth":{"backend":"internal"}})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(message(r), "this build cannot switch backends at runtime");

  auto admin = std::make_shared<fakeAuthAdmin>();
  // The record spells the name MySQL, while the reply below must give the active name in lower
  // case.
  admin->active.Backend = "MySQL";
  admin->active.SQL.emplace().DSN = "u:pw@tcp(db:3306)/mqtt";
  ServerOptions o;
  // Shared with the server, so the test can look into what the handlers passed on and can make
  // later calls fail.
  o.auth = admin;
  o.authBackend = "mysql";
  server(std::move(o));

  r = call("GET", "/api/settings/mqtt-auth");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = body(r);
  EXPECT_EQ(j["mqttAuth"]["sql"]["dsn"], "u:" + kMask + "@tcp(db:3306)/mqtt");
  // Searches the raw text, not one field, so the password would be found wherever in the reply the
  // connection string had slipped through.
  EXPECT_EQ(r.body.find("pw@"), std::string::npos);
  EXPECT_EQ(j["active"], "mysql");
  EXPECT_EQ(j["backends"], json({"internal", "mysql", "mariadb", "sqlite", "csv", "jwt", "http"}));
  EXPECT_EQ(j["defaultPasswordQuery"], "SELECT password FROM mqtt_user WHERE username = ${username} LIMIT 1");
  EXPECT_EQ(j["defaultAclQuery"], "SELECT action, permission, topic FROM mqtt_acl WHERE username = ${username}");

  // The masked record sent back keeps the password; the user name may change.
  const std::string masked = "v:" + kMask + "@tcp(db:3306)/mqtt";
  r = call("POST", "/api/settings/mqtt-auth/test", json{{"mqttAuth", {{"backend", "mariadb"}, {"sql", {{"dsn", masked}}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["backend"], "mariadb");
  ASSERT_EQ(admin->tested.size(), 1u);
  // The user changed from u to v and the backend from MySQL to mariadb, but the part after the "@"
  // did not, so pw is filled in before the fake sees the record.
  EXPECT_EQ(admin->tested[0].SQL->DSN, "v:pw@tcp(db:3306)/mqtt");

  // Unknown keys are refused at every level, before the administrator sees anything.
  for (std::string bad : {R"({"mqttAuth":{"backend":"mysql"},"extra":1})", R"({"mqttAuth":{"backend":"mysql","sqll":{}}})",
                          R"({"mqttAuth":{"sql":{"dsn":"x","passwd":"y"}}})", R"({"mqttAuth":{"http":{"url":"http://a","header":{}}}})",
                          R"({"mqttAuth":{"jwt":{"secret":5}}})"}) {
    // The last body has a known key with a value of the wrong type, and it is refused in the same
    // way. Only the start of the message is compared, as the rest depends on the body.
    r = call("POST", "/api/settings/mqtt-auth/test", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(code(r), "bad_request") << bad;
    EXPECT_TRUE(message(r).starts_with("malformed JSON body: ")) << message(r);
  }
  // Still the one call from the accepted request above: none of the malformed bodies got as far as
  // TestAuthConfig.
  EXPECT_EQ(admin->tested.size(), 1u);

  // A changed server with the mask: refused before any test or switch.
  r = call("PUT", "/api/settings/mqtt-auth", json{{"mqttAuth", {{"backend", "mysql"}, {"sql", {{"dsn", "u:" + kMask + "@tcp(evil:3306)/mqtt"}}}}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(code(r), "invalid_input");
  EXPECT_EQ(message(r), "enter the secret again for the new server");
  EXPECT_TRUE(admin->applied.empty());

  // A failing switch: 502 with the backend's text, the public name unchanged.
  admin->failWith = "authn: mysql: Access denied for user 'u'";
  r = call("PUT", "/api/settings/mqtt-auth", R"({"mqttAuth":{"backend":"sqlite","sql":{"dsn":"/tmp/x.db"}}})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(code(r), "auth_backend_failed");
  EXPECT_EQ(message(r), "authn: mysql: Access denied for user 'u'");
  // The public configuration must name the backend that is really in use, so a failed switch
  // leaves it at mysql.
  EXPECT_EQ(body(call("GET", "/api/config"))["authBackend"], "mysql");
  r = call("POST", "/api/settings/mqtt-auth/test", R"({"mqttAuth":{"backend":"sqlite","sql":{"dsn":"/tmp/x.db"}}})");
  EXPECT_EQ(r.status, 502);

  admin->failWith.clear();
  r = call("PUT", "/api/settings/mqtt-auth",
           json{{"mqttAuth", {{"backend", "HTTP"}, {"http", {{"url", "http://a:1/x"}, {"headers", {{"X-Key", "S"}}}}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["active"], "http");
  // The reply carries the mask although the value was typed in this very request, while the
  // backend receives the real one.
  EXPECT_EQ(body(r)["mqttAuth"]["http"]["headers"]["X-Key"], kMask);
  EXPECT_EQ(admin->active.HTTP->Headers.at("X-Key"), "S");
  EXPECT_EQ(body(call("GET", "/api/config"))["authBackend"], "http");
}

// ---------------------------------------------------------------- access

TEST_F(AdminTest, AccessRules) {
  server();
  struct tc {
    json rule;
    int status;
    std::string message;
  };
  // 5256000 minutes are 3650 days. The last two rows are the largest signed and unsigned 64-bit
  // values: the bound must be checked before narrowing, since the unsigned one turned into a
  // signed number would be -1, and a negative count means a rule without an end.
  const tc bad[] = {
      {{{"cidr", "10.0.0.300"}, {"action", "deny"}}, 400, "address must be an IP or a network, for example 203.0.113.9 or 203.0.113.0/24"},
      {{{"cidr", "10.0.0.1"}, {"action", "Deny"}}, 400, "action must be allow or deny"},
      {{{"cidr", "10.0.0.1"}, {"action", "deny"}, {"minutes", 5256001}}, 400, "minutes must be at most 5256000 (10 years)"},
      {{{"cidr", "10.0.0.1"}, {"action", "deny"}, {"minutes", 9223372036854775807LL}}, 400, "minutes must be at most 5256000 (10 years)"},
      {{{"cidr", "10.0.0.1"}, {"action", "deny"}, {"minutes", 18446744073709551615ULL}}, 400, "minutes must be at most 5256000 (10 years)"},
  };
  for (const auto& c : bad) {
    Response r = call("POST", "/api/access/rules", c.rule.dump());
    EXPECT_EQ(r.status, c.status) << c.rule;
    EXPECT_EQ(code(r), "invalid_input");
    EXPECT_EQ(message(r), c.message);
  }
  // Blanks around the address and the note are trimmed. 30 minutes give 30 * 60 * 1000 = 1'800'000
  // ms between created and until.
  Response r = call("POST", "/api/access/rules", R"({"cidr":"  10.0.0.0/8 ","action":"deny","note":"  lab ","minutes":30})");
  ASSERT_EQ(r.status, 200) << r.body;
  json rule = body(r)["rule"];
  EXPECT_EQ(rule["cidr"], "10.0.0.0/8");
  EXPECT_EQ(rule["note"], "lab");
  EXPECT_EQ(rule["until"].get<std::int64_t>() - rule["created"].get<std::int64_t>(), 1'800'000);
  EXPECT_EQ(body(r)["access"]["rules"].size(), 1u);
  for (int minutes : {0, -5}) {
    r = call("POST", "/api/access/rules", json{{"cidr", "192.0.2." + std::to_string(minutes + 10)}, {"action", "allow"}, {"minutes", minutes}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(body(r)["rule"].contains("until")) << minutes;
  }
  EXPECT_EQ(body(call("GET", "/api/access"))["access"]["rules"].size(), 3u);

  r = call("DELETE", "/api/access/rules/no-such-id");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(message(r), "no such rule");
  r = call("DELETE", "/api/access/rules/" + rule["id"].get<std::string>());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["access"]["rules"].size(), 2u);

  // A rule that exists but cannot be saved away is a server fault, not a missing rule.
  const std::string other = body(r)["access"]["rules"][0]["id"];
  // The store saves by way of this name; a directory in its place makes the write fail, even when
  // the tests run as root, where file permissions would not stop it. It is removed again because
  // later steps save too.
  ASSERT_EQ(::mkdir((dir_ + "/users.json.tmp").c_str(), 0700), 0);
  r = call("DELETE", "/api/access/rules/" + other);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(code(r), "internal");
  ASSERT_EQ(::rmdir((dir_ + "/users.json.tmp").c_str()), 0);

  // Automatic bans are removed; manual rules stay.
  store::AccessRule ban;
  ban.CIDR = "198.51.100.7";
  ban.Action = "deny";
  ban.Auto = true;
  // One minute ahead, so the ban is still in force and its removal cannot be put down to expiry.
  ban.Until = UnixMilli(Clock::now()) + 60'000;
  ASSERT_TRUE(store_->AddAccessRule(ban));
  // Taken after the ban was added, so exactly one rule, the ban, has to go.
  const std::size_t before = store_->Access()->Rules.size();
  r = call("POST", "/api/access/clear-bans");
  ASSERT_EQ(r.status, 200) << r.body;
  const json cleared = body(r);
  EXPECT_EQ(cleared["access"]["rules"].size(), before - 1);
  for (const auto& x : cleared["access"]["rules"]) EXPECT_FALSE(x.contains("auto"));
}

TEST_F(AdminTest, AccessPolicyBounds) {
  server();
  // The bound is inclusive: 5256000 is stored, 5256001 is refused below. The far larger banMinutes
  // there would not fit into 64 bits once multiplied by 60000 to get milliseconds.
  Response r = call("PUT", "/api/access/policy", R"({"autoBan":true,"attempts":3,"windowMinutes":5256000,"banMinutes":60})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["access"]["attempts"], 3);
  EXPECT_EQ(body(r)["access"]["windowMinutes"], 5256000);
  for (std::string b : {R"({"autoBan":true,"attempts":3,"windowMinutes":5256001,"banMinutes":60})",
                        R"({"autoBan":true,"attempts":3,"windowMinutes":5,"banMinutes":153722867280912930})"}) {
    r = call("PUT", "/api/access/policy", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(message(r), "windowMinutes and banMinutes must be at most 5256000 (10 years)");
  }
  // The refused requests have changed nothing; the value of the accepted one is still stored.
  EXPECT_EQ(store_->Access()->WindowMinutes, 5256000);
  r = call("PUT", "/api/access/policy", R"({"autoBan":false,"attempts":0,"windowMinutes":-1,"banMinutes":0,"x":1})");
  EXPECT_EQ(r.status, 400);
  // The unknown key x makes this a malformed body, which has its own code, unlike the out-of-range
  // minutes of an access rule, which give invalid_input.
  EXPECT_EQ(code(r), "bad_request");
  // A settings file edited by hand may hold anything: the guard clamps what it reads, so the
  // minutes never overflow once turned into milliseconds (the sanitizer build aborts if they do).
  ASSERT_TRUE(store_->SetAccessPolicy(true, 2, INT64_MAX / 2, INT64_MAX / 2));
  // Built directly on the store, so it reads the policy just written there without passing through
  // the bounds of the route.
  access::Guard guard(store_);
  // With two attempts allowed, the first failure returns false and the second true, which means
  // banned. The port differs in each call: failures are counted by address, not by connection.
  EXPECT_FALSE(guard.Failure("203.0.113.5:1000", "u"));
  EXPECT_TRUE(guard.Failure("203.0.113.5:1001", "u"));
  const auto d = guard.Check("203.0.113.5:1002");
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, "banned");
  // The ban must last between nine and ten years, with a minute of slack at the top. The LL suffix
  // keeps the products in 64 bits; nine years are about 2.8 * 10^11 ms, far beyond an int.
  const std::int64_t until = UnixMilli(d.Until), nowMs = UnixMilli(Clock::now());
  EXPECT_GT(until, nowMs + 9LL * 365 * 24 * 3600 * 1000);
  EXPECT_LE(until, nowMs + 10LL * 365 * 24 * 3600 * 1000 + 60'000);
}

// ---------------------------------------------------------------- countries

TEST_F(AdminTest, CountryFilter) {
  server();
  // Without a geo store the routes that need the country database answer 503, while storing the
  // settings still works, as the PUT below shows.
  for (auto [m, p] : {std::pair{"GET", "/api/geo"}, {"POST", "/api/geo/update"}, {"DELETE", "/api/geo"}}) {
    Response r = call(m, p);
    EXPECT_EQ(r.status, 503) << m << " " << p;
    EXPECT_EQ(code(r), "unavailable");
    EXPECT_EQ(message(r), "the country filter is not available");
  }
  // The settings are stored with or without a database.
  Response r = call("PUT", "/api/geo", R"({"mode":"deny","countries":["ru"," cn ","RU","xyz"],"allowUnknown":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Codes are trimmed and put in upper case, duplicates are merged and entries that are not two
  // letters are dropped without an error: ru and RU become one RU, " cn " becomes CN, xyz
  // disappears. The order of first appearance is kept.
  EXPECT_EQ(body(r)["geo"], json({{"mode", "deny"}, {"countries", {"RU", "CN"}}, {"allowUnknown", true}}));
  EXPECT_EQ(call("PUT", "/api/geo", R"({"mode":"deny","countries":"RU"})").status, 400);

  // A registry that answers slowly keeps the update running long enough to meet a second one.
  int fds[2];
  // The child process writes its port number to this pipe as one line, so the test need not
  // reserve a fixed port.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string script = dir_ + "/script.json";
  std::ofstream(script) << R"({"/slow": {"status": 404, "delay": 2}})";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl("/usr/bin/python3", "/usr/bin/python3", QYL_TESTS_DIR "/authn/http_stub.py", script.c_str(),
            (dir_ + "/record.jsonl").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Read byte by byte up to the newline. The parent has closed its own write end, so if the child
  // dies early the read meets the end of the pipe instead of blocking, and the port stays empty.
  std::string port;
  for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) port.push_back(c);
  ::close(fds[0]);
  ASSERT_FALSE(port.empty());
  geoip::StoreOptions go;
  go.sources = {{"ripencc", "http://127.0.0.1:" + port + "/slow"}};
  geo_ = std::make_unique<geoip::Store>(dir_ + "/geoip.bin", nullptr, go);
  // Atomic because the callback may run on another thread while the test polls the count.
  std::atomic<int> applied{0};
  ServerOptions o;
  o.geo = geo_.get();
  o.geoApplied = [&] { applied++; };
  server(std::move(o));

  r = call("GET", "/api/geo");
  ASSERT_EQ(r.status, 200) << r.body;
  // Stored through the previous server; the new one reads the same store.
  EXPECT_EQ(body(r)["geo"]["mode"], "deny");
  EXPECT_EQ(body(r)["db"]["v4Ranges"], 0);
  EXPECT_EQ(body(r)["update"]["running"], false);
  r = call("POST", "/api/geo/update");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["update"]["running"], true);
  r = call("POST", "/api/geo/update");
  // Depends on the first update still waiting for its slow answer; a second one is refused rather
  // than queued.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(code(r), "busy");
  EXPECT_EQ(message(r), "geoip: an update is already running");
  // The failed update ends; the watcher hands over once all the same.
  for (int i = 0; i < 300 && applied == 0; ++i) std::this_thread::sleep_for(100ms);
  // The wait above lasts at most 300 * 100 ms, or 30 seconds. A failed update must still call
  // geoApplied, and just once.
  EXPECT_EQ(applied, 1);
  r = call("GET", "/api/geo");
  EXPECT_EQ(body(r)["update"]["running"], false);
  EXPECT_TRUE(body(r)["update"].contains("error")) << r.body;
  r = call("DELETE", "/api/geo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["db"]["countries"], json::array());
  // Deleting the database also calls geoApplied, and before the reply is returned, so no waiting
  // is needed here.
  EXPECT_EQ(applied, 2);
  // The callback refers to the local applied, so the server has to go before that variable does.
  server_.reset();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------- journal

TEST_F(AdminTest, JournalQueries) {
  openDB();
  const Time now = Clock::now();
  std::vector<broker::Event> events;
  // Takes the age of the event, not its time; events with different ages make the newest-first
  // order predictable.
  auto ev = [&](std::string kind, std::string client, std::string remote, std::chrono::minutes ago) {
    broker::Event e;
    e.Kind = std::move(kind);
    e.ClientID = std::move(client);
    e.Remote = std::move(remote);
    e.At = now - ago;
    events.push_back(e);
  };
  ev("connect", "sensor-1", "10.0.0.1:1", 1min);
  ev("auth_fail", "intruder", "10.0.0.9:2", 2min);
  ev("disconnect", "sensor-1", "10.0.0.1:1", 3min);
  // 400 days old, well past the default of 30 days to keep, yet the queries below count it:
  // reading does not apply the retention limit.
  ev("connect", "old-sensor", "10.0.0.2:3", std::chrono::minutes(60 * 24 * 400));
  ASSERT_TRUE(db_->AppendEvents(events));
  fakeJournal journal;
  ServerOptions o;
  o.db = db_;
  // The journal is a local variable, so the shared pointer gets a deleter that does nothing.
  o.journal = std::shared_ptr<JournalControl>(&journal, [](JournalControl*) {});
  server(std::move(o));

  struct tc {
    std::string query;
    std::int64_t total, limit;
  };
  // In "connect,%20,auth_fail" the middle entry decodes to a blank and is skipped, leaving two
  // connects and one auth_fail. With sinceMinutes=10 the 400-day-old connect drops out, leaving
  // one. A negative or unreadable number falls back to the default.
  const tc cases[] = {
      {"", 4, 200},
      {"?kind=all", 4, 200},
      {"?kind=", 4, 200},
      {"?kind=connect,%20,auth_fail", 3, 200},
      {"?kind=connect&sinceMinutes=10", 1, 200},
      {"?q=sensor", 3, 200},
      {"?remote=10.0.0.9:2", 1, 200},
      {"?remote=10.0.0.9", 0, 200},  // the whole remote address
      {"?sinceMinutes=2147483647", 4, 200},  // beyond a hundred years: no bound
      {"?sinceMinutes=-5", 4, 200},
      {"?limit=abc", 4, 200},
      {"?limit=2", 4, 2},
      {"?limit=5000", 4, 200},  // what the query used, not what was asked
  };
  for (const auto& c : cases) {
    Response r = call("GET", "/api/journal" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    json j = body(r);
    EXPECT_EQ(j["total"], c.total) << c.query;
    EXPECT_EQ(j["limit"], c.limit) << c.query;
    EXPECT_EQ(j["offset"], 0) << c.query;
    // total counts the matches, not the events returned: limit=2 reports a total of 4 but sends 2.
    EXPECT_EQ(j["events"].size(), std::min(c.total, c.limit)) << c.query;
    EXPECT_EQ(j["settings"], json({{"enabled", true}, {"keepDays", 30}, {"keepRows", 200000}})) << c.query;
  }
  // Offset 1 skips the connect of one minute ago and lands on the auth_fail of two minutes ago.
  json page = body(call("GET", "/api/journal?limit=1&offset=1"));
  EXPECT_EQ(page["events"][0]["kind"], "auth_fail") << "newest first";

  // Retention: bounded, stored, and handed to the writer.
  struct sc {
    std::string body;
    int status;
    std::string message;
  };
  // The first two rows each break one upper bound, the third sits exactly on both and is accepted.
  // Negative numbers are not refused but stored as 0.
  const sc settings[] = {
      {R"({"enabled":true,"keepDays":213504,"keepRows":10})", 400, "keepDays must be at most 36500"},
      {R"({"enabled":true,"keepDays":1,"keepRows":10000001})", 400, "keepRows must be at most 10000000"},
      {R"({"enabled":true,"keepDays":36500,"keepRows":10000000})", 200, ""},
      {R"({"enabled":false,"keepDays":-3,"keepRows":-1})", 200, ""},
  };
  for (const auto& s : settings) {
    Response r = call("PUT", "/api/settings/journal", s.body);
    EXPECT_EQ(r.status, s.status) << s.body;
    if (s.status != 200) {
      EXPECT_EQ(message(r), s.message);
    }
  }
  // The last accepted row, with -3 and -1 raised to 0.
  EXPECT_EQ(store_->Journal(), (store::JournalSettings{false, 0, 0}));
  // Two of the four rows were accepted; a refused one must not reach the writer.
  ASSERT_EQ(journal.calls.size(), 2u);
  EXPECT_EQ(journal.calls[0], (std::array<std::int64_t, 3>{1, 10000000, 36500})) << "enabled, rows, days";
  EXPECT_EQ(journal.calls[1], (std::array<std::int64_t, 3>{0, 0, 0}));

  Response r = call("DELETE", "/api/journal");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r), json({{"cleared", true}}));
  EXPECT_EQ(body(call("GET", "/api/journal"))["total"], 0);
}

TEST_F(AdminTest, JournalWithoutPersistence) {
  server();
  Response r = call("GET", "/api/journal");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(code(r), "no_storage");
  EXPECT_EQ(message(r), "the journal needs persistence, which is switched off");
  r = call("DELETE", "/api/journal");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(message(r), "persistence is switched off");
  // Changing the retention needs neither a database nor a JournalControl: the values go to the
  // settings store and are returned from there.
  r = call("PUT", "/api/settings/journal", R"({"enabled":true,"keepDays":7,"keepRows":10})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["journal"], json({{"enabled", true}, {"keepDays", 7}, {"keepRows", 10}}));
}

// Every route of this group is for administrators only.
TEST_F(AdminTest, RoutesNeedAnAdministrator) {
  server();
  // true makes the token read-only; it is valid, so what the loop sees is a lack of rights, not of
  // identity.
  auto ro = store_->CreateAPIToken("reader", true);
  ASSERT_TRUE(ro);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/settings/mqtt-auth"}, {"POST", "/api/settings/mqtt-auth/test"}, {"PUT", "/api/settings/mqtt-auth"},
      {"GET", "/api/access"}, {"PUT", "/api/access/policy"}, {"POST", "/api/access/rules"},
      {"DELETE", "/api/access/rules/x"}, {"POST", "/api/access/clear-bans"}, {"GET", "/api/geo"},
      {"PUT", "/api/geo"}, {"POST", "/api/geo/update"}, {"DELETE", "/api/geo"},
      {"GET", "/api/journal"}, {"DELETE", "/api/journal"}, {"PUT", "/api/settings/journal"},
  };
  for (const auto& [m, p] : routes) {
    Request r;
    r.method = m;
    r.target = r.path = p;
    r.remote = "127.0.0.1:1";
    // No authorization header yet, so the answer is 401 on every route, whatever the method.
    EXPECT_EQ(server_->Handle(r).status, 401) << m << " " << p;
    r.headers = {{"authorization", "Bearer " + ro->token}};
    Response a = server_->Handle(r);
    if (m != "GET") {
      // The bodies are empty and rule x does not exist, so a 403 here also shows that rights are
      // checked before the body is parsed or the rule is looked up.
      EXPECT_EQ(a.status, 403) << m << " " << p;
    } else {
      // Reads get past authentication, but their status depends on the part behind them: this
      // server has no auth admin, geo store or database, so 501 and 503 are as good as 200.
      EXPECT_NE(a.status, 401) << p;
    }
  }
}

}  // namespace
}  // namespace qyl::web::testing
