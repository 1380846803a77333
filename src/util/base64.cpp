/*
 * Turns bytes into Base64 text and back, for two alphabets, with or without padding. The public
 * functions are thin overloads around one encoder and one decoder template, which fills either a
 * string or a byte vector. Each alphabet has a reverse table built at compile time, so decoding
 * costs one lookup per character.
 */
#include "util/base64.hpp"

#include <array>
#include <string>

namespace qyl {

namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: the slot of each of its characters holds that character's 6-bit value,
// every other slot -1. '=' is in neither alphabet, so padding left in the text is refused like a
// stray character.
constexpr DecodeTable makeTable(const char* chars) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(chars[k])] = static_cast<std::int8_t>(k);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStdChars);
constexpr DecodeTable kURLTable = makeTable(kURLChars);

std::string encode(const unsigned char* in, std::size_t n, Base64Options opts) {
  const char* a = opts.alphabet == Base64Alphabet::URLSafe ? kURLChars : kStdChars;
  const bool pad = opts.padding == Base64Padding::Padded;
  std::string out;
  // The exact final length: 4 bytes make 8 characters padded and (4 * 4 + 2) / 3 = 6 unpadded.
  out.reserve(pad ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += a[v >> 18];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    // The one or two bytes left are shifted up as if zero bytes followed. A single 0xFF gives the
    // indexes 63 and 48, so "/w==" in the padded standard form.
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    out += a[v >> 18];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

template <class Out>
Result<Out> decode(std::string_view text, Base64Options opts) {
  if (opts.padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) {
      return Fail(Error::Detail(ErrInvalidBase64(), "length " + std::to_string(text.size()) + " is not a multiple of 4"));
    }
    // At most two '=', and only at the very end; one anywhere else fails the alphabet check.
    for (int k = 0; k < 2 && text.ends_with('='); ++k) text.remove_suffix(1);
  }
  // 4k+1 characters carry 6 bits of a byte: no byte count encodes to that.
  if (text.size() % 4 == 1) {
    return Fail(Error::Detail(ErrInvalidBase64(), "truncated at length " + std::to_string(text.size())));
  }
  const DecodeTable& table = opts.alphabet == Base64Alphabet::URLSafe ? kURLTable : kStdTable;
  Out out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t d = table[static_cast<unsigned char>(text[i])];
    if (d < 0) {
      return Fail(Error::Detail(ErrInvalidBase64(), "unexpected character at offset " + std::to_string(i)));
    }
    // At most 6 bits wait between characters, so bits never exceeds 12 here; whatever lies above
    // them has already been written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>(acc >> bits & 0xFF));
    }
  }
  return out;
}

}  // namespace

const Error& ErrInvalidBase64() {
  static const Error e = Error::Sentinel("invalid base64");
  return e;
}

std::string EncodeBase64(std::string_view bytes, Base64Options opts) {
  // Read as unsigned, since a signed char above 127 would spread its sign bit over the shifted
  // value.
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), opts);
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes, Base64Options opts) {
  return encode(bytes.data(), bytes.size(), opts);
}

Result<std::string> DecodeBase64(std::string_view text, Base64Options opts) { return decode<std::string>(text, opts); }

Result<std::vector<std::uint8_t>> DecodeBase64Bytes(std::string_view text, Base64Options opts) {
  return decode<std::vector<std::uint8_t>>(text, opts);
}

}  // namespace qyl
