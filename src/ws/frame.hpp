// The WebSocket wire format (RFC 6455, version 13), server side: the opening handshake's checks
// and answer, and a frame decoder that works on bytes as they arrive. Client frames must be
// masked, server frames never are, and there are no extensions. The client side (masked frames
// out, a server's frames in) is here too, for the load generator and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace qyl::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes this side sends.
enum CloseCode : std::uint16_t {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kUnsupportedData = 1003,
  kInvalidData = 1007,
  kPolicyViolation = 1008,
  kTooBig = 1009,
};

// ---------------------------------------------------------------- handshake

// The request headers the handshake looks at, each header as often as it came.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Handshake {
  std::string Accept;       // the Sec-WebSocket-Accept token
  std::string Subprotocol;  // empty when none was agreed
};

// Checks an upgrade request and agrees a subprotocol: the first of `supported`, in its order and
// spelling, that the client offered (ignoring case). Every refusal reads
// "ws: bad handshake: <reason>".
Result<Handshake> CheckUpgrade(const Headers& headers, std::span<const std::string_view> supported);
// The standard base64 of SHA-1(key + the protocol's GUID).
std::string AcceptToken(std::string_view key);
// The 101 answer for an agreed handshake.
std::string SwitchingProtocols(const Handshake& h);

// The client's side: the upgrade request for `path` on `host` with a key (the base64 of 16 random
// bytes) and one subprotocol, and the check of the server's answer (`head`: its status line and
// headers, without the blank line): status 101, the upgrade headers, the key's accept token and
// the subprotocol. Refusals read "ws: bad handshake: <reason>".
std::string UpgradeRequest(std::string_view host, std::string_view path, std::string_view key,
                           std::string_view subprotocol);
Status CheckSwitchingProtocols(std::string_view head, std::string_view key, std::string_view subprotocol);

// ---------------------------------------------------------------- frames

// A server frame: FIN set, never masked, the shortest length form.
std::vector<std::uint8_t> EncodeFrame(Opcode op, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> EncodeClose(std::uint16_t code, std::string_view reason);
// Writes the header of a server frame into `out` (at most 10 bytes); returns its length.
std::size_t EncodeHeader(Opcode op, std::uint64_t payloadLen, std::uint8_t* out);

// Writes the header of a client frame, FIN set and masked with `key`, into `out` (at most 14
// bytes); returns its length.
std::size_t EncodeClientHeader(Opcode op, std::uint64_t payloadLen, const std::array<std::uint8_t, 4>& key,
                               std::uint8_t* out);
// Masks (or unmasks) `data` with `key`, the first byte at the key's first byte.
void MaskPayload(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key);

// The code to answer a client's close frame with: its own code when that may be sent, 1000 when
// it gave none, 1002 when its code is one that must never appear on the wire or the payload is a
// single byte, 1007 when its reason is not UTF-8.
std::uint16_t CloseReply(std::span<const std::uint8_t> closePayload);

struct Control {
  Opcode Op = kPing;
  std::uint8_t Len = 0;
  std::array<std::uint8_t, 125> Data{};
  std::span<const std::uint8_t> Payload() const { return {Data.data(), Len}; }
};

// Checks UTF-8 a byte at a time, so a text message split anywhere (across frames included) is
// judged as a whole: no overlong forms, no surrogates, nothing above U+10FFFF.
class UTF8Check {
 public:
  bool Step(std::uint8_t b);  // false: not UTF-8
  bool Complete() const { return need_ == 0; }  // no sequence left open

 private:
  std::uint8_t need_ = 0, lo_ = 0x80, hi_ = 0xBF;
};

// Why a stream of client frames was refused: the close code to send (RFC 6455: 1002 for a
// protocol violation, 1003 for text on a binary stream, 1007 for text that is not UTF-8, 1009 for
// a frame or message over the bound), the text for the log and the close frame's reason.
struct Failure {
  std::uint16_t Code = 0;
  std::string Text;    // for the log: "ws: client frame is not masked", ...
  std::string Reason;  // the close frame's reason text
};

// Decodes client frames of a binary stream as their bytes arrive, in place: nothing is allocated
// per frame, and a declared length is checked against the bound before any payload is read.
class Decoder {
 public:
  // `maxMessage` bounds one frame and one reassembled message.
  explicit Decoder(std::uint64_t maxMessage) : max_(maxMessage) {}
  // Text messages are then taken like binary ones instead of being refused (for a feed that
  // discards what the client sends).
  void AllowText() { allowText_ = true; }
  // Reads a server's frames instead, on a client: they must not be masked.
  void ReadServerFrames() { serverFrames_ = true; }

  // Consumes raw bytes. The unmasked payload bytes of binary messages are moved to the front of
  // `buf` and their count returned; completed control frames are appended to `controls`. Stops
  // at the first violation, after which `failed()` is set and nothing more is decoded.
  std::size_t Feed(std::span<std::uint8_t> buf, std::vector<Control>& controls);
  const std::optional<Failure>& failed() const { return failure_; }

 private:
  bool header(std::uint8_t b);  // false on failure
  void fail(std::uint16_t code, std::string text, std::string reason = {});

  std::uint64_t max_;
  bool allowText_ = false;
  bool serverFrames_ = false;
  std::optional<Failure> failure_;
  // The frame being read.
  std::array<std::uint8_t, 14> hdr_{};
  std::uint8_t hdrLen_ = 0, hdrNeed_ = 2;
  bool inPayload_ = false;
  std::uint8_t op_ = 0;
  std::uint64_t left_ = 0;   // payload bytes still to come
  std::uint8_t maskPos_ = 0;  // position in the masking key
  Control ctrl_;
  bool fin_ = false;
  // The message in progress.
  bool inMessage_ = false;
  bool textMessage_ = false;  // allowed text: its bytes are checked as UTF-8
  UTF8Check utf8_;
  std::uint64_t messageSize_ = 0;
};

}  // namespace qyl::ws
