// Delayed publication: "$delayed/<seconds>/<topic>" publications wait in the DelayedStore until
// they are due, and the maintenance tick releases them through Route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/persist.hpp"

namespace qyl::broker {

inline constexpr std::string_view kDelayedPrefix = "$delayed/";

struct ParsedDelayed {
  std::chrono::seconds delay{0};
  std::string_view topic;  // points into the parsed text
};

// "$delayed/<seconds>/<topic>" with 1 ≤ seconds ≤ 4294967 and a non-empty topic; nullopt for
// any other text (including malformed "$delayed/" ones).
std::optional<ParsedDelayed> ParseDelayed(std::string_view topic);

// "45s", "1m30s", "2h0m0s".
std::string delayText(std::chrono::seconds d);

// The scheduled messages, by identifier and by due time: releasing looks only at the due ones.
class DelayedStore {
 public:
  // Fails (nullopt) when `limit` > 0 and the store already holds that many.
  std::optional<DelayedMessage> Add(Message msg, std::string source, Time due, std::int64_t limit);
  // Keeps a saved entry under its own identifier; later identifiers never collide with it.
  void Restore(DelayedMessage d);
  // Removes and returns the entries due at `now`, earliest first.
  std::vector<DelayedMessage> Due(Time now);
  bool Cancel(std::uint64_t id);
  std::vector<std::uint64_t> Clear();
  // Every entry, earliest due first.
  std::vector<DelayedMessage> List() const;
  std::size_t Count() const;

 private:
  void insertLocked(DelayedMessage d);

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, DelayedMessage> items_;
  std::set<std::pair<Time, std::uint64_t>> byDue_;
  std::atomic<std::uint64_t> nextID_{0};
};

}  // namespace qyl::broker
