// Connection throttling buckets with an injected clock: burst, debt, refill and the clamped wait.
#include <chrono>

#include <gtest/gtest.h>

#include "broker/options.hpp"
#include "broker/ratelimit.hpp"

namespace qyl::broker {
namespace {

using namespace std::chrono_literals;
using clk = bucket::clock;

const clk::time_point kT0 = clk::time_point{} + 1000h;

TEST(Bucket, BurstThenDebtPaidBackAtTheRate) {
  EXPECT_EQ(newBucket(0, 5, kT0), nullptr);
  EXPECT_EQ(newBucket(-1, 5, kT0), nullptr);
  auto b = newBucket(10, 0, kT0);  // a burst below 1 becomes the rate
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b->take(1, kT0), 0ns) << i;
  EXPECT_EQ(b->take(1, kT0), 100ms);
  EXPECT_EQ(b->take(1, kT0), 200ms) << "the debt grows with every packet";
  // 0.3 s later the debt of 2 tokens is paid and one is back.
  EXPECT_EQ(b->take(1, kT0 + 300ms), 0ns);
  // A clock that went backwards adds nothing.
  EXPECT_EQ(b->take(1, kT0 + 100ms), 100ms);
  // Refill stops at the burst.
  EXPECT_EQ(b->take(10, kT0 + 1h), 0ns);
  EXPECT_EQ(b->take(1, kT0 + 1h), 100ms);
}

TEST(Bucket, BigPacketOnASmallByteRateAndTheClamp) {
  auto b = newBucket(1000, 1000, kT0);
  EXPECT_EQ(b->take(3000, kT0), 2s);
  EXPECT_EQ(debtWait(1, 1e-300), kMaxThrottleWait);
  EXPECT_EQ(debtWait(1e300, 1), kMaxThrottleWait);
  EXPECT_EQ(debtWait(0, 1), 0ns);
  auto tiny = newBucket(1e-9, 1, kT0);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(tiny->take(1, kT0), 0ns);
  EXPECT_EQ(tiny->take(268435456, kT0), kMaxThrottleWait);
}

TEST(ConnLimiter, MessagesCountPublishesBytesCountEverything) {
  Options o = DefaultOptions();
  EXPECT_EQ(newConnLimiter(o, kT0), nullptr) << "no rates, no limiter";
  o.MaxMessageRate = 2;
  o.MessageBurst = 1;
  auto l = newConnLimiter(o, kT0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->bytes, nullptr);
  EXPECT_EQ(l->reserve(100, true, kT0), 0ns);
  EXPECT_EQ(l->reserve(100, false, kT0), 0ns) << "a PINGREQ takes no message token";
  EXPECT_EQ(l->reserve(100, true, kT0), 500ms);

  o.MaxMessageRate = 0;
  o.MaxByteRate = 100;
  o.ByteBurst = 100;
  l = newConnLimiter(o, kT0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->messages, nullptr);
  EXPECT_EQ(l->reserve(2, false, kT0), 0ns);
  EXPECT_EQ(l->reserve(148, false, kT0), 500ms);

  // Both: the longer wait wins.
  o.MaxMessageRate = 1;
  o.MessageBurst = 1;
  l = newConnLimiter(o, kT0);
  EXPECT_EQ(l->reserve(10, true, kT0), 0ns);
  EXPECT_EQ(l->reserve(10, true, kT0), 1s);
}

}  // namespace
}  // namespace qyl::broker
