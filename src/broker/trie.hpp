// Subscriptions and the broker-wide subscription tree, indexed by topic level, which finds the
// subscriptions matching a topic name and picks one member per share group in rotation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace qyl::broker {

struct Sub {
  std::string ClientID{};
  std::string Filter{};       // as stored in the session, with a "$share/<group>/" prefix when shared
  std::string TopicFilter{};  // the filter proper: what is matched
  std::string ShareGroup{};   // empty for an ordinary subscription
  std::string Display{};      // the filter as the client wrote it, before rewriting
  std::uint8_t QoS = 0;
  bool NoLocal = false;
  bool RetainAsPublished = false;
  std::uint8_t RetainHandling = 0;
  std::uint32_t Identifier = 0;  // 0 = none

  // The text to show: Display when set, otherwise Filter.
  const std::string& Shown() const { return Display.empty() ? Filter : Display; }
  friend bool operator==(const Sub&, const Sub&) = default;
};

// Subscriptions are immutable once stored; a replacement stores a new record. Shared between
// the tree, the session and whoever matched them.
using SubPtr = std::shared_ptr<const Sub>;

Sub NewSub(std::string clientID, std::string filter, std::uint8_t qos, bool noLocal, bool retainAsPublished,
           std::uint8_t retainHandling, std::uint32_t identifier);

void to_json(nlohmann::json& j, const Sub& s);
void to_json(nlohmann::ordered_json& j, const Sub& s);
// Reads the stored form: "clientId" and "filter" are required, a valid filter, QoS and retain
// handling at most 2, an identifier of 0 … 268435455. "topicFilter" and "shareGroup" are derived
// from "filter" again rather than trusted.
Result<Sub> SubFromJSON(const nlohmann::json& j);

class Trie {
 public:
  Trie();
  ~Trie();
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Adds or replaces; true when the client already had a subscription at that filter (in the
  // same share group when shared).
  bool Insert(SubPtr sub);
  bool Insert(Sub sub) { return Insert(std::make_shared<const Sub>(std::move(sub))); }

  // Removes one subscription given by its full filter (share prefix included); true if found.
  bool Remove(std::string_view clientID, std::string_view filter);
  // Removes each listed filter of the client, under one hold of the lock.
  void RemoveClient(std::string_view clientID, const std::vector<std::string>& filters);

  // Every ordinary subscription matching the topic name, plus one member of each matching share
  // group, chosen in rotation (members in byte order of client identifier). A client with
  // several matching filters appears once per filter.
  std::vector<SubPtr> Match(std::string_view topic);
  // The same, appended to `out` (lets a caller reuse its buffer).
  void MatchInto(std::string_view topic, std::vector<SubPtr>& out);

  std::int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::vector<SubPtr> All() const;
  // Nodes below the root (a walk of the whole tree; for tests and measurements).
  std::size_t NodeCount() const;

 private:
  struct Node;
  bool removeLocked(std::string_view clientID, std::string_view filter);

  // Insert and removal take the lock exclusively. Matching takes it shared: the only state it
  // changes is each share group's rotation position, an atomic that lives in the group itself
  // (so it is forgotten exactly when the group empties).
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> root_;
  std::atomic<std::int64_t> count_{0};
};

}  // namespace qyl::broker
