// Framing of MQTT control packets, the field decoder, the wire error classes and packet names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/packets.hpp"
#include "mqtt/types.hpp"
#include "util/error.hpp"

namespace qyl::mqtt {

// The wire error classes. Detailed errors read "<class text>: <detail>" and wrap their class.
const Error& ErrMalformedPacket();        // "mqtt: malformed packet"
const Error& ErrProtocolError();          // "mqtt: protocol error"
const Error& ErrPacketTooLarge();         // "mqtt: packet too large"
const Error& ErrUnsupportedPacketType();  // "mqtt: unsupported packet type"
// "mqtt: protocol error: unsupported protocol version". It wraps ErrProtocolError, so callers
// that distinguish the two test for it first.
const Error& ErrUnsupportedVersion();

// Stream errors of ReadPacket: the stream ended before a packet started, or inside one.
const Error& ErrEOF();            // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"

// Upper-case name of a packet type ("PUBLISH"); empty for 0 and unknown numbers.
std::string_view PacketName(std::uint8_t type);

// Largest remaining length a variable byte integer can carry.
constexpr std::uint32_t MaxRemainingLength = 268'435'455;

// ---- Framing for non-blocking readers ----

struct FixedHeader {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t remaining = 0;  // body length
  std::uint8_t headerLen = 0;   // fixed-header byte plus remaining-length bytes (2-5)

  // The whole packet's size: header plus body.
  std::size_t total() const { return std::size_t(headerLen) + remaining; }
};

// Parses the fixed header at the start of `buf`. Returns nullopt when more bytes are needed,
// or the remaining-length error ("remaining length exceeds 4 bytes").
Result<std::optional<FixedHeader>> ParseFixedHeader(std::span<const std::uint8_t> buf);

// The size check made before a body is read: ErrPacketTooLarge
// ("%d bytes exceeds maximum %d") when maxSize is non-zero and total exceeds it.
Status CheckPacketSize(std::size_t total, std::uint32_t maxSize);

// Checks the header flags and decodes a body of the given type at a protocol level.
// Binary fields and the PUBLISH payload are slices of `body`, not copies.
Result<Packet> DecodePacket(std::uint8_t type, std::uint8_t flags, Bytes body, std::uint8_t level);

// ---- Blocking reader ----

// A blocking byte source. Read fills at most buf.size() bytes and returns how many it read;
// 0 means the stream has ended. Errors are returned as they are from ReadPacket.
struct ByteStream {
  virtual ~ByteStream() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// A stream over bytes in memory, optionally handing them out in pieces of at most `chunk`.
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> data, std::size_t chunk = 0) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  std::size_t offset() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

struct ReadResult {
  std::optional<Packet> packet;  // set only when err is not
  std::size_t size = 0;          // total bytes of the packet; 0 when nothing usable was read
  std::optional<Error> err;
};

// Reads and decodes one packet. maxSize 0 means no limit; an over-large packet is refused
// before its body is read or allocated.
ReadResult ReadPacket(ByteStream& r, std::uint8_t level, std::uint32_t maxSize);

// Reads a remaining length from the stream: the value and the number of bytes it took.
struct VarintResult {
  std::uint32_t value = 0;
  std::uint8_t len = 0;
};
Result<VarintResult> readVarint(ByteStream& r);

// ---- Field codec ----

// A cursor over one packet body. It never reads past the end; every failure is a detailed
// ErrMalformedPacket.
class decoder {
 public:
  explicit decoder(Bytes body) : body_(std::move(body)) {}

  Result<std::uint8_t> byte();
  Result<std::uint16_t> uint16();
  Result<std::uint32_t> uint32();
  Result<std::uint32_t> varint();
  // A two-byte length and that many bytes, as a slice of the body.
  Result<Bytes> binary();
  // As binary, checked with validUTF8String.
  Result<std::string> string();
  // The rest of the body, as a slice; the cursor moves to the end.
  Bytes rest();

  std::size_t pos() const { return pos_; }
  std::size_t len() const { return body_.size(); }
  std::size_t remaining() const { return body_.size() - pos_; }

 private:
  Bytes body_;
  std::size_t pos_ = 0;
};

// Well-formed UTF-8 without U+0000, U+FDD0-U+FDEF and the code points ending in FFFE/FFFF.
bool validUTF8String(std::string_view s);

// The fixed-header flags each packet type must carry (PUBLISH: any).
Status checkReservedFlags(std::uint8_t type, std::uint8_t flags);

// Appends a complete packet: type and flags byte, body length, body.
void assemble(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> body,
              std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> assemble(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> body);

// Appends a variable byte integer (value at most MaxRemainingLength).
void appendVarint(std::uint32_t v, std::vector<std::uint8_t>& out);

}  // namespace qyl::mqtt
