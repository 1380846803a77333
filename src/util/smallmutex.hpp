// A mutex in four bytes, for objects that exist once per connection: std::mutex takes 40, and
// with tens of thousands of idle connections the difference is counted in megabytes. Uncontended
// locking is one compare-and-swap, as with std::mutex; waiters sleep on the word (futex).
#pragma once

#include <atomic>
#include <cstdint>

namespace qyl {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    std::uint32_t c = kFree;
    if (!state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
      lockSlow(c);
  }
  bool try_lock() {
    std::uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  // kContended: locked, and someone may be asleep waiting for it.
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kContended = 2;

  void lockSlow(std::uint32_t c) {
    // Critical sections are short: spin briefly before sleeping.
    for (int i = 0; i < 64 && c == kLocked; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      c = state_.load(std::memory_order_relaxed);
      if (c == kFree &&
          state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // From here on the lock is taken as contended, so that its unlock wakes a sleeper.
    if (c != kContended) c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      c = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace qyl
