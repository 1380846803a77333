/*
 * Checks RFC 3339 parsing and printing, the zero time and conversion to and from Unix
 * milliseconds.
 */
#include "util/timefmt.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TimeFormat, RoundTripsAndZero) {
  EXPECT_EQ(qyl::FormatRFC3339(qyl::Time{}), "0001-01-01T00:00:00Z");
  auto t = qyl::ParseRFC3339("2026-08-29T10:39:56.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(qyl::FormatRFC3339(*t), "2026-08-29T10:39:56.25Z");
  // The offset is taken off: 12:39:56+02:00 prints as 10:39:56Z.
  auto z = qyl::ParseRFC3339("2026-08-29T12:39:56+02:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(qyl::FormatRFC3339(*z), "2026-08-29T10:39:56Z");
  EXPECT_FALSE(qyl::ParseRFC3339("2026-08-29 10:39:56"));
  EXPECT_FALSE(qyl::ParseRFC3339("garbage"));
  auto zero = qyl::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(qyl::IsZero(*zero));
  // Year 1 is accepted for the zero time itself, but not one day later.
  EXPECT_FALSE(qyl::ParseRFC3339("0001-01-02T00:00:00Z"));
  EXPECT_FALSE(qyl::ParseRFC3339("9999-12-31T23:59:59Z"));
  EXPECT_EQ(qyl::UnixMilli(qyl::FromUnixMilli(1700000000123)), 1700000000123);
  EXPECT_EQ(qyl::UnixMilli(qyl::Time{}), 0);
}

}  // namespace
