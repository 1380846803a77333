// Bridges to Mosquitto (Debian's package, run as a child process): both directions at both
// levels over TCP and TLS, and no QoS 1 message lost while it is killed and started again.
#include <gtest/gtest.h>

#include "bridge/testutil.hpp"

namespace qyl::bridge {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Checks the bridge against a separately built broker, so that a mistake shared by both ends of
// the in-process tests would show. One case sends messages both ways for each protocol level and
// transport; the other kills the process and counts what the bridge delivers to its successor.
TEST(BridgeToMosquitto, BothDirectionsAtBothLevelsOverTcpAndTls) {
  // One Mosquitto serves all four combinations, while each gets a new local broker and manager.
  Mosquitto mosq;
  for (std::uint8_t level : {mqtt::Level311, mqtt::Level5}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + (tls ? " tls" : " tcp"));
      Local local;
      Config c = config("b", tls ? mosq.TLSPort() : mosq.Port(), level);
      c.TLS = tls;
      c.Rules = BothRules();
      auto m = local.Manager(Certs().caFile);
      m->Reload({c});
      ASSERT_TRUE(local.WaitEvent("bridge_up", "b")) << local.Describe();
      checkBothDirections(local, mosq, level);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(BridgeToMosquitto, KilledAndRestartedLosesNoQos1Message) {
  Mosquitto mosq;
  Local local;
  Config c = config("m", mosq.Port(), mqtt::Level5);
  c.Rules = {rule("data/#", "out", 1)};
  auto m = local.Manager();
  m->Reload({c});
  ASSERT_TRUE(local.WaitEvent("bridge_up", "m"));
  auto lpub = local.Client("lpub", mqtt::Level5);
  mosq.Kill();
  ASSERT_TRUE(local.WaitEvent([](const broker::Event& e) {
    return e.Kind == "bridge_down" && e.Detail.starts_with("соединение потеряно: ");
  })) << local.Describe();
  // The remote is dead and runs without persistence, so these messages can only survive in the
  // bridge.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(lpub->Publish("data/" + std::to_string(i), "x", 1));
  mosq.Start();
  auto sub = mosq.Client("msub", mqtt::Level5);
  ASSERT_TRUE(sub->Subscribe("data/#", 1));
  // The first bridge_up still matches by kind and name, so the word for a break in the link picks
  // out the reconnection.
  ASSERT_TRUE(local.WaitEvent([](const broker::Event& e) { return e.Kind == "bridge_up" && e.ClientID == "m" &&
                                                                   e.Detail.find("перерыв") != std::string::npos; },
                              40s))
      << local.Describe();
  std::set<std::string> seen;
  EXPECT_TRUE(receiveAll(*sub, 500, seen)) << seen.size();
}

}  // namespace
}  // namespace qyl::bridge
