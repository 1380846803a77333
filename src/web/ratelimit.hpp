// A keyed token-bucket rate limiter (sign-in attempts per client address).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qyl::web {

class limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // perMinute tokens refill per minute, up to burst. now: the steady clock when empty.
  limiter(double perMinute, double burst, std::function<Clock::time_point()> now = {});

  bool allow(const std::string& key);
  std::size_t size() const;

  // Buckets idle this long are forgotten, checked at most once per sweep period (by the calls to
  // allow, so an idle limiter costs nothing).
  static constexpr std::chrono::seconds kSweepPeriod{300};
  static constexpr std::chrono::seconds kIdleLimit{1800};

 private:
  struct bucket {
    double tokens;
    Clock::time_point last;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void sweepLocked(Clock::time_point t);

  mutable std::mutex mu_;
  std::unordered_map<std::string, bucket> buckets_;
  double rate_;  // per second
  double burst_;
  std::function<Clock::time_point()> now_;
  Clock::time_point lastSweep_;
};

}  // namespace qyl::web
