/*
 * Converts a block of MQTT 5.0 properties between wire bytes and a Properties record. When
 * reading, decode takes the length prefix, rejects repeated identifiers and hands each remaining
 * one to readOne, which chooses the value's type and checks its range. Writing measures the block
 * first, grows the buffer once and lets the wire helpers fill it. A failed read returns its error
 * and leaves the fields read so far in the record.
 */
#include "mqtt/properties.hpp"

#include <fmt/format.h>

#include "mqtt/codec.hpp"
#include "mqtt/wire.hpp"

namespace qyl::mqtt {

namespace {

Error protocol(std::string_view detail) { return wire::fail(ErrProtocolError(), detail); }

// Reads one value into an optional field, passing read errors through.
template <class T, class Read>
Status setField(std::optional<T>& field, Read&& read) {
  // The reader is passed as a callable so one template serves numbers, strings and binary; the
  // field is touched only after a successful read.
  auto v = read();
  if (!v) return Fail(std::move(v.error()));
  field = std::move(*v);
  return {};
}

// A byte property that may only be 0 or 1.
Status setFlag(std::optional<std::uint8_t>& field, decoder& d, std::string_view what) {
  auto v = d.byte();
  if (!v) return Fail(std::move(v.error()));
  // A value such as 2 is a protocol error, while a failed read keeps its own error from the
  // decoder.
  if (*v > 1) return Fail(protocol(fmt::format("{} {}", what, *v)));
  field = *v;
  return {};
}

// A two-byte property that must not be 0.
Status setNonZero16(std::optional<std::uint16_t>& field, decoder& d, std::string_view detail) {
  auto v = d.uint16();
  if (!v) return Fail(std::move(v.error()));
  if (*v == 0) return Fail(protocol(detail));
  field = *v;
  return {};
}

// Consumes exactly the value that belongs to `id`, so the decoder is left on the next identifier.
Status readOne(Properties& p, decoder& d, std::uint8_t id) {
  switch (id) {
    case 0x01: return setFlag(p.PayloadFormat, d, "payload format indicator");
    case 0x02: return setField(p.MessageExpiry, [&] { return d.uint32(); });
    case 0x03: return setField(p.ContentType, [&] { return d.string(); });
    case 0x08: {
      auto v = d.string();
      if (!v) return Fail(std::move(v.error()));
      // A response topic is a name to publish to, not a filter, so wildcards cannot be accepted.
      if (v->find_first_of("+#") != std::string::npos) return Fail(protocol("response topic contains wildcard"));
      p.ResponseTopic = std::move(*v);
      return {};
    }
    case 0x09: return setField(p.CorrelationData, [&] { return d.binary(); });
    case 0x0B: {
      // May occur several times, so values are appended. Zero is refused because
      // Subscription::Identifier uses 0 for "none".
      auto v = d.varint();
      if (!v) return Fail(std::move(v.error()));
      if (*v == 0) return Fail(protocol("subscription identifier must not be 0"));
      p.SubscriptionIDs.push_back(*v);
      return {};
    }
    case 0x11: return setField(p.SessionExpiry, [&] { return d.uint32(); });
    case 0x12: return setField(p.AssignedClientID, [&] { return d.string(); });
    case 0x13: return setField(p.ServerKeepAlive, [&] { return d.uint16(); });
    case 0x15: return setField(p.AuthMethod, [&] { return d.string(); });
    case 0x16: return setField(p.AuthData, [&] { return d.binary(); });
    case 0x17: return setFlag(p.RequestProblemInfo, d, "request problem information");
    case 0x18: return setField(p.WillDelay, [&] { return d.uint32(); });
    case 0x19: return setFlag(p.RequestResponseInfo, d, "request response information");
    case 0x1A: return setField(p.ResponseInfo, [&] { return d.string(); });
    case 0x1C: return setField(p.ServerReference, [&] { return d.string(); });
    case 0x1F: return setField(p.ReasonString, [&] { return d.string(); });
    case 0x21: return setNonZero16(p.ReceiveMaximum, d, "receive maximum must not be 0");
    case 0x22: return setField(p.TopicAliasMaximum, [&] { return d.uint16(); });
    case 0x23: return setNonZero16(p.TopicAlias, d, "topic alias must not be 0");
    case 0x24: return setFlag(p.MaximumQoS, d, "maximum QoS");
    case 0x25: return setField(p.RetainAvailable, [&] { return d.byte(); });
    case 0x26: {
      auto k = d.string();
      if (!k) return Fail(std::move(k.error()));
      auto v = d.string();
      if (!v) return Fail(std::move(v.error()));
      // Added only once both strings are read, so a failure never leaves half a pair.
      p.User.push_back(UserProperty{std::move(*k), std::move(*v)});
      return {};
    }
    case 0x27: {
      auto v = d.uint32();
      if (!v) return Fail(std::move(v.error()));
      if (*v == 0) return Fail(protocol("maximum packet size must not be 0"));
      p.MaximumPacketSize = *v;
      return {};
    }
    case 0x28: return setField(p.WildcardSubAvail, [&] { return d.byte(); });
    case 0x29: return setField(p.SubscriptionIDAvail, [&] { return d.byte(); });
    case 0x2A: return setField(p.SharedSubAvail, [&] { return d.byte(); });
    // An unknown identifier gives no hint of its value's length, so it cannot be skipped.
    default: return Fail(wire::fail(ErrMalformedPacket(), fmt::format("unknown property 0x{:02X}", id)));
  }
}

}  // namespace

Status Properties::decode(decoder& d) {
  auto len = d.varint();
  if (!len) return Fail(std::move(len.error()));
  if (d.remaining() < *len) {
    return Fail(wire::fail(ErrMalformedPacket(), fmt::format("property length {} exceeds packet", *len)));
  }
  // The check above keeps this end inside the packet. A length of 0 makes it the current position,
  // and the loop does not run.
  const std::size_t end = d.pos() + *len;
  std::uint64_t seen = 0;  // identifiers are below 64
  while (d.pos() < end) {
    auto id = d.byte();
    if (!id) return Fail(std::move(id.error()));
    // The two repeatable identifiers are exempt. The bound keeps the shift defined; larger
    // identifiers go on to readOne, which refuses them. For example, 0x21 uses bit 33, and meeting
    // it again finds that bit set.
    if (*id != 0x26 && *id != 0x0B && *id < 64) {
      const std::uint64_t bit = std::uint64_t{1} << *id;
      if (seen & bit) return Fail(protocol(fmt::format("property 0x{:02X} repeated", *id)));
      seen |= bit;
    }
    if (auto st = readOne(*this, d, *id); !st) return st;
  }
  // Values are read without regard to `end`, so the last one can cross it: with length 3,
  // identifier 0x02 and its four bytes stop two bytes too far.
  if (d.pos() != end) return Fail(wire::fail(ErrMalformedPacket(), "property block overran its length"));
  return {};
}

std::size_t Properties::encodedSize() const {
  // The prefix grows with the content: 127 bytes need a one-byte prefix, 128 need two, giving 130
  // in total.
  const std::size_t n = wire::propsContentSize(*this);
  return wire::varintLen(std::uint32_t(n)) + n;
}

void Properties::encode(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  // Resize before taking the pointer, since growth may move the storage. The writer gets only a
  // bare pointer, so encodedSize must agree exactly with what wire::props writes.
  out.resize(start + encodedSize());
  wire::PtrWriter w{out.data() + start};
  wire::props(w, this);
}

void encodeProperties(const std::optional<Properties>& p, std::vector<std::uint8_t>& out) {
  if (!p) {
    out.push_back(0);
    return;
  }
  p->encode(out);
}

}  // namespace qyl::mqtt
