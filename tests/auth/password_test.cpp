/*
 * Checks PBKDF2 key derivation, the stored password hash format and the token helpers, using fixed
 * answers from outside the program as well as round trips. The derivation is tested first because
 * the later format tests build their own hashes from it. Those tests pair ValidHash with
 * VerifyPassword, so that a string the first refuses is also refused by the second even when its
 * key fits the password.
 */
#include "auth/password.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace {

using namespace qyl::auth;

// Goes through unsigned char because a plain char may be negative, and c >> 4 would then index
// before the digit table. Byte 0xc5 gives "c" (12) and then "5".
std::string hexOf(const std::string& bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// SHA-256 yields 32 bytes per block, so a keyLen of 64 makes the derivation join two blocks, while
// 16 makes it cut one short. The last two rows share their input, hence the 16-byte key is the
// first half of the 32-byte one.
TEST(Pbkdf2, KnownAnswers) {
  struct Case {
    const char* password;
    const char* salt;
    int iterations;
    std::size_t keyLen;
    const char* hex;
  } cases[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // The usual PBKDF2-HMAC-SHA-256 vector, and a key shorter than one block.
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"password", "salt", 4096, 16, "c5e46f04dcafecaa74d67609a5c805a6"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2SHA256(c.password, c.salt, c.iterations, c.keyLen);
    ASSERT_TRUE(key.has_value()) << c.password;
    EXPECT_EQ(hexOf(*key), c.hex) << c.password << " " << c.iterations;
  }
}

// 87 characters are 21 for "pbkdf2-sha256$210000$", 22 for a 16-byte salt in unpadded base64, 1
// for the separator and 43 for a 32-byte key. A change of the default count, salt or key length
// has to be followed here.
TEST(HashPassword, RealCostFormatRoundTrip) {
  auto h = HashPassword("s3cret pässword");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 87u);
  EXPECT_EQ(h->rfind("pbkdf2-sha256$210000$", 0), 0u);
  EXPECT_TRUE(ValidHash(*h));
  EXPECT_TRUE(VerifyPassword(*h, "s3cret pässword"));
  EXPECT_FALSE(VerifyPassword(*h, "s3cret passw0rd"));
}

// Equal passwords must give different strings, yet both must verify, which works only if the salt
// is read back from the stored hash.
TEST(HashPassword, FreshSaltEachTimeAndEmptyRefused) {
  auto a = hashPasswordWithIterations("pw", kMinHashIterations);
  auto b = hashPasswordWithIterations("pw", kMinHashIterations);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPassword(*a, "pw"));
  EXPECT_TRUE(VerifyPassword(*b, "pw"));

  auto e = HashPassword("");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "auth: empty password");
  EXPECT_TRUE(e.error().Is(ErrEmptyPassword()));
  // One below the minimum is an error; the count is not raised to the minimum silently.
  EXPECT_FALSE(hashPasswordWithIterations("pw", kMinHashIterations - 1).has_value());
}

// Hashes in the stored format made outside this program: `openssl kdf` (OpenSSL 3.0 command
// line) with salt 00112233445566778899aabbccddeeff, encoded with coreutils base64, padding cut.
constexpr const char* kForeign1000 = "pbkdf2-sha256$1000$ABEiM0RVZneImaq7zN3u/w$TFgFUmhoyRWky6Q9dexrCg";  // "correct horse", 16-byte key
constexpr const char* kForeign210k =
    "pbkdf2-sha256$210000$ABEiM0RVZneImaq7zN3u/w$WNdNGKtHI53XzS6QjOXIEM14RPeNo6BlhNy2CbZyP+U";  // "s3cr3t-Admin"

// The two keys are 22 and 43 base64 characters long, that is 16 and 32 bytes. Both must verify, so
// the length to derive has to follow the stored key and cannot be fixed at 32.
TEST(VerifyPassword, HashesFromAnotherTool) {
  EXPECT_TRUE(ValidHash(kForeign1000));
  EXPECT_TRUE(VerifyPassword(kForeign1000, "correct horse"));
  EXPECT_FALSE(VerifyPassword(kForeign1000, "correct horsf"));
  EXPECT_FALSE(VerifyPassword(kForeign1000, ""));
  EXPECT_TRUE(VerifyPassword(kForeign210k, "s3cr3t-Admin"));
}

// Builds "pbkdf2-sha256$<iter>$<salt>$<key>" with a key that is right for the password, so that
// only the format rule under test can refuse it.
std::string craft(const std::string& scheme, const std::string& iterText, int iter, const std::string& pw) {
  // The salt is 16 bytes of text, used raw for the derivation and encoded only for the output.
  // iterText is what gets written and iter is what gets computed, so a row can write "1e3" over a
  // key made with 1000 rounds.
  const std::string salt = "0123456789abcdef";
  auto key = pbkdf2SHA256(pw, salt, iter, 32);
  return scheme + "$" + iterText + "$" + qyl::EncodeBase64(salt, qyl::kBase64RawStd) + "$" +
         qyl::EncodeBase64(*key, qyl::kBase64RawStd);
}

// Two rows rest on base64 lengths. The salt cut to 21 characters leaves one over after five groups
// of four, which no byte count produces, and 87 characters decode to 65 bytes, one above the
// limit.
TEST(ValidHash, FormatRules) {
  const std::string pw = "hunter2";
  const std::string good = craft("pbkdf2-sha256", "1000", 1000, pw);
  ASSERT_TRUE(ValidHash(good));
  ASSERT_TRUE(VerifyPassword(good, pw));

  const std::string salt = qyl::EncodeBase64("0123456789abcdef", qyl::kBase64RawStd);
  struct Case {
    std::string hash;
    bool valid;
    const char* why;
  } cases[] = {
      {craft("pbkdf2-sha256", "+1000", 1000, pw), true, "signed count"},
      {craft("pbkdf2-sha256", "0001000", 1000, pw), true, "leading zeros"},
      {craft("pbkdf2-sha256", "999", 999, pw), false, "999 iterations"},
      {craft("pbkdf2-sha256", "-1000", 1000, pw), false, "negative count"},
      {craft("pbkdf2-sha256", "1e3", 1000, pw), false, "not decimal"},
      {craft("pbkdf2-sha256", "", 1000, pw), false, "empty count"},
      {craft("PBKDF2-SHA256", "1000", 1000, pw), false, "scheme in capitals"},
      {good.substr(good.find('$') + 1), false, "three fields"},
      {good + "$", false, "five fields"},
      {"x$" + good, false, "five fields, scheme moved"},
      {"pbkdf2-sha256$1000$" + salt + "==$" + good.substr(good.rfind('$') + 1), false, "padding in salt"},
      {good + "=", false, "padding in key"},
      {"pbkdf2-sha256$1000$-_8$" + good.substr(good.rfind('$') + 1), false, "URL-safe alphabet in salt"},
      {"pbkdf2-sha256$1000$" + salt.substr(0, 21) + "$" + good.substr(good.rfind('$') + 1), false,
       "salt of impossible length"},
      {good.substr(0, good.rfind('$') + 1), false, "empty key"},
      {"pbkdf2-sha256$1000$$" + good.substr(good.rfind('$') + 1), true, "empty salt decodes"},
      {"pbkdf2-sha256$1000$" + salt + "$" + std::string(87, 'A'), false, "key longer than 64 bytes"},
      {"pbkdf2-sha256$10000001$" + salt + "$AAAA", false, "count above the bound"},
      {"pbkdf2-sha256$99999999999999999999999$" + salt + "$AAAA", false, "count overflows"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHash(c.hash), c.valid) << c.why << ": " << c.hash;
    if (!c.valid) {
      EXPECT_FALSE(VerifyPassword(c.hash, pw)) << c.why;
    }
  }
  // The signed and zero-padded counts still verify against the right key.
  EXPECT_TRUE(VerifyPassword(cases[0].hash, pw));
  // These two checks pick rows by position, so the signed and zero-padded rows must stay first in
  // the table.
  EXPECT_TRUE(VerifyPassword(cases[1].hash, pw));
}

// Unpadded base64 turns 32 bytes into 43 characters (ten groups of four, then three for the last
// two bytes) and 12 bytes into 16. The character check keeps tokens within the URL-safe alphabet
// without "=".
TEST(Tokens, NewTokenAndDigest) {
  auto t = NewToken(32);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto u = NewToken(32);
  ASSERT_TRUE(u.has_value());
  EXPECT_NE(*t, *u);
  EXPECT_EQ(NewToken(12)->size(), 16u);
  EXPECT_EQ(NewToken(0)->size(), 0u);

  // Reference: printf abc | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '='
  EXPECT_EQ(HashToken("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(HashToken(*t), HashToken(*t));
  EXPECT_EQ(HashToken(*t).size(), 43u);
  EXPECT_NE(HashToken(*t), HashToken(*u));
}

}  // namespace
