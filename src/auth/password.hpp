// The program's own password-hash format and the random tokens of sessions, API tokens and rule
// identifiers. Every function is pure and safe to call from any thread. Hashing and checking
// cost tens of milliseconds: call them off the network threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace qyl::auth {

// "pbkdf2-sha256$<iterations>$<salt>$<key>", salt and key in standard Base64 without padding.
inline constexpr std::string_view kHashScheme = "pbkdf2-sha256";
inline constexpr int kHashIterations = 210000;
inline constexpr int kMinHashIterations = 1000;
// Stored hashes may come from files and databases we do not write; these bounds keep one
// check from running for minutes (a 2^31-iteration hash would take hours).
inline constexpr int kMaxHashIterations = 10'000'000;
inline constexpr std::size_t kMaxHashKeyBytes = 64;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;

// "auth: empty password".
const Error& ErrEmptyPassword();

// A new hash of a non-empty password with a fresh random salt and kHashIterations.
Result<std::string> HashPassword(std::string_view password);

// As HashPassword with another iteration count, which must lie in
// [kMinHashIterations, kMaxHashIterations]; cheap hashes for tests.
Result<std::string> hashPasswordWithIterations(std::string_view password, int iterations);

// Whether the text is a well-formed stored hash.
bool ValidHash(std::string_view hash);

// Whether the password matches the stored hash; false for any malformed hash.
bool VerifyPassword(std::string_view hash, std::string_view password);

// n random bytes as URL-safe Base64 without padding (32 bytes give 43 characters).
Result<std::string> NewToken(std::size_t n);

// SHA-256 of the token text, URL-safe Base64 without padding: always 43 characters.
std::string HashToken(std::string_view token);

// PBKDF2 (RFC 8018) with HMAC-SHA-256; keyLen raw bytes.
Result<std::string> pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                                 std::size_t keyLen);

}  // namespace qyl::auth
