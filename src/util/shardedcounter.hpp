// A counter that every network thread bumps on every message. One shared atomic would move its
// cache line between cores at each add; here each thread adds to a line of its own and a reader
// sums them. Reads are rare (samples, the dashboard) and may miss adds still in progress.
// See docs/perf/event-bus.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "util/threadslot.hpp"

namespace qyl {

class ShardedCounter {
 public:
  static constexpr std::size_t kShards = 8;

  ShardedCounter() = default;
  explicit ShardedCounter(std::uint64_t v) { cells_[0].v.store(v, std::memory_order_relaxed); }
  ShardedCounter(const ShardedCounter&) = delete;
  ShardedCounter& operator=(const ShardedCounter&) = delete;

  void fetch_add(std::uint64_t n, std::memory_order o = std::memory_order_seq_cst) {
    cells_[shard()].v.fetch_add(n, o);
  }
  // Sets the total (restoring saved figures, tests); not meant to race with adds.
  void store(std::uint64_t v, std::memory_order o = std::memory_order_seq_cst) {
    for (std::size_t i = 1; i < kShards; ++i) cells_[i].v.store(0, o);
    cells_[0].v.store(v, o);
  }
  ShardedCounter& operator=(std::uint64_t v) {
    store(v);
    return *this;
  }
  std::uint64_t load(std::memory_order o = std::memory_order_seq_cst) const {
    std::uint64_t sum = 0;
    for (const Cell& c : cells_) sum += c.v.load(o);
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> v{0};
  };
  // Threads take shards in the order they first asked for a slot; beyond kShards they share.
  static std::size_t shard() { return ThreadSlot() % kShards; }
  Cell cells_[kShards];
};

}  // namespace qyl
