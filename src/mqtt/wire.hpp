// Internal to the mqtt module: the writers the encoders are built on, and error helpers.
// Every encoder body is a template over a writer, run once with SizeCounter to learn the body
// length and once with PtrWriter to write it, so the packet goes straight into the caller's
// buffer without an intermediate body buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/properties.hpp"
#include "util/error.hpp"

namespace qyl::mqtt::wire {

inline std::size_t varintLen(std::uint32_t v) {
  if (v < 128) return 1;
  if (v < 16'384) return 2;
  if (v < 2'097'152) return 3;
  return 4;
}

struct SizeCounter {
  std::size_t n = 0;
  void byte(std::uint8_t) { n += 1; }
  void u16(std::uint16_t) { n += 2; }
  void u32(std::uint32_t) { n += 4; }
  void varint(std::uint32_t v) { n += varintLen(v); }
  void raw(std::span<const std::uint8_t> b) { n += b.size(); }
  void str(std::string_view s) { n += 2 + s.size(); }
  void bin(std::span<const std::uint8_t> b) { n += 2 + b.size(); }
};

struct PtrWriter {
  std::uint8_t* p;
  void byte(std::uint8_t v) { *p++ = v; }
  void u16(std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
    p += 2;
  }
  void u32(std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
    p += 4;
  }
  // Always exactly varintLen(v) bytes, so counting and writing agree even for values too
  // large for the wire (encoders do not validate; such a value is cut to 28 bits).
  void varint(std::uint32_t v) {
    const std::size_t n = varintLen(v);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (i + 1 < n) b |= 0x80;
      *p++ = b;
    }
  }
  void raw(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
  // Texts and binary data: a two-byte length and the bytes, not re-validated.
  void str(std::string_view s) {
    u16(std::uint16_t(s.size()));
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void bin(std::span<const std::uint8_t> b) {
    u16(std::uint16_t(b.size()));
    raw(b);
  }
};

// The identifier-value pairs of a property block, in the fixed order.
template <class W>
void propsContent(W& w, const Properties& p) {
  if (p.PayloadFormat) { w.byte(0x01); w.byte(*p.PayloadFormat); }
  if (p.MessageExpiry) { w.byte(0x02); w.u32(*p.MessageExpiry); }
  if (p.ContentType) { w.byte(0x03); w.str(*p.ContentType); }
  if (p.ResponseTopic) { w.byte(0x08); w.str(*p.ResponseTopic); }
  if (p.CorrelationData) { w.byte(0x09); w.bin(p.CorrelationData->span()); }
  for (std::uint32_t id : p.SubscriptionIDs) { w.byte(0x0B); w.varint(id); }
  if (p.SessionExpiry) { w.byte(0x11); w.u32(*p.SessionExpiry); }
  if (p.AssignedClientID) { w.byte(0x12); w.str(*p.AssignedClientID); }
  if (p.ServerKeepAlive) { w.byte(0x13); w.u16(*p.ServerKeepAlive); }
  if (p.AuthMethod) { w.byte(0x15); w.str(*p.AuthMethod); }
  if (p.AuthData) { w.byte(0x16); w.bin(p.AuthData->span()); }
  if (p.RequestProblemInfo) { w.byte(0x17); w.byte(*p.RequestProblemInfo); }
  if (p.WillDelay) { w.byte(0x18); w.u32(*p.WillDelay); }
  if (p.RequestResponseInfo) { w.byte(0x19); w.byte(*p.RequestResponseInfo); }
  if (p.ResponseInfo) { w.byte(0x1A); w.str(*p.ResponseInfo); }
  if (p.ServerReference) { w.byte(0x1C); w.str(*p.ServerReference); }
  if (p.ReasonString) { w.byte(0x1F); w.str(*p.ReasonString); }
  if (p.ReceiveMaximum) { w.byte(0x21); w.u16(*p.ReceiveMaximum); }
  if (p.TopicAliasMaximum) { w.byte(0x22); w.u16(*p.TopicAliasMaximum); }
  if (p.TopicAlias) { w.byte(0x23); w.u16(*p.TopicAlias); }
  if (p.MaximumQoS) { w.byte(0x24); w.byte(*p.MaximumQoS); }
  if (p.RetainAvailable) { w.byte(0x25); w.byte(*p.RetainAvailable); }
  for (const UserProperty& u : p.User) { w.byte(0x26); w.str(u.Key); w.str(u.Value); }
  if (p.MaximumPacketSize) { w.byte(0x27); w.u32(*p.MaximumPacketSize); }
  if (p.WildcardSubAvail) { w.byte(0x28); w.byte(*p.WildcardSubAvail); }
  if (p.SubscriptionIDAvail) { w.byte(0x29); w.byte(*p.SubscriptionIDAvail); }
  if (p.SharedSubAvail) { w.byte(0x2A); w.byte(*p.SharedSubAvail); }
}

inline std::size_t propsContentSize(const Properties& p) {
  SizeCounter c;
  propsContent(c, p);
  return c.n;
}

// A whole block: its length, then the pairs; the single byte 0 when there is no record.
template <class W>
void props(W& w, const Properties* p) {
  if (p == nullptr) {
    w.byte(0);
    return;
  }
  w.varint(std::uint32_t(propsContentSize(*p)));
  propsContent(w, *p);
}
template <class W>
void props(W& w, const std::optional<Properties>& p) {
  props(w, p ? &*p : nullptr);
}

// Appends a packet whose body is written by `body(writer)`: counted first, then written in
// place after the fixed header.
template <class F>
void emit(std::uint8_t type, std::uint8_t flags, std::vector<std::uint8_t>& out, F&& body) {
  SizeCounter c;
  body(c);
  const std::uint32_t len = std::uint32_t(c.n);
  const std::size_t total = 1 + varintLen(len) + c.n;
  const std::size_t start = out.size();
  if (out.capacity() - start < total) out.reserve(std::max(start + total, out.capacity() * 2));
  out.resize(start + total);
  PtrWriter w{out.data() + start};
  w.byte(std::uint8_t(type << 4 | flags));
  w.varint(len);
  body(w);
  // The two passes run the same code; a difference would mean a corrupt stream on the wire.
  if (w.p != out.data() + out.size()) std::abort();
}

// A detailed error: "<class text>: <detail>".
inline Error fail(const Error& cls, std::string_view detail) { return Error::Detail(cls, detail); }

// Go's %q: a double-quoted text with escapes for quotes, backslashes and control characters.
std::string quote(std::string_view s);

}  // namespace qyl::mqtt::wire
