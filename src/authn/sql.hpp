// The SQL backend: users and rules read from an existing database, a MySQL/MariaDB server or an
// SQLite file, through a small pool of connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authn/backend.hpp"
#include "authn/hashpool.hpp"

namespace qyl::authn {

// Connections open at once, and how long one lives before it is replaced.
inline constexpr std::size_t kSQLConnections = 5;
inline constexpr std::chrono::seconds kSQLConnectionLife{180};
// Rules one user may have; a query returning more is an error, not a memory sink.
inline constexpr std::size_t kMaxSQLRules = 10000;

inline constexpr std::string_view kDefaultPasswordQuery = "SELECT password FROM mqtt_user WHERE username = ${username} LIMIT 1";
inline constexpr std::string_view kDefaultACLQuery = "SELECT action, permission, topic FROM mqtt_acl WHERE username = ${username}";

// A query with its placeholders turned into "?" markers, and the values bound to them in order.
struct BoundQuery {
  std::string text;
  std::vector<std::string> args;
};
// "${u}", "${user}", "${username}" take the user name; "${c}", "${client}", "${clientid}" the
// client identifier; other "${name}" stay as written.
BoundQuery bindQuery(std::string_view query, std::string_view username, std::string_view clientID);

// One connection of a driver; used by one thread at a time.
class sqlConn {
 public:
  using Row = std::vector<std::optional<std::string>>;
  virtual ~sqlConn() = default;
  // Runs the query and calls `row` for each result row until it returns false. `columns` is the
  // number of columns every row must have.
  virtual Status query(const BoundQuery& q, std::size_t columns, const std::function<bool(Row&&)>& row) = 0;
  virtual Status ping() = 0;
};

class SQLBackend final : public Backend, public Prober {
 public:
  ~SQLBackend() override;

  Result<std::vector<Rule>> ACL(std::string_view username, std::string_view clientID) override;
  Status Close() override;
  std::string HashFormat() const override { return hashFormat_; }
  std::string Name() const override { return driver_; }
  Result<StoredPassword> Password(std::string_view username) override;
  Status Probe() override;
  std::shared_ptr<HashPool> LoginPool() const override { return pool_; }

  const std::string& passwordQuery() const { return passwordQuery_; }
  const std::string& aclQuery() const { return aclQuery_; }
  // Connections open now (idle or in use).
  std::size_t openConnections() const;

  struct Opener;  // makes connections of the driver

 private:
  friend Result<std::shared_ptr<SQLBackend>> NewSQLBackend(std::string driver, std::string dsn, std::string passwordQuery,
                                                          std::string aclQuery, std::string hashFormat);
  SQLBackend() = default;

  struct Pooled {
    std::unique_ptr<sqlConn> conn;
    std::chrono::steady_clock::time_point born;
  };
  // An idle connection young enough, or a new one while fewer than the limit are open; waits
  // for one to come back otherwise.
  Result<Pooled> acquire();
  // A connection whose query failed is dropped: the next query opens a fresh one.
  void release(Pooled p, bool healthy);
  Status run(const BoundQuery& q, std::size_t columns, const std::function<bool(sqlConn::Row&&)>& row);

  std::string driver_, passwordQuery_, aclQuery_, hashFormat_;
  std::unique_ptr<Opener> opener_;
  std::shared_ptr<HashPool> pool_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pooled> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

// driver "sqlite" (dsn: the database file, opened read-only and never created) or "mysql" (dsn:
// user:password@tcp(host:port)/database?options, options timeout, readTimeout, writeTimeout and
// tls=true|skip-verify|preferred|false).
Result<std::shared_ptr<SQLBackend>> NewSQLBackend(std::string driver, std::string dsn, std::string passwordQuery,
                                                 std::string aclQuery, std::string hashFormat);

// The parts of a MySQL connection string.
struct MySQLDSN {
  std::string user, password, protocol = "tcp", address = "127.0.0.1:3306", database;
  std::chrono::milliseconds timeout{5000}, readTimeout{5000}, writeTimeout{5000};
  std::string tls = "false";  // "true", "skip-verify", "preferred" or "false"
};
Result<MySQLDSN> parseMySQLDSN(std::string_view dsn);

}  // namespace qyl::authn
