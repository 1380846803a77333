/*
 * Turns running counters into per-second rates and a bounded history, checked with explicit times
 * so that no result depends on the real clock. Counters are set directly, SampleAt compares them
 * with the previous sample, and History returns what was kept.
 */
#include "broker/stats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qyl::broker {
namespace {

using std::chrono::milliseconds;

TEST(Stats, SampleRates) {
  struct Case {
    const char* name;
    std::uint64_t before, after;  // MessagesRecv at the previous sample and now
    milliseconds dt;
    double want;
  };
  const Case cases[] = {
      {"120 in one second", 0, 120, milliseconds(1000), 120},
      {"10 in half a second", 5, 15, milliseconds(500), 20},
      {"no time passed counts as one second", 0, 7, milliseconds(0), 7},
      {"clock went back counts as one second", 0, 9, milliseconds(-300), 9},
      {"counter below the last value", 50, 10, milliseconds(1000), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time t0 = Time{} + std::chrono::seconds(1700000000);
    Stats st(10, t0);
    st.MessagesRecv = c.before;
    // This sample sets the baseline for the next one. Without it the second case would count 15
    // messages instead of 10 and report 30 per second.
    st.SampleAt(t0);
    st.MessagesRecv = c.after;
    auto s = st.SampleAt(t0 + c.dt);
    EXPECT_DOUBLE_EQ(s.MsgIn, c.want);
  }
}

TEST(Stats, SampleReadsEveryCounterAndGauge) {
  Time t0 = Time{} + std::chrono::seconds(1700000000);
  Stats st(10, t0);
  st.MessagesRecv = 2;
  st.MessagesSent = 4;
  st.BytesReceived = 6;
  st.BytesSent = 8;
  st.MessagesDropped = 10;
  st.ClientsConnected = 3;
  st.Subscriptions = 5;
  st.Retained = 7;
  st.Inflight = -2;
  // No sample came before, so rates run from zero at the construction time: 10 drops over 2 s give
  // 5.0. Gauges are reported unscaled, even when negative.
  auto s = st.SampleAt(t0 + std::chrono::seconds(2));
  EXPECT_EQ(s.T, 1700000002000);
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"t":1700000002000,"connected":3,"msgIn":1.0,"msgOut":2.0,"bytesIn":3.0,"bytesOut":4.0,)"
            R"("subs":5,"retained":7,"inflight":-2,"dropped":5.0})");
}

TEST(Stats, HistoryKeepsNewestOldestFirst) {
  Time t0 = Time{} + std::chrono::seconds(1700000000);
  Stats st(240, t0);
  // 300 samples into 240 places push out the first 60, so the oldest one left is number 61.
  for (int i = 1; i <= 300; ++i) st.SampleAt(t0 + std::chrono::seconds(i));
  auto h = st.History();
  ASSERT_EQ(h.size(), 240u);
  EXPECT_EQ(h.front().T, UnixMilli(t0 + std::chrono::seconds(61)));
  EXPECT_EQ(h.back().T, UnixMilli(t0 + std::chrono::seconds(300)));

  // With a capacity of zero, sampling must still work but keep nothing.
  Stats none(0, t0);
  none.SampleAt(t0 + std::chrono::seconds(1));
  EXPECT_TRUE(none.History().empty());
}

TEST(Stats, NoteConnectedOnlyRaisesMaximum) {
  Stats st(1);
  st.NoteConnected(3);
  st.NoteConnected(1);
  EXPECT_EQ(st.ClientsMaximum.load(), 3);
  st.NoteConnected(4);
  EXPECT_EQ(st.ClientsMaximum.load(), 4);
}

}  // namespace
}  // namespace qyl::broker
