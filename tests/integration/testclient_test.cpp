// The test client against a scripted peer on a loopback socket: the flows the broker tests rely on
// (CONNECT/CONNACK, the QoS 2 handshake, automatic acknowledgements, time-outs, closing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "integration/testclient.hpp"

namespace qyl::itest {
namespace {

// The server side of one connection, read and written synchronously by the peer's script.
class PeerConn final : public mqtt::ByteStream {
 public:
  // Only borrows the descriptor; the thread in ScriptedPeer closes it when the script is over.
  explicit PeerConn(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return Fail("peer: recv failed");
    return static_cast<std::size_t>(n);
  }
  // Has no time-out: it blocks until the client sends a packet or goes away. A failure is thrown,
  // which ends the script and reaches the test through finish().
  mqtt::Packet Read(std::uint8_t level) {
    auto r = mqtt::ReadPacket(*this, level, 0);
    if (r.err) throw std::runtime_error("peer: " + r.err->Text());
    return *r.packet;
  }
  // ASSERT_EQ needs a function that returns void, and it leaves only this one: after a failed send
  // the failure is recorded, but the script runs on.
  void Write(const mqtt::Packet& p, std::uint8_t level) {
    auto b = mqtt::EncodePacket(p, level);
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Accepts one connection on an ephemeral loopback port and runs the script on it in a thread.
class ScriptedPeer {
 public:
  // Listens and fills in port_ before the thread starts, so the test can dial as soon as the
  // constructor returns; the connection waits in the backlog until accept takes it. EXPECT is used
  // because ASSERT cannot return from a constructor.
  explicit ScriptedPeer(std::function<void(PeerConn&)> script) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(lfd_, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread uses this object through `this`, so it has to be joined before the members go
    // away.
    thr_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      PeerConn c(fd);
      // Also catches the std::bad_variant_access that std::get throws when the client sends
      // another kind of packet than the script expects. An exception leaving the thread would end
      // the whole test program.
      try {
        script(c);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
      ::close(fd);
    });
  }
  // On Linux the shutdown wakes an accept that is still waiting, so the join also returns when no
  // client ever connected. A script blocked in recv ends only once its client closes, which is why
  // the tests declare the client after the peer: it is destroyed first.
  ~ScriptedPeer() {
    ::shutdown(lfd_, SHUT_RDWR);
    if (thr_.joinable()) thr_.join();
    ::close(lfd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the script to end and returns what went wrong in it, if anything.
  std::string finish() {
    // failure_ is written by the thread, so it may be read only after the join. The destructor
    // then finds nothing left to join.
    if (thr_.joinable()) thr_.join();
    return failure_;
  }

 private:
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thr_;
  std::string failure_;
};

TEST(TestClient, ConnectSubscribeAndPublishQoS2Flow) {
  ScriptedPeer peer([](PeerConn& c) {
    auto con = std::get<mqtt::Connect>(c.Read(5));
    if (con.ClientID != "tc" || con.Version != 5) throw std::runtime_error("bad CONNECT");
    c.Write(mqtt::Connack{true, 0, std::nullopt}, 5);
    auto sub = std::get<mqtt::Subscribe>(c.Read(5));
    // A PUBLISH overtakes the SUBACK: the client must keep it for later.
    c.Write(PublishOf("early", "x"), 5);
    mqtt::Suback sa;
    sa.PacketID = sub.PacketID;
    // The second filter is refused, to show that Subscribe hands back both codes unchanged and
    // still succeeds.
    sa.ReasonCodes = {1, 0x80};
    c.Write(sa, 5);
    auto pub = std::get<mqtt::Publish>(c.Read(5));
    if (pub.QoS != 2 || pub.Payload.view() != "hello") throw std::runtime_error("bad PUBLISH");
    c.Write(AckOf(mqtt::PUBREC, pub.PacketID), 5);
    auto rel = std::get<mqtt::Ack>(c.Read(5));
    if (rel.Kind != mqtt::PUBREL || rel.PacketID != pub.PacketID) throw std::runtime_error("bad PUBREL");
    c.Write(AckOf(mqtt::PUBCOMP, pub.PacketID), 5);
  });
  TestClient tc(5);
  ASSERT_TRUE(tc.Dial(peer.port()));
  auto ack = tc.Connect(TestClient::MakeConnect("tc"));
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_TRUE(ack->SessionPresent);
  auto codes = tc.Subscribe({SubOf("a", 1), SubOf("b", 2)});
  ASSERT_TRUE(codes) << codes.error().Text();
  EXPECT_EQ(*codes, (std::vector<std::uint8_t>{1, 0x80}));
  // Subscribe took identifier 1, so this message gets 2, which the peer echoes in PUBREC and
  // PUBCOMP. The result is the PUBREC, although the call also waits for the PUBCOMP.
  auto r = tc.Publish("t", "hello", 2);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Kind, mqtt::PUBREC);
  // Set aside during Subscribe and left in place by Publish, which reads only the socket; it now
  // comes out of kept_.
  auto early = tc.ExpectPublish();
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ(early->Topic, "early");
  EXPECT_EQ(peer.finish(), "");
}

// The acknowledgements go out while the client reads: the first ExpectPublish sends PUBACK 7, the
// second PUBREC 8. Next then answers PUBREL 8 with PUBCOMP 8 and reads on to the PINGRESP.
TEST(TestClient, AutoAckAnswersIncomingQoS1And2) {
  ScriptedPeer peer([](PeerConn& c) {
    c.Write(PublishOf("a", "1", 1, false, 7), 4);
    c.Write(PublishOf("a", "2", 2, false, 8), 4);
    auto a1 = std::get<mqtt::Ack>(c.Read(4));
    auto a2 = std::get<mqtt::Ack>(c.Read(4));
    if (a1.Kind != mqtt::PUBACK || a1.PacketID != 7) throw std::runtime_error("no PUBACK 7");
    if (a2.Kind != mqtt::PUBREC || a2.PacketID != 8) throw std::runtime_error("no PUBREC 8");
    c.Write(AckOf(mqtt::PUBREL, 8), 4);
    auto a3 = std::get<mqtt::Ack>(c.Read(4));
    if (a3.Kind != mqtt::PUBCOMP || a3.PacketID != 8) throw std::runtime_error("no PUBCOMP 8");
    c.Write(mqtt::Pingresp{}, 4);
  });
  TestClient tc(4);
  ASSERT_TRUE(tc.Dial(peer.port()));
  ASSERT_TRUE(tc.ExpectPublish());
  ASSERT_TRUE(tc.ExpectPublish());
  // The PUBREL is answered and consumed: the next packet the test sees is the PINGRESP.
  auto next = tc.Next();
  EXPECT_EQ(next.type(), mqtt::PINGRESP) << next.describe();
  EXPECT_EQ(peer.finish(), "");
}

// TCP keeps the order of the bytes, so a PUBACK sent on reading the PUBLISH would reach the peer
// ahead of the PINGREQ and fail the script.
TEST(TestClient, ManualAckSendsNothing) {
  ScriptedPeer peer([](PeerConn& c) {
    c.Write(PublishOf("a", "", 1, false, 3), 5);
    // The next thing from the client is its PINGREQ, not a PUBACK.
    if (mqtt::PacketType(c.Read(5)) != mqtt::PINGREQ) throw std::runtime_error("client acknowledged by itself");
    c.Write(mqtt::Pingresp{}, 5);
  });
  TestClient tc(5);
  tc.SetAutoAck(false);
  ASSERT_TRUE(tc.Dial(peer.port()));
  ASSERT_TRUE(tc.ExpectPublish());
  ASSERT_TRUE(tc.Ping());
  EXPECT_EQ(peer.finish(), "");
}

// Takes the outcomes other than a packet in turn, with a new peer and client for each connection.
TEST(TestClient, TimeoutThenClosedThenDecodeError) {
  ScriptedPeer quiet([](PeerConn& c) {
    char b;
    (void)::recv(c.fd(), &b, 1, 0);  // until the client goes away
  });
  TestClient tc(5);
  ASSERT_TRUE(tc.Dial(quiet.port()));
  auto t0 = std::chrono::steady_clock::now();
  Received r = tc.Next(150ms);
  EXPECT_TRUE(r.timedOut);
  // The 10 ms of slack allow for msLeft, which cuts the time left down to whole milliseconds, so
  // poll may return a little before 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  EXPECT_TRUE(tc.ExpectNothing(50ms));
  tc.CloseAbruptly();
  EXPECT_TRUE(tc.Next().closed);

  // The script ends right after the DISCONNECT and the thread closes the socket, so the client
  // reads the packet first and then the end of the stream.
  ScriptedPeer closer([](PeerConn& c) { c.Write(mqtt::Disconnect{0x8E, std::nullopt}, 5); });
  TestClient tc2(5);
  ASSERT_TRUE(tc2.Dial(closer.port()));
  auto closed = tc2.ExpectClosed();
  ASSERT_TRUE(closed) << closed.error().Text();
  ASSERT_TRUE(closed->has_value());
  EXPECT_EQ((*closed)->ReasonCode, 0x8E);
  // readOne closed the client's own socket when it saw the end of the stream.
  EXPECT_FALSE(tc2.Open());

  ScriptedPeer garbage([](PeerConn& c) {
    // Sent as raw bytes, past the encoder. The malformed packet has to show up in err, not as
    // closed or a time-out.
    const std::uint8_t pubQoS3[] = {0x36, 0x03, 0x00, 0x01, 'a'};
    ASSERT_EQ(::send(c.fd(), pubQoS3, sizeof pubQoS3, 0), 5);
  });
  TestClient tc3(5);
  ASSERT_TRUE(tc3.Dial(garbage.port()));
  Received bad = tc3.Next();
  ASSERT_TRUE(bad.err.has_value()) << bad.describe();
  EXPECT_TRUE(bad.err->Is(mqtt::ErrMalformedPacket()));
  // Expect turns whatever is not a CONNACK into a failure, so the check holds however the
  // connection stands after the bad packet.
  auto wrong = tc3.Expect<mqtt::Connack>(100ms);
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace qyl::itest
