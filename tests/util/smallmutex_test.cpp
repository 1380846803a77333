#include "util/smallmutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qyl {
namespace {

TEST(SmallMutex, ExcludesUnderContentionAndWakesSleepers) {
  SmallMutex mu;
  // A plain counter: any lost update shows a hole in the exclusion. Holding the lock across a
  // yield makes the others spin out and sleep, so unlock must wake them.
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(mu);
        const long seen = counter;
        if (i % 1000 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(SmallMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  SmallMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
  EXPECT_EQ(sizeof(SmallMutex), 4u);
}

}  // namespace
}  // namespace qyl
