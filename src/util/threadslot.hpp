// A small number that tells threads apart, for spreading shared counters and locks.
#pragma once

#include <atomic>
#include <cstddef>

namespace qyl {

// Each thread gets the next number at its first call and keeps it; callers reduce it modulo
// their own count of slots. Threads that count at the same time then mostly touch different
// memory.
inline std::size_t ThreadSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace qyl
