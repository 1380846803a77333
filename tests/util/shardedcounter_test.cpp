#include "util/shardedcounter.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qyl {
namespace {

// More threads than shards, so some share a line: no add may be lost either way, and a store
// replaces what every shard holds.
TEST(ShardedCounter, ConcurrentAddsSumExactlyAndStoreReplacesTheTotal) {
  ShardedCounter c;
  constexpr int kThreads = static_cast<int>(ShardedCounter::kShards) + 4, kRounds = 50000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&c, t] {
      for (int i = 0; i < kRounds; ++i) c.fetch_add(static_cast<std::uint64_t>(t + 1), std::memory_order_relaxed);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.load(), std::uint64_t{kRounds} * kThreads * (kThreads + 1) / 2);
  c = 7;
  EXPECT_EQ(c.load(), 7u);
  c.fetch_add(1);
  EXPECT_EQ(c.load(), 8u);
}

}  // namespace
}  // namespace qyl
