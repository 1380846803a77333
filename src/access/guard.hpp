// The network access guard: address rules, the country filter and automatic bans after repeated
// failed logins.
//
// Check runs for every accepted connection on a network thread. It reads a compiled, immutable
// snapshot of the access policy (exact addresses in hash tables, prefixes in sorted arrays per
// length, the country database) that is rebuilt only when the settings store's access section,
// the country database or the next rule expiry changes it; in the steady state it allocates
// nothing, never calls the store and takes only the short lock that guards the snapshot pointer.
// Hits are counted in atomics and written to the store by the minute's upkeep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.hpp"
#include "util/error.hpp"
#include "util/ipaddr.hpp"
#include "util/timefmt.hpp"

namespace qyl::access {

// The country look-up the filter needs; the country database provides it.
class CountryDB {
 public:
  virtual ~CountryDB() = default;
  // The two-letter code of the address's country; nullopt when unknown. The view lives as long
  // as the database.
  virtual std::optional<std::string_view> Lookup(const IPAddr& a) const = 0;
};

struct Decision {
  bool Allowed = true;
  std::string RuleID;   // the address rule that decided, if one did
  std::string Reason;   // "", "denied", "banned", "geo" or "geo_unknown"
  Time Until{};         // end of the deciding timed deny rule
  std::string Country;  // when the country filter found the address
};

struct GuardOptions {
  std::function<Time()> now;  // the system clock when empty
  // Addresses (IPv6: /64 blocks) whose failures are tracked at once; past it the oldest
  // records give way, so that many addresses cannot grow the table without bound.
  std::size_t maxTracked = 65536;
};

// The text of a rule's "cidr" covers the address: one address, or a prefix containing it.
bool Covers(std::string_view cidr, const IPAddr& a);
// Whether the text is acceptable as a rule's "cidr".
bool ValidRule(std::string_view text);

class Guard {
 public:
  // Called after an automatic ban was stored: the banned address (or IPv6 /64 block), the end
  // of the ban and the number of failures counted.
  using BanCallback = std::function<void(const std::string& addr, Time until, int failures)>;

  explicit Guard(std::shared_ptr<store::Store> st, GuardOptions o = {});
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void OnBan(BanCallback cb);
  // Replaces the country database; null turns the country filter's look-ups off.
  void SetGeoDB(std::shared_ptr<const CountryDB> db);

  Decision Check(std::string_view peer);
  // Records a failed login by `user` from the peer; true when it just caused an automatic ban.
  // Never waits for the settings file (a ban is written by the store's next flush), so the
  // handshake can count a failure before it answers.
  bool Failure(std::string_view peer, std::string_view user = {});
  // A login by `user` succeeded: forgets the peer's failures recorded for that same name only,
  // so one valid account cannot reset the count of guesses at other names.
  void Success(std::string_view peer, std::string_view user = {});
  // Whether any failure is recorded (for any peer): without one, Success has nothing to forget.
  bool HasFailures() const;
  // Drops failure records older than the window and lets the store drop expired rules.
  void Sweep();
  // Moves the counted hits into the store.
  Status FlushHits();
  // The upkeep: Sweep and FlushHits every `period` until stopped, then FlushHits once more.
  void Run(std::stop_token stop, std::chrono::milliseconds period = std::chrono::seconds(60));

  // How many addresses have failure records (for tests and statistics).
  std::size_t Tracked() const;

 private:
  struct Compiled;
  struct Failed {
    std::int64_t at;  // Unix milliseconds
    std::uint64_t user;  // hash of the user name
  };
  struct Key {
    IPAddr addr;  // IPv6 masked to /64
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  Time now() const { return opts_.now ? opts_.now() : Clock::now(); }
  std::shared_ptr<const Compiled> current(std::int64_t nowMs);
  std::shared_ptr<const Compiled> compile(std::shared_ptr<const store::AccessSettings> pol, std::uint64_t version,
                                          std::uint64_t geoVersion, std::int64_t nowMs);
  static Key keyOf(const IPAddr& a);
  void pruneLocked(std::int64_t nowMs, std::int64_t windowMs);

  const std::shared_ptr<store::Store> st_;
  const GuardOptions opts_;

  mutable std::mutex snapMu_;  // guards snap_ only: held to copy or swap the pointer
  std::shared_ptr<const Compiled> snap_;
  std::mutex compileMu_;  // one rebuild at a time

  mutable std::mutex mu_;  // failures_, hitCounters_, geo_, banned_; never held across a store call
  std::unordered_map<Key, std::vector<Failed>, KeyHash> failures_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::int64_t>>> hitCounters_;
  std::shared_ptr<const CountryDB> geo_;
  std::atomic<std::uint64_t> geoVersion_{0};
  BanCallback banned_;
};

}  // namespace qyl::access
