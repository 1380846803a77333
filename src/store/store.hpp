// The settings store: the only reader and writer of users.json.
//
// Readers never wait for a writer: the document is an immutable snapshot, and every getter hands
// out that snapshot's records (shared, never changed) or copies of them. The only lock a reader
// takes guards the snapshot pointer and is held just to copy it. (g++ 12's
// std::atomic<std::shared_ptr> releases its internal lock with relaxed ordering after a load, a
// data race that ThreadSanitizer reports, so a plain mutex stands in for it.) A change is written
// to the file before it is published, one change at a time: a change whose write fails is
// dropped, so what a caller is told and what the store holds always agree. Timestamp-only
// changes (a session's last use, a token's last use, expired access rules dropped by a read) and
// automatic bans are published at once and just mark the document dirty; a flush thread writes
// it at most once per period, and tries again next period when that write fails.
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
  // How many times the file was written successfully since Open (for tests and statistics).
  std::uint64_t FileWrites() const { return fileWrites_.load(std::memory_order_relaxed); }

  // ---- sections. Every change is written before it is seen: when the write fails, the call
  // returns its error and the document stays as it was.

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
  // `init`, when given, sets up the new record (its flag, its rules) in the same change, so a
  // user is created whole or not at all; it runs under the writers' mutex.
  Result<UserPtr> CreateUser(std::string_view username, std::string_view password,
                             const std::function<void(MQTTUser&)>& init = {});
  // Applies change to a copy of the user's record; an error from it is returned unchanged and
  // leaves the stored record as it was. change runs under the writers' mutex: it must not call
  // back into the store.
  Result<UserPtr> UpdateUser(std::string_view name, const std::function<Status(MQTTUser&)>& change);
  Status SetUserPassword(std::string_view name, std::string_view password);
  // Replaces every user (backup import); nothing is checked.
  Status ReplaceUsers(std::vector<MQTTUser> users);
  Status DeleteUser(std::string_view name);

  // ---- browser sessions (only token digests are kept)

  // The clear token; a failed write creates no session.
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
  // AddAccessRule for an automatic ban: in force at once, written by the next flush, so a storm
  // of bans costs at most one write per flush period. Never waits for the file.
  Result<AccessRule> AddAutoBan(AccessRule rule);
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

  // Applies edit to a copy of the current document, writes that copy to the file and only then
  // publishes it: a change whose write fails is dropped, so a caller told of a failure finds
  // nothing changed. edit returns false to change nothing (then nothing is written). Returns the
  // write's result.
  Status commitAndSave(const std::function<bool(DB&)>& edit);
  // Publishes the edit at once and leaves the write to the flush thread; never waits for a write.
  // While an immediate change is being written the edit is applied to it too, so edit must be a
  // pure function of the document and values it captured.
  void commitDirty(const std::function<bool(DB&)>& edit);
  template <class T>
  Status replaceList(std::shared_ptr<const std::vector<T>> DB::*section, std::vector<T> list) {
    return commitAndSave([&](DB& db) {
      db.*section = share(std::move(list));
      return true;
    });
  }
  Status writeFile(const DB& db);
  void flushLoop();
  void stopFlush();

  Result<std::string> hashPassword(std::string_view password) const;
  // Applies change to a copy of the user's record and puts the copy in db.
  Result<UserPtr> updateUserLocked(DB& db, const std::string& key, const std::function<Status(MQTTUser&)>& change);
  static AccessRule mergeRule(DB& db, const AccessRule& rule, bool& changed);
  // Drops the access rules whose time is up; false when there were none.
  static bool expireRules(DB& db, std::int64_t nowMs);

  const std::string path_;
  const OpenOptions opts_;
  std::shared_ptr<Logger> log_;

  mutable std::mutex dbMu_;  // guards db_ only: held to copy or swap the pointer
  std::shared_ptr<const DB> db_;
  std::atomic<std::uint64_t> usersVersion_{0};
  std::atomic<std::uint64_t> accessVersion_{0};
  std::mutex mu_;  // serialises building documents (never held across a write); readers never take it
  std::uint64_t lastGen_ = 0;  // guarded by mu_
  // Guarded by mu_: the immediate change being written, plus the timestamp-only changes made
  // meanwhile; null when no write is under way.
  std::shared_ptr<const DB> staged_;

  std::mutex fileMu_;  // one file write at a time; immediate changes hold it from edit to result
  std::atomic<std::uint64_t> savedGen_{0};  // generation of the last successful write
  std::atomic<std::uint64_t> fileWrites_{0};
  std::atomic<bool> dirty_{false};

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace qyl::store
