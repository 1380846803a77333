// A MariaDB server of its own for the SQL backend's tests and benchmarks: a private data directory,
// a port chosen by the system, a socket, TLS with a test CA, and the backend's user "qyl" allowed to
// read the database "qyl". Killed (and restarted) at will; removed with its files when it goes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authn/tools.hpp"

namespace qyl::authn::testing {

// A loopback port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class MariaDBServer {
 public:
  static constexpr const char* kServer = "/usr/sbin/mariadbd";
  static constexpr const char* kPassword = "p@ss:word";

  static bool installed() { return std::filesystem::exists(kServer); }

  // Tried up to three times, each with a fresh directory and port: the port may be taken by a
  // test running alongside between choosing it and the server binding it.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (startOnce()) return true;
      server_.reset();
      std::error_code ec;
      if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
    return false;
  }
  bool startOnce() {
    dir_ = tempDir("qyl-mariadb");
    port_ = freePort();
    if (dir_.empty() || port_ == 0) return false;
    const std::string d = "'" + dir_ + "'";
    if (run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
            " -out ca.crt -subj /CN=test-ca -days 2 2>/dev/null &&"
            " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other-ca.key"
            " -out other-ca.crt -subj /CN=other-ca -days 2 2>/dev/null &&"
            " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
            " -subj /CN=127.0.0.1 2>/dev/null &&"
            " printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext &&"
            " openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
            " -extfile san.ext 2>/dev/null") != 0)
      return false;
    if (run("mariadb-install-db --no-defaults --datadir=" + d + "/data --user=root --auth-root-authentication-method=normal"
            " --skip-test-db > " + d + "/install.log 2>&1") != 0)
      return false;
    if (!launch()) return false;
    return exec("CREATE DATABASE qyl; CREATE USER 'qyl'@'127.0.0.%' IDENTIFIED BY '" + std::string(kPassword) +
                "'; GRANT SELECT ON qyl.* TO 'qyl'@'127.0.0.%';");
  }
  bool launch() {
    server_ = std::make_unique<Child>(std::vector<std::string>{
        kServer, "--no-defaults", "--datadir=" + dir_ + "/data", "--port=" + std::to_string(port_),
        "--bind-address=127.0.0.1,127.0.0.2", "--socket=" + dir_ + "/sock", "--user=root", "--pid-file=" + dir_ + "/pid",
        "--log-error=" + dir_ + "/error.log", "--skip-name-resolve", "--skip-log-bin",
        "--innodb-buffer-pool-size=16M", "--ssl-ca=" + dir_ + "/ca.crt", "--ssl-cert=" + dir_ + "/server.crt",
        "--ssl-key=" + dir_ + "/server.key"});
    for (int i = 0; i < 600; ++i) {
      if (run("mariadb-admin --no-defaults -uroot --socket='" + dir_ + "/sock' ping >/dev/null 2>&1") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void kill() { server_.reset(); }
  ~MariaDBServer() {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The backend's connection string, with `options` ("&name=value"...) appended.
  std::string dsn(const std::string& options) const {
    return std::string("qyl:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/qyl?timeout=3s&readTimeout=3s" + options;
  }
  // Runs statements as root in the database "qyl" (or without one, before it exists).
  bool exec(const std::string& sql) {
    std::ofstream(dir_ + "/stmt.sql") << sql;
    return run("mariadb --no-defaults -uroot --socket='" + dir_ + "/sock' qyl < '" + dir_ + "/stmt.sql' 2>'" + dir_ +
               "/stmt.err' || mariadb --no-defaults -uroot --socket='" + dir_ + "/sock' < '" + dir_ + "/stmt.sql'") == 0;
  }
  // Connections of the backend's user now open at the server.
  int connections() {
    const std::string out = dir_ + "/count.txt";
    if (run("mariadb --no-defaults -uroot --socket='" + dir_ + "/sock' -N -e \"SELECT COUNT(*) FROM"
            " information_schema.PROCESSLIST WHERE USER='qyl'\" > '" + out + "'") != 0)
      return -1;
    return std::atoi(slurp(out).c_str());
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

}  // namespace qyl::authn::testing
