/*
 * Checks the status messages a broker publishes about itself under $SYS, the local time text among
 * them, and the switch that decides on each tick whether to publish, purge or do nothing.
 * PublishSys hands each message to a callback, so the test collects them without a running broker.
 */
#include "broker/sys.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>

#include <gtest/gtest.h>

namespace qyl::broker {
namespace {

TEST(Sys, PublishesEveryValueAsRetainedBrokerMessage) {
  Time start = Time{} + std::chrono::seconds(1700000000);
  Stats st(1, start);
  st.ClientsTotal = 3;
  st.ClientsConnected = 1;
  st.ClientsMaximum = 2;
  st.MessagesRecv = 11;
  st.MessagesDropped = 12;
  st.Inflight = -1;
  st.PublishSent = 13;
  st.BytesSent = 14;
  st.ConnectionsRejected = 15;
  st.Errors = 16;
  st.StorageFailing = 1;
  // The half second is cut off, not rounded up: 90.5 s of uptime is published as "90 seconds".
  Time now = start + std::chrono::milliseconds(90500);

  std::vector<Message> got;
  // 42 and 7 are the subscription and retained counts, which are passed in rather than read from
  // Stats.
  PublishSys(st, now, 42, 7, [&](Message m) { got.push_back(std::move(m)); });
  ASSERT_EQ(got.size(), 24u);
  std::map<std::string, std::string> byTopic;
  for (const auto& m : got) {
    EXPECT_EQ(m.QoS, 0);
    EXPECT_TRUE(m.Retain);
    EXPECT_TRUE(m.Origin.empty());
    EXPECT_EQ(m.Created, now);
    EXPECT_FALSE(m.Props);
    byTopic[m.Topic] = std::string(m.Payload.view());
  }
  // Duplicate topics would collapse in the map, so a size of 24 also proves that each topic is
  // published once.
  ASSERT_EQ(byTopic.size(), 24u);
  // Holds 23 of the 24 topics; the time is checked by pattern below because its text depends on
  // the machine's zone. Disconnected is derived: 3 total minus 1 connected gives 2.
  const std::map<std::string, std::string> want = {
      {"$SYS/broker/version", "QYL MQTT Broker 1.0"},
      {"$SYS/broker/uptime", "90 seconds"},
      {"$SYS/broker/clients/connected", "1"},
      {"$SYS/broker/clients/total", "3"},
      {"$SYS/broker/clients/maximum", "2"},
      {"$SYS/broker/clients/expired", "0"},
      {"$SYS/broker/clients/disconnected", "2"},
      {"$SYS/broker/subscriptions/count", "42"},
      {"$SYS/broker/retained messages/count", "7"},
      {"$SYS/broker/messages/received", "11"},
      {"$SYS/broker/messages/sent", "0"},
      {"$SYS/broker/messages/dropped", "12"},
      {"$SYS/broker/messages/inflight", "-1"},
      {"$SYS/broker/publish/messages/received", "0"},
      {"$SYS/broker/publish/messages/sent", "13"},
      {"$SYS/broker/packets/received", "0"},
      {"$SYS/broker/packets/sent", "0"},
      {"$SYS/broker/bytes/received", "0"},
      {"$SYS/broker/bytes/sent", "14"},
      {"$SYS/broker/storage/error", "1"},
      {"$SYS/broker/connections/accepted", "0"},
      {"$SYS/broker/connections/rejected", "15"},
      {"$SYS/broker/errors", "16"},
  };
  for (const auto& [topic, text] : want) {
    // Must come before the lookup, since operator[] would insert an empty text for a missing
    // topic.
    ASSERT_TRUE(byTopic.contains(topic)) << topic;
    EXPECT_EQ(byTopic[topic], text) << topic;
  }
  EXPECT_TRUE(std::regex_match(byTopic["$SYS/broker/time"],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << byTopic["$SYS/broker/time"];
}

TEST(Sys, LocalTimeCarriesZoneOffset) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  Time t = Time{} + std::chrono::seconds(1700000000);  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so the sign is the reverse of the printed offset:
  // "XST-2" gives +02:00 and moves 22:13:20 to 00:13:20 the next day.
  for (auto c : {Case{"UTC0", "2023-11-14T22:13:20Z"}, Case{"XST-2", "2023-11-15T00:13:20+02:00"},
                 Case{"YST5:30", "2023-11-14T16:43:20-05:30"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatLocalRFC3339(t), c.want) << c.tz;
  }
  // An unset TZ means the system's default zone, which differs from an empty one, so the two cases
  // are restored separately.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Sys, SwitchPublishesWhileOnAndPurgesOnceWhenTurnedOff) {
  using A = SysSwitch::Action;
  struct Case {
    bool atStart;
    std::vector<bool> ticks;
    std::vector<A> want;
  };
  // Purge comes only on the step from on to off, and the starting state counts as the previous
  // tick. That is why a switch that starts on and first ticks off purges at once, while one that
  // starts off returns None.
  const Case cases[] = {
      {true, {true, false, false, true, false}, {A::Publish, A::Purge, A::None, A::Publish, A::Purge}},
      {true, {false}, {A::Purge}},
      {false, {false, true}, {A::None, A::Publish}},
  };
  for (const auto& c : cases) {
    SysSwitch s(c.atStart);
    std::vector<A> got;
    for (bool on : c.ticks) got.push_back(s.Tick(on));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qyl::broker
