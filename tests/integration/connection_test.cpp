// The connection as a whole: first packet, malformed and unexpected input, keep-alive, packet-size
// limits in both directions, take-over, and a slow consumer that must not stall anyone else.
#include <atomic>
#include <thread>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Connection, FirstPacketNotConnectIsClosedWithoutConnack) {
  BrokerFixture f;
  auto c = f.Dial(mqtt::Level311);
  ASSERT_OK(c->Send(mqtt::Pingreq{}));
  ASSIGN_OK(closed, c->ExpectClosed());
  EXPECT_FALSE(closed.has_value());
  auto ev = f.WaitEvent([](const broker::Event& e) { return e.Kind == "error" && e.Detail == "first packet was not CONNECT"; });
  EXPECT_TRUE(ev.has_value());
}

// Connections that end before or inside their CONNECT are closed quietly; the broker goes on.
TEST(Connection, ConnectionsEndingBeforeConnectLeaveTheBrokerServing) {
  BrokerFixture f;
  const auto connect = TestClient::MakeConnect("half").Encode(mqtt::Level311);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, connect.size() / 2}) {
    SCOPED_TRACE("bytes sent before closing: " + std::to_string(cut));
    auto c = f.Dial(mqtt::Level311);
    if (cut) ASSERT_OK(c->SendRaw(std::span(connect).first(cut)));
    c->CloseAbruptly();
  }
  ASSIGN_OK(ok, f.Connect(mqtt::Level5, "after-half"));
  EXPECT_OK(ok->Ping());
}

TEST(Connection, SilentConnectionIsClosedAfterTheConnectTimeout) {
  broker::Options o = BrokerFixture::TestOptions();
  o.ConnectTimeout = 300ms;
  BrokerFixture f(o);
  auto c = f.Dial(mqtt::Level311);
  const auto start = Clock::now();
  ASSIGN_OK(disc, c->ExpectClosed());
  EXPECT_FALSE(disc.has_value());
  EXPECT_GE(Clock::now() - start, 250ms);
}

// Bad input after the handshake: level 5 gets a DISCONNECT with the reason and the text as
// Reason String, level 4 just loses the connection.
struct BadInputCase {
  const char* name;
  std::vector<std::uint8_t> v311, v5;  // the raw bytes for each level
  std::uint8_t reason;
  const char* text;
  const char* event;  // detail of the "error" event, or null when none is expected
};

class BadInput : public ByLevel {};

TEST_P(BadInput, IsAnsweredAndCloses) {
  const std::vector<BadInputCase> cases = {
      {"qos3 publish", {0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}, {0x36, 0x06, 0x00, 0x01, 'a', 0x00, 0x01, 0x00},
       0x81, "mqtt: malformed packet: PUBLISH QoS 3", "mqtt: malformed packet: PUBLISH QoS 3"},
      {"second connect", {}, {}, 0x82, "duplicate CONNECT", nullptr},
      {"suback from client", {0x90, 0x03, 0x00, 0x01, 0x00}, {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, 0x82,
       "unexpected packet", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BrokerFixture f;
    const std::string id = std::string("bad-") + std::to_string(&tc - cases.data());
    ASSIGN_OK(c, f.Connect(level(), id));
    std::vector<std::uint8_t> bytes = v5() ? tc.v5 : tc.v311;
    if (bytes.empty()) {
      mqtt::Connect again = TestClient::MakeConnect(id);
      again.Version = level();
      bytes = again.Encode(level());
    }
    ASSERT_OK(c->SendRaw(bytes));
    ASSIGN_OK(disc, c->ExpectClosed());
    if (v5()) {
      ASSERT_TRUE(disc.has_value());
      EXPECT_EQ(disc->ReasonCode, tc.reason);
      EXPECT_EQ(ReasonString(*disc), tc.text);
    } else {
      EXPECT_FALSE(disc.has_value()) << "a 3.1.1 client got a DISCONNECT";
    }
    if (tc.event) {
      auto ev = f.WaitEvent([&](const broker::Event& e) { return e.Kind == "error" && e.ClientID == id; });
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->Detail, tc.event);
    }
  }
}
INSTANTIATE_BY_LEVEL(BadInput);

class KeepAlive : public ByLevel {};

TEST_P(KeepAlive, SilentClientIsCutAfterTheDeadlineWhilePingingClientStays) {
  BrokerFixture f;
  ASSIGN_OK(silent, f.Connect(level(), TestClient::MakeConnect("silent", true, 1)));
  ASSIGN_OK(pinger, f.Connect(level(), TestClient::MakeConnect("pinger", true, 1)));
  auto start = Clock::now();
  std::optional<mqtt::Disconnect> disc;
  bool silentClosed = false;
  // The pinger pings every 300 ms while the silent client waits for its end.
  while (Clock::now() - start < 2500ms && !silentClosed) {
    ASSERT_OK(pinger->Ping());
    Received r = silent->Next(300ms);
    if (auto* d = r.as<mqtt::Disconnect>()) disc = *d;
    if (r.closed) silentClosed = true;
  }
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(silentClosed) << "a client silent for 2.5 s with keep-alive 1 is still connected";
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 2500ms);
  if (v5()) {
    ASSERT_TRUE(disc.has_value());
    EXPECT_EQ(disc->ReasonCode, 0x8D);
    EXPECT_EQ(ReasonString(*disc), "keep alive timeout");
  } else {
    EXPECT_FALSE(disc.has_value());
  }
  EXPECT_TRUE(f.WaitEvent([](const broker::Event& e) {
    return e.Kind == "error" && e.ClientID == "silent" && e.Detail == "keep alive timeout";
  }));
  EXPECT_OK(pinger->Ping());
}
INSTANTIATE_BY_LEVEL(KeepAlive);

// serverKeepAlive is announced in a level-5 CONNACK and replaces that client's value; a level-4
// client is never told, so its own keep-alive holds (cut after 1.5 times it).
TEST(KeepAliveServer, ReplacesOnlyALevel5ClientsValue) {
  broker::Options o = BrokerFixture::TestOptions();
  o.ServerKeepAlive = 60;
  BrokerFixture f(o);
  ASSIGN_OK(v311, f.Connect(mqtt::Level311, TestClient::MakeConnect("old", true, 2)));
  mqtt::Connack ack;
  ASSIGN_OK(v5, f.Connect(mqtt::Level5, TestClient::MakeConnect("new", true, 2), &ack));
  ASSERT_TRUE(ack.Props && ack.Props->ServerKeepAlive);
  EXPECT_EQ(*ack.Props->ServerKeepAlive, 60);
  auto start = Clock::now();
  ASSIGN_OK(disc, v311->ExpectClosed(10s));
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(disc.has_value());
  EXPECT_GE(elapsed, 2500ms) << "cut before 1.5 times its keep-alive of 2 s";
  EXPECT_LT(elapsed, 6s) << "kept for the server's 60 s instead of its own 2 s";
  // The level-5 client, silent as long, holds the server's 60 s.
  EXPECT_OK(v5->ExpectNothing(100ms));
  EXPECT_OK(v5->Ping());
}

// A client still sending when the broker disconnects it reads the DISCONNECT: the broker ends its
// sending side and drops what still comes instead of resetting the connection under it.
TEST(DisconnectV5, ReachesAClientThatIsStillSending) {
  broker::Options o = BrokerFixture::TestOptions();
  // Small enough that a loaded machine answers every PUBREC well within the broker's linger.
  o.ReceiveMaximum = 100;
  BrokerFixture f(o);
  ASSIGN_OK(c, f.Connect(mqtt::Level5, "busy"));
  c->SetAutoAck(false);
  // One QoS 2 message more than the receive maximum, all at once.
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 101; ++i) {
    mqtt::Publish p = PublishOf("busy/t", std::string(100, 'x'), 2, false, c->NextPacketID());
    mqtt::EncodePacket(p, mqtt::Level5, burst);
  }
  ASSERT_OK(c->SendRaw(burst));
  // Each PUBREC answered half a millisecond later, while the broker's DISCONNECT is on its way.
  std::optional<mqtt::Disconnect> disc;
  int pubrecs = 0;
  for (;;) {
    Received r = c->Next(10s);
    if (const auto* a = r.as<mqtt::Ack>(); a && a->Kind == 5) {
      ++pubrecs;
      std::this_thread::sleep_for(500us);
      // A client gives up when a send fails, as clients do: a reset here loses the DISCONNECT.
      Status sent = c->Send(AckOf(6, a->PacketID));
      ASSERT_TRUE(sent) << "after " << pubrecs << " PUBRECs: " << sent.error().Text();
      continue;
    }
    if (const auto* d = r.as<mqtt::Disconnect>()) {
      disc = *d;
      break;
    }
    if (!r) {
      ADD_FAILURE() << "after " << pubrecs << " PUBRECs: " << r.describe();
      break;
    }
  }
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(disc->ReasonCode, 0x93);
  EXPECT_EQ(pubrecs, 100);
  ASSIGN_OK(after, c->ExpectClosed(10s));
  EXPECT_FALSE(after.has_value()) << "nothing follows the DISCONNECT";
}

class PacketSize : public ByLevel {};

TEST_P(PacketSize, PacketAboveServerMaximumGets0x95) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxPacketSize = 1024;
  BrokerFixture f(o);
  mqtt::Connack ack;
  ASSIGN_OK(c, f.Connect(level(), TestClient::MakeConnect("big"), &ack));
  if (v5()) {
    ASSERT_TRUE(ack.Props.has_value());
    EXPECT_EQ(ack.Props->MaximumPacketSize, 1024u);
  }
  // Just below the limit passes; above it ends the connection.
  ASSIGN_OK(ok, c->Publish("size/t", std::string(900, 'x'), 1));
  EXPECT_LT(ok.ReasonCode, 0x80);
  ASSERT_OK(c->Send(PublishOf("size/t", std::string(2000, 'x'), 1, false, 99)));
  ASSIGN_OK(disc, c->ExpectClosed());
  if (v5()) {
    ASSERT_TRUE(disc.has_value());
    EXPECT_EQ(disc->ReasonCode, 0x95);
  } else {
    EXPECT_FALSE(disc.has_value());
  }
  EXPECT_TRUE(f.Events([](const broker::Event& e) { return e.Kind == "error" && e.ClientID == "big"; }).empty());
}
INSTANTIATE_BY_LEVEL(PacketSize);

TEST(PacketSizeV5, PacketAboveClientMaximumIsDroppedAndConnectionStays) {
  BrokerFixture f;
  mqtt::Connect small = TestClient::MakeConnect("small");
  small.Props.emplace();
  small.Props->MaximumPacketSize = 100;
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, small));
  ASSERT_OK(sub->Subscribe("max/t", 1));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "max-pub"));
  ASSERT_OK(pub->Publish("max/t", std::string(150, 'x'), 0));
  auto ev = f.WaitEvent("dropped", "small");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Detail, "PUBLISH exceeds client maximum packet size");
  EXPECT_OK(sub->ExpectNothing(100ms));
  ASSERT_OK(pub->Publish("max/t", "fits", 0));
  ASSIGN_OK(m, sub->ExpectPublish());
  EXPECT_EQ(m.Payload.view(), "fits");
  EXPECT_OK(sub->Ping());
}

class TakeOver : public ByLevel {};

TEST_P(TakeOver, SecondConnectionDisconnectsTheFirstWithoutWillOrDisconnectEvent) {
  BrokerFixture f;
  ASSIGN_OK(watcher, f.Connect(level(), "watcher"));
  ASSERT_OK(watcher->Subscribe("will/#", 1));
  mqtt::Connect first = PersistentConnect(level(), "dup");
  first.Will = MakeWill("will/dup", "gone");
  ASSIGN_OK(old, f.Connect(level(), first));
  ASSERT_OK(old->Subscribe("keep/t", 1));

  mqtt::Connack ack;
  ASSIGN_OK(fresh, f.Connect(level(), PersistentConnect(level(), "dup"), &ack));
  EXPECT_TRUE(ack.SessionPresent);
  ASSIGN_OK(disc, old->ExpectClosed());
  if (v5()) {
    ASSERT_TRUE(disc.has_value());
    EXPECT_EQ(disc->ReasonCode, 0x8E);
    EXPECT_EQ(ReasonString(*disc), "another connection used this client id");
  } else {
    EXPECT_FALSE(disc.has_value());
  }
  // The session (with its subscription) now belongs to the new connection.
  ASSIGN_OK(pub, f.Connect(level(), "tk-pub"));
  ASSERT_OK(pub->Publish("keep/t", "still here", 1));
  ASSIGN_OK(m, fresh->ExpectPublish());
  EXPECT_EQ(m.Payload.view(), "still here");
  EXPECT_OK(watcher->ExpectNothing(300ms));
  EXPECT_TRUE(f.Events([](const broker::Event& e) { return e.Kind == "disconnect" && e.ClientID == "dup"; }).empty());
  EXPECT_TRUE(f.Events([](const broker::Event& e) { return e.Kind == "will"; }).empty());
}
INSTANTIATE_BY_LEVEL(TakeOver);

// A subscriber that never reads fills the kernel buffers and then its 1024-packet queue; it is
// cut off, and a subscriber that reads keeps getting every message meanwhile.
TEST(SlowConsumer, IsDisconnectedWithoutStallingOthers) {
  BrokerFixture f;
  auto slow = f.Dial(mqtt::Level311, 4096);
  ASSERT_OK(slow->Connect(TestClient::MakeConnect("slow")));
  ASSERT_OK(slow->Subscribe("flood/t", 0));
  ASSIGN_OK(good, f.Connect(mqtt::Level311, "good"));
  ASSERT_OK(good->Subscribe("flood/t", 0));
  ASSIGN_OK(pub, f.Connect(mqtt::Level311, "flood-pub"));

  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::string readerError;
  std::thread reader([&] {
    while (!stop.load()) {
      Received r = good->Next(100ms);
      if (r.timedOut) continue;
      if (!r.as<mqtt::Publish>()) {
        readerError = "good subscriber got " + r.describe();
        return;
      }
      received.fetch_add(1);
    }
  });

  const std::string payload(16 * 1024, 'p');
  int sent = 0;
  bool cut = false;
  auto slowCut = [&] {
    return !f.Events([](const broker::Event& e) {
              return e.Kind == "error" && e.ClientID == "slow" && e.Detail == "write backlog full, closing slow consumer";
            }).empty();
  };
  while (sent < 6000 && !cut) {
    ASSERT_OK(pub->Publish("flood/t", payload, 0));
    ++sent;
    // Keep the reading subscriber within its own queue's reach.
    ASSERT_TRUE(BrokerFixture::Eventually([&] { return sent - received.load() < 512; }))
        << "the reading subscriber stalled at " << received.load() << " of " << sent << ": " << readerError;
    if (sent % 64 == 0) cut = slowCut();
  }
  cut = cut || BrokerFixture::Eventually(slowCut);
  EXPECT_TRUE(cut) << "no slow-consumer event after " << sent << " messages";
  RecordProperty("messages_until_cut", sent);
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return received.load() == sent; }))
      << "the reading subscriber got " << received.load() << " of " << sent;
  stop = true;
  reader.join();
  EXPECT_EQ(readerError, "");
  EXPECT_OK(slow->ExpectClosed());
}

}  // namespace
}  // namespace qyl::itest
