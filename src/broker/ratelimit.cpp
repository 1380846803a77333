/*
 * Limits how fast a connection may send, by lending tokens and turning the debt into a pause.
 * Client::throttle is handed such a wait, reports it at most once per ten seconds, then sleeps it
 * off in the reader's coroutine. Refill happens lazily inside bucket::take from the time passed
 * in, so no background timer is needed.
 */
#include "broker/ratelimit.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/broker.hpp"
#include "broker/client.hpp"
#include "broker/options.hpp"
#include "net/conn.hpp"

namespace qyl::broker {

// burst_ is declared before tokens_, so tokens_ reads the corrected burst and the bucket starts
// full.
bucket::bucket(double rate, double burst, clock::time_point now)
    : rate_(rate), burst_(burst < 1 ? rate : burst), tokens_(burst_), last_(now) {}

std::unique_ptr<bucket> newBucket(double rate, double burst, bucket::clock::time_point now) {
  // Written as a negated comparison so that NaN is refused too; debtWait divides by this rate.
  if (!(rate > 0)) return nullptr;
  return std::make_unique<bucket>(rate, burst, now);
}

std::chrono::nanoseconds debtWait(double debt, double rate) {
  if (!(debt > 0)) return std::chrono::nanoseconds(0);
  const double secs = debt / rate;
  const double maxSecs = std::chrono::duration<double>(kMaxThrottleWait).count();
  if (!(secs < maxSecs)) return kMaxThrottleWait;  // also catches an infinite quotient
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

// With rate 10 and burst 20, taking 25 from a full bucket leaves -5, a wait of half a second.
std::chrono::nanoseconds bucket::take(double n, clock::time_point now) {
  std::lock_guard lk(mu_);
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  // A clock that went backwards adds nothing and keeps `last`.
  if (elapsed > 0) {
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  tokens_ -= n;
  return debtWait(-tokens_, rate_);
}

std::chrono::nanoseconds connLimiter::reserve(std::size_t size, bool publish, bucket::clock::time_point now) {
  std::chrono::nanoseconds wait{0};
  if (publish && messages) wait = messages->take(1, now);
  // Both buckets are charged even though only the longer wait counts, since both debts refill over
  // the same time.
  if (bytes) wait = std::max(wait, bytes->take(static_cast<double>(size), now));
  return wait;
}

std::unique_ptr<connLimiter> newConnLimiter(const Options& o, bucket::clock::time_point now) {
  if (!(o.MaxMessageRate > 0) && !(o.MaxByteRate > 0)) return nullptr;
  auto l = std::make_unique<connLimiter>();
  l->messages = newBucket(o.MaxMessageRate, static_cast<double>(o.MessageBurst), now);
  l->bytes = newBucket(o.MaxByteRate, static_cast<double>(o.ByteBurst), now);
  return l;
}

// ---------------------------------------------------------------- the reader's pause

asio::awaitable<void> Client::throttle(std::chrono::nanoseconds wait) {
  connLimiter* const limiter = this->limiter();
  if (wait.count() <= 0 || !limiter) co_return;
  b_->stats().Throttled.fetch_add(1, std::memory_order_relaxed);
  reportThrottle();
  // The timer exists only while paused; close() cancels it through the limiter's pause.
  asio::steady_timer timer(conn_->Executor());
  limiter->pause = &timer;
  constexpr std::chrono::nanoseconds kStep = std::chrono::seconds(2);
  while (wait.count() > 0 && !Closed() && !b_->Done()) {
    // Short steps let the loop recheck Closed and Done: a 5 s wait sleeps 2, 2 and 1 s.
    const auto step = std::min(wait, kStep);
    timer.expires_after(step);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    wait -= step;
  }
  // The timer is local to this coroutine, so the pointer must be cleared before it goes.
  limiter->pause = nullptr;
}

void Client::reportThrottle() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  connLimiter* const limiter = this->limiter();
  std::int64_t last = limiter->lastThrottleLog.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(std::chrono::seconds(10)).count()) return;
  // Of several callers that read the same old time, only one wins the exchange and publishes.
  if (!limiter->lastThrottleLog.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  Event e;
  e.Kind = "error";
  e.ClientID = ID();
  e.Username = Username;
  e.Detail = "rate limit exceeded, connection throttled";
  b_->events().Publish(std::move(e));
}

}  // namespace qyl::broker
