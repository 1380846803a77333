#include "auth/backendpassword.hpp"

#include <crypt.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "auth/password.hpp"

namespace qyl::auth {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimLower(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Equal length required; equal-length inputs take the same time whatever their content.
bool constantEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) {
    ERR_clear_error();
    return {};  // matches no stored digest
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost, "$", then 22 salt and 31 hash characters.
bool bcryptShape(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > kMaxBcryptCost) return false;
  for (char c : h.substr(7)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool bcryptEqual(std::string_view stored, std::string_view given) {
  // Only bcrypt settings reach crypt_r: it would otherwise accept MD5, SHA-crypt or DES values.
  if (!bcryptShape(stored)) return false;
  // bcrypt uses the first 72 bytes; cutting longer passwords there gives the same result and
  // stays under libxcrypt's own passphrase limit.
  if (given.size() > 72) given = given.substr(0, 72);
  // crypt_r takes a C string: a password with a NUL inside would be silently cut short there.
  if (given.find('\0') != std::string_view::npos) return false;
  std::string phrase(given);
  std::string setting(stored);
  auto data = std::make_unique<crypt_data>();  // about 32 KiB, zeroed: too large for a coroutine stack
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  return constantEqual(out, stored);
}

}  // namespace

std::string sha256Sum(std::string_view text) { return hexDigest(EVP_sha256(), text); }
std::string sha512Sum(std::string_view text) { return hexDigest(EVP_sha512(), text); }

bool hexEqual(std::string_view computed, std::string_view stored) {
  return !computed.empty() && constantEqual(computed, trimLower(stored));
}

bool validHashFormat(std::string_view format) {
  const std::string f = trimLower(format);
  return f.empty() || f == "plain" || f == "plaintext" || f == "sha256" || f == "sha512" || f == "bcrypt" ||
         f == "pbkdf2" || f == "pbkdf2-sha256";
}

bool verifyPassword(std::string_view format, std::string_view stored, std::string_view given) {
  const std::string f = trimLower(format);
  if (f.empty() || f == "plain" || f == "plaintext") return constantEqual(stored, given);
  if (f == "sha256") return hexEqual(sha256Sum(given), stored);
  if (f == "sha512") return hexEqual(sha512Sum(given), stored);
  if (f == "bcrypt") return bcryptEqual(stored, given);
  if (f == "pbkdf2" || f == "pbkdf2-sha256") return VerifyPassword(stored, given);
  return false;
}

}  // namespace qyl::auth
