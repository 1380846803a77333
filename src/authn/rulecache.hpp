// The rules that came with a token-style login (JWT, HTTP), kept until the client asks for them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "authn/rule.hpp"

namespace qyl::authn {

class ruleCache {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` stands in for the clock in tests.
  explicit ruleCache(Clock::duration ttl, std::function<Clock::time_point()> now = {});

  void put(std::string_view identity, std::string_view clientID, std::vector<Rule> rules);
  // The rules unless missing or expired (an expired entry is dropped).
  std::optional<std::vector<Rule>> get(std::string_view identity, std::string_view clientID);
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<Rule> rules;
    Clock::time_point expires;
  };
  static std::string key(std::string_view identity, std::string_view clientID);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  const Clock::duration ttl_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qyl::authn
