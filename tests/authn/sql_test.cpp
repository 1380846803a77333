/*
 * Runs the SQL backend against real databases: a SQLite file and, where it is installed, a MariaDB
 * server started for the suite. TestDB hides the difference, so fill, loginsAndRules and
 * badQueries run unchanged on both; fill has to come first, since the others rely on its rows. The
 * tests write through the database's own tools, and the backend under test reads through its own
 * connections, directly or behind an Authenticator. Further tests cover what only one database
 * has: read-only files for SQLite; the connection limit, restarts and TLS for MariaDB. The parsing
 * of queries and connection strings is tested without a database.
 */
#include <gtest/gtest.h>

#include <crypt.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "auth/backendpassword.hpp"
#include "auth/password.hpp"
#include "authn/authenticator.hpp"
#include "authn/mariadb_server.hpp"
#include "authn/sql.hpp"
#include "authn/tools.hpp"
#include "ok.hpp"

namespace qyl::authn {
namespace {

using testing::tempDir;

// Cost 4 is the lowest bcrypt accepts, which keeps the test quick. Given no random bytes,
// crypt_gensalt_rn draws the salt from the system. The hash returned by crypt_r lies inside data,
// so it is copied into the string before data goes away.
std::string bcryptOf(const std::string& pw) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting)) return {};
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* h = crypt_r(pw.c_str(), setting, &data);
  return h ? h : "";
}

// SQL text with single quotes doubled, for the test's own set-up statements.
std::string lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// A database of either kind that the test fills and the backend reads.
class TestDB {
 public:
  virtual ~TestDB() = default;
  virtual std::string driver() const = 0;
  virtual std::string dsn() const = 0;
  virtual bool exec(const std::string& sql) = 0;
  // Lets badQueries check that the database's own message reaches the caller, whichever database
  // it is.
  virtual std::string missingTable() const = 0;  // the database's words for a missing table
};

class SQLiteDB final : public TestDB {
 public:
  explicit SQLiteDB(std::string path) : path_(std::move(path)) {}
  std::string driver() const override { return "sqlite"; }
  std::string dsn() const override { return path_; }
  // Each call opens and closes its own connection, so nothing stays open beside the backend's. The
  // first call creates the file.
  bool exec(const std::string& sql) override {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path_.c_str(), &db) == SQLITE_OK && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // The message belongs to the connection and has to be read before the close. SQLite usually
    // hands out a handle even when opening fails, so the close is needed on that path too; closing
    // null does nothing.
    if (!ok) ADD_FAILURE() << (db ? sqlite3_errmsg(db) : "open failed") << " in " << sql;
    sqlite3_close(db);
    return ok;
  }
  std::string missingTable() const override { return "no such table"; }

 private:
  std::string path_;
};

// The test's own MariaDB server (see mariadb_server.hpp); a failed statement fails the test.
class MariaDB final : public TestDB, public testing::MariaDBServer {
 public:
  using MariaDBServer::dsn;
  std::string driver() const override { return "mysql"; }
  std::string dsn() const override { return dsn(""); }
  // MariaDBServer::exec is not virtual, so start() keeps calling the plain version: an attempt
  // that fails and is tried again does not fail the test. Only statements sent through this
  // override do.
  bool exec(const std::string& sql) override {
    const bool ok = MariaDBServer::exec(sql);
    if (!ok) ADD_FAILURE() << "mariadb failed on " << sql;
    return ok;
  }
  std::string missingTable() const override { return "doesn't exist"; }
};

// username is deliberately not unique: alice has one row for each password format, and the query
// picks one by fmt. The id column gives the rules their order.
const char* kSchema =
    "CREATE TABLE mqtt_user (username VARCHAR(200), password VARCHAR(300), fmt VARCHAR(20));"
    "CREATE TABLE mqtt_acl (id INTEGER PRIMARY KEY, username VARCHAR(200), clientid VARCHAR(200),"
    " action VARCHAR(20), permission VARCHAR(20), topic VARCHAR(300));";

// The cases both kinds of database go through.
void fill(TestDB& db) {
  // Runs once for each database, as the CREATE TABLE statements fail on a second run. An ASSERT
  // here leaves only this function; the caller carries on.
  std::string sql = kSchema;
  const std::string pw = "alice-pw";
  auto pbkdf2 = auth::hashPasswordWithIterations(pw, auth::kMinHashIterations);
  ASSERT_TRUE(pbkdf2);
  const std::vector<std::pair<std::string, std::string>> stored{
      {"plain", pw}, {"sha256", auth::sha256Sum(pw)}, {"sha512", auth::sha512Sum(pw)}, {"bcrypt", bcryptOf(pw)},
      {"pbkdf2", *pbkdf2}};
  for (const auto& [fmt, value] : stored)
    sql += "INSERT INTO mqtt_user VALUES ('alice', " + lit(value) + ", '" + fmt + "');";
  sql += "INSERT INTO mqtt_user VALUES ('nopass', NULL, 'plain');";
  // Row 1 has no client and so fits any client of alice, rows 2 and 3 fit c1 only, row 4 fits c2
  // only. The NULL action and permission of row 3 read as both actions and allow.
  sql += "INSERT INTO mqtt_acl VALUES (1, 'alice', NULL, 'pub', 'allow', 'alice/#');"
         "INSERT INTO mqtt_acl VALUES (2, 'alice', 'c1', 'sub', 'deny', 'secret/#');"
         "INSERT INTO mqtt_acl VALUES (3, 'alice', 'c1', NULL, NULL, '#');"
         "INSERT INTO mqtt_acl VALUES (4, 'alice', 'c2', 'rw', 'allow', 'c2-only/#');";
  ASSERT_TRUE(db.exec(sql));
}

// The format is spliced into the query because it is the test's own constant, while ${username} is
// left for the backend to bind. A null result means the failure has already been recorded.
std::shared_ptr<SQLBackend> open(TestDB& db, const std::string& fmt, std::string aclQuery = "") {
  auto b = NewSQLBackend(db.driver(), db.dsn(),
                         "SELECT password FROM mqtt_user WHERE username = ${username} AND fmt = '" + fmt + "' LIMIT 1",
                         std::move(aclQuery), fmt);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : nullptr;
}

broker::AuthRequest req(std::string user, std::string password, std::string client = "c1") {
  broker::AuthRequest r;
  r.Username = std::move(user);
  r.Password = std::move(password);
  r.ClientID = std::move(client);
  return r;
}

void loginsAndRules(TestDB& db) {
  for (const char* fmt : {"plain", "sha256", "sha512", "bcrypt", "pbkdf2"}) {
    SCOPED_TRACE(fmt);
    auto b = open(db, fmt);
    ASSERT_TRUE(b);
    auto a = Authenticator::New(b, [] { return false; });
    EXPECT_EQ(a->Authenticate(req("alice", "alice-pw")).Reason, 0);
    EXPECT_EQ(a->Authenticate(req("alice", "wrong")).Reason, kBadCredentials);
    EXPECT_EQ(a->Authenticate(req("nopass", "")).Reason, kBadCredentials);
    EXPECT_EQ(a->Authenticate(req("x' OR '1'='1", "x")).Reason, kBadCredentials);
    // Bound as a value, this name matches no row. Spliced into SQLite's text it would close the
    // quote, comment out the rest of the query and find alice's row, whose password is the one
    // given.
    EXPECT_EQ(a->Authenticate(req("alice' --", "alice-pw")).Reason, kBadCredentials);
    a->Stop();
  }
  // The rules of the default query, and of one that also uses the client identifier.
  auto def = open(db, "plain");
  ASSERT_OK(def->ACL("alice", "c1"));
  // The default query selects by user alone, so the row meant for c2 is among the four.
  EXPECT_EQ(def->ACL("alice", "c1")->size(), 4u);
  auto b = open(db, "plain",
                "SELECT action, permission, topic FROM mqtt_acl WHERE username = ${u} AND (clientid IS NULL OR clientid = ${ c })"
                " ORDER BY id");
  ASSERT_TRUE(b);
  auto rules = b->ACL("alice", "c1");
  ASSERT_OK(rules);
  // Rows 1 to 3 in id order. The order is part of the result, since the first matching rule
  // decides.
  EXPECT_EQ(*rules, (std::vector<Rule>{{"alice/#", false, true, true}, {"secret/#", true, false, false}, {"#", true, true, true}}));
  EXPECT_EQ(b->ACL("alice", "c2")->size(), 2u);
  EXPECT_TRUE(b->ACL("alice", "x' OR '1'='1")->size() == 1u);  // only the rule without a client
  EXPECT_TRUE(b->ACL("x' OR '1'='1", "c1")->empty());
  // Through the authenticator: the rules are fetched once, at login.
  auto a = Authenticator::New(b, [] { return false; });
  auto res = a->Authenticate(req("alice", "alice-pw", "c1"));
  ASSERT_EQ(res.Reason, 0);
  ASSERT_TRUE(res.Access);
  EXPECT_TRUE(res.Access->Allows("alice/x", true, "c1"));
  // Row 1 covers writing only, so the read goes on to row 2 and is denied before row 3 could allow
  // it. The read of other/x below passes both and is allowed by row 3.
  EXPECT_FALSE(res.Access->Allows("secret/x", false, "c1"));
  EXPECT_TRUE(res.Access->Allows("other/x", false, "c1"));
  a->Stop();
}

void badQueries(TestDB& db) {
  // An unknown placeholder stays in the text and reaches the database, which refuses the
  // statement. Opening the backend still succeeds; the error shows when the query is used.
  auto b = open(db, "plain", "SELECT action, permission, topic FROM mqtt_acl WHERE username = ${tenant}");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->ACL("alice", "c1"));
  auto two = NewSQLBackend(db.driver(), db.dsn(), "SELECT password, fmt FROM mqtt_user WHERE username = ${u}", "", "");
  ASSERT_OK(two);
  EXPECT_EQ((*two)->Password("alice").error().Text(), "authn: the query returns 2 columns, not 1");
  auto a = Authenticator::New(*two, [] { return false; });
  // A query that cannot work is reported as an unavailable server, not as a wrong password,
  // although the password here is right.
  EXPECT_EQ(a->Authenticate(req("alice", "alice-pw")).Reason, kServerUnavailable);
  a->Stop();
  auto missing = NewSQLBackend(db.driver(), db.dsn(), "SELECT password FROM no_users WHERE username = ${u}", "", "");
  ASSERT_OK(missing);
  auto probe = (*missing)->Probe();
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().Text().find(db.missingTable()), std::string::npos) << probe.error().Text();
  EXPECT_OK(open(db, "plain")->Probe());
  EXPECT_EQ(open(db, "plain")->Name(), db.driver());
}

// ---------------------------------------------------------------- SQLite

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir("qyl-sqlauth");
    ASSERT_FALSE(dir_.empty());
    // Only stores the path; the file appears with the first exec. Each test gets its own
    // directory, so each can call fill.
    db_ = std::make_unique<SQLiteDB>(dir_ + "/auth.db");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(SQLiteTest, LoginsAndRules) {
  fill(*db_);
  loginsAndRules(*db_);
}

TEST_F(SQLiteTest, BadQueriesAndProbe) {
  fill(*db_);
  badQueries(*db_);
}

TEST_F(SQLiteTest, FileIsOpenedReadOnlyAndNeverCreated) {
  const std::string missing = dir_ + "/missing.db";
  auto b = NewSQLBackend("sqlite", missing, "", "", "");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Text().starts_with("authn: connecting to sqlite: ")) << b.error().Text();
  // Plain sqlite3_open would have created the file, so its absence shows the backend opens without
  // that.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // backend looks. SQLite reads the header only on first use, so the backend has to read from the
  // file to fail already at opening.
  std::ofstream(dir_ + "/junk.db") << "this is no database, just text long enough to have a header of sorts......";
  EXPECT_FALSE(NewSQLBackend("sqlite", dir_ + "/junk.db", "", "", ""));
  fill(*db_);
  // A statement that would write is refused by the connection itself.
  auto w = NewSQLBackend("sqlite", db_->dsn(), "INSERT INTO mqtt_user (username) VALUES (${u}) RETURNING username", "", "");
  ASSERT_OK(w);
  // RETURNING gives the statement the single column a password query needs, so only the read-only
  // connection is left to refuse it.
  auto pw = (*w)->Password("mallory");
  ASSERT_FALSE(pw);
  EXPECT_NE(pw.error().Text().find("readonly"), std::string::npos) << pw.error().Text();
}

TEST(SQLSettings, BindQueryAndConnectionStrings) {
  // Names are taken in either case and with blanks around them. Arguments follow the order of
  // appearance, so the user comes twice. The unknown ${tenant} and the unclosed ${c stay as they
  // are.
  auto q = bindQuery("a ${u} b ${CLIENT} ${ user } ${tenant} ${c", "U", "C");
  EXPECT_EQ(q.text, "a ? b ? ? ${tenant} ${c");
  EXPECT_EQ(q.args, (std::vector<std::string>{"U", "C", "U"}));

  auto d = parseMySQLDSN("us:p@ss:w@rd@tcp(db.example:3307)/auth?timeout=2s&readTimeout=1m30s&tls=true&charset=utf8mb4");
  ASSERT_OK(d);
  EXPECT_EQ(d->user, "us");
  // The user ends at the first colon and the password at the "@" before tcp(, so the password may
  // hold both characters.
  EXPECT_EQ(d->password, "p@ss:w@rd");
  EXPECT_EQ(d->address, "db.example:3307");
  EXPECT_EQ(d->database, "auth");
  EXPECT_EQ(d->timeout, std::chrono::seconds(2));
  EXPECT_EQ(d->readTimeout, std::chrono::seconds(90));
  EXPECT_EQ(d->tls, "true");
  d = parseMySQLDSN("/db");
  ASSERT_OK(d);
  EXPECT_EQ(d->address, "127.0.0.1:3306");
  EXPECT_EQ(d->tls, "false");
  for (const char* bad : {"user@tcp(x:1)", "u@tcp(x:1/db", "u@udp(x:1)/db", "u@tcp(x:1)/db?tls=maybe", "u@tcp(x:1)/db?timeout=soon"})
    EXPECT_FALSE(parseMySQLDSN(bad)) << bad;
  EXPECT_EQ(NewSQLBackend("mysql", " ", "", "", "").error().Text(), "authn: mysql backend needs a dsn");
  // The hash format is checked before connecting: x.db is not created here, yet the error is about
  // the format.
  EXPECT_EQ(NewSQLBackend("sqlite", "x.db", "", "", "md5").error().Text(), R"(authn: unknown password hash format "md5")");
}

// ---------------------------------------------------------------- MariaDB

class MariaDBTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. A failed start is only noted here, and SetUp then fails
  // each test with a clear message; without an installed server each test is skipped.
  static void SetUpTestSuite() {
    if (!MariaDB::installed()) return;
    server_ = new MariaDB();
    if (!server_->start()) {
      delete server_;
      server_ = nullptr;
      failed_ = true;
      return;
    }
    fill(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!MariaDB::installed())
      GTEST_SKIP() << MariaDB::kServer << " is not installed (Debian package mariadb-server, scripts/setup.sh)";
    ASSERT_FALSE(failed_) << "the test's MariaDB server did not start";
    ASSERT_TRUE(server_);
  }
  static MariaDB* server_;
  static bool failed_;
};

MariaDB* MariaDBTest::server_ = nullptr;
bool MariaDBTest::failed_ = false;

TEST_F(MariaDBTest, LoginsAndRules) { loginsAndRules(*server_); }

TEST_F(MariaDBTest, BadQueriesAndProbe) { badQueries(*server_); }

TEST_F(MariaDBTest, NeverMoreThanFiveConnectionsAndBusyWhenSaturated) {
  // SLEEP holds a connection for 0.2 seconds for each login, so 40 logins at once are bound to
  // exhaust the pool.
  auto b = open(*server_, "plain", "SELECT action, permission, SLEEP(0.2) FROM mqtt_acl WHERE username = ${u} LIMIT 1");
  ASSERT_TRUE(b);
  auto a = Authenticator::New(b, [] { return false; });
  const int n = 40;
  // The callbacks refer to this vector from other threads, so it gets its full size up front and
  // is never resized.
  std::vector<std::promise<std::uint8_t>> done(n);
  for (int i = 0; i < n; ++i)
    a->AuthenticateAsync(req("alice", "alice-pw"), [&done, i](broker::AuthResult r) { done[i].set_value(r.Reason); });
  int most = 0;
  std::atomic<bool> finished{false};
  std::thread sampler([&] {
    while (!finished.load()) {
      // Takes the larger of the server's count and the backend's own. A failed count is -1 and
      // changes nothing. Only this thread writes most, and the test reads it after the join. The
      // server counts every session of the user, so no other backend may be open meanwhile.
      most = std::max({most, server_->connections(), int(b->openConnections())});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int ok = 0, busy = 0;
  for (auto& p : done) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto reason = f.get();
    ok += reason == 0;
    busy += reason == kServerBusy;
  }
  finished = true;
  sampler.join();
  EXPECT_EQ(ok + busy, n);
  // Allows at most three rounds of the pool to succeed. With five connections, at least 25 of the
  // 40 logins must be turned away as busy rather than queued.
  EXPECT_GE(busy, n - int(3 * kSQLConnections));
  EXPECT_GE(most, 2);  // the sampler saw the pool at work
  EXPECT_LE(most, int(kSQLConnections));
  a->Stop();
}

TEST_F(MariaDBTest, ServerDownIsUnavailableThenLoginsWorkAgain) {
  auto b = open(*server_, "plain");
  ASSERT_TRUE(b);
  auto a = Authenticator::New(b, [] { return false; });
  ASSERT_EQ(a->Authenticate(req("alice", "alice-pw")).Reason, 0);
  server_->kill();
  EXPECT_EQ(a->Authenticate(req("alice", "alice-pw")).Reason, kServerUnavailable);
  // An unknown user also gets "unavailable" while the server is down, since nobody could look the
  // name up.
  EXPECT_EQ(a->Authenticate(req("bob", "x")).Reason, kServerUnavailable);
  // The server comes back with the same directory and port, so the data and the backend's
  // connection string still hold. Later tests share this server and need it running.
  ASSERT_TRUE(server_->launch());
  EXPECT_EQ(a->Authenticate(req("alice", "alice-pw")).Reason, 0);
  EXPECT_EQ(a->Authenticate(req("alice", "nope")).Reason, kBadCredentials);
  a->Stop();
}

TEST_F(MariaDBTest, TLSVerifiesTheServer) {
  // OpenSSL takes its default roots from SSL_CERT_FILE. The variable belongs to the whole process,
  // so it is set only while the backend connects and removed again before returning.
  auto with = [&](const std::string& options, const std::string& ca) {
    if (ca.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    }
    auto b = NewSQLBackend("mysql", server_->dsn(options), "", "", "");
    ::unsetenv("SSL_CERT_FILE");
    return b ? std::string("ok") : b.error().Text();
  };
  EXPECT_EQ(with("&tls=true", server_->file("ca.crt")), "ok");
  EXPECT_TRUE(with("&tls=true", server_->file("other-ca.crt")).starts_with("authn: connecting to mysql: "));
  EXPECT_TRUE(with("&tls=true", "").starts_with("authn: connecting to mysql: "));  // the system's roots only
  EXPECT_EQ(with("&tls=skip-verify", server_->file("other-ca.crt")), "ok");
  EXPECT_EQ(with("", server_->file("other-ca.crt")), "ok");  // no TLS asked for
  // The certificate names 127.0.0.1; the same server reached at 127.0.0.2 is not the one it names.
  auto at2 = [&](std::string dsn) { return dsn.replace(dsn.find("127.0.0.1"), 9, "127.0.0.2"); };
  ::setenv("SSL_CERT_FILE", server_->file("ca.crt").c_str(), 1);
  // The server listens on both addresses and admits the user from 127.0.0.%, so this connection
  // has to succeed. That leaves the name in the certificate as the reason the verified one fails.
  auto reachable = NewSQLBackend("mysql", at2(server_->dsn("&tls=skip-verify")), "", "", "");
  auto verified = NewSQLBackend("mysql", at2(server_->dsn("&tls=true")), "", "", "");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(reachable) << reachable.error().Text();
  EXPECT_FALSE(verified);
}

}  // namespace
}  // namespace qyl::authn
