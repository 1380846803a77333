// The application's authentication administration behind the dashboard's routes: switching the
// backend (stored in config.json, the old one left in force when the new one fails), secrets
// kept only for the server they were set for, and the journal retention read at start.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "authn/tools.hpp"
#include "testdir.hpp"
#include "web/authbackend.hpp"

namespace qyl::app {
namespace {

using json = nlohmann::json;
using authn::testing::Child;

// Runs a real App against HTTP stubs in child processes. start() must come before call() and
// login(): it creates app_ and the token that call() sends.
class AuthAdminTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    // The application goes before the stubs its backend talks to, and both before the base
    // fixture's own teardown.
    app_.reset();
    stubs_.clear();
    TempDirTest::TearDown();
  }
  // An HTTP authentication service that allows every login and records what it was sent.
  std::string stub(const std::string& name) {
    writeAll(path(name + ".json"), R"({"/auth": {"status": 200, "body": {"result": "allow"}}})");
    stubs_.push_back(std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", QYL_TESTS_DIR "/authn/http_stub.py", path(name + ".json"), path(name + ".jsonl")}));
    // The stub is given no port, so it reports the one it got as its first line of output; the
    // address can be built only after reading it.
    const std::string port = stubs_.back()->firstLine();
    EXPECT_FALSE(port.empty());
    return "http://127.0.0.1:" + port;
  }
  std::vector<json> recorded(const std::string& name) {
    std::vector<json> out;
    std::istringstream in(readAll(path(name + ".jsonl")));
    // The stub's log holds one JSON object per line and request, so the size of the result is the
    // number of logins that reached that server.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void start(const json& mqttAuth) {
    Config cfg;
    cfg.DataDir = path("data");
    cfg.ConfigPath = path("config.json");
    // Requests go straight to the web server object through call(), so the dashboard needs no
    // address of its own.
    cfg.Web.Addr.clear();
    cfg.MQTT.TLS.clear();
    cfg.Persistence = false;
    cfg.LogLevel = "error";
    // The tests write plain json while the configuration holds ordered_json; dumping and parsing
    // again converts between them.
    cfg.MQTTAuth = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(mqttAuth.dump()));
    // Saved before the application starts, so savedAuth() has a file to read even when no switch
    // has happened yet.
    ASSERT_TRUE(SaveConfig(cfg.ConfigPath, cfg));
    auto a = App::New(cfg);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    auto tok = app_->settings().CreateAPIToken("t", false);
    ASSERT_TRUE(tok);
    token_ = tok->token;
  }
  // Hands the request to the handler without a socket. The target is the same text as the path, so
  // these calls carry no query.
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request r;
    r.method = method;
    r.target = r.path = path;
    r.body = body;
    r.remote = "127.0.0.1:1";
    r.headers = {{"authorization", "Bearer " + token_}};
    return app_->webServer().Handle(std::move(r));
  }
  // One login through the broker's current authenticator; its refusal code (0: accepted).
  int login(const std::string& user, const std::string& password) {
    broker::AuthRequest req;
    req.ClientID = "c-" + user;
    req.Username = user;
    req.Password = password;
    req.Remote = "127.0.0.1:5";
    req.Listener = "tcp";
    req.Version = 5;
    // The answer arrives through a callback, so the promise turns it into a blocking call. get()
    // returns after the callback has set the value, which keeps req and done alive until then.
    std::promise<int> done;
    app_->broker().authenticator()->AuthenticateAsync(req, [&](broker::AuthResult r) { done.set_value(r.Reason); });
    return done.get_future().get();
  }
  // Reads the file afresh on each call, so it shows what was stored and not what the application
  // holds in memory.
  json savedAuth() { return json::parse(readAll(path("config.json")))["mqttAuth"]; }

  std::vector<std::unique_ptr<Child>> stubs_;
  std::unique_ptr<App> app_;
  std::string token_;
};

TEST_F(AuthAdminTest, AMaskedHeaderGoesOnlyToItsOwnServer) {
  const std::string a = stub("a"), b = stub("b");
  start({{"backend", "http"}, {"http", {{"url", a + "/auth"}, {"headers", {{"X-Key", "S"}}}}}});
  const std::string mask(web::kSecretMask);
  // Sends the mask in place of the header's value, which asks to keep the stored secret. That is
  // granted or refused by comparing the new URL's server with the old one.
  auto put = [&](const std::string& url) {
    return call("PUT", "/api/settings/mqtt-auth",
                json{{"mqttAuth", {{"backend", "http"}, {"http", {{"url", url}, {"headers", {{"X-Key", mask}}}}}}}}.dump());
  };
  web::Response r = put(b + "/auth");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"]["message"], "enter the secret again for the new server");
  EXPECT_EQ(login("dev", "pw"), 0);
  EXPECT_TRUE(recorded("b").empty()) << "server B never saw a request";
  ASSERT_EQ(recorded("a").size(), 1u) << "the old backend stays in force";

  // Just the query differs, so this is still server A and the mask is replaced by the stored "S".
  // The reply shows the mask again while the file holds the real value.
  r = put(a + "/auth?v=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["mqttAuth"]["http"]["headers"]["X-Key"], mask);
  EXPECT_EQ(savedAuth()["http"]["url"], a + "/auth?v=2");
  EXPECT_EQ(savedAuth()["http"]["headers"]["X-Key"], "S");
  EXPECT_EQ(login("dev2", "pw"), 0);
  auto seen = recorded("a");
  // One login before the change and one after it; the second must carry the new query and the real
  // header value.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/auth?v=2");
  EXPECT_EQ(seen[1]["headers"]["X-Key"], "S");
  EXPECT_TRUE(recorded("b").empty());
}

TEST_F(AuthAdminTest, AFailedSwitchChangesNothing) {
  const std::string a = stub("a");
  start({{"backend", "http"}, {"http", {{"url", a + "/auth"}}}});
  const json before = savedAuth();
  // The SQLite database cannot be opened, so its probe fails.
  web::Response r = call("PUT", "/api/settings/mqtt-auth",
                         json{{"mqttAuth", {{"backend", "sqlite"}, {"sql", {{"dsn", path("no/such/dir/auth.db")}}}}}}.dump());
  // 502 tells a backend that could not be started from a request refused with 400, as in the test
  // above.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "auth_backend_failed");
  // The old backend must survive in three places: the stored file, the name reported to the
  // dashboard, and the authenticator that logins really use.
  EXPECT_EQ(savedAuth(), before);
  EXPECT_EQ(json::parse(call("GET", "/api/config").body)["authBackend"], "http");
  EXPECT_EQ(login("dev", "pw"), 0);
  EXPECT_EQ(recorded("a").size(), 1u);

  // A test builds and probes without switching.
  writeAll(path("users.csv"), "dev,secret\n");
  r = call("POST", "/api/settings/mqtt-auth/test", json{{"mqttAuth", {{"backend", "csv"}, {"csv", {{"usersFile", path("users.csv")}}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["backend"], "csv");
  EXPECT_EQ(savedAuth(), before);

  // The same settings as in the trial above, now stored and put in force.
  r = call("PUT", "/api/settings/mqtt-auth", json{{"mqttAuth", {{"backend", "csv"}, {"csv", {{"usersFile", path("users.csv")}}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(savedAuth()["backend"], "csv");
  EXPECT_EQ(json::parse(call("GET", "/api/config").body)["authBackend"], "csv");
  EXPECT_EQ(login("dev", "secret"), 0);
  EXPECT_NE(login("dev", "wrong"), 0);
  EXPECT_EQ(recorded("a").size(), 1u) << "the old backend is no longer asked";
  EXPECT_TRUE(app_->authAdministration().closeBackend());
}

// keepDays × 24 h in nanoseconds wraps past 106 751 days: 213 504 days became a maximum age of
// about 25 minutes, and the start-up purge emptied the journal.
class JournalPolicyTest : public testing::TempDirTest {};

TEST_F(JournalPolicyTest, HugeStoredRetentionKeepsTheJournal) {
  // Both limits are clamped before any multiplication: 50 000 000 000 events to 10 000 000, and
  // 213504 days to 36500. That is 876 000 hours, about 3.15e18 ns, which fits below the signed
  // 64-bit limit of about 9.22e18.
  const journalWriter::Policy p = App::journalPolicy(true, 50'000'000'000, 213504);
  EXPECT_EQ(p.keep, 10'000'000);
  EXPECT_EQ(p.maxAge, std::chrono::hours(24 * 36500));
  // A negative number of days becomes an age of zero instead of a negative one.
  EXPECT_EQ(App::journalPolicy(true, -1, -1).maxAge.count(), 0);

  auto db = persist::SQLite::Open(path("broker.db"));
  ASSERT_TRUE(db);
  // One hour is older than the wrapped limit of 25 minutes and far younger than the clamped one,
  // so this event tells the two apart.
  ASSERT_TRUE((*db)->AppendEvents({broker::Event{.Kind = "connect", .At = Clock::now() - std::chrono::hours(1)}}));
  {
    // The block ends the writer's life before the database is read and closed.
    journalWriter w(*db, std::make_shared<Logger>(LogLevel::Error, false), p);
    w.purge();
  }
  auto page = (*db)->Events({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 1) << "an hour-old event survives";
  (void)(*db)->Close();
}

}  // namespace
}  // namespace qyl::app
