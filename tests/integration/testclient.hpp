// A small blocking MQTT client for whole-broker tests: one TCP socket, the wire library's encoders
// and ReadPacket for decoding, every wait bounded by a timeout. It does only what a test asks;
// nothing happens in the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mqtt/codec.hpp"
#include "mqtt/packets.hpp"
#include "util/error.hpp"

namespace qyl::itest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How long a test waits for something that should come: a bound on a hang, not a speed check, so
// generous that a loaded machine never fails a test by chance. Quiet periods (nothing may
// arrive) are short and given where they are used.
inline constexpr Millis kWait = 30s;

// What one wait for a packet produced: a packet, a time-out, the peer closing, or a decode error.
struct Received {
  std::optional<mqtt::Packet> packet;
  bool timedOut = false;
  bool closed = false;
  std::optional<Error> err;

  explicit operator bool() const { return packet.has_value(); }
  std::uint8_t type() const { return packet ? mqtt::PacketType(*packet) : 0; }
  template <class T>
  const T* as() const {
    return packet ? std::get_if<T>(&*packet) : nullptr;
  }
  // "PUBLISH", "timeout", "closed" or the error text, for failure messages.
  std::string describe() const;
};

// Packet records built field by field (designated initialisers that leave fields out warn).
mqtt::Ack AckOf(std::uint8_t kind, std::uint16_t packetID, std::uint8_t reason = 0);
mqtt::Publish PublishOf(std::string topic, std::string_view payload, std::uint8_t qos = 0, bool retain = false,
                        std::uint16_t packetID = 0);
mqtt::Subscription SubOf(std::string filter, std::uint8_t qos = 0);

// A loopback port that was free a moment ago (for servers that take their address from a
// configuration rather than reporting the port they got).
std::uint16_t FreePort();

class TestClient {
 public:
  explicit TestClient(std::uint8_t level = mqtt::Level5) : level_(level) {}
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Opens the TCP connection. recvBuf > 0 shrinks the socket's receive buffer (before connecting),
  // so a client that stops reading backs the broker up quickly.
  Status Dial(std::uint16_t port, int recvBuf = 0);
  // Dials 127.0.0.1 from the given loopback source address (127.0.0.2, ...), so that tests can
  // play several peers.
  Status DialFrom(const std::string& source, std::uint16_t port);

  // Sends the CONNECT (its Version is set to this client's level) and waits for the CONNACK.
  // Whatever arrives first that is not a CONNACK is an error.
  Result<mqtt::Connack> Connect(mqtt::Connect c, Millis timeout = kWait);
  // A CONNECT with the usual fields.
  static mqtt::Connect MakeConnect(std::string clientID, bool cleanStart = true, std::uint16_t keepAlive = 30);

  std::uint8_t level() const { return level_; }
  // Sends PUBACK/PUBREC for incoming QoS 1/2 PUBLISH and PUBCOMP for PUBREL as packets are read;
  // the PUBREL itself is then consumed. On by default.
  void SetAutoAck(bool on) { autoAck_ = on; }

  Status Send(const mqtt::Packet& p);
  Status SendRaw(std::span<const std::uint8_t> bytes);

  // The next packet: one kept back by a helper, else one read from the socket.
  Received Next(Millis timeout = kWait);
  // The next packet, which must be a T; anything else (or nothing) is an error with a description.
  template <class T>
  Result<T> Expect(Millis timeout = kWait) {
    Received r = Next(timeout);
    if (const T* p = r.as<T>()) return *p;
    const std::string want = std::is_same_v<T, mqtt::Ack> ? "an acknowledgement" : std::string(mqtt::PacketName(T{}.Type()));
    return Fail("expected " + want + ", got " + r.describe());
  }
  // Waits until the broker closes the connection, ignoring packets (except that a DISCONNECT is
  // returned when one arrives first). Error on time-out.
  Result<std::optional<mqtt::Disconnect>> ExpectClosed(Millis timeout = kWait);
  // No packet arrives within `quiet` (the connection may not close either).
  Status ExpectNothing(Millis quiet = 200ms);

  // Publishes and, for QoS 1/2, runs the acknowledgement flow to its end (PUBACK, or PUBREC then
  // PUBREL and PUBCOMP). Returns the PUBACK/PUBREC of the broker (reason codes), or an empty Ack
  // for QoS 0. Packets of other kinds that arrive meanwhile are kept for Next().
  Result<mqtt::Ack> Publish(std::string topic, std::string_view payload, std::uint8_t qos = 0,
                            bool retain = false, std::optional<mqtt::Properties> props = std::nullopt,
                            Millis timeout = kWait);
  // Sends the PUBLISH only (QoS > 0 takes the next packet identifier, written into `p`).
  Status SendPublish(mqtt::Publish& p);

  // Subscribes and waits for the SUBACK; returns its reason codes.
  Result<std::vector<std::uint8_t>> Subscribe(std::vector<mqtt::Subscription> subs,
                                              std::optional<mqtt::Properties> props = std::nullopt,
                                              Millis timeout = kWait);
  Result<std::vector<std::uint8_t>> Subscribe(std::string filter, std::uint8_t qos = 0) {
    return Subscribe({SubOf(std::move(filter), qos)});
  }
  // Unsubscribes and waits for the UNSUBACK; returns its reason codes (none at level 4).
  Result<std::vector<std::uint8_t>> Unsubscribe(std::vector<std::string> filters, Millis timeout = kWait);

  // The next PUBLISH, skipping nothing: any other packet is an error.
  Result<mqtt::Publish> ExpectPublish(Millis timeout = kWait) { return Expect<mqtt::Publish>(timeout); }

  Status Ping(Millis timeout = kWait);
  Status Disconnect(std::uint8_t reason = 0, std::optional<mqtt::Properties> props = std::nullopt);
  // Closes the socket at once, with no DISCONNECT (an abrupt loss of the connection).
  void CloseAbruptly();
  bool Open() const { return fd_ >= 0; }

  std::uint16_t NextPacketID();

 private:
  Status dial(std::uint16_t port, int recvBuf, const std::string& source);
  // Reads one packet from the socket, waiting at most `timeout` for its first byte.
  Received readOne(Millis timeout);
  void autoAck(const mqtt::Packet& p);
  // Waits for a packet that `want` accepts; others are kept for Next().
  template <class Pred>
  Received awaitMatching(Pred want, Millis timeout);

  friend class SocketStream;

  std::uint8_t level_;
  int fd_ = -1;
  bool autoAck_ = true;
  std::uint16_t nextID_ = 0;
  std::deque<mqtt::Packet> kept_;
  std::vector<std::uint8_t> rbuf_;  // bytes read from the socket and not yet decoded
  std::size_t rpos_ = 0;
};

}  // namespace qyl::itest
