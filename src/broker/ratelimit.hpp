// Connection throttling: token buckets for the PUBLISH packets and the bytes a connection may send
// per second. A throttled connection pauses its reader; a connection without rates has no limiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace qyl::broker {

struct Options;

// A token bucket that lends: `take` always takes, and a negative content is a debt that later
// packets wait off.
class bucket {
 public:
  using clock = std::chrono::steady_clock;

  bucket(double rate, double burst, clock::time_point now);
  // How long the caller must wait after taking `n` tokens at `now` (0: none).
  std::chrono::nanoseconds take(double n, clock::time_point now);

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  clock::time_point last_;
};

// None when the rate is 0 or less; a burst below 1 becomes the rate.
std::unique_ptr<bucket> newBucket(double rate, double burst, bucket::clock::time_point now);

// The longest single wait a debt turns into: a tiny rate with a big packet would otherwise
// overflow the conversion to nanoseconds.
inline constexpr std::chrono::nanoseconds kMaxThrottleWait = std::chrono::hours(24);

// The wait for a debt of `debt` tokens at `rate` tokens per second, truncated to whole
// nanoseconds and clamped to kMaxThrottleWait.
std::chrono::nanoseconds debtWait(double debt, double rate);

class connLimiter {
 public:
  std::unique_ptr<bucket> messages;  // PUBLISH packets
  std::unique_ptr<bucket> bytes;     // bytes of every packet
  // Nanoseconds since the Unix epoch of the last throttle event; 0 at first. Kept here rather than
  // in the client, so an unthrottled connection carries nothing for it.
  std::atomic<std::int64_t> lastThrottleLog{0};
  // The timer of a pause in progress (owned by the pausing reader), so closing can cut it short.
  boost::asio::steady_timer* pause = nullptr;

  // The larger of the message wait (PUBLISH only) and the byte wait (every packet).
  std::chrono::nanoseconds reserve(std::size_t size, bool publish, bucket::clock::time_point now);
};

// None when neither MaxMessageRate nor MaxByteRate is above 0.
std::unique_ptr<connLimiter> newConnLimiter(const Options& o, bucket::clock::time_point now);

}  // namespace qyl::broker
