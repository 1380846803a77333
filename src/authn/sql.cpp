/*
 * Looks up password hashes and ACL rules in an SQLite file or on a MySQL server. NewSQLBackend
 * checks the settings, stores an opener for the chosen driver and tries one connection before it
 * hands the backend out. From then on a lookup turns its query text into a BoundQuery, and run()
 * borrows a connection, feeds the rows to a callback and gives the connection back. The idle list,
 * the open count and the closed flag are shared between threads under mu_, and cv_ wakes those
 * waiting for a connection.
 */
#include "authn/sql.hpp"

#include <mysql.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>

#include "auth/backendpassword.hpp"
#include "authn/text.hpp"
#include "store/document.hpp"

namespace qyl::authn {

// ---------------------------------------------------------------- placeholders

BoundQuery bindQuery(std::string_view query, std::string_view username, std::string_view clientID) {
  // The values go into args and never into the SQL text, so a quote in a user name cannot change
  // the statement. "WHERE username = ${username}" becomes "WHERE username = ?" with one argument.
  // Markers are positional, so a placeholder used twice adds its value twice.
  BoundQuery b;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const std::size_t open = query.find("${", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = query.find('}', open + 2);
    // An opening without its brace ends the scan; the rest of the query, from pos on, is copied as
    // it stands.
    if (close == std::string_view::npos) break;
    b.text.append(query.substr(pos, open - pos));
    const std::string name = store::lowerASCII(store::trimBlanks(query.substr(open + 2, close - open - 2)));
    if (name == "u" || name == "user" || name == "username") {
      b.text.push_back('?');
      b.args.emplace_back(username);
    } else if (name == "c" || name == "client" || name == "clientid") {
      b.text.push_back('?');
      b.args.emplace_back(clientID);
    } else {
      b.text.append(query.substr(open, close + 1 - open));
    }
    pos = close + 1;
  }
  b.text.append(query.substr(pos));
  return b;
}

namespace {

Error columnsError(std::size_t got, std::size_t want) {
  return Error("authn: the query returns " + std::to_string(got) + " columns, not " + std::to_string(want));
}

// ---------------------------------------------------------------- SQLite

class sqliteConn final : public sqlConn {
 public:
  explicit sqliteConn(sqlite3* db) : db_(db) {}
  ~sqliteConn() override { sqlite3_close_v2(db_); }

  // The handle is owned by hand until the sqliteConn takes it over, so the failure path has to
  // close it itself.
  static Result<std::unique_ptr<sqlConn>> open(const std::string& path) {
    sqlite3* db = nullptr;
    // Read-only and never created: a mistyped path must fail, not leave an empty database behind.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite may hand back a handle even when opening fails, and that handle holds the message.
      // The text is copied before the close frees it; without a handle (out of memory) the code
      // alone gives the message.
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return Fail(msg);
    }
    // Waits up to 5 s for another process's lock on the file instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<sqlConn>(new sqliteConn(db));
  }

  Status query(const BoundQuery& q, std::size_t columns, const std::function<bool(Row&&)>& row) override {
    sqlite3_stmt* st = nullptr;
    // Blank text or a lone comment prepares without error but yields no statement, hence the
    // second test.
    if (sqlite3_prepare_v2(db_, q.text.c_str(), int(q.text.size()), &st, nullptr) != SQLITE_OK || !st) {
      sqlite3_finalize(st);
      return Fail(sqlite3_errmsg(db_));
    }
    struct Finalize {
      sqlite3_stmt* st;
      ~Finalize() { sqlite3_finalize(st); }
    } guard{st};
    // Catches a placeholder written inside quotes: '${username}' becomes the literal '?', which is
    // no parameter, so the statement has 0 parameters for 1 argument. A bare "?" in the configured
    // query is caught the same way.
    if (std::size_t(sqlite3_bind_parameter_count(st)) != q.args.size())
      return Fail("authn: the query has " + std::to_string(sqlite3_bind_parameter_count(st)) + " parameters, not " +
                  std::to_string(q.args.size()));
    // SQLite numbers parameters from 1, but columns from 0. SQLITE_TRANSIENT makes it copy each
    // value.
    for (std::size_t i = 0; i < q.args.size(); ++i)
      sqlite3_bind_text(st, int(i + 1), q.args[i].data(), int(q.args[i].size()), SQLITE_TRANSIENT);
    if (std::size_t(sqlite3_column_count(st)) != columns) return Fail(columnsError(sqlite3_column_count(st), columns));
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail(sqlite3_errmsg(db_));
      // A NULL cell stays nullopt, which the callback can tell from an empty string.
      Row r(columns);
      for (std::size_t c = 0; c < columns; ++c) {
        if (sqlite3_column_type(st, int(c)) == SQLITE_NULL) continue;
        // The text must be asked for before the byte count: the call may convert the value, and
        // the count then refers to the converted text. Using the count keeps embedded NUL bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, int(c)));
        r[c] = std::string(text ? text : "", std::size_t(sqlite3_column_bytes(st, int(c))));
      }
      if (!row(std::move(r))) return {};
    }
  }

  // Opening does not yet read the file, so one that is no database would go unnoticed until the
  // first query. Counting the schema table forces that read and works on an empty database too.
  Status ping() override {
    return query(BoundQuery{"SELECT count(*) FROM sqlite_master", {}}, 1, [](Row&&) { return false; });
  }

 private:
  sqlite3* db_;
};

// ---------------------------------------------------------------- MySQL / MariaDB

std::string mysqlError(MYSQL* m) { return "Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m); }
std::string stmtError(MYSQL_STMT* s) { return "Error " + std::to_string(mysql_stmt_errno(s)) + ": " + mysql_stmt_error(s); }

// The client library takes whole seconds, so durations are rounded up and kept at 1 or more: 500
// ms gives 1, 1500 ms gives 2, and 0 gives 1.
unsigned seconds(std::chrono::milliseconds d) { return unsigned(std::max<std::int64_t>(1, (d.count() + 999) / 1000)); }

class mysqlConn final : public sqlConn {
 public:
  explicit mysqlConn(MYSQL* m) : m_(m) {}
  ~mysqlConn() override { mysql_close(m_); }

  static Result<std::unique_ptr<sqlConn>> open(const MySQLDSN& d) {
    // mysql_library_init is not thread-safe, and several threads may open their first connection
    // together.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (!m) return Fail("out of memory");
    const unsigned connect = seconds(d.timeout), read = seconds(d.readTimeout), write = seconds(d.writeTimeout);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write);
    if (d.tls != "false") {
      // "skip-verify" gets here too: encryption is still enforced, but yes and verify differ, and
      // the CA bundle is left alone.
      my_bool yes = 1, verify = d.tls == "true";
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      // tls=true checks the chain and the host name; the trust store is the system's, or the
      // bundle SSL_CERT_FILE names, as for every OpenSSL program.
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
      if (const char* ca = std::getenv("SSL_CERT_FILE"); verify && ca && *ca) mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca);
    }
    std::string host = "127.0.0.1", socket;
    unsigned port = 3306;
    if (d.protocol == "unix") {
      // For the client library "localhost" means the Unix socket, whose path is passed separately;
      // the port then plays no part.
      host = "localhost";
      socket = d.address;
    } else {
      // "db:3307" gives host "db" and port 3307; "db" alone keeps port 3306. For "[::1]:3307" the
      // colon is looked for after the bracket, since those inside belong to the address.
      std::string_view a = d.address;
      std::size_t colon = a.rfind(':');
      if (!a.empty() && a.front() == '[') {  // [v6]:port
        const std::size_t end = a.find(']');
        host = std::string(a.substr(1, end == std::string_view::npos ? a.npos : end - 1));
        colon = end == std::string_view::npos ? a.npos : a.find(':', end);
      } else {
        host = std::string(a.substr(0, colon));
      }
      if (colon != std::string_view::npos) port = unsigned(std::strtoul(std::string(a.substr(colon + 1)).c_str(), nullptr, 10));
    }
    if (!mysql_real_connect(m, host.c_str(), d.user.c_str(), d.password.c_str(),
                            d.database.empty() ? nullptr : d.database.c_str(), port,
                            socket.empty() ? nullptr : socket.c_str(), 0)) {
      // The message lives in the handle, so it is copied before mysql_close.
      std::string err = mysqlError(m);
      mysql_close(m);
      return Fail(err);
    }
    return std::unique_ptr<sqlConn>(new mysqlConn(m));
  }

  Status query(const BoundQuery& q, std::size_t columns, const std::function<bool(Row&&)>& row) override {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return Fail(mysqlError(m_));
    // Closes the statement on each return below. That also discards rows not yet fetched when the
    // callback stops early, which leaves the connection ready for its next query.
    struct Close {
      MYSQL_STMT* st;
      ~Close() { mysql_stmt_close(st); }
    } guard{st};
    if (mysql_stmt_prepare(st, q.text.data(), q.text.size()) != 0) return Fail(stmtError(st));
    if (mysql_stmt_param_count(st) != q.args.size())
      return Fail("authn: the query has " + std::to_string(mysql_stmt_param_count(st)) + " parameters, not " +
                  std::to_string(q.args.size()));
    std::vector<MYSQL_BIND> params(q.args.size());
    // The bind structures hold pointers into paramLens and q.args, read at execute time. The
    // vector gets its full size up front, since growing it would move the lengths away from those
    // pointers.
    std::vector<unsigned long> paramLens(q.args.size());
    for (std::size_t i = 0; i < q.args.size(); ++i) {
      std::memset(&params[i], 0, sizeof(MYSQL_BIND));
      paramLens[i] = q.args[i].size();
      params[i].buffer_type = MYSQL_TYPE_STRING;
      params[i].buffer = const_cast<char*>(q.args[i].data());
      params[i].buffer_length = q.args[i].size();
      params[i].length = &paramLens[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(st, params.data()) != 0) return Fail(stmtError(st));
    if (mysql_stmt_execute(st) != 0) return Fail(stmtError(st));
    if (mysql_stmt_field_count(st) != columns) return Fail(columnsError(mysql_stmt_field_count(st), columns));

    std::vector<MYSQL_BIND> out(columns);
    // Each column gets 256 bytes, reused for every row, so values are copied out before the next
    // fetch. The strings must not be resized while they are bound: the library writes through the
    // pointers taken below.
    std::vector<std::string> bufs(columns, std::string(256, '\0'));
    std::vector<unsigned long> lens(columns);
    std::vector<my_bool> nulls(columns), errs(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      std::memset(&out[c], 0, sizeof(MYSQL_BIND));
      out[c].buffer_type = MYSQL_TYPE_STRING;
      out[c].buffer = bufs[c].data();
      out[c].buffer_length = bufs[c].size();
      out[c].length = &lens[c];
      out[c].is_null = &nulls[c];
      out[c].error = &errs[c];
    }
    if (mysql_stmt_bind_result(st, out.data()) != 0) return Fail(stmtError(st));
    for (;;) {
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) return {};
      // 1 is the error result. MYSQL_DATA_TRUNCATED is let through on purpose: it reports a value
      // longer than its buffer, which the loop below deals with.
      if (rc == 1) return Fail(stmtError(st));
      Row r(columns);
      for (std::size_t c = 0; c < columns; ++c) {
        if (nulls[c]) continue;
        // The length reported is that of the whole value, not of the part that fitted. 256 bytes
        // still fit, as no terminator is needed; a value of 300 is fetched again.
        if (lens[c] <= bufs[c].size()) {
          r[c] = bufs[c].substr(0, lens[c]);
          continue;
        }
        // Longer than the buffer: fetch this column again in full.
        std::string full(lens[c], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = full.data();
        b.buffer_length = full.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st, &b, unsigned(c), 0) != 0) return Fail(stmtError(st));
        full.resize(std::min<unsigned long>(len, full.size()));
        r[c] = std::move(full);
      }
      if (!row(std::move(r))) return {};
    }
  }

  Status ping() override {
    if (mysql_ping(m_) != 0) return Fail(mysqlError(m_));
    return {};
  }

 private:
  MYSQL* m_;
};

// "5s", "500ms", "1m30s", "2.5s".
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  // Without this test an empty string would skip the loop and come out as a valid zero.
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // A number must come first, so "-5s" and "s" are refused.
    if (i == 0) return std::nullopt;
    const double v = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    // The unit is everything up to the next digit or dot, so "ms" is not taken for "m". "1m30s"
    // adds 60000 and 30000 to get 90000 ms; a bare "5" has an empty unit and is refused.
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit == "ms") total += v;
    else if (unit == "s") total += v * 1000;
    else if (unit == "m") total += v * 60000;
    else if (unit == "h") total += v * 3600000;
    else return std::nullopt;
  }
  // The cap of 24 hours also keeps the conversion to an integer within range, however large the
  // number given.
  if (total > 86400000.0) total = 86400000.0;
  return std::chrono::milliseconds(std::int64_t(total));
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two hex digits must follow, so "%2F" becomes "/", while "%2" at the end or "%zz" stays as
    // written. The loop's own step passes the "%", and the extra 2 pass the digits.
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the connection string

Result<MySQLDSN> parseMySQLDSN(std::string_view dsn) {
  MySQLDSN d;
  std::string_view params;
  // The search for the options starts at the last slash, so a "?" in the password does not begin
  // them.
  if (const std::size_t q = dsn.find('?', dsn.rfind('/') == std::string_view::npos ? 0 : dsn.rfind('/'));
      q != std::string_view::npos) {
    params = dsn.substr(q + 1);
    dsn = dsn.substr(0, q);
  }
  // The last slash counts because a socket path has its own: in "u:p@unix(/tmp/db.sock)/app" the
  // database is "app".
  const std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return Fail("invalid DSN: missing the slash separating the database name");
  d.database = std::string(dsn.substr(slash + 1));
  std::string_view head = dsn.substr(0, slash);
  // The password may hold "@": the last one ends it.
  if (const std::size_t at = head.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = head.substr(0, at);
    // The first colon ends the user name, so the password may hold further ones. Without a colon
    // the whole text is the user name and the password stays empty.
    const std::size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
    head = head.substr(at + 1);
  }
  if (!head.empty()) {
    const std::size_t open = head.find('(');
    if (open == std::string_view::npos) {
      d.protocol = std::string(head);
    } else {
      if (head.back() != ')') return Fail("invalid DSN: network address not terminated (missing closing brace)");
      d.protocol = std::string(head.substr(0, open));
      // Subtracting 2 leaves out both parentheses: "tcp(db:3306)" has 12 characters and the
      // opening one at 3, so 7 are taken from position 4, "db:3306".
      d.address = std::string(head.substr(open + 1, head.size() - open - 2));
    }
    if (d.protocol != "tcp" && d.protocol != "unix") return Fail("invalid DSN: unknown network " + goQuoted(d.protocol));
    if (d.protocol == "unix" && open == std::string_view::npos) d.address = "/run/mysqld/mysqld.sock";
  }
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    const std::string_view kv = params.substr(0, amp);
    // params shrinks before the option is looked at, so the loop ends whatever the option holds. A
    // trailing "&" is accepted, but "&&" leaves an empty option, which is refused. When a key is
    // repeated, the last value stays.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return Fail("invalid DSN: invalid option " + goQuoted(kv));
    const std::string key(kv.substr(0, eq)), value = unescape(kv.substr(eq + 1));
    if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto dur = parseDuration(value);
      if (!dur) return Fail("invalid DSN: invalid duration " + goQuoted(value) + " for " + key);
      (key == "timeout" ? d.timeout : key == "readTimeout" ? d.readTimeout : d.writeTimeout) = *dur;
    } else if (key == "tls") {
      const std::string v = store::lowerASCII(value);
      if (v == "true" || v == "skip-verify" || v == "false") {
        d.tls = v;
      } else if (v == "1") {
        d.tls = "true";
      } else if (v == "0") {
        d.tls = "false";
      } else {
        return Fail("invalid DSN: tls=" + goQuoted(value) + " is not supported (true, skip-verify or false)");
      }
    }
    // Other driver options (charset, parseTime, ...) have no use here and are ignored.
  }
  return d;
}

// ---------------------------------------------------------------- the backend

struct SQLBackend::Opener {
  // Holds the driver's settings in its captures, so that acquire() needs no knowledge of which
  // driver it serves.
  std::function<Result<std::unique_ptr<sqlConn>>()> open;
};

Result<std::shared_ptr<SQLBackend>> NewSQLBackend(std::string driver, std::string dsn, std::string passwordQuery,
                                                 std::string aclQuery, std::string hashFormat) {
  if (store::trimBlanks(dsn).empty()) return Fail("authn: " + driver + " backend needs a dsn");
  hashFormat = std::string(store::trimBlanks(hashFormat));
  if (hashFormat.empty()) hashFormat = "plain";
  if (!auth::validHashFormat(hashFormat)) return Fail("authn: unknown password hash format " + goQuoted(hashFormat));
  std::shared_ptr<SQLBackend> b(new SQLBackend());
  b->driver_ = driver;
  b->hashFormat_ = hashFormat;
  b->passwordQuery_ = store::trimBlanks(passwordQuery).empty() ? std::string(kDefaultPasswordQuery) : passwordQuery;
  b->aclQuery_ = store::trimBlanks(aclQuery).empty() ? std::string(kDefaultACLQuery) : aclQuery;
  b->opener_ = std::make_unique<SQLBackend::Opener>();
  if (driver == "sqlite") {
    b->opener_->open = [dsn] { return sqliteConn::open(dsn); };
  } else if (driver == "mysql") {
    // Parsed once, here, so a malformed string fails at creation and later connections reuse the
    // parsed copy.
    auto parsed = parseMySQLDSN(dsn);
    if (!parsed) return Fail("authn: opening " + driver + ": " + parsed.error().Text());
    b->opener_->open = [d = *parsed] { return mysqlConn::open(d); };
  } else {
    return Fail("authn: opening " + driver + ": unknown driver");
  }
  b->pool_ = std::make_shared<HashPool>(HashPool::Options{unsigned(kSQLConnections), 2 * kSQLConnections, 0, "auth"});
  // Tries a connection at once, so a wrong address or password shows up at creation rather than at
  // the first login. If it works, it goes to the idle list and serves the first query.
  auto c = b->acquire();
  if (!c) return Fail("authn: connecting to " + driver + ": " + c.error().Text());
  auto ping = c->conn->ping();
  b->release(std::move(*c), bool(ping));
  if (!ping) {
    (void)b->Close();
    return Fail("authn: connecting to " + driver + ": " + ping.error().Text());
  }
  return b;
}

// Has to be defined where Opener is a complete type, because destroying the unique_ptr deletes it.
SQLBackend::~SQLBackend() { (void)Close(); }

Status SQLBackend::Close() {
  // pool_ is still null when NewSQLBackend gives up before creating it, and the destructor comes
  // through here then too.
  if (pool_) pool_->Stop();
  std::vector<Pooled> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Idle connections are swapped out so that they close after the lock is released. Those in use
    // stay counted until release() sees closed_ and drops them: with 5 open and 2 idle, open_
    // becomes 3.
    idle.swap(idle_);
    open_ -= idle.size();
  }
  // Wakes every waiter, as each has to see closed_ and give up.
  cv_.notify_all();
  return {};
}

std::size_t SQLBackend::openConnections() const {
  std::lock_guard lk(mu_);
  // Includes connections still being opened, since acquire() counts them beforehand.
  return open_;
}

Result<SQLBackend::Pooled> SQLBackend::acquire() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Pooled> old;  // closed outside the lock
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Fail("sql: database is closed");
      while (!idle_.empty()) {
        // Takes the connection returned last. One past its lifetime gives up its place in open_
        // and moves to old, and the search goes on with the next.
        Pooled p = std::move(idle_.back());
        idle_.pop_back();
        if (now - p.born < kSQLConnectionLife) return p;
        --open_;
        old.push_back(std::move(p));
      }
      if (open_ < kSQLConnections) break;
      // The condition is tested under the lock, so after a wake-up the next pass finds the backend
      // closed, an idle connection or room for a new one.
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return closed_ || !idle_.empty() || open_ < kSQLConnections; }))
        return Fail("sql: no free connection within 10 s");
    }
    // The place is reserved before the lock is dropped. Opening can take seconds and runs
    // unlocked, and without the reservation several threads could pass the limit together.
    ++open_;
  }
  old.clear();
  auto c = opener_->open();
  if (!c) {
    // Returns the reserved place and wakes a waiter, which may now try to open one itself. Without
    // this, failed attempts would use up the limit for good.
    std::lock_guard lk(mu_);
    --open_;
    cv_.notify_one();
    return Fail(c.error());
  }
  return Pooled{std::move(*c), std::chrono::steady_clock::now()};
}

void SQLBackend::release(Pooled p, bool healthy) {
  const bool keep = healthy && std::chrono::steady_clock::now() - p.born < kSQLConnectionLife;
  {
    std::lock_guard lk(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(p));
    } else {
      --open_;
    }
  }
  // Needed in both cases, since a waiter can use either the idle connection or the place that
  // became free.
  cv_.notify_one();
  // A dropped connection closes here, outside the lock.
}

Status SQLBackend::run(const BoundQuery& q, std::size_t columns, const std::function<bool(sqlConn::Row&&)>& row) {
  auto c = acquire();
  if (!c) return Fail(c.error());
  // A callback that stops early still counts as success, so the connection is kept.
  auto st = c->conn->query(q, columns, row);
  // A failed query may have left the connection broken (server gone); a fresh one is cheap.
  release(std::move(*c), bool(st));
  return st;
}

Result<StoredPassword> SQLBackend::Password(std::string_view username) {
  StoredPassword out;
  // The password query runs without a client identifier, so a client placeholder in it binds an
  // empty value. No row and a NULL password both leave found as it was, while a failed query is
  // returned as an error.
  auto st = run(bindQuery(passwordQuery_, username, ""), 1, [&](sqlConn::Row&& r) {
    if (r[0]) {
      out.value = std::move(*r[0]);
      out.found = true;
    }
    return false;  // the first row only
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<Rule>> SQLBackend::ACL(std::string_view username, std::string_view clientID) {
  std::vector<Rule> rules;
  bool tooMany = false;
  auto st = run(bindQuery(aclQuery_, username, clientID), 3, [&](sqlConn::Row&& r) {
    // Checked before adding, so exactly kMaxSQLRules rows are accepted and one more sets the flag.
    // The whole list is then refused: the first matching rule decides, so a list cut short could
    // decide differently from the full one.
    if (rules.size() == kMaxSQLRules) {
      tooMany = true;
      return false;
    }
    const Action a = parseAction(r[0].value_or(""));
    // The query yields action, permission, topic, while Rule starts with the filter, hence the
    // index order 2, 0, 1.
    rules.push_back(Rule{r[2].value_or(""), a.read, a.write, parsePermission(r[1].value_or(""))});
    return true;
  });
  if (!st) return Fail(st.error());
  if (tooMany) return Fail("authn: the acl query returns more than " + std::to_string(kMaxSQLRules) + " rows");
  return rules;
}

Status SQLBackend::Probe() {
  auto c = acquire();
  if (!c) return Fail("authn: connecting to " + driver_ + ": " + c.error().Text());
  auto ping = c->conn->ping();
  // Given back before Password() borrows one of its own, so that a probe never holds two
  // connections at once.
  release(std::move(*c), bool(ping));
  if (!ping) return Fail("authn: connecting to " + driver_ + ": " + ping.error().Text());
  // A ping does not touch the user table. Running the password query also finds a missing table or
  // a wrong column count; that the name is unknown is no error.
  auto pw = Password("__qyl_probe__");
  if (!pw) return Fail(pw.error());
  return {};
}

}  // namespace qyl::authn
