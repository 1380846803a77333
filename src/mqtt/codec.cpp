/*
 * Turns byte streams into framed MQTT packet bodies and those bodies into single fields.
 * ReadPacket takes the type byte, the remaining length and the body from a ByteStream, in that
 * order, checks the size before touching the body, and passes the body to DecodePacket.
 * ParseFixedHeader does the header part on a buffer and keeps no state between calls. The packet
 * decoders then pull fields through decoder, whose position moves forward with each field read. In
 * the other direction, assemble frames a finished body through wire::emit.
 */
#include "mqtt/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mqtt/wire.hpp"

namespace qyl::mqtt {

// Each error is built on the first call and kept until the program ends, so the returned reference
// stays valid. ErrUnsupportedVersion depends on this: it can call ErrProtocolError at any time
// without worrying about initialisation order.
const Error& ErrMalformedPacket() {
  static const Error e = Error::Sentinel("mqtt: malformed packet");
  return e;
}
const Error& ErrProtocolError() {
  static const Error e = Error::Sentinel("mqtt: protocol error");
  return e;
}
const Error& ErrPacketTooLarge() {
  static const Error e = Error::Sentinel("mqtt: packet too large");
  return e;
}
const Error& ErrUnsupportedPacketType() {
  static const Error e = Error::Sentinel("mqtt: unsupported packet type");
  return e;
}
const Error& ErrUnsupportedVersion() {
  // Wraps ErrProtocolError: callers that distinguish the two test for this one first.
  static const Error e = Error::Sentinel(ErrProtocolError().Text() + ": unsupported protocol version", ErrProtocolError());
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}

namespace {
// Indexed by packet type number. Slot 0 names no packet type and stays empty.
constexpr std::string_view kPacketNames[16] = {
    "",       "CONNECT", "CONNACK",  "PUBLISH",     "PUBACK",   "PUBREC",  "PUBREL",   "PUBCOMP",
    "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "AUTH",
};
}  // namespace

std::string_view PacketName(std::uint8_t type) { return type < 16 ? kPacketNames[type] : std::string_view{}; }

// ---- framing ----

Result<std::optional<FixedHeader>> ParseFixedHeader(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return std::optional<FixedHeader>{};
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The length byte has not arrived yet. Nothing is remembered, so the caller parses again from
    // the type byte once it has more data.
    if (1 + i >= buf.size()) return std::optional<FixedHeader>{};
    const std::uint8_t b = buf[1 + i];
    // Seven bits per byte, lowest group first: C1 02 gives 0x41 + (2 << 7) = 65 + 256 = 321.
    value += std::uint32_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      FixedHeader h;
      h.type = buf[0] >> 4;
      h.flags = buf[0] & 0x0F;
      h.remaining = value;
      h.headerLen = std::uint8_t(2 + i);
      return h;
    }
  }
  // Reached when the fourth length byte still has its continuation bit set.
  return Fail(wire::fail(ErrMalformedPacket(), "remaining length exceeds 4 bytes"));
}

Status CheckPacketSize(std::size_t total, std::uint32_t maxSize) {
  // A packet of exactly maxSize bytes passes.
  if (maxSize != 0 && total > maxSize) {
    return Fail(wire::fail(ErrPacketTooLarge(), fmt::format("{} bytes exceeds maximum {}", total, maxSize)));
  }
  return {};
}

Result<std::size_t> MemoryStream::Read(std::span<std::uint8_t> buf) {
  // At the end of the data this is 0, which is how a ByteStream reports that it has ended.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (chunk_ != 0) n = std::min(n, chunk_);
  if (n != 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {

// Reads exactly buf.size() bytes. `ended` is the error for a stream that ends first.
Status readFull(ByteStream& r, std::span<std::uint8_t> buf, const Error& ended) {
  std::size_t got = 0;
  // Read may return less than was asked for, hence the loop. An empty buf succeeds without
  // touching the stream, as happens for a packet with no body.
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(std::move(n.error()));
    // This error is also returned when part of buf was already filled; those bytes are consumed
    // and lost.
    if (*n == 0) return Fail(ended);
    got += *n;
  }
  return {};
}

// Bodies up to this size are read straight into a buffer of their exact size. Larger ones are
// read in steps, the buffer growing with the data that has actually arrived, so a declared
// length alone (up to 256 MiB when there is no maximum) never makes us allocate.
constexpr std::size_t kDirectBody = 64 * 1024;

Result<Bytes> readBody(ByteStream& r, std::uint32_t len) {
  if (len <= kDirectBody) {
    std::span<std::uint8_t> w;
    Bytes body = Bytes::Allocate(len, w);
    if (auto st = readFull(r, w, ErrUnexpectedEOF()); !st) return Fail(std::move(st.error()));
    return body;
  }
  std::vector<std::uint8_t> buf;
  std::size_t got = 0;
  while (got < len) {
    // The first step is 64 KiB and later ones are at most as long as what has arrived, so the
    // buffer no more than doubles. A 200 KiB body is read in steps of 64, 64 and 72 KiB.
    const std::size_t step = std::min<std::size_t>(len - got, std::max(kDirectBody, got));
    // Resize before taking the span below, because growing can move the storage.
    buf.resize(got + step);
    if (auto st = readFull(r, std::span(buf).subspan(got, step), ErrUnexpectedEOF()); !st) {
      return Fail(std::move(st.error()));
    }
    got += step;
  }
  return Bytes::Adopt(std::move(buf));
}

}  // namespace

Result<VarintResult> readVarint(ByteStream& r) {
  VarintResult v;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint8_t b = 0;
    // The type byte has been read by now, so a stream that ends here ends inside a packet.
    if (auto st = readFull(r, std::span(&b, 1), ErrUnexpectedEOF()); !st) return Fail(std::move(st.error()));
    v.value += std::uint32_t(b & 0x7F) << (7 * i);
    v.len = std::uint8_t(i + 1);
    if ((b & 0x80) == 0) return v;
  }
  return Fail(wire::fail(ErrMalformedPacket(), "remaining length exceeds 4 bytes"));
}

ReadResult ReadPacket(ByteStream& r, std::uint8_t level, std::uint32_t maxSize) {
  ReadResult res;
  std::uint8_t first = 0;
  // An end before the first byte falls between two packets and gives ErrEOF. The later reads
  // report ErrUnexpectedEOF instead.
  if (auto st = readFull(r, std::span(&first, 1), ErrEOF()); !st) {
    res.err = std::move(st.error());
    return res;
  }
  auto rl = readVarint(r);
  if (!rl) {
    res.err = std::move(rl.error());
    return res;
  }
  const std::size_t total = 1 + std::size_t(rl->len) + rl->value;
  // Set before the checks that follow, so a packet that is too large, cut short or undecodable
  // still reports its size. With remaining length 321 that is 1 + 2 + 321 = 324.
  res.size = total;
  // On refusal the body is still in the stream, which is then not at the start of a packet.
  if (auto st = CheckPacketSize(total, maxSize); !st) {
    res.err = std::move(st.error());
    return res;
  }
  auto body = readBody(r, rl->value);
  if (!body) {
    res.err = std::move(body.error());
    return res;
  }
  // The first byte holds the type in its high four bits and the flags in the low four.
  auto pkt = DecodePacket(first >> 4, first & 0x0F, std::move(*body), level);
  if (!pkt) {
    res.err = std::move(pkt.error());
    return res;
  }
  res.packet = std::move(*pkt);
  return res;
}

// ---- field codec ----

Result<std::uint8_t> decoder::byte() {
  if (pos_ >= body_.size()) return Fail(wire::fail(ErrMalformedPacket(), "unexpected end of packet"));
  return body_.data()[pos_++];
}

Result<std::uint16_t> decoder::uint16() {
  // pos_ never passes the end of the body, so this subtraction cannot wrap.
  if (body_.size() - pos_ < 2) return Fail(wire::fail(ErrMalformedPacket(), "truncated uint16"));
  const std::uint8_t* p = body_.data() + pos_;
  pos_ += 2;
  // Most significant byte first: 01 02 is 258.
  return std::uint16_t(p[0] << 8 | p[1]);
}

Result<std::uint32_t> decoder::uint32() {
  if (body_.size() - pos_ < 4) return Fail(wire::fail(ErrMalformedPacket(), "truncated uint32"));
  const std::uint8_t* p = body_.data() + pos_;
  pos_ += 4;
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

Result<std::uint32_t> decoder::varint() {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Bytes read before a failure stay consumed; decoding is meant to stop at the first error.
    auto b = byte();
    if (!b) return Fail(std::move(b.error()));
    v += std::uint32_t(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  return Fail(wire::fail(ErrMalformedPacket(), "variable byte integer exceeds 4 bytes"));
}

Result<Bytes> decoder::binary() {
  auto n = uint16();
  if (!n) return Fail(std::move(n.error()));
  // The length prefix is already consumed here. A length of 0 passes and gives an empty result.
  if (body_.size() - pos_ < *n) return Fail(wire::fail(ErrMalformedPacket(), "truncated binary data"));
  Bytes b = body_.Slice(pos_, *n);
  pos_ += *n;
  return b;
}

Result<std::string> decoder::string() {
  auto n = uint16();
  if (!n) return Fail(std::move(n.error()));
  if (body_.size() - pos_ < *n) return Fail(wire::fail(ErrMalformedPacket(), "truncated binary data"));
  std::string_view s(reinterpret_cast<const char*>(body_.data()) + pos_, *n);
  // Checked on a view of the body, so the copy is made only for valid text.
  if (!validUTF8String(s)) return Fail(wire::fail(ErrMalformedPacket(), "invalid UTF-8 string"));
  pos_ += *n;
  return std::string(s);
}

Bytes decoder::rest() {
  Bytes b = body_.Slice(pos_, body_.size() - pos_);
  pos_ = body_.size();
  return b;
}

bool validUTF8String(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII without NUL goes eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const bool highBit = (w & 0x8080808080808080ULL) != 0;
      // Subtracting 1 from each byte sets the top bit of a zero byte, and ~w discards bytes whose
      // top bit was set before. A borrow can wrongly mark a byte above a real zero, but the yes or
      // no answer stays right.
      const bool hasZero = ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0;
      // The code below handles one character, then the fast loop gets another try.
      if (highBit || hasZero) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t len;
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
    }
    // The sequence would run past the end of the string.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Rejects overlong forms and surrogates. E0 81 81 decodes to 0x41, which fits in one byte, so
    // it is refused as below 0x800.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    // The mask drops the lowest bit and the plane, so one test covers all planes: 0x1FFFF & 0xFFFE
    // is 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    i += len;
  }
  return true;
}

Status checkReservedFlags(std::uint8_t type, std::uint8_t flags) {
  std::uint8_t want = 0;
  switch (type) {
    case PUBLISH:
      // PUBLISH uses these bits for DUP, QoS and RETAIN; decodePublish checks their values.
      return {};
    case PUBREL:
    case SUBSCRIBE:
    case UNSUBSCRIBE:
      want = 0x2;
      break;
    default:
      // Unknown types also need zero flags here. Type 0 with flags 0 passes and is refused later
      // by DecodePacket.
      break;
  }
  if (flags != want) {
    return Fail(wire::fail(ErrMalformedPacket(), fmt::format("{} header flags 0x{:X}", PacketName(type), flags)));
  }
  return {};
}

void appendVarint(std::uint32_t v, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + wire::varintLen(v));
  // The pointer is taken after the resize, which may have moved the buffer.
  wire::PtrWriter w{out.data() + start};
  w.varint(v);
}

void assemble(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> body,
              std::vector<std::uint8_t>& out) {
  wire::emit(type, flags, out, [&](auto& w) { w.raw(body); });
}

std::vector<std::uint8_t> assemble(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  assemble(type, flags, body, out);
  return out;
}

namespace wire {

// Quotes text for error details, keeping it on one line. Printable characters, including
// multi-byte UTF-8, are copied unchanged.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // In these cases continue moves on to the next character of the loop, skipping the code
      // after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080-U+009F).
      const unsigned char c2 = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out.push_back(hex[c2 >> 4]);
      out.push_back(hex[c2 & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace wire

}  // namespace qyl::mqtt
