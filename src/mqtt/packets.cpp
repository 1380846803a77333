/*
 * Converts MQTT control packets between their structs and their wire form at protocol levels 3.1.1
 * and 5. DecodePacket checks the header flags, wraps the body in a decoder and picks the function
 * for the packet type; that function reads fields strictly in wire order and returns at the first
 * error. Each Encode method writes the same order through wire::emit, so a change to one side's
 * layout needs the same change on the other. The level decides whether property blocks and reason
 * codes are present, except for CONNECT, which goes by its own Version field.
 */
#include "mqtt/packets.hpp"

#include <fmt/format.h>

#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "mqtt/wire.hpp"

namespace qyl::mqtt {

namespace {

Error malformed(std::string_view detail) { return wire::fail(ErrMalformedPacket(), detail); }
Error protocol(std::string_view detail) { return wire::fail(ErrProtocolError(), detail); }

// Unwraps a decoder read into `dst`, returning its error from the enclosing function.
#define QYL_READ(dst, expr)                              \
  do {                                                   \
    auto qyl_r_ = (expr);                                \
    if (!qyl_r_) return Fail(std::move(qyl_r_.error())); \
    dst = std::move(*qyl_r_);                            \
  } while (0)

// The same for a Status, where there is no value to keep. The do/while wrapper makes each macro
// one statement, so it can follow an if without braces.
#define QYL_CHECK(expr)                                  \
  do {                                                   \
    auto qyl_s_ = (expr);                                \
    if (!qyl_s_) return Fail(std::move(qyl_s_.error())); \
  } while (0)

// A property block into an optional field, which stays absent when the block is empty: an
// empty block is how a level 5 peer sends no properties.
Status readProps(decoder& d, std::optional<Properties>& props) {
  // The value has to exist before decode can fill it. On failure it stays set, but the callers
  // then drop the whole packet with the error.
  props.emplace();
  if (auto st = props->decode(d); !st) return st;
  static const Properties kNone;
  if (*props == kNone) props.reset();
  return {};
}

// Topic names already passed the UTF-8 check of decoder::string; what is left of
// ValidTopicName is the wildcard test (the length cannot exceed a uint16 here).
bool topicNameOK(std::string_view s) { return !s.empty() && s.find_first_of("+#") == std::string_view::npos; }

// ---- decoders ----

Result<Packet> decodeConnect(decoder& d) {
  // CONNECT announces the protocol level itself, so this decoder takes none and uses c.Version for
  // the rest of the body.
  Connect c;
  QYL_READ(c.ProtocolName, d.string());
  QYL_READ(c.Version, d.byte());
  // Tested before anything further is read, because the layout after this point depends on the
  // level.
  if (c.ProtocolName != "MQTT" || (c.Version != Level311 && c.Version != Level5)) {
    return Fail(wire::fail(ErrUnsupportedVersion(),
                           fmt::format("protocol {} level {}", wire::quote(c.ProtocolName), c.Version)));
  }
  std::uint8_t flags = 0;
  QYL_READ(flags, d.byte());
  if (flags & 0x01) return Fail(malformed("CONNECT reserved flag set"));
  // Example: flags 0xEE mean username, password, will retain, will QoS (0xEE >> 3) & 3 = 1, will
  // flag and clean start.
  c.CleanStart = flags & 0x02;
  const bool willFlag = flags & 0x04;
  const std::uint8_t willQoS = (flags >> 3) & 0x03;
  const bool willRetain = flags & 0x20;
  c.HasPassword = flags & 0x40;
  c.HasUsername = flags & 0x80;
  // Without a will, its QoS and retain bits must be zero.
  if (!willFlag && (willQoS != 0 || willRetain)) return Fail(malformed("will flags set without will flag"));
  if (willQoS == 3) return Fail(malformed("will QoS 3"));
  // Level 5 allows a password on its own; 3.1.1 does not.
  if (c.Version == Level311 && c.HasPassword && !c.HasUsername) return Fail(malformed("password without username"));
  QYL_READ(c.KeepAlive, d.uint16());
  // From here the order is fixed: properties, client ID, will, username, password. The flags read
  // above are the sole sign of which optional fields follow.
  if (c.Version == Level5) QYL_CHECK(readProps(d, c.Props));
  QYL_READ(c.ClientID, d.string());
  if (willFlag) {
    Will w;
    w.QoS = willQoS;
    w.Retain = willRetain;
    // The will has a property block of its own, placed before its topic and separate from c.Props.
    if (c.Version == Level5) QYL_CHECK(readProps(d, w.Props));
    QYL_READ(w.Topic, d.string());
    // Runs for an empty topic too, unlike the check in decodePublish, which skips one.
    if (!ValidTopicName(w.Topic)) return Fail(malformed(fmt::format("will topic {}", wire::quote(w.Topic))));
    QYL_READ(w.Payload, d.binary());
    c.Will = std::move(w);
  }
  if (c.HasUsername) QYL_READ(c.Username, d.string());
  if (c.HasPassword) QYL_READ(c.Password, d.binary());
  return c;
}

Result<Packet> decodeConnack(decoder& d, std::uint8_t level) {
  Connack c;
  std::uint8_t flags = 0;
  QYL_READ(flags, d.byte());
  // Only the lowest bit, session present, has a meaning.
  if (flags & 0xFE) return Fail(malformed("CONNACK reserved bits set"));
  c.SessionPresent = flags & 0x01;
  QYL_READ(c.ReasonCode, d.byte());
  if (level == Level5) QYL_CHECK(readProps(d, c.Props));
  return c;
}

Result<std::uint16_t> packetID(decoder& d) {
  auto id = d.uint16();
  if (!id) return id;
  // Zero is not a valid identifier, so the packets read through this helper are refused when they
  // carry it.
  if (*id == 0) return Fail(protocol("packet identifier 0"));
  return id;
}

Result<Packet> decodePublish(decoder& d, std::uint8_t flags, std::uint8_t level) {
  Publish p;
  // These values come from the fixed header, not the body. Flags 0xB give DUP, QoS (0xB >> 1) & 3
  // = 1 and RETAIN.
  p.Dup = flags & 0x08;
  p.QoS = (flags >> 1) & 0x03;
  p.Retain = flags & 0x01;
  if (p.QoS == 3) return Fail(malformed("PUBLISH QoS 3"));
  // DUP marks a redelivery, and QoS 0 messages are never redelivered.
  if (p.QoS == 0 && p.Dup) return Fail(protocol("DUP set on QoS 0 PUBLISH"));
  QYL_READ(p.Topic, d.string());
  // An empty topic is let through, since in MQTT 5.0 a topic alias can stand in for the name.
  if (!p.Topic.empty() && !topicNameOK(p.Topic)) {
    return Fail(malformed(fmt::format("topic name {}", wire::quote(p.Topic))));
  }
  // QoS 0 packets carry no identifier; reading one would eat the first two bytes of what follows.
  if (p.QoS > 0) QYL_READ(p.PacketID, packetID(d));
  if (level == Level5) QYL_CHECK(readProps(d, p.Props));
  // The payload has no length of its own. It is whatever remains, so it must be read last.
  p.Payload = d.rest();
  return p;
}

Result<Packet> decodeAck(decoder& d, std::uint8_t type, std::uint8_t level) {
  Ack a;
  // PUBACK, PUBREC, PUBREL and PUBCOMP share this struct, and Kind is what tells them apart when
  // encoding.
  a.Kind = type;
  QYL_READ(a.PacketID, packetID(d));
  // The short form: a body of just the identifier leaves the reason code at its default.
  if (d.remaining() == 0) return a;
  QYL_READ(a.ReasonCode, d.byte());
  // A level 5 peer may also stop after the reason code, without even an empty property block.
  if (level == Level5 && d.remaining() > 0) QYL_CHECK(readProps(d, a.Props));
  return a;
}

Result<Packet> decodeSubscribe(decoder& d, std::uint8_t level) {
  Subscribe s;
  QYL_READ(s.PacketID, packetID(d));
  // The identifier is sent once per packet, in the properties, and copied into each subscription
  // below. It stays 0 when none was sent.
  std::uint32_t ident = 0;
  if (level == Level5) {
    QYL_CHECK(readProps(d, s.Props));
    if (s.Props) {
      // The property is a list because a PUBLISH may carry several identifiers; a SUBSCRIBE may
      // carry one at most.
      if (s.Props->SubscriptionIDs.size() > 1) return Fail(protocol("multiple subscription identifiers"));
      if (!s.Props->SubscriptionIDs.empty()) ident = s.Props->SubscriptionIDs.front();
    }
  }
  // There is no entry count on the wire; filters and their options repeat until the body ends.
  while (d.remaining() > 0) {
    Subscription sub;
    QYL_READ(sub.Filter, d.string());
    std::uint8_t opts = 0;
    QYL_READ(opts, d.byte());
    sub.QoS = opts & 0x03;
    if (sub.QoS == 3) return Fail(protocol("subscription QoS 3"));
    if (level == Level5) {
      // Example: options 0x2D mean QoS 1, no local, retain as published and retain handling (0x2D
      // >> 4) & 3 = 2.
      sub.NoLocal = opts & 0x04;
      sub.RetainAsPublished = opts & 0x08;
      sub.RetainHandling = (opts >> 4) & 0x03;
      if (sub.RetainHandling == 3) return Fail(protocol("retain handling 3"));
      if (opts & 0xC0) return Fail(protocol("subscription option reserved bits set"));
      sub.Identifier = ident;
    } else if (opts & 0xFC) {
      // At 3.1.1 just the two QoS bits are defined, so 0xFC covers all the others.
      return Fail(malformed("subscription option reserved bits set"));
    }
    s.Subscriptions.push_back(std::move(sub));
  }
  if (s.Subscriptions.empty()) return Fail(protocol("SUBSCRIBE with no topic filters"));
  return s;
}

std::vector<std::uint8_t> restAsCodes(decoder& d) {
  const Bytes r = d.rest();
  // Copies the codes, one byte each, so the vector does not refer to the body.
  return std::vector<std::uint8_t>(r.data(), r.data() + r.size());
}

Result<Packet> decodeSuback(decoder& d, std::uint8_t level) {
  Suback s;
  // Read directly rather than through packetID, so an identifier of 0 is accepted here and in
  // decodeUnsuback.
  QYL_READ(s.PacketID, d.uint16());
  if (level == Level5) QYL_CHECK(readProps(d, s.Props));
  s.ReasonCodes = restAsCodes(d);
  return s;
}

Result<Packet> decodeUnsubscribe(decoder& d, std::uint8_t level) {
  Unsubscribe u;
  QYL_READ(u.PacketID, packetID(d));
  if (level == Level5) QYL_CHECK(readProps(d, u.Props));
  // As in SUBSCRIBE, the filters run to the end of the body.
  while (d.remaining() > 0) {
    std::string f;
    QYL_READ(f, d.string());
    u.Filters.push_back(std::move(f));
  }
  if (u.Filters.empty()) return Fail(protocol("UNSUBSCRIBE with no topic filters"));
  return u;
}

Result<Packet> decodeUnsuback(decoder& d, std::uint8_t level) {
  Unsuback u;
  QYL_READ(u.PacketID, d.uint16());
  // A 3.1.1 UNSUBACK is only the identifier, so ReasonCodes stays empty.
  if (level == Level5) {
    QYL_CHECK(readProps(d, u.Props));
    u.ReasonCodes = restAsCodes(d);
  }
  return u;
}

// DISCONNECT and AUTH at level 5: an optional reason code, then optional properties.
template <class P>
Result<Packet> decodeReasonAndProps(decoder& d) {
  P p;
  // An empty body is allowed and yields a P with its default values.
  if (d.remaining() == 0) return p;
  QYL_READ(p.ReasonCode, d.byte());
  if (d.remaining() > 0) QYL_CHECK(readProps(d, p.Props));
  return p;
}

// ---- encoders ----

std::uint8_t subackCode311(std::uint8_t c) { return c <= 2 ? c : 0x80; }

}  // namespace

Result<Packet> DecodePacket(std::uint8_t type, std::uint8_t flags, Bytes body, std::uint8_t level) {
  // Comes before the type is examined, so an unknown type with non-zero flags is reported as
  // malformed, not as unsupported.
  QYL_CHECK(checkReservedFlags(type, flags));
  decoder d(std::move(body));
  switch (type) {
    case CONNECT: return decodeConnect(d);
    case CONNACK: return decodeConnack(d, level);
    case PUBLISH: return decodePublish(d, flags, level);
    case PUBACK:
    case PUBREC:
    case PUBREL:
    case PUBCOMP: return decodeAck(d, type, level);
    case SUBSCRIBE: return decodeSubscribe(d, level);
    case SUBACK: return decodeSuback(d, level);
    case UNSUBSCRIBE: return decodeUnsubscribe(d, level);
    case UNSUBACK: return decodeUnsuback(d, level);
    case PINGREQ: return Pingreq{};
    case PINGRESP: return Pingresp{};
    case DISCONNECT:
      // DISCONNECT has no fields before level 5, so the body is not parsed.
      if (level != Level5) return Disconnect{};
      return decodeReasonAndProps<Disconnect>(d);
    case AUTH:
      if (level != Level5) return Fail(protocol("AUTH requires MQTT 5.0"));
      return decodeReasonAndProps<Auth>(d);
    default: return Fail(wire::fail(ErrUnsupportedPacketType(), fmt::format("type {}", type)));
  }
}

// Maps a level 5 reason code to the smaller 3.1.1 set. Only 0x00 gives 0, so a refusal cannot turn
// into an acceptance: 0x8A becomes 5, and an unlisted code such as 0x88 becomes 3, server
// unavailable.
std::uint8_t ConnackReturnCode(std::uint8_t reason) {
  switch (reason) {
    case 0x00: return 0;
    case 0x84: return 1;
    case 0x85: return 2;
    case 0x86: return 4;
    case 0x87:
    case 0x8A: return 5;
    default: return 3;
  }
}

// The level argument is ignored in favour of Version, matching decodeConnect.
void Connect::Encode(std::uint8_t, std::vector<std::uint8_t>& out) const {
  const bool v5 = Version == Level5;
  std::uint8_t flags = 0;
  if (CleanStart) flags |= 0x02;
  if (Will) {
    // These bits must agree with the fields written below, as they are all the receiver has to
    // find the will, username and password.
    flags |= 0x04 | std::uint8_t((Will->QoS & 0x03) << 3);
    if (Will->Retain) flags |= 0x20;
  }
  if (HasPassword) flags |= 0x40;
  if (HasUsername) flags |= 0x80;
  wire::emit(CONNECT, 0, out, [&](auto& w) {
    // The name is fixed; the ProtocolName member is not consulted.
    w.str("MQTT");
    w.byte(Version);
    w.byte(flags);
    w.u16(KeepAlive);
    if (v5) wire::props(w, Props);
    w.str(ClientID);
    if (Will) {
      if (v5) wire::props(w, Will->Props);
      w.str(Will->Topic);
      w.bin(Will->Payload.span());
    }
    if (HasUsername) w.str(Username);
    if (HasPassword) w.bin(Password.span());
  });
}

void Connack::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  wire::emit(CONNACK, 0, out, [&](auto& w) {
    w.byte(SessionPresent ? 1 : 0);
    if (level == Level5) {
      w.byte(ReasonCode);
      wire::props(w, Props);
    } else {
      // Level 3.1.1 has its own return codes and no properties.
      w.byte(ConnackReturnCode(ReasonCode));
    }
  });
}

void Publish::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  // Example: QoS 2 with DUP and no RETAIN gives 2 << 1 | 8 = 0xC.
  const std::uint8_t flags = std::uint8_t((QoS & 0x03) << 1 | (Dup ? 0x08 : 0) | (Retain ? 0x01 : 0));
  wire::emit(PUBLISH, flags, out, [&](auto& w) {
    w.str(Topic);
    if (QoS > 0) w.u16(PacketID);
    if (level == Level5) wire::props(w, Props);
    // Written without a length prefix, since the packet's remaining length marks where it ends.
    w.raw(Payload.span());
  });
}

Publish Publish::Clone() const {
  Publish c = *this;
  // A decoded payload is a slice of the packet body, and copying the struct does not copy those
  // bytes. Copy gives the clone its own; the binary properties below need the same.
  c.Payload = Bytes::Copy(Payload.span());
  if (c.Props) {
    if (c.Props->CorrelationData) c.Props->CorrelationData = Bytes::Copy(c.Props->CorrelationData->span());
    if (c.Props->AuthData) c.Props->AuthData = Bytes::Copy(c.Props->AuthData->span());
    // The lists and texts were already copied with the record.
  }
  return c;
}

void Ack::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  // PUBREL is the one acknowledgement with non-zero header flags; checkReservedFlags demands
  // exactly 0x2 for it.
  wire::emit(Kind, Kind == PUBREL ? 0x2 : 0, out, [&](auto& w) {
    w.u16(PacketID);
    // Uses the shortest form decodeAck accepts: identifier alone for reason 0 without properties,
    // then with the reason code, then with both. If there are properties, a reason code of 0 is
    // still written because it precedes them.
    if (level == Level5 && (ReasonCode != 0 || Props)) {
      w.byte(ReasonCode);
      if (Props) wire::props(w, Props);
    }
  });
}

void Subscribe::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  wire::emit(SUBSCRIBE, 0x2, out, [&](auto& w) {
    w.u16(PacketID);
    if (level == Level5) wire::props(w, Props);
    // A subscription's Identifier is not written here; on the wire it exists only as a property in
    // Props.
    for (const Subscription& s : Subscriptions) {
      w.str(s.Filter);
      std::uint8_t opts = s.QoS & 0x03;
      if (level == Level5) {
        if (s.NoLocal) opts |= 0x04;
        if (s.RetainAsPublished) opts |= 0x08;
        // Masked to two bits so that the reserved top bits stay zero.
        opts |= std::uint8_t((s.RetainHandling & 0x03) << 4);
      }
      w.byte(opts);
    }
  });
}

void Suback::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  wire::emit(SUBACK, 0, out, [&](auto& w) {
    w.u16(PacketID);
    if (level == Level5) {
      wire::props(w, Props);
      w.raw(ReasonCodes);
    } else {
      // At 3.1.1 the granted QoS values 0 to 2 are kept and every other code becomes 0x80,
      // failure. For example, 0x87 is sent as 0x80.
      for (std::uint8_t c : ReasonCodes) w.byte(subackCode311(c));
    }
  });
}

void Unsubscribe::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  wire::emit(UNSUBSCRIBE, 0x2, out, [&](auto& w) {
    w.u16(PacketID);
    if (level == Level5) wire::props(w, Props);
    for (const std::string& f : Filters) w.str(f);
  });
}

void Unsuback::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  wire::emit(UNSUBACK, 0, out, [&](auto& w) {
    w.u16(PacketID);
    // At 3.1.1 the codes are left out, and the packet is just its identifier.
    if (level == Level5) {
      wire::props(w, Props);
      w.raw(ReasonCodes);
    }
  });
}

void Pingreq::Encode(std::uint8_t, std::vector<std::uint8_t>& out) const {
  // The empty callback writes no body, so the remaining length is 0.
  wire::emit(PINGREQ, 0, out, [](auto&) {});
}

void Pingresp::Encode(std::uint8_t, std::vector<std::uint8_t>& out) const {
  wire::emit(PINGRESP, 0, out, [](auto&) {});
}

void Disconnect::Encode(std::uint8_t level, std::vector<std::uint8_t>& out) const {
  wire::emit(DISCONNECT, 0, out, [&](auto& w) {
    // Level 5 writes both fields even when they could be omitted; at 3.1.1 the body is empty.
    if (level == Level5) {
      w.byte(ReasonCode);
      wire::props(w, Props);
    }
  });
}

// AUTH exists only at level 5, so the level is ignored and the level 5 layout is written.
// DecodePacket refuses the type at other levels.
void Auth::Encode(std::uint8_t, std::vector<std::uint8_t>& out) const {
  wire::emit(AUTH, 0, out, [&](auto& w) {
    w.byte(ReasonCode);
    wire::props(w, Props);
  });
}

// Defines, for each packet type listed below, the overload that returns a new buffer. The
// two-argument form appends, so several packets can share one buffer.
#define QYL_ENCODE_NEW(T)                                           \
  std::vector<std::uint8_t> T::Encode(std::uint8_t level) const {   \
    std::vector<std::uint8_t> out;                                  \
    Encode(level, out);                                             \
    return out;                                                     \
  }
QYL_ENCODE_NEW(Connect)
QYL_ENCODE_NEW(Connack)
QYL_ENCODE_NEW(Publish)
QYL_ENCODE_NEW(Ack)
QYL_ENCODE_NEW(Subscribe)
QYL_ENCODE_NEW(Suback)
QYL_ENCODE_NEW(Unsubscribe)
QYL_ENCODE_NEW(Unsuback)
QYL_ENCODE_NEW(Pingreq)
QYL_ENCODE_NEW(Pingresp)
QYL_ENCODE_NEW(Disconnect)
QYL_ENCODE_NEW(Auth)
#undef QYL_ENCODE_NEW

std::uint8_t PacketType(const Packet& p) {
  // Works for each alternative of the variant as long as it has a Type method; a new packet type
  // needs one, along with Encode for the functions below.
  return std::visit([](const auto& x) { return x.Type(); }, p);
}

void EncodePacket(const Packet& p, std::uint8_t level, std::vector<std::uint8_t>& out) {
  // Appends to out and leaves earlier contents in place.
  std::visit([&](const auto& x) { x.Encode(level, out); }, p);
}

std::vector<std::uint8_t> EncodePacket(const Packet& p, std::uint8_t level) {
  std::vector<std::uint8_t> out;
  EncodePacket(p, level, out);
  return out;
}

}  // namespace qyl::mqtt
