/*
 * Turns raw bytes into WebSocket handshakes and frames and back, without touching a socket. On the
 * server, CheckUpgrade validates the request headers and fills a Handshake that SwitchingProtocols
 * then prints; on the client, UpgradeRequest comes first and CheckSwitchingProtocols later checks
 * the answer against the same key. The frame writers all build on EncodeHeader. Decoder::Feed
 * alternates between header bytes, handed one by one to header(), and payload runs, and keeps its
 * place between calls, so input may be split anywhere. A violation is stored in failure_ and ends
 * decoding for good.
 */
#include "ws/frame.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "util/base64.hpp"

namespace qyl::ws {

// ---------------------------------------------------------------- handshake

namespace {

const Error& errBadHandshake() {
  static const Error e = Error::Sentinel("ws: bad handshake");
  return e;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every comma-separated, trimmed piece of every header called `name`.
template <class F>
void eachToken(const Headers& headers, std::string_view name, F&& f) {
  // Empty pieces are passed on too: "a,,b" calls f with "a", "" and "b", and an empty header value
  // calls it once with "".
  for (const auto& [k, v] : headers) {
    if (!equalFold(k, name)) continue;
    std::string_view rest = v;
    while (true) {
      const std::size_t comma = rest.find(',');
      f(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The first match wins when a header is repeated, and an absent header looks the same as an empty
// one. The view points into `headers`, which must outlive it.
std::string_view first(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

// "Upgrade: websocket" and "Connection: upgrade", on both sides of the handshake.
Status upgradeHeaders(const Headers& headers) {
  // Upgrade must be this single value, while Connection is searched as a list, so "keep-alive,
  // Upgrade" passes.
  if (!equalFold(trim(first(headers, "Upgrade")), "websocket"))
    return Fail(Error::Detail(errBadHandshake(), "missing websocket upgrade header"));
  bool upgrade = false;
  eachToken(headers, "Connection", [&](std::string_view t) { upgrade = upgrade || equalFold(t, "upgrade"); });
  if (!upgrade) return Fail(Error::Detail(errBadHandshake(), "missing connection upgrade header"));
  return {};
}

}  // namespace

std::string AcceptToken(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key is hashed as the text that was sent, not decoded from base64 first. The 20-byte digest
  // becomes a 28-character token.
  std::string in(key);
  in += kGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), len), kBase64Std);
}

Result<Handshake> CheckUpgrade(const Headers& headers, std::span<const std::string_view> supported) {
  if (auto up = upgradeHeaders(headers); !up) return Fail(up.error());
  if (trim(first(headers, "Sec-WebSocket-Version")) != "13")
    return Fail(Error::Detail(errBadHandshake(), "unsupported websocket version"));
  const std::string_view key = trim(first(headers, "Sec-WebSocket-Key"));
  if (key.empty()) return Fail(Error::Detail(errBadHandshake(), "missing Sec-WebSocket-Key"));
  Handshake h;
  h.Accept = AcceptToken(key);
  // Looping over `supported` on the outside makes the server's order decide: with {a, b} supported
  // and "b, a" offered, a is chosen. No match is not an error; Subprotocol just stays empty.
  for (std::string_view s : supported) {
    bool offered = false;
    eachToken(headers, "Sec-WebSocket-Protocol", [&](std::string_view t) { offered = offered || equalFold(t, s); });
    if (offered) {
      h.Subprotocol = std::string(s);
      break;
    }
  }
  return h;
}

std::string SwitchingProtocols(const Handshake& h) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += h.Accept;
  out += "\r\n";
  // The header is left out when nothing was agreed, so the client is not told of a subprotocol
  // that was never chosen.
  if (!h.Subprotocol.empty()) out += "Sec-WebSocket-Protocol: " + h.Subprotocol + "\r\n";
  out += "\r\n";
  return out;
}

std::string UpgradeRequest(std::string_view host, std::string_view path, std::string_view key,
                           std::string_view subprotocol) {
  // The arguments go in unchanged, so each must already be valid at its place in an HTTP request.
  // The caller keeps `key`, since the answer can only be checked with it.
  std::string out = "GET ";
  out.append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
  out.append(key).append("\r\nSec-WebSocket-Protocol: ").append(subprotocol).append("\r\n\r\n");
  return out;
}

Status CheckSwitchingProtocols(std::string_view head, std::string_view key, std::string_view subprotocol) {
  const std::size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  const std::size_t sp = status.find(' ');
  // The prefix test runs first and guarantees a space at index 8, so the three characters compared
  // are those from index 9 on.
  if (!status.starts_with("HTTP/1.1 ") || status.substr(sp + 1, 3) != "101")
    return Fail(Error::Detail(errBadHandshake(), "answer \"" + std::string(status.substr(0, 100)) + "\""));
  Headers headers;
  // A head with no line break leaves no headers, and the upgrade check below then refuses it. A
  // line break after the last header is harmless, but an empty line before the end counts as
  // malformed because it has no colon.
  for (std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2); !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Error::Detail(errBadHandshake(), "malformed header line"));
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  if (auto up = upgradeHeaders(headers); !up) return up;
  // Compared exactly, unlike the other headers, because base64 is case-sensitive.
  if (first(headers, "Sec-WebSocket-Accept") != AcceptToken(key))
    return Fail(Error::Detail(errBadHandshake(), "wrong Sec-WebSocket-Accept"));
  if (!equalFold(first(headers, "Sec-WebSocket-Protocol"), subprotocol))
    return Fail(Error::Detail(errBadHandshake(), "subprotocol " + std::string(subprotocol) + " not agreed"));
  return {};
}

// ---------------------------------------------------------------- frames

std::size_t EncodeHeader(Opcode op, std::uint64_t payloadLen, std::uint8_t* out) {
  out[0] = 0x80 | op;
  if (payloadLen <= 125) {
    out[1] = static_cast<std::uint8_t>(payloadLen);
    return 2;
  }
  // The length goes out high byte first: 300 is 0x012C, written as 126, 0x01, 0x2C. 65535 still
  // fits this form; 65536 takes the eight-byte one.
  if (payloadLen <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payloadLen >> 8);
    out[3] = static_cast<std::uint8_t>(payloadLen);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payloadLen >> (56 - 8 * i));
  return 10;
}

std::size_t EncodeClientHeader(Opcode op, std::uint64_t payloadLen, const std::array<std::uint8_t, 4>& key,
                               std::uint8_t* out) {
  // The key follows directly after the length, so a 200-byte payload gets 4 + 4 = 8 header bytes.
  // The payload itself is not masked here; that is MaskPayload's job.
  const std::size_t n = EncodeHeader(op, payloadLen, out);
  out[1] |= 0x80;
  std::copy(key.begin(), key.end(), out + n);
  return n + 4;
}

void MaskPayload(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key) {
  // Eight bytes at a time: a load generator masks every byte it sends.
  std::uint8_t k8[8];
  // The key is repeated twice to fill a word. Key and data are both loaded with memcpy, so the
  // result does not depend on byte order or alignment.
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  std::uint64_t k;
  std::memcpy(&k, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= k;
    std::memcpy(data.data() + i, &v, 8);
  }
  // i is a multiple of 8 here, so the key continues in step: for 13 bytes, bytes 8 to 12 use key
  // bytes 0, 1, 2, 3, 0.
  for (; i < data.size(); ++i) data[i] ^= key[i & 3];
}

std::vector<std::uint8_t> EncodeFrame(Opcode op, std::span<const std::uint8_t> payload) {
  // Sized for the longest header, then cut to fit: a 5-byte payload starts with 15 bytes and ends
  // with 7.
  std::vector<std::uint8_t> out(10 + payload.size());
  const std::size_t h = EncodeHeader(op, payload.size(), out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(h));
  out.resize(h + payload.size());
  return out;
}

std::vector<std::uint8_t> EncodeClose(std::uint16_t code, std::string_view reason) {
  // The other two bytes are the code, and the decoder here refuses a control frame over 125.
  reason = reason.substr(0, 123);  // a control frame carries at most 125 bytes
  std::vector<std::uint8_t> p{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  p.insert(p.end(), reason.begin(), reason.end());
  return EncodeFrame(kClose, p);
}

bool UTF8Check::Step(std::uint8_t b) {
  if (need_ > 0) {
    // Only the second byte of a sequence can have a narrowed range, so 0xE0 0x80 (overlong) and
    // 0xED 0xA0 (a surrogate) fail here. The full continuation range is restored after it for the
    // bytes that follow.
    if (b < lo_ || b > hi_) return false;
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
    return true;
  }
  if (b < 0x80) return true;
  // The allowed range of the second byte rules out overlong forms, surrogates and code points
  // above U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) need_ = 1;
  else if (b == 0xE0) need_ = 2, lo_ = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need_ = 2;
  else if (b == 0xED) need_ = 2, hi_ = 0x9F;
  else if (b == 0xF0) need_ = 3, lo_ = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need_ = 3;
  else if (b == 0xF4) need_ = 3, hi_ = 0x8F;
  else return false;
  return true;
}

std::uint16_t CloseReply(std::span<const std::uint8_t> closePayload) {
  if (closePayload.empty()) return kNormal;
  if (closePayload.size() == 1) return kProtocolError;
  // The reason is judged before the code, so a payload with both wrong is answered with 1007. The
  // Complete() test catches a reason that ends in the middle of a character.
  UTF8Check reason;
  for (std::size_t i = 2; i < closePayload.size(); ++i)
    if (!reason.Step(closePayload[i])) return kInvalidData;
  if (!reason.Complete()) return kInvalidData;
  const std::uint16_t code = static_cast<std::uint16_t>(closePayload[0] << 8 | closePayload[1]);
  // 1004 is reserved, 1005, 1006 and 1015 stand for conditions and never travel, 1016 to 2999
  // are unassigned: none of them may be echoed.
  const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  return sendable ? code : std::uint16_t{kProtocolError};
}

void Decoder::fail(std::uint16_t code, std::string text, std::string reason) {
  failure_ = Failure{code, std::move(text), std::move(reason)};
}

// Takes one header byte; once the header is complete, checks it and prepares the payload.
bool Decoder::header(std::uint8_t b) {
  // hdr_ holds 14 bytes, the longest header possible: 2 fixed, 8 of length and 4 of key.
  hdr_[hdrLen_++] = b;
  // The first two bytes settle everything but a long length and the key, so a bad frame is refused
  // before more of it is awaited. A client frame with length code 126 then needs 2 + 2 + 4 = 8
  // header bytes.
  if (hdrLen_ == 2) {
    const bool fin = hdr_[0] & 0x80;
    op_ = hdr_[0] & 0x0F;
    const std::uint8_t len7 = hdr_[1] & 0x7F;
    fin_ = fin;
    // The comma expression records the failure and returns false in one statement.
    if (hdr_[0] & 0x70) return fail(kProtocolError, "ws: reserved bits set", "reserved bits set"), false;
    const bool masked = hdr_[1] & 0x80;
    if (!masked && !serverFrames_) return fail(kProtocolError, "ws: client frame is not masked", "frame not masked"), false;
    if (masked && serverFrames_) return fail(kProtocolError, "ws: server frame is masked", "frame masked"), false;
    if (op_ >= 8) {
      if (op_ != kClose && op_ != kPing && op_ != kPong) {
        char t[40];
        std::snprintf(t, sizeof t, "ws: unknown opcode 0x%X", op_);
        return fail(kProtocolError, t, "unknown opcode"), false;
      }
      // This bound also keeps Feed's copy within the 125 bytes of ctrl_.Data.
      if (len7 > 125 || !fin) return fail(kProtocolError, "ws: malformed control frame", "malformed control frame"), false;
    } else if (op_ > kBinary) {
      char t[40];
      std::snprintf(t, sizeof t, "ws: unknown opcode 0x%X", op_);
      return fail(kProtocolError, t, "unknown opcode"), false;
    } else if (op_ == kText && !allowText_) {
      return fail(kUnsupportedData, "ws: text frame on a binary stream", "binary frames required"), false;
    } else if (op_ != kContinuation && inMessage_) {
      return fail(kProtocolError, "ws: new data frame before the previous message finished", "unfinished message"), false;
    } else if (op_ == kContinuation && !inMessage_) {
      return fail(kProtocolError, "ws: continuation without a start frame", "continuation without a start"), false;
    }
    // A short unmasked frame's header is complete already.
    hdrNeed_ = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (serverFrames_ ? 0 : 4));
  }
  if (hdrLen_ < hdrNeed_) return true;
  // Complete: length, then (from a client) the masking key in the last four bytes.
  const std::uint8_t len7 = hdr_[1] & 0x7F;
  std::uint64_t len = len7;
  if (len7 == 126) len = std::uint64_t(hdr_[2]) << 8 | hdr_[3];
  if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | hdr_[2 + i];
  }
  if (op_ < 8) {
    // Continuations keep both values, so a character split between fragments is still checked as
    // one. textMessage_ must be set before op_ is rewritten below, or the text would lose its
    // UTF-8 check.
    if (op_ != kContinuation) {
      textMessage_ = op_ == kText && !serverFrames_;
      utf8_ = {};
    }
    if (op_ == kText) op_ = kBinary;  // allowed text is data like any other
    if (len > max_) return fail(kTooBig, "ws: frame of " + std::to_string(len) + " bytes exceeds limit", "message too big"), false;
    // messageSize_ holds the earlier fragments: with a limit of 100, fragments of 60 and 50 are
    // refused at the second, though each fits alone.
    if (messageSize_ + len > max_) return fail(kTooBig, "ws: fragmented message too large", "message too big"), false;
    messageSize_ += len;
    // Only data frames change the message state, so a ping between two fragments leaves the
    // message open.
    inMessage_ = !(hdr_[0] & 0x80);
    if (!inMessage_) messageSize_ = 0;
  } else {
    // Old bytes stay in Data; resetting Len is what hides them.
    ctrl_.Op = static_cast<Opcode>(op_);
    ctrl_.Len = 0;
  }
  left_ = len;
  maskPos_ = 0;
  inPayload_ = true;
  return true;
}

std::size_t Decoder::Feed(std::span<std::uint8_t> buf, std::vector<Control>& controls) {
  std::size_t in = 0, out = 0;
  while (in < buf.size() && !failure_) {
    if (!inPayload_) {
      // A failed header ends the loop, but payload already moved to the front of buf is still
      // returned, so the caller gets what came before the violation.
      if (!header(buf[in++])) break;
    } else if (left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size() - in));
      if (serverFrames_) {
        // Unmasked: data moves down in place, a control payload is copied out.
        if (op_ < 8) {
          // Source and target may overlap, which memcpy does not allow. out never passes in, so no
          // unread byte is overwritten.
          std::memmove(buf.data() + out, buf.data() + in, n);
          out += n;
        } else {
          std::memcpy(ctrl_.Data.data() + ctrl_.Len, buf.data() + in, n);
          ctrl_.Len = static_cast<std::uint8_t>(ctrl_.Len + n);
        }
      } else {
        // The key is the last four header bytes, so hdr_ must stay intact until the payload ends.
        // With hdrNeed_ at 8, it is bytes 4 to 7.
        const std::uint8_t* mask = hdr_.data() + hdrNeed_ - 4;
        if (op_ < 8 && textMessage_) {
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = buf[in + i] ^ mask[(maskPos_ + i) & 3];
            if (!utf8_.Step(c)) {
              fail(kInvalidData, "ws: text message is not UTF-8", "invalid UTF-8");
              return out;
            }
            buf[out++] = c;
          }
        } else if (op_ < 8) {
          for (std::size_t i = 0; i < n; ++i) buf[out++] = buf[in + i] ^ mask[(maskPos_ + i) & 3];
        } else {
          for (std::size_t i = 0; i < n; ++i) ctrl_.Data[ctrl_.Len++] = buf[in + i] ^ mask[(maskPos_ + i) & 3];
        }
      }
      in += n;
      left_ -= n;
      // Remembers the key position for a payload split between calls: after 6 bytes the next one
      // uses key byte 2.
      maskPos_ = static_cast<std::uint8_t>((maskPos_ + n) & 3);
    }
    // Tested in the same pass that completes a header, so an empty frame finishes even when its
    // header was the last input.
    if (inPayload_ && left_ == 0) {
      if (op_ >= 8) controls.push_back(ctrl_);
      // Only the final fragment must end on a whole character; earlier ones may stop inside one.
      if (op_ < 8 && fin_ && textMessage_ && !utf8_.Complete()) {
        fail(kInvalidData, "ws: text message is not UTF-8", "invalid UTF-8");
        break;
      }
      inPayload_ = false;
      hdrLen_ = 0;
      hdrNeed_ = 2;
    }
  }
  return out;
}

}  // namespace qyl::ws
