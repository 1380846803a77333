// A deadline in 32 bits, for objects held by the ten thousand, where a time point's 8 bytes
// count: milliseconds of the steady clock, wrapping every 49.7 days.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qyl {

class ShortDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The farthest a deadline may lie ahead (about 24.8 days): within half the wrap, the signed
  // distance from now still tells passed from pending. Longer waits are cut to it.
  static constexpr std::chrono::milliseconds kLongest{INT32_MAX};

  void set(TimePoint now, std::chrono::steady_clock::duration d) {
    const auto ms = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(d),
                               std::chrono::milliseconds::zero(), kLongest);
    at_ = ticks(now) + static_cast<std::uint32_t>(ms.count());
  }
  // Right until kLongest after the deadline; whoever asks must act on it before then (a sweep
  // that looks every tick does).
  bool passed(TimePoint now) const { return static_cast<std::int32_t>(ticks(now) - at_) >= 0; }

 private:
  static std::uint32_t ticks(TimePoint t) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }
  std::uint32_t at_ = 0;
};

}  // namespace qyl
