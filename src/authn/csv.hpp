// The CSV backend: users and rules from two comma-separated files kept outside the program,
// reloaded when they change. Also the RFC 4180 reader both files are read with.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "authn/backend.hpp"
#include "util/error.hpp"

namespace qyl::authn {

// Records separated by LF or CR LF; fields by commas; a field may be enclosed in double quotes,
// inside which "" is one quote and commas and line ends are literal; a quote inside an unquoted
// field is an error; white space at the start of every field is dropped; empty lines are
// skipped; records may have different numbers of fields; there are no comment lines.
Result<std::vector<std::vector<std::string>>> readCSV(std::string_view text);

// Files larger than this are refused (a users list of a million lines is still far below).
inline constexpr std::size_t kMaxCSVBytes = 64u << 20;

class CSVBackend final : public Backend, public Prober {
 public:
  ~CSVBackend() override;

  Result<std::vector<Rule>> ACL(std::string_view username, std::string_view clientID) override;
  Status Close() override;
  std::string HashFormat() const override { return hashFormat_; }
  std::string Name() const override { return "csv"; }
  Result<StoredPassword> Password(std::string_view username) override;
  // Reloads both files now.
  Status Probe() override;

  std::uint64_t Version() const override { return version_.load(std::memory_order_acquire); }
  std::optional<std::vector<Rule>> CachedACL(std::string_view username, std::string_view clientID) override;

  // Reloads when either file changed since it was loaded; a failed load keeps the data in force.
  void refresh();

 private:
  friend Result<std::shared_ptr<CSVBackend>> NewCSVBackend(std::string usersFile, std::string aclFile,
                                                          std::string hashFormat);
  CSVBackend(std::string usersFile, std::string aclFile, std::string hashFormat);

  // A file's identity as last seen: an edit in place changes the time or size, a replacement
  // (written elsewhere and renamed over) the inode.
  struct Stamp {
    bool exists = false;
    std::int64_t mtimeNs = 0;
    std::int64_t size = 0;
    ino_t ino = 0;
    dev_t dev = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Data {
    std::unordered_map<std::string, std::string> users;       // lower-cased name → stored value
    std::unordered_map<std::string, std::vector<Rule>> acl;  // lower-cased name → rules in file order
    Stamp usersStamp, aclStamp;
  };
  struct Stamps {
    bool usersOK = false;  // the users file's status could be read
    Stamp users, acl;
  };
  Stamps stamps() const;
  Status load();
  void watch();

  const std::string usersFile_, aclFile_, hashFormat_;

  mutable std::shared_mutex mu_;  // guards data_; held only to copy what a look-up needs or to swap
  std::shared_ptr<const Data> data_;
  std::atomic<std::uint64_t> version_{1};

  std::atomic<bool> missingLogged_{false};  // the users file's absence was logged; cleared when it is back
  std::mutex reloadMu_;  // one reload at a time
  Stamps failed_;        // the stamps of the last load that failed: not retried until they change

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread watcher_;  // looks for changes every second, for the rules of connected clients
};

// Blank users file: "authn: csv backend needs a users file"; unknown format: "authn: unknown
// password hash format %q"; otherwise the first load's error.
Result<std::shared_ptr<CSVBackend>> NewCSVBackend(std::string usersFile, std::string aclFile, std::string hashFormat);

}  // namespace qyl::authn
