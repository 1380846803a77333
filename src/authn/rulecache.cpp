/*
 * Keeps rule lists in memory for a limited time, keyed by identity and client identifier together.
 * A put stamps the list with its expiry, replacing an earlier one for the same pair; a get returns
 * a copy until then, so the caller reads it without the lock. One mutex guards the map.
 */
#include "authn/rulecache.hpp"

#include <utility>

namespace qyl::authn {

namespace {
// Past this many entries a put first sweeps out the expired ones.
constexpr std::size_t kSweepAbove = 64;
}  // namespace

ruleCache::ruleCache(Clock::duration ttl, std::function<Clock::time_point()> now) : ttl_(ttl), now_(std::move(now)) {}

// The NUL keeps "ab" + "c" apart from "a" + "bc".
std::string ruleCache::key(std::string_view identity, std::string_view clientID) {
  std::string k;
  k.reserve(identity.size() + 1 + clientID.size());
  k.append(identity);
  k.push_back('\0');
  k.append(clientID);
  return k;
}

void ruleCache::put(std::string_view identity, std::string_view clientID, std::vector<Rule> rules) {
  const Clock::time_point t = now();
  std::lock_guard lk(mu_);
  if (entries_.size() > kSweepAbove) std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires < t; });
  entries_[key(identity, clientID)] = Entry{std::move(rules), t + ttl_};
}

std::optional<std::vector<Rule>> ruleCache::get(std::string_view identity, std::string_view clientID) {
  const Clock::time_point t = now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key(identity, clientID));
  if (it == entries_.end()) return std::nullopt;
  // With a 60 s ttl, a list stored at 100 s is gone at 160 s exactly.
  if (it->second.expires <= t) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.rules;
}

std::size_t ruleCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace qyl::authn
