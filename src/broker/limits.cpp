#include "broker/limits.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace qyl::broker {

const QueueLimits* QueueLimits::CountOnly(std::int64_t maxCount) {
  // Never destroyed: sessions of static lifetime may still point here while the process exits.
  static auto* mu = new std::mutex;
  static auto* interned = new std::map<std::int64_t, std::unique_ptr<QueueLimits>>;
  std::lock_guard lk(*mu);
  auto& slot = (*interned)[maxCount];
  if (!slot) slot = std::make_unique<QueueLimits>(QueueLimits{maxCount, 0, nullptr});
  return slot.get();
}

std::int64_t DefaultQueueBudget() {
  constexpr std::int64_t MiB = 1024 * 1024;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::int64_t budget = 256 * MiB;
  if (pages > 0 && pageSize > 0) budget = static_cast<std::int64_t>(pages) * pageSize / 4;
  if constexpr (sizeof(void*) == 4) budget = std::min<std::int64_t>(budget, 1024 * MiB);
  return std::max<std::int64_t>(budget, 16 * MiB);
}

}  // namespace qyl::broker
