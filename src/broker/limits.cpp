/*
 * Supplies the bounds for queued messages and returns freed heap memory to the system. Limit
 * records and budgets sit in registries that share one mutex and are never destroyed, so the
 * pointers handed out stay valid. The trimmer keeps its peak between calls and acts once use has
 * dropped far enough below it.
 */
#include "broker/limits.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace qyl::broker {

namespace {

// Never destroyed: sessions of static lifetime may still point here while the process exits.
std::mutex& registryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

const QueueLimits* QueueLimits::Intern(std::int64_t maxCount, std::int64_t maxBytes, QueueBudget* budget) {
  using Key = std::tuple<std::int64_t, std::int64_t, QueueBudget*>;
  static auto* interned = new std::map<Key, std::unique_ptr<QueueLimits>>;
  std::lock_guard lk(registryMu());
  auto& slot = (*interned)[Key{maxCount, maxBytes, budget}];
  // Each record is its own heap object, so its address holds while the map grows.
  if (!slot) slot = std::make_unique<QueueLimits>(QueueLimits{maxCount, maxBytes, budget});
  return slot.get();
}

const QueueLimits* QueueLimits::CountOnly(std::int64_t maxCount) { return Intern(maxCount, 0, nullptr); }

QueueBudget* NewQueueBudget() {
  static auto* budgets = new std::vector<std::unique_ptr<QueueBudget>>;
  std::lock_guard lk(registryMu());
  budgets->push_back(std::make_unique<QueueBudget>());
  return budgets->back().get();
}

std::int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  // The second field counts pages: 2560 pages of 4096 bytes give 10485760.
  return n == 2 ? static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : 0;
}

std::optional<MemoryTrimmer::Report> MemoryTrimmer::Tick(std::int64_t used, std::chrono::steady_clock::time_point now) {
  peak_ = std::max(peak_, used);
  // A fall from 20 MiB to 10 MiB passes the 8 MiB threshold. When the interval blocks a trim,
  // peak_ is kept, so a later call can still act on the same fall.
  if (peak_ - used < kAfterBytes || now - last_ < kMinInterval) return std::nullopt;
  Report r;
  r.freed = peak_ - used;
  peak_ = used;
  last_ = now;
  r.rssBefore = residentBytes();
  const auto t0 = std::chrono::steady_clock::now();
  ::malloc_trim(0);
  r.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  r.rssAfter = residentBytes();
  return r;
}

std::int64_t DefaultQueueBudget() {
  constexpr std::int64_t MiB = 1024 * 1024;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::int64_t budget = 256 * MiB;
  // Widened before multiplying, so a 32-bit long cannot overflow; 8 GiB of memory gives 2 GiB. The
  // 256 MiB stands when sysconf gives no usable value.
  if (pages > 0 && pageSize > 0) budget = static_cast<std::int64_t>(pages) * pageSize / 4;
  if constexpr (sizeof(void*) == 4) budget = std::min<std::int64_t>(budget, 1024 * MiB);
  return std::max<std::int64_t>(budget, 16 * MiB);
}

}  // namespace qyl::broker
