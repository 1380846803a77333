// Password checks of the MQTT authentication backends: external user lists may store clear text,
// hexadecimal SHA-256 or SHA-512, bcrypt hashes, or the program's own PBKDF2 format.
#pragma once

#include <string>
#include <string_view>

namespace qyl::auth {

// bcrypt costs above this are refused: each step doubles the work, and a cost of 31 would keep a
// worker busy for more than a day per attempt.
inline constexpr int kMaxBcryptCost = 16;

// Whether `given` matches `stored` under the named format ("", "plain", "plaintext", "sha256",
// "sha512", "bcrypt", "pbkdf2", "pbkdf2-sha256"; case and surrounding blanks ignored). Any other
// format, and any malformed stored value, answers false.
bool verifyPassword(std::string_view format, std::string_view stored, std::string_view given);

// Whether the format name is one of those above, after trimming and lower-casing.
bool validHashFormat(std::string_view format);

// Lower-case hexadecimal digests: 64 and 128 digits.
std::string sha256Sum(std::string_view text);
std::string sha512Sum(std::string_view text);

// Compares a computed lower-case hex digest with a stored one (trimmed and lower-cased first):
// equal length, then every byte in constant time.
bool hexEqual(std::string_view computed, std::string_view stored);

}  // namespace qyl::auth
