#include "util/shortdeadline.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qyl::ShortDeadline;
using TP = ShortDeadline::TimePoint;

TP at(std::chrono::milliseconds ms) { return TP(std::chrono::duration_cast<TP::duration>(ms)); }

// The millisecond count wraps at 2^32: deadlines set just before the wrap, across it and far
// from it must all pass exactly when their time comes.
TEST(ShortDeadline, PassesAtItsTimeAcrossTheWrap) {
  const std::chrono::milliseconds starts[] = {0ms, 1'000ms, std::chrono::milliseconds(0xFFFFFF00LL),
                                              std::chrono::milliseconds(0xFFFFFFFFLL),
                                              std::chrono::milliseconds(3 * 0x100000000LL + 17)};
  for (auto start : starts) {
    for (auto d : {0ms, 1ms, 500ms, 90'000'000ms}) {
      SCOPED_TRACE(testing::Message() << "start " << start.count() << " ms, wait " << d.count() << " ms");
      ShortDeadline dl;
      dl.set(at(start), d);
      if (d > 0ms) {
        EXPECT_FALSE(dl.passed(at(start + d - 1ms)));
      }
      EXPECT_TRUE(dl.passed(at(start + d)));
      EXPECT_TRUE(dl.passed(at(start + d + 24h)));
    }
  }
}

// A wait beyond half the wrap would read as already passed; it is cut to the longest allowed.
TEST(ShortDeadline, CutsWaitsLongerThanHalfTheWrap) {
  const auto start = std::chrono::milliseconds(0xFFFFF000LL);
  ShortDeadline dl;
  dl.set(at(start), 40 * 24h);
  EXPECT_FALSE(dl.passed(at(start)));
  EXPECT_FALSE(dl.passed(at(start + ShortDeadline::kLongest - 1ms)));
  EXPECT_TRUE(dl.passed(at(start + ShortDeadline::kLongest)));
  dl.set(at(start), -5s);  // a negative wait is due now
  EXPECT_TRUE(dl.passed(at(start)));
}

}  // namespace
