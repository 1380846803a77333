// Per-topic rate limits: rules that drop ("ignore") or thin ("thin", at most Rate messages per
// second per topic or per client and topic, keeping the latest) client publications. Held
// messages are released by the maintenance tick, looked up by due time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/message.hpp"
#include "util/error.hpp"
#include "util/readmostly.hpp"

namespace qyl::broker {

struct TopicLimitRule {
  std::string Filter;
  std::string Action;  // "thin" or "ignore"
  double Rate = 0;     // messages per second ("thin")
  std::string Scope;   // "topic" or "client"
  bool Enabled = false;
};

struct TopicLimitStats {
  std::uint64_t Matched = 0;
  std::uint64_t Passed = 0;
  std::uint64_t Dropped = 0;
  int Pending = 0;
};

struct heldMessage {
  Message msg;
  std::string origin;
};

// A rate as an error message shows it: the shortest text that reads back, in exponent form below
// 1e-4 and from 1e6 on (0.5, 1.000001e+06).
std::string shortestFloat(double v);

Status ValidateTopicLimit(std::string_view filter, std::string_view action, double rate, std::string_view scope,
                          bool enabled);

class TopicLimiter {
 public:
  enum class Decision { Pass = 0, Held = 1, Dropped = 2 };
  static constexpr std::size_t kMaxBudgets = 200000;
  static constexpr std::chrono::seconds kIdleBudget{600};

  TopicLimiter();
  ~TopicLimiter();

  // Installs the valid rules (counters carried over by filter); returns the errors of the others.
  // Messages held under the old rules were already acknowledged: they are handed to the next
  // `due` rather than lost.
  std::vector<Error> Set(const std::vector<TopicLimitRule>& rules);
  // One atomic load: the publish path skips the limiter when it is true.
  bool Empty() const { return !any_.load(std::memory_order_acquire); }
  // The rule is found without a lock, among the rules whose filter can match; only a "thin" rule
  // that matches takes the lock for its budget.
  Decision Admit(const Message& msg, const std::string& clientID, Time now);
  // Held messages whose interval has passed at `now`, in no particular order.
  std::vector<heldMessage> due(Time now);
  std::vector<TopicLimitStats> Stats() const;
  void ResetStats();
  int Held() const;
  std::size_t budgets() const;

 private:
  struct limitRule;
  struct ruleSet;
  struct limitState;
  using StateMap = std::unordered_map<std::string, limitState>;
  void unholdLocked(limitState& st);
  void eraseLocked(StateMap::iterator it);

  mutable std::mutex mu_;
  std::shared_ptr<const ruleSet> rules_;  // the installed set, read under mu_
  ReadMostly<ruleSet> published_;           // the same set for the lock-free look-up
  StateMap states_;
  // Budgets holding a message, by the time their interval ends.
  std::set<std::pair<Time, limitState*>> holds_;
  // Budgets by their last publication, oldest first: the idle ones are found at the front.
  std::list<limitState*> bySeen_;
  std::vector<heldMessage> orphans_;  // held under rules since replaced
  int pending_ = 0;
  std::atomic<bool> any_{false};
};

}  // namespace qyl::broker
