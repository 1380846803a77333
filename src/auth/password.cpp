/*
 * Turns passwords into self-describing PBKDF2 hash strings and checks them, and makes and digests
 * random tokens. HashPassword draws a salt, derives a key and joins scheme, iteration count, salt
 * and key with "$"; VerifyPassword has parseHash split and check that text, then repeats the
 * derivation with the stored parameters and compares the keys. Because the count travels inside
 * each hash, changing the default leaves existing hashes usable.
 */
#include "auth/password.hpp"

#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/base64.hpp"

namespace qyl::auth {

namespace {

// The text of the most recent OpenSSL error of this thread, for "%w".
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::string> randomBytes(std::size_t n) {
  // RAND_bytes takes its length as an int, so a larger count would not survive the cast below.
  if (n > static_cast<std::size_t>(INT_MAX)) return Fail("byte count too large");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(opensslError());
  }
  return out;
}

// Decimal with an optional sign, as strconv-style integer parsing accepts it.
bool parseIterations(std::string_view s, long long& out) {
  bool neg = false;
  // The sign is taken off by hand because from_chars does not accept a leading "+".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be digits: "1000x" parses as 1000 but stops short of the end and is
  // refused.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

struct parsedHash {
  int iterations = 0;
  std::string salt;
  std::string key;
};

// Splits at each "$" and accepts exactly four fields. On failure out may be partly filled, so
// callers use it only after true.
bool parseHash(std::string_view hash, parsedHash& out) {
  std::string_view fields[4];
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = hash.find('$', start);
    // Tested before the store below, which keeps n within the array: for "a$b$c$d$e" the fifth
    // pass stops here.
    if (n == 4) return false;  // a fifth field
    fields[n++] = hash.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (n != 4 || fields[0] != kHashScheme) return false;
  long long iter = 0;
  // The range is checked on the wide value, so the later narrowing to int cannot change it.
  if (!parseIterations(fields[1], iter) || iter < kMinHashIterations || iter > kMaxHashIterations) {
    return false;
  }
  auto salt = DecodeBase64(fields[2], kBase64RawStd);
  auto key = DecodeBase64(fields[3], kBase64RawStd);
  if (!salt || !key) return false;
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  // An empty key must be refused: VerifyPassword would derive zero bytes and the comparison would
  // match every password.
  if (out.key.empty() || out.key.size() > kMaxHashKeyBytes) return false;
  out.iterations = static_cast<int>(iter);
  return true;
}

}  // namespace

const Error& ErrEmptyPassword() {
  static const Error e = Error::Sentinel("auth: empty password");
  return e;
}

Result<std::string> pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                                 std::size_t keyLen) {
  // OpenSSL takes these lengths as int. Only a positive count is required here; the narrower
  // limits for stored hashes are applied by hashPasswordWithIterations and parseHash.
  if (iterations < 1 || keyLen > static_cast<std::size_t>(INT_MAX) ||
      password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("auth: key derivation parameters out of range");
  }
  std::string key(keyLen, '\0');
  // A non-null pointer even for empty inputs: OpenSSL treats a null password specially.
  static const char empty[1] = {0};
  const char* pw = password.empty() ? empty : password.data();
  const unsigned char* sl = reinterpret_cast<const unsigned char*>(salt.empty() ? empty : salt.data());
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), sl, static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Fail("auth: deriving key: " + opensslError());
  }
  return key;
}

Result<std::string> hashPasswordWithIterations(std::string_view password, int iterations) {
  if (password.empty()) return Fail(ErrEmptyPassword());
  if (iterations < kMinHashIterations || iterations > kMaxHashIterations) {
    return Fail("auth: iteration count out of range");
  }
  // A fresh salt for each call means that the same password hashed twice gives two different
  // strings. Its 16 bytes encode to 22 characters, the 32-byte key to 43.
  auto salt = randomBytes(kSaltBytes);
  if (!salt) return Fail(Error::Wrap(salt.error(), "auth: reading random salt: " + salt.error().Text()));
  auto key = pbkdf2SHA256(password, *salt, iterations, kKeyBytes);
  if (!key) return Fail(key.error());
  std::string out(kHashScheme);
  out += '$';
  out += std::to_string(iterations);
  out += '$';
  out += EncodeBase64(*salt, kBase64RawStd);
  out += '$';
  out += EncodeBase64(*key, kBase64RawStd);
  return out;
}

Result<std::string> HashPassword(std::string_view password) {
  return hashPasswordWithIterations(password, kHashIterations);
}

bool ValidHash(std::string_view hash) {
  parsedHash h;
  return parseHash(hash, h);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  parsedHash h;
  if (!parseHash(hash, h)) return false;
  // The derived length follows the stored key, so hashes made with a key size other than kKeyBytes
  // can still be checked.
  auto key = pbkdf2SHA256(password, h.salt, h.iterations, h.key.size());
  if (!key || key->size() != h.key.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the keys differ, so timing does not show how much
  // matched. It reads h.key.size() bytes from both, hence the size check above.
  return CRYPTO_memcmp(key->data(), h.key.data(), h.key.size()) == 0;
}

Result<std::string> NewToken(std::size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "auth: reading random token: " + bytes.error().Text()));
  return EncodeBase64(*bytes, kBase64RawURL);
}

// Without a salt, the same token gives the same digest each time, so a digest can be compared or
// looked up directly, unlike a password hash.
std::string HashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; an empty digest matches no stored one.
    ERR_clear_error();
    return {};
  }
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), len), kBase64RawURL);
}

}  // namespace qyl::auth
