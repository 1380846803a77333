// The settings store: the only reader and writer of users.json.
//
// Readers never wait for a writer: the document is an immutable snapshot, and every getter hands
// out that snapshot's records (shared, never changed) or copies of them. The only lock a reader
// takes guards the snapshot pointer and is held just to copy it. (g++ 12's
// std::atomic<std::shared_ptr> releases its internal lock with relaxed ordering after a load, a
// data race that ThreadSanitizer reports, so a plain mutex stands in for it.) Writers are serialised by one mutex, which they hold only while building and
// publishing the next snapshot; the file is written afterwards under a second mutex, always with
// the newest snapshot, so one write can carry several changes. Timestamp-only changes (a
// session's last use, a token's last use, expired access rules dropped by a read) just mark the
// document dirty; a flush thread writes it at most once per period.
//
// Calls that write the file block on disk I/O (fsync): never call them on a network thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/password.hpp"
#include "store/document.hpp"
#include "store/models.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/timefmt.hpp"

namespace qyl::store {

struct OpenOptions {
  std::shared_ptr<Logger> log;  // the default logger when null
  std::chrono::milliseconds flushPeriod{2000};
  // Tests make these cheaper or controllable.
  int hashIterations = auth::kHashIterations;
  std::function<Time()> now;  // the system clock when empty
};

// Creates dir and its missing parents with mode 0700 (the data directory holds secrets).
Status CreateDataDir(const std::string& dir);

class Store {
 public:
  // Reads the document at path (created with the defaults when missing), repairs and migrates
  // it, and starts the flush thread.
  static Result<std::shared_ptr<Store>> Open(const std::string& path, OpenOptions opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops the flush thread and writes the document once more, returning that write's result.
  // Nothing may be called after Close.
  Status Close();

  const std::string& Path() const { return path_; }

  // ---- sections. Setters keep the new value in memory even when the write fails.

  store::BrokerSettings BrokerSettings() const;
  Status SetBrokerSettings(store::BrokerSettings s);
  store::WebSettings WebSettings() const;
  Status SetWebSettings(store::WebSettings s);
  SMTPSettings SMTP() const;
  // An empty password keeps the current one while host, port and user name stay the same.
  Status SetSMTP(SMTPSettings s);
  std::vector<BridgeConfig> Bridges() const;
  // A bridge with an empty password keeps the password of the current bridge of the same name
  // while its address, user name and TLS flag stay the same.
  Status SetBridges(std::vector<BridgeConfig> bridges);
  std::vector<RewriteRule> Rewrites() const;
  Status SetRewrites(std::vector<RewriteRule> rules);
  std::vector<AutoSubRule> AutoSubs() const;
  Status SetAutoSubs(std::vector<AutoSubRule> rules);
  std::vector<TopicLimitRule> TopicLimits() const;
  Status SetTopicLimits(std::vector<TopicLimitRule> rules);
  JournalSettings Journal() const;
  Status SetJournal(JournalSettings j);

  // ---- MQTT users. Records are immutable and may be kept after the store has moved on.

  using UserList = SharedList<UserPtr>;
  UserList Users() const;
  // The first user whose name equals the trimmed name ignoring case; null when none.
  UserPtr UserByName(std::string_view name) const;
  // Changes whenever the user list does: a cheap test for what was derived from it.
  std::uint64_t UsersVersion() const { return usersVersion_.load(std::memory_order_acquire); }
  Result<UserPtr> CreateUser(std::string_view username, std::string_view password);
  // Applies change to a copy of the user's record; an error from it is returned unchanged and
  // leaves the stored record as it was. change runs under the writers' mutex: it must not call
  // back into the store.
  Result<UserPtr> UpdateUser(std::string_view name, const std::function<Status(MQTTUser&)>& change);
  Status SetUserPassword(std::string_view name, std::string_view password);
  // Replaces every user (backup import); nothing is checked.
  Status ReplaceUsers(std::vector<MQTTUser> users);
  Status DeleteUser(std::string_view name);

  // ---- browser sessions (only token digests are kept)

  // The clear token; the session stays in memory when the write fails.
  Result<std::string> CreateSession(std::string_view ip, std::string_view userAgent);
  // A session's or token's last use is refreshed at most this often.
  static constexpr std::chrono::seconds kLastUsePeriod{60};

  // Whether the token names a live session; refreshes its last use (written by the flush).
  bool ValidSession(std::string_view token);
  Status DeleteSession(std::string_view token);
  Status DeleteAllSessions();
  // The sessions that have not expired, in stored order.
  std::vector<SessionPtr> Sessions() const;
  // Removes the expired sessions; writes only when it removed any. Returns how many.
  int PurgeExpiredSessions();

  // ---- API tokens

  using TokenList = SharedList<TokenPtr>;
  TokenList APITokens() const;
  struct NewAPIToken {
    TokenPtr record;
    std::string token;  // in clear: shown once
  };
  Result<NewAPIToken> CreateAPIToken(std::string_view name, bool readOnly);
  // The token's record (its last use refreshed, written by the flush); null when unknown.
  TokenPtr VerifyAPIToken(std::string_view token);
  Status DeleteAPIToken(std::string_view name);

  // ---- access policy

  // The section without the rules whose time is up. Called for every accepted connection, so it
  // never writes: dropping expired rules only marks the document dirty.
  std::shared_ptr<const AccessSettings> Access();
  // Changes whenever the access section does: a cheap test for what was compiled from it.
  std::uint64_t AccessVersion() const { return accessVersion_.load(std::memory_order_acquire); }
  Status SetGeo(std::string_view mode, const std::vector<std::string>& countries, bool allowUnknown);
  Status SetAccessPolicy(bool autoBan, std::int64_t attempts, std::int64_t windowMinutes, std::int64_t banMinutes);
  // Adds a rule, or updates the rule with the same address and action (see rules.cpp).
  Result<AccessRule> AddAccessRule(AccessRule rule);
  Status DeleteAccessRule(std::string_view id);
  Status ClearAutoBans();
  Status BumpAccessRuleHits(const std::unordered_map<std::string, std::int64_t>& counts);

 private:
  Store(std::string path, OpenOptions opts);

  std::shared_ptr<const DB> snapshot() const {
    std::lock_guard lk(dbMu_);
    return db_;
  }
  // Publishes the next document; the old one is released outside the lock.
  void publish(std::shared_ptr<const DB> next) {
    {
      std::lock_guard lk(dbMu_);
      if (!db_ || next->Users != db_->Users) usersVersion_.fetch_add(1, std::memory_order_release);
      if (!db_ || next->Access != db_->Access) accessVersion_.fetch_add(1, std::memory_order_release);
      db_.swap(next);
    }
  }
  Time now() const { return opts_.now ? opts_.now() : Clock::now(); }

  // Builds the next document from the current one under mu_ and publishes it. edit returns
  // false to publish nothing (and then no write follows). Returns the new generation, or 0.
  std::uint64_t commit(const std::function<bool(DB&)>& edit);
  // commit, then write the document to the file; the result of the write that covered it.
  Status commitAndSave(const std::function<bool(DB&)>& edit);
  // commit, then leave the write to the flush thread.
  void commitDirty(const std::function<bool(DB&)>& edit);
  template <class T>
  Status replaceList(std::shared_ptr<const std::vector<T>> DB::*section, std::vector<T> list) {
    return commitAndSave([&](DB& db) {
      db.*section = share(std::move(list));
      return true;
    });
  }
  // Writes the newest snapshot unless a write already covered generation `gen`.
  Status saveCovering(std::uint64_t gen);
  Status writeFile(const DB& db);
  void flushLoop();
  void stopFlush();

  Result<std::string> hashPassword(std::string_view password) const;
  // Applies change to a copy of the user's record and puts the copy in db.
  Result<UserPtr> updateUserLocked(DB& db, const std::string& key, const std::function<Status(MQTTUser&)>& change);
  // Drops the access rules whose time is up; false when there were none.
  static bool expireRules(DB& db, std::int64_t nowMs);

  const std::string path_;
  const OpenOptions opts_;
  std::shared_ptr<Logger> log_;

  mutable std::mutex dbMu_;  // guards db_ only: held to copy or swap the pointer
  std::shared_ptr<const DB> db_;
  std::atomic<std::uint64_t> usersVersion_{0};
  std::atomic<std::uint64_t> accessVersion_{0};
  std::mutex mu_;  // serialises writers; readers never take it

  std::mutex fileMu_;  // one file write at a time, in generation order
  std::uint64_t attemptedGen_ = 0;  // generation of the last write attempt
  Status attemptResult_;
  std::atomic<std::uint64_t> savedGen_{0};  // generation of the last successful write
  std::atomic<bool> dirty_{false};

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace qyl::store
