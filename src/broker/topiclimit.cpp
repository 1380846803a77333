/*
 * Thins or drops publications by topic filter. Admit finds the rule for a message and passes,
 * drops or holds it; a budget holds at most one message, the newest, until due hands it to
 * releaseHeld for routing. The rule look-up runs without mu_ on the published set, while budgets,
 * holds and orphans are touched only under mu_. A budget is listed either in holds_ by due time or
 * in bySeen_ for idle clean-up, not in both, and Set discards all budgets because they belong to
 * the rules it replaces.
 */
#include "broker/topiclimit.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "broker/broker.hpp"
#include "mqtt/filterindex.hpp"
#include "mqtt/topic.hpp"
#include "util/quote.hpp"

namespace qyl::broker {

namespace {
constexpr double kMaxRate = 1000000;
}

// The counts are atomic because Admit raises them for "ignore" rules without holding mu_.
struct TopicLimiter::limitRule {
  TopicLimitRule rule;
  std::chrono::nanoseconds interval{0};
  std::atomic<std::uint64_t> matched{0}, passed{0}, dropped{0};
};

// Number n in the index means rules[n]. Set adds to both lists together and skips rejected rules
// in both, so n can differ from the position in the list given to Set.
struct TopicLimiter::ruleSet {
  std::vector<std::unique_ptr<limitRule>> rules;
  mqtt::FilterIndex index;
};

// The budget of one key. The lists hold its address and seenPos is valid only while it is not
// holding, so it must leave its list before its map entry is erased.
struct TopicLimiter::limitState {
  std::size_t rule = 0;
  Time last{};
  bool holding = false;
  Message pending{};
  std::string origin;
  Time seen{};
  Time dueAt{};  // when holding: last + interval
  std::list<limitState*>::iterator seenPos;
  const std::string* key = nullptr;  // the map's own key
};

std::string shortestFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  // The scientific form is made first to learn the exponent. 250000 has exponent 5 and is written
  // in full, 1500000 becomes 1.5e+06 and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    // Go's form: at least two exponent digits.
    const int a = std::abs(exp);
    sci.resize(e + 1);
    sci.push_back(exp < 0 ? '-' : '+');
    if (a < 10) sci.push_back('0');
    sci.append(std::to_string(a));
    return sci;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Status ValidateTopicLimit(std::string_view filter, std::string_view action, double rate, std::string_view scope,
                          bool) {
  if (!mqtt::ValidTopicFilter(filter)) return Fail("invalid topic filter " + Quote(filter));
  if (action == "thin") {
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well.
    if (!(rate > 0 && rate <= kMaxRate))
      return Fail("rate must be above 0 and at most 1000000 messages per second, got " + shortestFloat(rate));
  } else if (action != "ignore") {
    return Fail("limit action must be \"thin\" or \"ignore\", got " + Quote(action));
  }
  if (scope != "topic" && scope != "client")
    return Fail("limit scope must be \"client\" or \"topic\", got " + Quote(scope));
  return {};
}

TopicLimiter::TopicLimiter() = default;
TopicLimiter::~TopicLimiter() = default;

std::vector<Error> TopicLimiter::Set(const std::vector<TopicLimitRule>& rules) {
  std::vector<Error> errs;
  auto fresh = std::make_shared<ruleSet>();
  std::vector<std::string> filters;
  for (const TopicLimitRule& r : rules) {
    if (auto st = ValidateTopicLimit(r.Filter, r.Action, r.Rate, r.Scope, r.Enabled); !st) {
      errs.push_back(st.error());
      continue;
    }
    auto lr = std::make_unique<limitRule>();
    lr->rule = r;
    // Validation has excluded a zero rate. A rate of 4 per second gives 250 million nanoseconds
    // between messages.
    if (r.Action == "thin") lr->interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / r.Rate));
    fresh->rules.push_back(std::move(lr));
    filters.push_back(r.Filter);
  }
  fresh->index = mqtt::FilterIndex(filters);
  std::lock_guard lk(mu_);
  if (rules_) {
    // A rule whose filter was already there keeps its counts, even if its action or rate changed.
    for (auto& lr : fresh->rules) {
      for (const auto& old : rules_->rules) {
        if (old->rule.Filter != lr->rule.Filter) continue;
        lr->matched = old->matched.load();
        lr->passed = old->passed.load();
        lr->dropped = old->dropped.load();
        break;
      }
    }
  }
  // Their publishers were acknowledged: released at the next tick instead of vanishing.
  for (auto& [key, st] : states_)
    if (st.holding) orphans_.push_back(heldMessage{std::move(st.pending), std::move(st.origin)});
  // Keys begin with a rule number that may mean another rule in the new set, and the other two
  // lists point into this map, so all three are emptied together.
  states_.clear();
  holds_.clear();
  bySeen_.clear();
  pending_ = 0;
  const bool any = !fresh->rules.empty();
  rules_ = std::move(fresh);
  published_.Set(rules_);
  any_.store(any, std::memory_order_release);
  return errs;
}

// A holding budget is out of the idle list (it is never idle); it returns to its end here.
void TopicLimiter::unholdLocked(limitState& st) {
  // The entry is looked up by due time and address, so dueAt must still be the value it was
  // inserted with.
  holds_.erase({st.dueAt, &st});
  st.holding = false;
  st.pending = Message{};
  st.origin.clear();
  --pending_;
  st.seenPos = bySeen_.insert(bySeen_.end(), &st);
}

void TopicLimiter::eraseLocked(StateMap::iterator it) {
  // Unholding puts the budget back into bySeen_, which makes seenPos valid for the erase that
  // follows.
  if (it->second.holding) unholdLocked(it->second);
  bySeen_.erase(it->second.seenPos);
  states_.erase(it);
}

TopicLimiter::Decision TopicLimiter::Admit(const Message& msg, const std::string& clientID, Time now) {
  if (Empty()) return Decision::Pass;
  const ruleSet* set = published_.Get();
  if (!set) return Decision::Pass;
  auto first = [&](const ruleSet& rs) {
    return rs.index.First(msg.Topic, [&](std::uint32_t n) { return rs.rules[n]->rule.Enabled; });
  };
  std::int64_t found = first(*set);
  if (found < 0) return Decision::Pass;
  limitRule* lr = set->rules[static_cast<std::size_t>(found)].get();
  // Ignoring needs no budget, so this path ends before the lock is taken.
  if (lr->rule.Action == "ignore") {
    lr->matched.fetch_add(1, std::memory_order_relaxed);
    lr->dropped.fetch_add(1, std::memory_order_relaxed);
    return Decision::Dropped;
  }

  std::lock_guard lk(mu_);
  if (rules_.get() != set) {
    // Replaced since the look-up: decide by the installed rules, whose budgets these are.
    found = rules_ ? first(*rules_) : -1;
    if (found < 0) return Decision::Pass;
    lr = rules_->rules[static_cast<std::size_t>(found)].get();
    if (lr->rule.Action == "ignore") {
      lr->matched.fetch_add(1, std::memory_order_relaxed);
      lr->dropped.fetch_add(1, std::memory_order_relaxed);
      return Decision::Dropped;
    }
  }
  const std::size_t idx = static_cast<std::size_t>(found);
  lr->matched.fetch_add(1, std::memory_order_relaxed);
  // With rule 2, client "a" and topic "t/1" the key is 2, a, t/1 separated by zero bytes. With
  // scope "topic" the client is left out, so all publishers share one budget.
  std::string key = std::to_string(idx);
  key += '\0';
  if (lr->rule.Scope != "topic") {
    key += clientID;
    key += '\0';
  }
  key += msg.Topic;
  auto it = states_.find(key);
  if (it == states_.end()) {
    // When the table is full, a message that would need a new budget passes unthinned; existing
    // budgets go on as before.
    if (states_.size() >= kMaxBudgets) {
      lr->passed.fetch_add(1, std::memory_order_relaxed);
      return Decision::Pass;
    }
    it = states_.emplace(std::move(key), limitState{}).first;
    limitState& fresh = it->second;
    fresh.rule = idx;
    fresh.key = &it->first;
    fresh.seenPos = bySeen_.insert(bySeen_.end(), &fresh);
  }
  limitState& st = it->second;
  st.seen = now;
  if (!st.holding) bySeen_.splice(bySeen_.end(), bySeen_, st.seenPos);

  // At 2 messages per second the interval is 500 ms. After one passed at 0 ms, one at 100 ms is
  // held until 500 ms; another at 300 ms replaces it and leaves the due time alone. The zero time
  // marks a new budget, whose first message passes.
  if (!IsZero(st.last) && now - st.last < lr->interval) {
    if (st.holding) {
      // What is counted as dropped is the older held message, about to be overwritten by this one.
      lr->dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      st.holding = true;
      bySeen_.erase(st.seenPos);
      st.dueAt = st.last + std::chrono::duration_cast<Clock::duration>(lr->interval);
      holds_.emplace(st.dueAt, &st);
      ++pending_;
    }
    st.pending = msg;
    st.origin = clientID;
    return Decision::Held;
  }
  // The interval is over but due has not yet released the held message. It is discarded in favour
  // of this newer one, otherwise the older would be delivered after it.
  if (st.holding) {
    unholdLocked(st);
    lr->dropped.fetch_add(1, std::memory_order_relaxed);
  }
  st.last = now;
  lr->passed.fetch_add(1, std::memory_order_relaxed);
  return Decision::Pass;
}

std::vector<heldMessage> TopicLimiter::due(Time now) {
  std::lock_guard lk(mu_);
  std::vector<heldMessage> out = std::move(orphans_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  orphans_.clear();
  while (!holds_.empty() && holds_.begin()->first <= now) {
    limitState& st = *holds_.begin()->second;
    out.push_back(heldMessage{std::move(st.pending), std::move(st.origin)});
    unholdLocked(st);
    // The next interval counts from the actual release, not from the due time, so a late tick does
    // not let two messages out closer together than the rule permits.
    st.last = now;
    rules_->rules[st.rule]->passed.fetch_add(1, std::memory_order_relaxed);
  }
  // Budgets without publications for a while are forgotten; the oldest are at the front.
  while (!bySeen_.empty()) {
    limitState& st = *bySeen_.front();
    if (now - st.seen <= kIdleBudget) break;
    eraseLocked(states_.find(*st.key));
  }
  return out;
}

std::vector<TopicLimitStats> TopicLimiter::Stats() const {
  std::lock_guard lk(mu_);
  if (!rules_) return {};
  const auto& rules = rules_->rules;
  std::vector<TopicLimitStats> out(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    out[i].Matched = rules[i]->matched.load(std::memory_order_relaxed);
    out[i].Passed = rules[i]->passed.load(std::memory_order_relaxed);
    out[i].Dropped = rules[i]->dropped.load(std::memory_order_relaxed);
  }
  // Pending is counted from the holds themselves, so ResetStats does not affect it.
  for (const auto& [at, st] : holds_) out[st->rule].Pending++;
  return out;
}

void TopicLimiter::ResetStats() {
  std::lock_guard lk(mu_);
  if (!rules_) return;
  for (auto& r : rules_->rules) {
    r->matched = 0;
    r->passed = 0;
    r->dropped = 0;
  }
}

int TopicLimiter::Held() const {
  std::lock_guard lk(mu_);
  return pending_;
}

std::size_t TopicLimiter::budgets() const {
  std::lock_guard lk(mu_);
  return states_.size();
}

void Broker::releaseHeld(Time now) {
  for (heldMessage& h : topicLimits_.due(now)) {
    // A message can expire while it is held, so this is checked at release.
    if (h.msg.Expired(now)) {
      stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Through the publisher's session while it exists, so no-local still holds.
    const SessionPtr origin = h.origin.empty() ? nullptr : GetSession(h.origin);
    // The local shared pointer keeps the session alive while Route works with the raw one.
    Route(h.msg, origin.get());
  }
}

}  // namespace qyl::broker
