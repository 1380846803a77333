// An immutable value that is replaced rarely (an administrator's change) and read on every
// publication by every network thread. Readers keep a per-thread copy of the shared pointer and
// compare one version number, so the read path takes no lock and touches no shared reference
// count; a replaced value is freed once each thread that read it has read again (or exited).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qyl {

namespace detail {
// Process-wide, so a version identifies one value of one holder even across holders.
inline std::atomic<std::uint64_t> readMostlyVersions{0};
}  // namespace detail

template <class T>
class ReadMostly {
 public:
  ReadMostly() = default;
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  void Set(std::shared_ptr<const T> v) {
    std::lock_guard lk(mu_);
    cur_ = std::move(v);
    version_.store(detail::readMostlyVersions.fetch_add(1, std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }

  // The current value, possibly null. The pointer stays valid until this thread's next Get on
  // any ReadMostly<T>, so do not hold it across calls that may read another one.
  const T* Get() const {
    thread_local Cached c;
    const std::uint64_t v = version_.load(std::memory_order_acquire);
    if (c.version != v) {
      std::lock_guard lk(mu_);
      c.value = cur_;
      c.version = version_.load(std::memory_order_relaxed);
    }
    return c.value.get();
  }

  // A counted reference, for readers that keep the value beyond the next Get.
  std::shared_ptr<const T> Shared() const {
    std::lock_guard lk(mu_);
    return cur_;
  }

 private:
  struct Cached {
    std::uint64_t version = 0;
    std::shared_ptr<const T> value;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const T> cur_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace qyl
