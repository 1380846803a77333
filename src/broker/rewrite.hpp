// Topic rewrites (RE2 rules applied to published topics and to subscription filters) and
// automatic subscriptions (filters every connecting client gets), with the client placeholders
// "%u"/"$u" (identity) and "%c" (client identifier).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/readmostly.hpp"

namespace re2 {
class RE2;
}

namespace qyl::broker {

struct RewriteRule {
  std::string Action;  // "publish", "subscribe" or "all"
  std::string Filter;
  std::string Pattern;
  std::string Dest;
};

struct AutoSubRule {
  std::string Topic;
  std::uint8_t QoS = 0;
  bool NoLocal = false;
  bool RetainAsPublished = false;
  std::uint8_t RetainHandling = 0;
};

// Checks one rule and compiles its expression.
Result<std::shared_ptr<const re2::RE2>> ValidateRewrite(std::string_view action, std::string_view filter,
                                                        std::string_view pattern, std::string_view dest);

// Replaces "%u" and "$u" by the identity and "%c" by the client identifier in one pass (a value is
// never scanned again). Nullopt when a placeholder that occurs would take an empty value or one
// holding "+", "#" or "/": such a value would change the filter's levels or wildcards.
std::optional<std::string> expandClientPlaceholders(std::string_view text, std::string_view identity,
                                                    std::string_view clientID);

// Whether `after`, a rewrite or expansion of `before`, may be used: a valid topic name (or filter,
// when `filter`), and not a "$" topic unless `before` already was one.
bool acceptableRewrite(std::string_view before, std::string_view after, bool filter);

class Rewriter {
 public:
  Rewriter();
  ~Rewriter();

  // Installs every valid rule, in order; returns the errors of the others.
  std::vector<Error> Set(const std::vector<RewriteRule>& rules);
  // One atomic load: the publish and subscribe paths skip everything else when it is true.
  bool Empty() const { return !any_.load(std::memory_order_acquire); }
  // The input with the first applicable rule applied; nullopt when no rule changes it. Only the
  // rules whose filter can match are looked at (an index by first level), with no lock taken.
  std::optional<std::string> Apply(std::string_view input, std::string_view action, std::string_view identity,
                                   std::string_view clientID) const;

 private:
  struct ruleSet;
  ReadMostly<ruleSet> rules_;
  std::atomic<bool> any_{false};
};

class AutoSubs {
 public:
  void Set(std::vector<AutoSubRule> rules);
  bool Empty() const { return !any_.load(std::memory_order_acquire); }
  // The rules for one client with placeholders expanded; rules whose topic does not expand to a
  // valid filter are left out.
  std::vector<AutoSubRule> For(std::string_view identity, std::string_view clientID) const;

 private:
  using List = std::vector<AutoSubRule>;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const List> rules_;
  std::atomic<bool> any_{false};
};

}  // namespace qyl::broker
