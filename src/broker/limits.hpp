// Memory bounds of queued messages: per session queue (count and bytes), and one budget shared by
// every session queue and every connection's outgoing queue of a broker, so that one client
// cannot make the broker hold more than the machine can spare.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qyl::broker {

class QueueBudget {
 public:
  explicit QueueBudget(std::int64_t limit = 0) : limit_(limit) {}

  // Takes n bytes unless that would pass the limit (0: unbounded).
  bool TryTake(std::int64_t n) {
    const std::int64_t lim = limit_.load(std::memory_order_relaxed);
    if (lim <= 0) {
      used_.fetch_add(n, std::memory_order_relaxed);
      return true;
    }
    std::int64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (cur + n > lim) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n bytes whatever the limit (a message that must not be lost, e.g. one put back).
  void Take(std::int64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(std::int64_t l) { limit_.store(l, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> limit_;
};

// A session's queue bounds, fixed when the session is made. Records are kept for the life of
// whoever hands them out, so a session holds only a pointer.
struct QueueLimits {
  std::int64_t MaxCount = 4096;
  std::int64_t MaxBytes = 0;       // 0: no byte bound
  QueueBudget* Budget = nullptr;   // null: not counted broker-wide

  // Count-only limits for sessions made without a broker (kept for the life of the process).
  static const QueueLimits* CountOnly(std::int64_t maxCount);
  // The one record with these values, kept for the life of the process: a session that outlives
  // its broker (held by a late task or a test) never points at freed memory.
  static const QueueLimits* Intern(std::int64_t maxCount, std::int64_t maxBytes, QueueBudget* budget);
};

// A new budget, kept for the life of the process for the same reason (a few bytes per broker).
QueueBudget* NewQueueBudget();

// Bytes a queued message is charged: its payload and topic.
inline std::int64_t queuedBytes(std::size_t payload, std::size_t topic) {
  return static_cast<std::int64_t>(payload + topic);
}

// Gives memory the broker freed back to the system after a burst: malloc keeps freed heap memory
// for reuse, so a process that once held a large backlog would keep its resident size for good.
// Asked once per maintenance pass (off the network threads: a trim of a large heap takes
// milliseconds); it trims when the budget's use has fallen well below its peak since the last trim.
class MemoryTrimmer {
 public:
  struct Report {
    std::int64_t freed = 0;      // budget bytes given back since the peak
    std::int64_t rssBefore = 0;  // resident bytes before and after the trim (0: unknown)
    std::int64_t rssAfter = 0;
    std::chrono::microseconds took{0};
  };
  static constexpr std::int64_t kAfterBytes = 8ll << 20;
  static constexpr std::chrono::seconds kMinInterval{10};

  // `used`: the budget's use now. A report when it trimmed.
  std::optional<Report> Tick(std::int64_t used, std::chrono::steady_clock::time_point now);

 private:
  std::int64_t peak_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// The process's resident memory in bytes; 0 when it cannot be read.
std::int64_t residentBytes();

// The default broker-wide budget: a quarter of physical memory, at most 1 GiB on a 32-bit build,
// at least 16 MiB.
std::int64_t DefaultQueueBudget();

}  // namespace qyl::broker
