// The retained-message store: the last retained message of every topic, in a tree indexed by
// topic level so that a new subscription's filter finds its messages without a full scan.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/message.hpp"
#include "util/texthash.hpp"
#include "util/timefmt.hpp"

namespace qyl::broker {

class RetainStore {
 public:
  // Stored records are immutable: a new retained publication replaces the record, so the
  // pointers handed out stay valid and unchanged after the lock is released.
  using MsgPtr = std::shared_ptr<const Message>;

  RetainStore();
  ~RetainStore();
  RetainStore(const RetainStore&) = delete;
  RetainStore& operator=(const RetainStore&) = delete;

  // An empty payload deletes the topic's entry; anything else replaces it. Each returns the
  // count of entries after the change.
  std::int64_t Store(const Message& m);
  std::int64_t Store(MsgPtr m);
  std::int64_t Delete(std::string_view topic);

  // The unexpired messages whose topic matches the filter (a shared filter is reduced to its
  // topic filter first). No particular order.
  std::vector<MsgPtr> Match(std::string_view filter) const;
  std::vector<MsgPtr> Match(std::string_view filter, Time now) const;

  // The record stored for exactly this topic, expired or not; null when there is none.
  MsgPtr Get(std::string_view topic) const;

  std::int64_t Count() const;
  // Every stored message, expired or not; each node's message before its children's.
  std::vector<MsgPtr> All() const;
  // Removes every entry expired at `now`; returns their topics.
  std::vector<std::string> Expire(Time now);

  // Tree nodes below the root (empty ones are pruned, so this follows the stored topics).
  std::size_t nodeCount() const;

 private:
  struct retainNode;
  using childMap = std::unordered_map<std::string, std::unique_ptr<retainNode>, TextHash, std::equal_to<>>;
  struct retainNode {
    childMap children;
    MsgPtr msg;
    retainNode* parent = nullptr;
    std::string level;
  };

  void deleteLocked(std::string_view topic);
  // Visits every node below and including `top`, each before its children.
  template <class F>
  static void walk(const retainNode& top, F&& fn);
  void storeLocked(MsgPtr m);

  mutable std::shared_mutex mu_;
  retainNode root_;
  std::int64_t count_ = 0;
  // Entries carrying an expiry time: when none do, the per-second sweep skips the walk (and the
  // exclusive lock) entirely.
  std::int64_t expiring_ = 0;
};

}  // namespace qyl::broker
