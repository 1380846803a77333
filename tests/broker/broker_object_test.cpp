// The broker object itself: build description, identifiers, address normalisation, options,
// listener registry and the administrative operations on unknown clients.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/broker.hpp"
#include "broker/build.hpp"
#include "broker/client.hpp"
#include "broker/options.hpp"

namespace qb = qyl::broker;

namespace {

TEST(BuildInfo, DescriptionAndReleaseVersion) {
  // With empty inputs the text has neither a build nor a time part, and the release version has no
  // third number.
  auto none = qb::MakeBuildInfo("", "");
  EXPECT_EQ(none.String(), "QYL MQTT Broker 1.0");
  EXPECT_EQ(qb::ReleaseVersionOf(none), "1.0");

  // The build number becomes the third component of the release version: "1.0" and 39 give
  // "1.0.39".
  auto b = qb::MakeBuildInfo("39", "2026-08-29T10:39:56Z");
  EXPECT_EQ(b.Build, 39);
  EXPECT_EQ(qb::ReleaseVersionOf(b), "1.0.39");
  // The time is shown in local time; compare against the same conversion.
  EXPECT_EQ(b.String(), "QYL MQTT Broker 1.0 (build 39), built " + qyl::FormatLocalDateTime(b.BuiltAt));

  // Input that cannot be parsed is not an error: the build falls back to 0 and the time to zero,
  // so the text equals that of empty input.
  auto bad = qb::MakeBuildInfo("x9", "yesterday");
  EXPECT_EQ(bad.Build, 0);
  EXPECT_TRUE(qyl::IsZero(bad.BuiltAt));
  EXPECT_EQ(bad.String(), "QYL MQTT Broker 1.0");
}

TEST(Broker, RandomClientID) {
  // "qyl-" has 4 characters and 24 hex digits follow, which gives the size of 28 checked below.
  const std::regex shape("qyl-[0-9a-f]{24}");
  auto a = qb::Broker::randomClientID(), b = qb::Broker::randomClientID();
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

TEST(Client, NormalizeAddr) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[::1]:5000", "127.0.0.1:5000"},
      {"127.0.0.5:1883", "127.0.0.1:1883"},
      {"[::ffff:10.0.0.7]:5000", "10.0.0.7:5000"},
      {"[::ffff:127.0.0.1]:5000", "127.0.0.1:5000"},
      {"10.1.2.3:7", "10.1.2.3:7"},
      {"[2001:db8::1]:5000", "[2001:db8::1]:5000"},
      {"example.org:80", "example.org:80"},
      {"garbage", "garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::normalizeAddr(c.in), c.out) << c.in;
}

TEST(Client, FormatDuration) {
  using namespace std::chrono;
  // Durations are rounded to whole seconds, not cut: 1500 ms gives "2s" while 45400 ms gives
  // "45s". Once hours are shown, zero minutes stay in the text: 7203 s is 2 * 3600 + 3, so
  // "2h0m3s".
  struct {
    nanoseconds d;
    const char* out;
  } cases[] = {
      {seconds(0), "0s"},          {milliseconds(400), "0s"}, {milliseconds(45400), "45s"},
      {seconds(65), "1m5s"},       {seconds(7203), "2h0m3s"}, {milliseconds(1500), "2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::formatDuration(c.d), c.out);
}

TEST(Options, DefaultsAndJSON) {
  nlohmann::json j = qb::DefaultOptions();
  // Adding or removing a serialised option changes this count, so the number has to be updated
  // with it.
  EXPECT_EQ(j.size(), 25u);  // the serialised fields only
  EXPECT_EQ(j["maxPacketSize"], 1048576);
  EXPECT_EQ(j["maxQueue"], 4096);
  EXPECT_EQ(j["maxSessionExpiry"], 86400);
  EXPECT_EQ(j["aclDenyAction"], "ignore");
  EXPECT_EQ(j["allowAnonymous"], false);
  EXPECT_EQ(j["allowZeroLengthClientId"], true);

  // from_json works on an existing object, so a partial document changes just the keys it names.
  qb::Options o;
  nlohmann::json in = {{"maxQoS", 1}, {"subIdAvailable", false}};
  qb::from_json(in, o);
  EXPECT_EQ(o.MaxQoS, 1);
  EXPECT_FALSE(o.SubIDAvailable);
  EXPECT_EQ(o.ReceiveMaximum, 256);  // absent keys keep their values
}

TEST(Broker, OptionsListenersAndUnknownClients) {
  auto b = qb::Broker::New(qb::DefaultOptions());
  auto o = b->GetOptions();
  // The interval set here is ignored by SetOptions, while the QoS change next to it takes effect.
  o.SysInterval = std::chrono::seconds(0);
  o.MaxQoS = 1;
  b->SetOptions(o);
  EXPECT_EQ(b->GetOptions().SysInterval, std::chrono::seconds(5));  // fixed at creation
  EXPECT_EQ(b->GetOptions().MaxQoS, 1);

  b->RegisterListener("tcp", "[::]:1883", "mqtt", false);
  b->RegisterListener("websocket", "[::]:8567/mqtt", "ws", false);
  // Listeners are keyed by name: this second "websocket" replaces the first, address and TLS flag
  // included, so three calls leave two entries.
  b->RegisterListener("websocket", "[::]:8443/mqtt", "ws", true);
  auto ls = b->Listeners();
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].Name, "tcp");
  EXPECT_EQ(ls[1].Address, "[::]:8443/mqtt");
  EXPECT_TRUE(ls[1].TLS);
  EXPECT_EQ(ls[1].Clients, 0);

  // For a client the broker does not know, both operations report false.
  EXPECT_FALSE(b->KickClient("nobody", 0x98, "x"));
  EXPECT_FALSE(b->DropSession("nobody"));

  // No authenticator given: everyone is admitted, the user name is the identity.
  qb::AuthRequest req;
  req.ClientID = "c";
  req.Username = "u";
  auto r = b->authenticator()->Authenticate(req);
  EXPECT_EQ(r.Reason, 0);
  EXPECT_EQ(r.Identity, "u");
  EXPECT_TRUE(b->authenticator()->Authorize("u", "c", "a/b", true));
}

TEST(Broker, ObserversCanBeRemovedTwice) {
  auto b = qb::Broker::New(qb::DefaultOptions());
  int calls = 0;
  auto remove = b->AddObserver([&](const qb::Message&) { ++calls; });
  b->notifyObservers(qb::Message{});
  remove();
  // The second call must do nothing; the count of 1 shows that the observer ran for the first
  // message and not for the one after removal.
  remove();
  b->notifyObservers(qb::Message{});
  EXPECT_EQ(calls, 1);
}

}  // namespace
