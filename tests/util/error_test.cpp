#include "util/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, SentinelClassesSurviveWrapping) {
  const qyl::Error a = qyl::Error::Sentinel("x: a");
  const qyl::Error b = qyl::Error::Sentinel("x: b");
  const qyl::Error sub = qyl::Error::Detail(a, "sub");  // a derived sentinel-like error
  qyl::Error d = qyl::Error::Detail(sub, "detail");
  EXPECT_EQ(d.Text(), "x: a: sub: detail");
  EXPECT_TRUE(d.Is(a));
  EXPECT_FALSE(d.Is(b));
  qyl::Error outer = qyl::Error::Wrap(d, "outer: " + d.Text());
  EXPECT_TRUE(outer.Is(a));
  EXPECT_FALSE(qyl::Error("plain").Is(a));
  EXPECT_FALSE(d.Is(qyl::Error("plain")));

  // A sentinel made around another counts as both; the outer one stays distinguishable.
  const qyl::Error ver = qyl::Error::Sentinel("x: a: version", a);
  qyl::Error v = qyl::Error::Detail(ver, "level 3");
  EXPECT_TRUE(v.Is(ver));
  EXPECT_TRUE(v.Is(a));
  EXPECT_FALSE(d.Is(ver));
}

}  // namespace
