// Base64 (RFC 4648) for every module: password-hash fields and tokens (no padding), binary
// JSON fields (padded). Decoding is strict about the alphabet and the padding, so a text that
// one writer would never produce is refused instead of read as something else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace qyl {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  URLSafe,   // A-Z a-z 0-9 - _
};

// Encoding: whether '=' is written up to a multiple of 4 characters. Decoding: whether it is
// required there (Padded) or refused anywhere (Unpadded).
enum class Base64Padding { Padded, Unpadded };

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Padded;
};

// Standard alphabet, padded: binary fields in JSON.
inline constexpr Base64Options kBase64Std{Base64Alphabet::Standard, Base64Padding::Padded};
// Standard alphabet, no padding: password-hash fields.
inline constexpr Base64Options kBase64RawStd{Base64Alphabet::Standard, Base64Padding::Unpadded};
// URL-safe alphabet, no padding: tokens.
inline constexpr Base64Options kBase64RawURL{Base64Alphabet::URLSafe, Base64Padding::Unpadded};

// "invalid base64"; decoding failures are Detail()s of it.
const Error& ErrInvalidBase64();

std::string EncodeBase64(std::string_view bytes, Base64Options opts = kBase64Std);
std::string EncodeBase64(std::span<const std::uint8_t> bytes, Base64Options opts = kBase64Std);

// Refuses characters outside the chosen alphabet (whitespace included), '=' anywhere but the
// last one or two places of padded text, padded text whose length is not a multiple of 4, and
// lengths that no byte count encodes to (4k+1). Non-zero bits left over in the last character
// are ignored, as other encoders' output may carry them.
Result<std::string> DecodeBase64(std::string_view text, Base64Options opts = kBase64Std);
Result<std::vector<std::uint8_t>> DecodeBase64Bytes(std::string_view text, Base64Options opts = kBase64Std);

}  // namespace qyl
