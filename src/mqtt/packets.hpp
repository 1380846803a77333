// The MQTT control packets as plain records. Each one encodes itself for a protocol level;
// decoding is DecodePacket / ReadPacket in codec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/properties.hpp"
#include "mqtt/types.hpp"

namespace qyl::mqtt {

// Packet type numbers.
enum : std::uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
  AUTH = 15,
};

// Every Encode(level, out) appends the complete packet (fixed header, remaining length, body)
// to `out`, so a writer can put many packets into one buffer. Encoders do not validate.

struct Will {
  std::string Topic{};
  Bytes Payload{};
  std::uint8_t QoS = 0;
  bool Retain = false;
  std::optional<Properties> Props{};  // the will properties (level 5)
  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  std::string ProtocolName = "MQTT";
  std::uint8_t Version = Level311;  // also the level the packet is encoded with
  bool CleanStart = false;
  std::uint16_t KeepAlive = 0;
  std::string ClientID{};
  std::optional<::qyl::mqtt::Will> Will{};
  std::string Username{};
  Bytes Password{};
  bool HasUsername = false;
  bool HasPassword = false;
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return CONNECT; }
  // `level` is ignored: a CONNECT is written for its own Version.
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Connect&, const Connect&) = default;
};

// Maps a reason code to the MQTT 3.1.1 CONNACK return code.
std::uint8_t ConnackReturnCode(std::uint8_t reason);

struct Connack {
  bool SessionPresent = false;
  std::uint8_t ReasonCode = 0;  // an MQTT 5.0 reason code; mapped when encoded for level 4
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return CONNACK; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Connack&, const Connack&) = default;
};

struct Publish {
  bool Dup = false;
  std::uint8_t QoS = 0;
  bool Retain = false;
  std::string Topic{};
  std::uint16_t PacketID = 0;  // QoS 1 and 2 only
  Bytes Payload{};
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return PUBLISH; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  // A deep copy: the payload and the binary and list properties are copied into new storage.
  // (A plain copy already shares the payload safely, since Bytes is immutable.)
  Publish Clone() const;
  friend bool operator==(const Publish&, const Publish&) = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP.
struct Ack {
  std::uint8_t Kind = PUBACK;  // the packet type, 4-7
  std::uint16_t PacketID = 0;
  std::uint8_t ReasonCode = 0;
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return Kind; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Subscription {
  std::string Filter{};
  std::uint8_t QoS = 0;
  bool NoLocal = false;
  bool RetainAsPublished = false;
  std::uint8_t RetainHandling = 0;
  std::uint32_t Identifier = 0;  // 0 = none
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Subscribe {
  std::uint16_t PacketID = 0;
  std::vector<Subscription> Subscriptions{};
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return SUBSCRIBE; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Suback {
  std::uint16_t PacketID = 0;
  std::vector<std::uint8_t> ReasonCodes{};  // MQTT 5.0 codes; mapped when encoded for level 4
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return SUBACK; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Suback&, const Suback&) = default;
};

struct Unsubscribe {
  std::uint16_t PacketID = 0;
  std::vector<std::string> Filters{};
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return UNSUBSCRIBE; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct Unsuback {
  std::uint16_t PacketID = 0;
  std::vector<std::uint8_t> ReasonCodes{};  // level 5 only
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return UNSUBACK; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Unsuback&, const Unsuback&) = default;
};

struct Pingreq {
  std::uint8_t Type() const { return PINGREQ; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Pingreq&, const Pingreq&) = default;
};

struct Pingresp {
  std::uint8_t Type() const { return PINGRESP; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Pingresp&, const Pingresp&) = default;
};

struct Disconnect {
  std::uint8_t ReasonCode = 0;
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return DISCONNECT; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

struct Auth {
  std::uint8_t ReasonCode = 0;
  std::optional<Properties> Props{};

  std::uint8_t Type() const { return AUTH; }
  void Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> Encode(std::uint8_t level) const;
  friend bool operator==(const Auth&, const Auth&) = default;
};

using Packet = std::variant<Connect, Connack, Publish, Ack, Subscribe, Suback, Unsubscribe, Unsuback, Pingreq,
                            Pingresp, Disconnect, Auth>;

std::uint8_t PacketType(const Packet& p);
void EncodePacket(const Packet& p, std::uint8_t level, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> EncodePacket(const Packet& p, std::uint8_t level);

}  // namespace qyl::mqtt
