/*
 * Runs one MQTT connection over a TCP socket with blocking calls and turns what the peer does into
 * packets, time-outs, closes or errors. Outgoing packets are encoded at the client's protocol
 * level and written by SendRaw. Incoming bytes land in the receive buffer, which SocketStream
 * refills for mqtt::ReadPacket, and readOne sorts the outcome into a Received. Helpers that wait
 * for a certain reply read the socket directly and set other packets aside in kept_, which Next
 * hands out first. A dial has to succeed before anything can be sent, and nothing is locked, so a
 * client belongs to one thread at a time.
 */
#include "integration/testclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qyl::itest {

namespace {

// Once a packet has begun, the rest of it must follow within this time.
constexpr Millis kPacketBodyTimeout = 5s;

using Clock = std::chrono::steady_clock;

// Stops at zero because poll takes a negative time-out as an endless wait. With 0, a passed
// deadline still picks up data that is already there. Fractions are cut off: 149.9 ms left gives
// 149.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

const Error& errTimeout() {
  static const Error e = Error::Sentinel("testclient: timed out");
  return e;
}
// One shared object, so that readOne can recognise a reset with Is() and report it as closed; an
// error made from text would end up in err.
const Error& errReset() {
  static const Error e = Error::Sentinel("testclient: connection reset");
  return e;
}

}  // namespace

// Reads from the client's socket through its buffer; each read waits until the deadline.
class SocketStream final : public mqtt::ByteStream {
 public:
  SocketStream(TestClient& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // The socket is touched only when the buffer is used up. One recv may bring several packets,
    // and what one SocketStream leaves over stays in the client for the next.
    if (c_.rpos_ == c_.rbuf_.size()) {
      c_.rbuf_.clear();
      c_.rpos_ = 0;
      pollfd pfd{.fd = c_.fd_, .events = POLLIN, .revents = 0};
      int n = ::poll(&pfd, 1, msLeft(deadline_));
      // Under readOne this ends up in err, not in timedOut, because the wait for the first byte is
      // already over by then.
      if (n == 0) return Fail(errTimeout());
      if (n < 0) return Fail(std::string("testclient: poll: ") + std::strerror(errno));
      // Sized for the largest recv first, then cut to what arrived, so that size() marks the end
      // of the valid bytes. A failed recv empties the buffer again for the same reason.
      c_.rbuf_.resize(64 * 1024);
      ssize_t got = ::recv(c_.fd_, c_.rbuf_.data(), c_.rbuf_.size(), 0);
      if (got < 0) {
        c_.rbuf_.clear();
        if (errno == ECONNRESET) return Fail(errReset());
        return Fail(std::string("testclient: recv: ") + std::strerror(errno));
      }
      c_.rbuf_.resize(static_cast<std::size_t>(got));
      // The peer has ended its side; 0 tells ReadPacket that the stream is over.
      if (got == 0) return std::size_t{0};
    }
    // A read may be short: with 10 bytes buffered and 64 asked for, n is 10 and the rest takes
    // another call.
    std::size_t n = std::min(buf.size(), c_.rbuf_.size() - c_.rpos_);
    std::memcpy(buf.data(), c_.rbuf_.data() + c_.rpos_, n);
    c_.rpos_ += n;
    return n;
  }

 private:
  TestClient& c_;
  Clock::time_point deadline_;
};

// The same record serves PUBACK, PUBREC, PUBREL and PUBCOMP; only Kind tells them apart.
mqtt::Ack AckOf(std::uint8_t kind, std::uint16_t packetID, std::uint8_t reason) {
  mqtt::Ack a;
  a.Kind = kind;
  a.PacketID = packetID;
  a.ReasonCode = reason;
  return a;
}

// A packetID of 0 counts as not yet assigned: SendPublish fills it in for QoS 1 and 2, but plain
// Send does not.
mqtt::Publish PublishOf(std::string topic, std::string_view payload, std::uint8_t qos, bool retain,
                        std::uint16_t packetID) {
  mqtt::Publish p;
  p.Topic = std::move(topic);
  p.Payload = mqtt::Bytes::Copy(payload);
  p.QoS = qos;
  p.Retain = retain;
  p.PacketID = packetID;
  return p;
}

mqtt::Subscription SubOf(std::string filter, std::uint8_t qos) {
  mqtt::Subscription s;
  s.Filter = std::move(filter);
  s.QoS = qos;
  return s;
}

// A packet takes precedence over the flags. A DISCONNECT also shows its code in decimal, so 0x8E
// reads "reason 142".
std::string Received::describe() const {
  if (packet) {
    std::string s(mqtt::PacketName(type()));
    if (auto* d = as<mqtt::Disconnect>()) s += " reason " + std::to_string(d->ReasonCode);
    return s;
  }
  if (timedOut) return "timeout";
  if (closed) return "closed";
  return err ? err->Text() : "nothing";
}

TestClient::~TestClient() { CloseAbruptly(); }

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so nothing holds the port for the caller.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

Status TestClient::Dial(std::uint16_t port, int recvBuf) { return dial(port, recvBuf, ""); }

Status TestClient::DialFrom(const std::string& source, std::uint16_t port) { return dial(port, 0, source); }

// Drops the old connection first and sets fd_ only after connect has succeeded, so a failed call
// leaves the client closed.
Status TestClient::dial(std::uint16_t port, int recvBuf, const std::string& source) {
  CloseAbruptly();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("testclient: socket: ") + std::strerror(errno));
  if (recvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  // Without Nagle's algorithm a small packet goes out at once instead of waiting until earlier
  // data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A broker that stops reading must not hang a test in send().
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!source.empty()) {
    // The port stays 0, so only the source address is fixed and the kernel picks the port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail("testclient: binding " + source + ": " + std::strerror(e));
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(std::string("testclient: connect: ") + std::strerror(e));
  }
  // Packets set aside on the last connection stay readable after CloseAbruptly and are dropped
  // only here or in ExpectClosed. nextID_ is not reset and counts on.
  fd_ = fd;
  kept_.clear();
  rbuf_.clear();
  rpos_ = 0;
  return {};
}

mqtt::Connect TestClient::MakeConnect(std::string clientID, bool cleanStart, std::uint16_t keepAlive) {
  mqtt::Connect c;
  c.ClientID = std::move(clientID);
  c.CleanStart = cleanStart;
  c.KeepAlive = keepAlive;
  return c;
}

// Overwrites the caller's version and protocol name, so that the CONNECT agrees with the level
// used for encoding and decoding. Any CONNACK counts as success, even one that refuses the
// connection.
Result<mqtt::Connack> TestClient::Connect(mqtt::Connect c, Millis timeout) {
  c.Version = level_;
  c.ProtocolName = "MQTT";
  if (auto s = Send(c); !s) return Fail(s.error());
  return Expect<mqtt::Connack>(timeout);
}

Status TestClient::Send(const mqtt::Packet& p) {
  std::vector<std::uint8_t> buf;
  mqtt::EncodePacket(p, level_, buf);
  return SendRaw(buf);
}

Status TestClient::SendRaw(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return Fail("testclient: not connected");
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take only a part: if 60 of 100 bytes go out, the next round
    // sends the other 40.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("testclient: send: ") + std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// The timeout covers only the wait for the first byte; the rest of the packet then has
// kPacketBodyTimeout, so a call can outlast its timeout. Exactly one of packet, timedOut, closed
// and err is set on return.
Received TestClient::readOne(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Received r;
    if (fd_ < 0) {
      r.closed = true;
      return r;
    }
    // Buffered bytes may already hold the next packet, and poll knows nothing of them, so it is
    // asked only when the buffer is empty.
    if (rpos_ == rbuf_.size()) {
      pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, msLeft(deadline)) == 0) {
        r.timedOut = true;
        return r;
      }
    }
    SocketStream in(*this, Clock::now() + kPacketBodyTimeout);
    mqtt::ReadResult res = mqtt::ReadPacket(in, level_, 0);
    if (res.err) {
      // A peer may close in the middle of a packet (a slow consumer is cut off mid-write).
      if (res.err->Is(mqtt::ErrEOF()) || res.err->Is(mqtt::ErrUnexpectedEOF()) || res.err->Is(errReset())) {
        r.closed = true;
        // With the socket gone, later reads report closed at once. Other errors leave it open.
        CloseAbruptly();
      } else {
        r.err = res.err;
      }
      return r;
    }
    // The answer goes out before the packet is handed on, so packets that a helper sets aside have
    // been acknowledged too.
    if (autoAck_) {
      autoAck(*res.packet);
      // The PUBREL of an incoming QoS 2 message is answered here and not shown to the test.
      auto* a = std::get_if<mqtt::Ack>(&*res.packet);
      // Reads on under the same deadline, so a consumed PUBREL does not restart the wait.
      if (a && a->Kind == mqtt::PUBREL) continue;
    }
    r.packet = std::move(res.packet);
    return r;
  }
}

void TestClient::autoAck(const mqtt::Packet& p) {
  if (auto* pub = std::get_if<mqtt::Publish>(&p)) {
    if (pub->QoS == 1) (void)Send(AckOf(mqtt::PUBACK, pub->PacketID));
    if (pub->QoS == 2) (void)Send(AckOf(mqtt::PUBREC, pub->PacketID));
  } else if (auto* a = std::get_if<mqtt::Ack>(&p); a && a->Kind == mqtt::PUBREL) {
    (void)Send(AckOf(mqtt::PUBCOMP, a->PacketID));
  }
}

// Kept packets come out in order of arrival without a look at the socket, even when the connection
// has closed since.
Received TestClient::Next(Millis timeout) {
  if (!kept_.empty()) {
    Received r;
    r.packet = std::move(kept_.front());
    kept_.pop_front();
    return r;
  }
  return readOne(timeout);
}

// Looks only at packets read from now on, not at those in kept_. The reads share one deadline: if
// 300 of 1000 ms are used up, the next waits at most 700 for its first byte.
template <class Pred>
Received TestClient::awaitMatching(Pred want, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Received r = readOne(Millis(msLeft(deadline)));
    if (!r.packet) return r;
    if (want(*r.packet)) return r;
    kept_.push_back(std::move(*r.packet));
  }
}

// Forgets the kept packets, then reads until the end of the stream. The first DISCONNECT read is
// returned; a close without one is also a success, with an empty optional.
Result<std::optional<mqtt::Disconnect>> TestClient::ExpectClosed(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<mqtt::Disconnect> disc;
  kept_.clear();
  for (;;) {
    Received r = readOne(Millis(msLeft(deadline)));
    if (r.closed) return disc;
    if (r.timedOut) return Fail("expected the connection to close, still open after " +
                                std::to_string(timeout.count()) + " ms");
    if (r.err) return Fail("expected the connection to close, got " + r.err->Text());
    if (auto* d = r.as<mqtt::Disconnect>(); d && !disc) disc = *d;
  }
}

// Only a time-out passes. Since Next looks in kept_ first, a packet that a helper set aside
// earlier fails the check at once.
Status TestClient::ExpectNothing(Millis quiet) {
  Received r = Next(quiet);
  if (r.timedOut) return {};
  return Fail("expected nothing, got " + r.describe());
}

// Runs 1, 2, up to 65535 and then 1 again, because MQTT does not allow 0 as a packet identifier.
std::uint16_t TestClient::NextPacketID() {
  if (++nextID_ == 0) nextID_ = 1;
  return nextID_;
}

// An identifier that is already set is left alone, so a test can send the same message twice under
// one identifier.
Status TestClient::SendPublish(mqtt::Publish& p) {
  if (p.QoS > 0 && p.PacketID == 0) p.PacketID = NextPacketID();
  return Send(p);
}

Result<mqtt::Ack> TestClient::Publish(std::string topic, std::string_view payload, std::uint8_t qos, bool retain,
                                      std::optional<mqtt::Properties> props, Millis timeout) {
  mqtt::Publish p = PublishOf(std::move(topic), payload, qos, retain);
  p.Props = std::move(props);
  if (auto s = SendPublish(p); !s) return Fail(s.error());
  if (qos == 0) return mqtt::Ack{};
  const std::uint8_t first = qos == 1 ? mqtt::PUBACK : mqtt::PUBREC;
  // kind is copied because it is gone once ackFor returns, while p lives until Publish ends.
  // Comparing the identifier passes over acknowledgements of other messages.
  auto ackFor = [&](std::uint8_t kind) {
    return [&, kind](const mqtt::Packet& pk) {
      auto* a = std::get_if<mqtt::Ack>(&pk);
      return a && a->Kind == kind && a->PacketID == p.PacketID;
    };
  };
  Received r = awaitMatching(ackFor(first), timeout);
  auto* ack = r.as<mqtt::Ack>();
  if (!ack) return Fail(std::string("expected ") + std::string(mqtt::PacketName(first)) + ", got " + r.describe());
  // A refusal, with a code of 0x80 or above, is still returned as a value, so the caller has to
  // check ReasonCode.
  mqtt::Ack result = *ack;
  // A refused QoS 2 message ends its flow at PUBREC.
  if (qos == 2 && result.ReasonCode < 0x80) {
    if (auto s = Send(AckOf(mqtt::PUBREL, p.PacketID)); !s) return Fail(s.error());
    // This second wait gets the full timeout again, so a QoS 2 publish may take about twice as
    // long.
    Received c = awaitMatching(ackFor(mqtt::PUBCOMP), timeout);
    if (!c.as<mqtt::Ack>()) return Fail("expected PUBCOMP, got " + c.describe());
  }
  return result;
}

Result<std::vector<std::uint8_t>> TestClient::Subscribe(std::vector<mqtt::Subscription> subs,
                                                        std::optional<mqtt::Properties> props, Millis timeout) {
  mqtt::Subscribe s;
  s.PacketID = NextPacketID();
  s.Subscriptions = std::move(subs);
  s.Props = std::move(props);
  if (auto st = Send(s); !st) return Fail(st.error());
  // Messages may arrive ahead of the SUBACK and are kept for Next. A code that refuses a filter is
  // passed on as it is, not turned into an error.
  Received r = awaitMatching(
      [&](const mqtt::Packet& pk) {
        auto* a = std::get_if<mqtt::Suback>(&pk);
        return a && a->PacketID == s.PacketID;
      },
      timeout);
  if (auto* a = r.as<mqtt::Suback>()) return a->ReasonCodes;
  return Fail("expected SUBACK, got " + r.describe());
}

Result<std::vector<std::uint8_t>> TestClient::Unsubscribe(std::vector<std::string> filters, Millis timeout) {
  mqtt::Unsubscribe u;
  u.PacketID = NextPacketID();
  u.Filters = std::move(filters);
  if (auto st = Send(u); !st) return Fail(st.error());
  Received r = awaitMatching(
      [&](const mqtt::Packet& pk) {
        auto* a = std::get_if<mqtt::Unsuback>(&pk);
        return a && a->PacketID == u.PacketID;
      },
      timeout);
  if (auto* a = r.as<mqtt::Unsuback>()) return a->ReasonCodes;
  return Fail("expected UNSUBACK, got " + r.describe());
}

Status TestClient::Ping(Millis timeout) {
  if (auto s = Send(mqtt::Pingreq{}); !s) return s;
  // A PINGRESP has no identifier, so the first one read counts, even if it answers an earlier
  // PINGREQ.
  Received r = awaitMatching([](const mqtt::Packet& pk) { return mqtt::PacketType(pk) == mqtt::PINGRESP; }, timeout);
  if (r.packet) return {};
  return Fail("expected PINGRESP, got " + r.describe());
}

Status TestClient::Disconnect(std::uint8_t reason, std::optional<mqtt::Properties> props) {
  mqtt::Disconnect d;
  d.ReasonCode = reason;
  d.Props = std::move(props);
  // The write side is shut down even if this fails. The socket stays open for reading, so
  // ExpectClosed can follow and wait for the broker to close.
  Status s = Send(d);
  // Half-close so the broker reads the DISCONNECT before the end of the stream.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  return s;
}

// Calling it again changes nothing, which lets dial and the destructor call it in any state.
void TestClient::CloseAbruptly() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  rbuf_.clear();
  rpos_ = 0;
}

}  // namespace qyl::itest
