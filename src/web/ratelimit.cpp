/*
 * Keeps a token balance per key and refills it from the time passed when that key is next seen, so
 * no timer runs. One mutex guards the buckets, and allow also starts the sweep that drops idle
 * ones.
 */
#include "web/ratelimit.hpp"

#include <algorithm>

namespace qyl::web {

limiter::limiter(double perMinute, double burst, std::function<Clock::time_point()> now)
    : rate_(perMinute / 60.0), burst_(burst), now_(std::move(now)) {
  lastSweep_ = this->now();
}

bool limiter::allow(const std::string& key) {
  const auto t = now();
  std::lock_guard lk(mu_);
  if (t - lastSweep_ >= kSweepPeriod) sweepLocked(t);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    buckets_.emplace(key, bucket{burst_ - 1, t});
    return true;
  }
  bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(t - b.last).count();
  // At 20 tokens a minute, 3 idle seconds earn one token; the total never passes burst_.
  if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.last = t;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void limiter::sweepLocked(Clock::time_point t) {
  lastSweep_ = t;
  std::erase_if(buckets_, [&](const auto& kv) { return t - kv.second.last > kIdleLimit; });
}

std::size_t limiter::size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

}  // namespace qyl::web
