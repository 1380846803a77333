/*
 * Checks Base64 encoding and decoding over both alphabets and both padding forms. Exact texts are
 * pinned first, then every byte value makes the round trip, and last come the texts a decoder must
 * refuse and the stray bits it lets pass. The options given to a call choose the alphabet and the
 * padding, and a decoder does not guess: text that shows the other form is an error. The tests
 * share only constants, so they can run in any order.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qyl::Base64Alphabet;
using qyl::Base64Options;
using qyl::Base64Padding;
using qyl::DecodeBase64;
using qyl::EncodeBase64;

// The fourth combination, next to the three library constants used below.
constexpr Base64Options kURLPadded{Base64Alphabet::URLSafe, Base64Padding::Padded};

// Only for traces: a failing round trip reads "url/padded 3", naming the options and the length.
std::string optsName(Base64Options o) {
  return std::string(o.alphabet == Base64Alphabet::URLSafe ? "url" : "std") +
         (o.padding == Base64Padding::Padded ? "/padded" : "/raw");
}

// RFC 4648 section 10, padded and with the padding cut; every form also decodes back, and
// each decoder refuses the other padding form.
TEST(Base64, RFC4648Vectors) {
  struct Case {
    std::string plain, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncodeBase64(c.plain, qyl::kBase64Std), c.padded);
    EXPECT_EQ(EncodeBase64(c.plain, qyl::kBase64RawStd), c.raw);
    // These texts hold no '+' or '/', so the URL-safe alphabet gives the same.
    EXPECT_EQ(EncodeBase64(c.plain, qyl::kBase64RawURL), c.raw);
    EXPECT_EQ(EncodeBase64(c.plain, kURLPadded), c.padded);

    auto p = DecodeBase64(c.padded, qyl::kBase64Std);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, c.plain);
    auto r = DecodeBase64(c.raw, qyl::kBase64RawStd);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.plain);
    // Plain texts of 0, 3 or 6 bytes fill whole groups and need no padding, so both forms are the
    // same text and neither decoder has a reason to refuse it.
    if (c.padded != c.raw) {
      EXPECT_FALSE(DecodeBase64(c.raw, qyl::kBase64Std));
      EXPECT_FALSE(DecodeBase64(c.padded, qyl::kBase64RawStd));
    }
  }
}

// 0xfb 0xff uses the two characters where the alphabets differ; each decoder refuses the other's.
TEST(Base64, Alphabets) {
  // In groups of six bits these bytes are 62, 63, 62, 63, so each output character is one of the
  // two that differ.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(EncodeBase64(bytes, qyl::kBase64Std), "+/+/");
  EXPECT_EQ(EncodeBase64(bytes, qyl::kBase64RawURL), "-_-_");
  // Two bytes leave four bits for the third character; filled up with zeros they make 60, which is
  // "8" in both alphabets.
  EXPECT_EQ(EncodeBase64(std::string_view("\xfb\xff"), qyl::kBase64Std), "+/8=");
  EXPECT_EQ(EncodeBase64(std::string_view("\xfb\xff"), kURLPadded), "-_8=");

  // A refusal turns into "?", which fails the comparison instead of reading a missing value.
  EXPECT_EQ(DecodeBase64("+/+/", qyl::kBase64Std).value_or("?"), bytes);
  EXPECT_EQ(DecodeBase64("-_-_", qyl::kBase64RawURL).value_or("?"), bytes);
  EXPECT_EQ(DecodeBase64("-_8=", kURLPadded).value_or("?"), "\xfb\xff");
  EXPECT_FALSE(DecodeBase64("-_-_", qyl::kBase64Std));
  EXPECT_FALSE(DecodeBase64("+/+/", qyl::kBase64RawURL));
}

// Every byte value and every tail length, through both the text and the byte-vector forms.
TEST(Base64, RoundTripsAllBytes) {
  std::string all;
  // From 128 on, these are negative where char is signed, which would show up an encoder that
  // forgets to convert to unsigned.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64Options o : {qyl::kBase64Std, qyl::kBase64RawStd, qyl::kBase64RawURL, kURLPadded}) {
    // The long lengths cover each remainder by three: 254 leaves 2, 255 leaves 0, and 256 leaves 1
    // and holds every byte value.
    for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 254u, 255u, 256u}) {
      SCOPED_TRACE(optsName(o) + " " + std::to_string(n));
      const std::string plain = all.substr(0, n);
      const std::string enc = EncodeBase64(plain, o);
      auto back = DecodeBase64(enc, o);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, plain);

      const std::vector<std::uint8_t> vec(plain.begin(), plain.end());
      EXPECT_EQ(EncodeBase64(std::span<const std::uint8_t>(vec), o), enc);
      auto bytes = qyl::DecodeBase64Bytes(enc, o);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(*bytes, vec);
    }
  }
}

TEST(Base64, Refusals) {
  struct Case {
    // A std::string keeps the NUL case whole; as a C string it would end at "Zm", which is valid
    // raw text.
    std::string text;
    Base64Options opts;
    const char* why;
  } cases[] = {
      {"Zg=", qyl::kBase64Std, "length not a multiple of 4"},
      {"Zg", qyl::kBase64Std, "padding missing"},
      {"Z===", qyl::kBase64Std, "three padding characters"},
      {"====", qyl::kBase64Std, "padding only"},
      {"Zm=v", qyl::kBase64Std, "padding inside the last group"},
      {"Zg==Zm9v", qyl::kBase64Std, "padding before the last group"},
      {"Zm9vYmF\n", qyl::kBase64Std, "newline"},
      {"Zm9v YmF", qyl::kBase64Std, "space"},
      {"not base64!", qyl::kBase64Std, "punctuation"},
      {"Zg==", qyl::kBase64RawStd, "padding where none is allowed"},
      {"Zm8=", qyl::kBase64RawURL, "padding where none is allowed, URL-safe"},
      {"Z", qyl::kBase64RawStd, "one character"},
      {"Zm9vY", qyl::kBase64RawStd, "4k+1 characters"},
      {"Zm9v!", qyl::kBase64RawStd, "punctuation"},
      {"Zm 9v", qyl::kBase64RawStd, "space"},
      {"Zm9v\xc3\xa9", qyl::kBase64RawStd, "non-ASCII"},
      {std::string("Zm\0v", 4), qyl::kBase64RawStd, "NUL byte"},
  };
  // Several texts have a length that fits, such as the eight characters with a newline, so the
  // character itself must be refused. A single character left over, as in "Z" or "Zm9vY", carries
  // six bits, too few for a byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " in " + optsName(c.opts));
    auto r = DecodeBase64(c.text, c.opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(qyl::ErrInvalidBase64())) << r.error().Text();
    // Only the prefix is fixed; the detail after it may change freely.
    EXPECT_EQ(r.error().Text().rfind("invalid base64: ", 0), 0u) << r.error().Text();
    EXPECT_FALSE(qyl::DecodeBase64Bytes(c.text, c.opts));
  }
}

// Bits left over in the last character are not checked: text from encoders that leave them set
// reads as the bytes it carries ("QR" is "A" plus four stray bits).
TEST(Base64, IgnoresLeftoverBits) {
  // "Q" is 010000 and "R" is 010001: the first eight bits give "A", and the last four, 0001, are
  // dropped.
  EXPECT_EQ(DecodeBase64("QR==", qyl::kBase64Std).value_or("?"), "A");
  EXPECT_EQ(DecodeBase64("QR", qyl::kBase64RawStd).value_or("?"), "A");
  // Here the last character leaves two bits over, 01, after the sixteen that make "AB".
  EXPECT_EQ(DecodeBase64("QUJ=", qyl::kBase64Std).value_or("?"), "AB");
}

}  // namespace
