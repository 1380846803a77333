#include "auth/backendpassword.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace qyl::auth;
using namespace std::string_literals;

constexpr const char* kPw = "Tr0ub4dor&3";
// printf '%s' 'Tr0ub4dor&3' | sha256sum / sha512sum (coreutils).
constexpr const char* kSha256 = "48486e1514e842346ff405b1e45f44059ae82619f2306f99d0940dcb386e91f7";
constexpr const char* kSha512 =
    "c72bb621c7040cf4b6474063a9a7972690e252f35adbe7cfaff5b1ee2316efe7"
    "382e723d41e013a2bfbc33c3007c50c5847d21a889cce838536eac727808de40";
// htpasswd -nbB -C 5 mqttuser 'Tr0ub4dor&3' (apache2-utils 2.4.72).
constexpr const char* kBcryptHtpasswd = "$2y$05$czvDWkVQH4ISiSP5VIXLxujv4h/VoHogGKGIHwjPLQhRQClsDGNJq";
// htpasswd -nbB -C 4 u 'pässwörd' (UTF-8 bytes).
constexpr const char* kBcryptUTF8 = "$2y$04$KqThyYVMvnTRfvg41vAxNuRz8j//e2wSxkXAQnFdUsJ/DN.7PtNjK";
// htpasswd -nbB -C 4 u with 72 times "a": bcrypt reads no further than 72 bytes.
constexpr const char* kBcrypt72 = "$2y$04$B3KyUC5bNUJNLD/vizKnvOVQNbYovhkAxjumOj3WWI7MKdMQXML0.";
// The published crypt_blowfish test vector for "U*U".
constexpr const char* kBcryptOpenwall = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
// openssl passwd -1 / -6 -salt abcdefgh 'Tr0ub4dor&3': valid crypt(3) values, but not bcrypt.
constexpr const char* kMD5Crypt = "$1$abcdefgh$FErPkDeIHv781e9EexumS.";
constexpr const char* kSHA512Crypt =
    "$6$abcdefgh$4U6jebhBw.wRMvkXtOStfkrjBM/.iDeiWvfh4qpnUke7UGqEpD4aifufCgop0XRNXWgsGN1Da9is/9zY7KCTl.";
// openssl kdf PBKDF2 (see password_test.cpp): "correct horse", 1000 iterations.
constexpr const char* kPbkdf2 = "pbkdf2-sha256$1000$ABEiM0RVZneImaq7zN3u/w$TFgFUmhoyRWky6Q9dexrCg";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(BackendVerifyPassword, EveryFormat) {
  const std::string a72(72, 'a');
  struct Case {
    std::string format, stored, given;
    bool want;
  } cases[] = {
      {"", "secret", "secret", true},
      {"plain", "secret", "secret", true},
      {" PlainText\t", "secret", "secret", true},
      {"plain", "secret", "Secret", false},
      {"plain", "secret", "secret2", false},
      {"plain", "secret ", "secret", false},
      {"plain", "se\0ret"s, "se\0ret"s, true},
      {"plain", "se\0ret"s, "se\0reT"s, false},

      {"sha256", kSha256, kPw, true},
      {" SHA256 ", "  " + upper(kSha256) + "\n", kPw, true},
      {"sha256", kSha256, "Tr0ub4dor&4", false},
      {"sha256", std::string(kSha256).substr(0, 63), kPw, false},
      {"sha256", kSha512, kPw, false},
      {"sha512", kSha512, kPw, true},
      {"SHA512", upper(kSha512), kPw, true},
      {"sha512", kSha512, "tr0ub4dor&3", false},
      {"sha512", kSha256, kPw, false},

      {"bcrypt", kBcryptHtpasswd, kPw, true},
      {"BCRYPT", kBcryptHtpasswd, "Tr0ub4dor&", false},
      {"bcrypt", kBcryptUTF8, "pässwörd", true},
      {"bcrypt", kBcryptUTF8, "passwort", false},
      {"bcrypt", kBcryptOpenwall, "U*U", true},
      {"bcrypt", kBcryptOpenwall, "U*V", false},
      {"bcrypt", kBcrypt72, a72, true},
      {"bcrypt", kBcrypt72, a72 + std::string(600, 'b'), true},
      {"bcrypt", kBcrypt72, a72.substr(1), false},
      // A NUL would end the C string crypt_r sees: "U*U\0x" must not pass as "U*U".
      {"bcrypt", kBcryptOpenwall, "U*U\0x"s, false},
      // crypt_r would accept these for the right password; the format says bcrypt.
      {"bcrypt", kMD5Crypt, kPw, false},
      {"bcrypt", kSHA512Crypt, kPw, false},
      {"bcrypt", " "s + kBcryptHtpasswd, kPw, false},
      {"bcrypt", "", kPw, false},
      // Cost 17: refused by shape, without spending 2^17 rounds.
      {"bcrypt", "$2y$17$czvDWkVQH4ISiSP5VIXLxujv4h/VoHogGKGIHwjPLQhRQClsDGNJq", kPw, false},

      {"pbkdf2", kPbkdf2, "correct horse", true},
      {" PBKDF2-SHA256", kPbkdf2, "correct horse", true},
      {"pbkdf2", kPbkdf2, "correct horses", false},
      {"pbkdf2", "correct horse", "correct horse", false},

      {"md5", "900150983cd24fb0d6963f7d28e17f72", "abc", false},
      {"md5", "abc", "abc", false},
      {"sha1", "abc", "abc", false},
      {"plain text", "abc", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyPassword(c.format, c.stored, c.given), c.want)
        << "format=" << c.format << " stored=" << c.stored << " given=" << c.given;
  }
}

TEST(BackendVerifyPassword, FormatNames) {
  for (const char* f : {"", "  ", "plain", "PLAIN", "plaintext", " sha256", "SHA512 ", "bcrypt", "pbkdf2",
                        "Pbkdf2-Sha256"}) {
    EXPECT_TRUE(validHashFormat(f)) << f;
  }
  for (const char* f : {"md5", "sha1", "pbkdf2-sha512", "bcrypt2", "plain text", "sha-256"}) {
    EXPECT_FALSE(validHashFormat(f)) << f;
  }
}

TEST(BackendVerifyPassword, DigestsAndHexCompare) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha512Sum("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");

  const std::string h = sha256Sum("abc");
  EXPECT_TRUE(hexEqual(h, h));
  EXPECT_TRUE(hexEqual(h, " \t" + upper(h) + "\r\n"));
  EXPECT_FALSE(hexEqual(h, h.substr(0, 63)));
  EXPECT_FALSE(hexEqual(h, h + "0"));
  EXPECT_FALSE(hexEqual(h, h.substr(0, 63) + "e"));
  EXPECT_FALSE(hexEqual("", ""));  // a failed digest matches nothing
}

}  // namespace
