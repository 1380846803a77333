/*
 * Checks packet framing and the body decoder against hand-written bytes. Framing cases go in as a
 * stream, through readVarint and ReadPacket, or as a buffer, through ParseFixedHeader, and both
 * routes must agree on values and error texts. The decoder cases read single fields from a body
 * and expect a malformed-packet error when bytes run out or a string is invalid. A ReadPacket
 * result carries an error, an optional packet and a size, which is the full packet length and
 * stays 0 until the length field has been read.
 */
#include "mqtt/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testutil.hpp"

namespace qyl::mqtt {
namespace {

using test::W;
using test::Wire;

// One integer in both forms. Each byte holds seven bits, lowest group first, with the top bit set
// while more follow: 0x80 0x01 is 0 + 1 * 128 = 128.
struct VarintCase {
  Wire bytes;
  std::uint32_t value;
};

// Boundaries of every length from 1 to 4 bytes, plus a non-minimal form that must be accepted.
const VarintCase kVarints[] = {
    {{0x00}, 0},
    {{0x7F}, 127},
    {{0x80, 0x01}, 128},
    {{0xFF, 0x7F}, 16'383},
    {{0x80, 0x80, 0x01}, 16'384},
    {{0xFF, 0xFF, 0x7F}, 2'097'151},
    {{0x80, 0x80, 0x80, 0x01}, 2'097'152},
    {{0xFF, 0xFF, 0xFF, 0x7F}, 268'435'455},
    {{0x80, 0x00}, 0},
};

// Runs one table through the stream reader, the buffer parser, the body decoder and the writer, so
// that none of them can drift from the others.
TEST(Framing, VariableLengthIntegers) {
  for (const auto& c : kVarints) {
    SCOPED_TRACE(c.value);
    // From a stream.
    MemoryStream s(c.bytes, 1);
    auto v = readVarint(s);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->value, c.value);
    // The length is the number of bytes consumed, not the shortest form: 0x80 0x00 gives value 0
    // and length 2.
    EXPECT_EQ(v->len, c.bytes.size());
    // From a buffer, after a fixed-header byte.
    Wire buf{0x30};
    buf.insert(buf.end(), c.bytes.begin(), c.bytes.end());
    auto h = ParseFixedHeader(buf);
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->remaining, c.value);
    EXPECT_EQ((*h)->headerLen, 1 + c.bytes.size());
    EXPECT_EQ((*h)->type, 3);
    // Every proper prefix asks for more bytes.
    for (std::size_t n = 0; n < buf.size(); ++n) {
      // Too few bytes is a success holding an empty optional, not an error; n = 0, without even
      // the type byte, counts too.
      auto part = ParseFixedHeader(std::span(buf).first(n));
      ASSERT_TRUE(part);
      EXPECT_FALSE(*part) << n;
    }
    // The body decoder's varint agrees.
    decoder d(Bytes::Copy(c.bytes));
    auto dv = d.varint();
    ASSERT_TRUE(dv);
    EXPECT_EQ(*dv, c.value);
    // Writing gives the minimal form.
    if (c.bytes.size() == 1 || c.bytes.back() != 0x00) {
      // The condition leaves out 0x80 0x00: its value 0 would be written as the single byte 0x00
      // and not match.
      Wire out;
      appendVarint(c.value, out);
      EXPECT_EQ(out, c.bytes);
    }
  }
}

// The first four length bytes all have the continuation bit set, which is enough to refuse the
// length whatever comes next. The two header parsers share one error text; the body decoder has
// its own.
TEST(Framing, FifthLengthByteRefused) {
  const Wire five{0x80, 0x80, 0x80, 0x80, 0x01};
  MemoryStream s(five);
  auto v = readVarint(s);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrMalformedPacket()));
  EXPECT_EQ(v.error().Text(), "mqtt: malformed packet: remaining length exceeds 4 bytes");
  EXPECT_EQ(s.offset(), 4u) << "the fifth byte is never read";

  Wire frame{0x30};
  frame.insert(frame.end(), five.begin(), five.end());
  auto h = ParseFixedHeader(frame);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "mqtt: malformed packet: remaining length exceeds 4 bytes");

  auto r = test::readOne(frame, Level5);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "mqtt: malformed packet: remaining length exceeds 4 bytes");
  EXPECT_EQ(r.size, 0u);

  decoder d(Bytes::Copy(five));
  auto dv = d.varint();
  ASSERT_FALSE(dv);
  EXPECT_EQ(dv.error().Text(), "mqtt: malformed packet: variable byte integer exceeds 4 bytes");
}

TEST(Framing, MaximumPacketSize) {
  // A PUBLISH with topic "t" and a payload filling the rest: 98 body bytes make 100 in all.
  auto publishOfBody = [](std::size_t body) {
    // The topic takes 3 bytes, two of length and one of text, so body 98 leaves a payload of 95.
    // The frame adds a type byte and one length byte: 98 + 2 = 100.
    W w;
    w.str("t").raw(std::string(body - 3, 'x'));
    return w.frame(0x30);
  };
  auto ok = test::readOne(publishOfBody(98), Level311, 100);
  ASSERT_FALSE(ok.err) << ok.err->Text();
  EXPECT_EQ(ok.size, 100u);
  EXPECT_EQ(std::get<Publish>(*ok.packet).Payload.size(), 95u);

  auto big = test::readOne(publishOfBody(99), Level311, 100);
  ASSERT_TRUE(big.err);
  EXPECT_TRUE(big.err->Is(ErrPacketTooLarge()));
  EXPECT_EQ(big.err->Text(), "mqtt: packet too large: 101 bytes exceeds maximum 100");
  EXPECT_EQ(big.size, 101u);
  EXPECT_FALSE(big.packet);

  // The body stays unread.
  const Wire huge{0x30, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'};
  // The declared body of 268,435,455 bytes plus a 5-byte header makes the total in the message. An
  // offset of 5 shows that 'a' and 'b' were left in the stream.
  MemoryStream s(huge);
  auto r = ReadPacket(s, Level5, 1000);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "mqtt: packet too large: 268435460 bytes exceeds maximum 1000");
  EXPECT_EQ(r.size, 268'435'460u);
  EXPECT_EQ(s.offset(), 5u);

  // A maximum of 0 means no limit.
  EXPECT_TRUE(CheckPacketSize(5'000'000, 0));
}

// A stream that ends before the first byte is a normal end, EOF; one that ends later in the packet
// is an unexpected EOF. The full frame is 2 + 5 + 7 = 14 bytes, and the size is 14 once the length
// byte has been read, even with no body.
TEST(Framing, TruncatedStreams) {
  const Wire full = W().str("a/b").raw("payload").frame(0x30);
  struct Case {
    std::size_t keep;
    std::string text;
    std::size_t size;
  };
  const Case cases[] = {
      {0, "EOF", 0},                                   // clean end between packets
      {1, "unexpected EOF", 0},                        // inside the remaining length
      {2, "unexpected EOF", full.size()},              // no body at all
      {full.size() - 1, "unexpected EOF", full.size()},  // body one byte short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    auto r = test::readOne(Wire(full.begin(), full.begin() + c.keep), Level311);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), c.text);
    EXPECT_EQ(r.size, c.size);
    EXPECT_FALSE(r.packet);
  }
  EXPECT_TRUE(test::readOne(Wire{}, Level311).err->Is(ErrEOF()));
}

// An error from the stream itself must come back with its text unchanged, not reworded as a
// malformed packet or an end of stream.
TEST(Framing, StreamErrorsPassThrough) {
  struct Broken : ByteStream {
    Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(Error("read tcp: i/o timeout")); }
  } broken;
  auto r = ReadPacket(broken, Level5, 0);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "read tcp: i/o timeout");
  EXPECT_EQ(r.size, 0u);
}

// With one byte per read, ReadPacket has to gather partial reads. It must also stop exactly at
// each packet's end, or the next packet would start at the wrong byte.
TEST(Framing, ByteByByteStreamOfSeveralPackets) {
  Wire stream;
  Publish p;
  p.Topic = "sensors/temp";
  p.QoS = 1;
  p.PacketID = 7;
  p.Payload = test::bytesOf(std::string(300, 'z'));  // two-byte remaining length
  p.Encode(Level311, stream);
  Pingreq{}.Encode(Level311, stream);
  Disconnect{}.Encode(Level311, stream);
  MemoryStream s(stream, 1);
  auto a = ReadPacket(s, Level311, 0);
  ASSERT_FALSE(a.err) << a.err->Text();
  EXPECT_EQ(std::get<Publish>(*a.packet), p);
  EXPECT_EQ(a.size, p.Encode(Level311).size());
  auto b = ReadPacket(s, Level311, 0);
  ASSERT_FALSE(b.err);
  EXPECT_TRUE(std::holds_alternative<Pingreq>(*b.packet));
  EXPECT_EQ(b.size, 2u);
  auto c = ReadPacket(s, Level311, 0);
  ASSERT_FALSE(c.err);
  EXPECT_TRUE(std::holds_alternative<Disconnect>(*c.packet));
  EXPECT_TRUE(ReadPacket(s, Level311, 0).err->Is(ErrEOF()));
}

TEST(Framing, LargeBodyWithoutLimitIsReadInFull) {
  // Above the size read in one piece: the growing path must still deliver every byte.
  Publish p;
  p.Topic = "big";
  std::string payload(200'000, 0);
  // 31 is odd, so the pattern passes through all 256 byte values before it repeats, and a lost or
  // doubled byte shifts what follows.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 31);
  p.Payload = test::bytesOf(payload);
  const Wire w = p.Encode(Level311);
  MemoryStream s(w, 4096);
  auto r = ReadPacket(s, Level311, 0);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(std::get<Publish>(*r.packet).Payload.view(), payload);
}

TEST(Framing, HeaderFlags) {
  struct Case {
    std::uint8_t type, flags;
    const char* text;  // nullptr: accepted
  };
  // PUBLISH flags carry data: 0xB is DUP, QoS 1 and retain. Type 0 has an empty name, hence the
  // two spaces in its message.
  const Case cases[] = {
      {PUBREL, 0x0, "mqtt: malformed packet: PUBREL header flags 0x0"},
      {PUBREL, 0x2, nullptr},
      {SUBSCRIBE, 0x0, "mqtt: malformed packet: SUBSCRIBE header flags 0x0"},
      {SUBSCRIBE, 0x2, nullptr},
      {UNSUBSCRIBE, 0xA, "mqtt: malformed packet: UNSUBSCRIBE header flags 0xA"},
      {PINGREQ, 0x1, "mqtt: malformed packet: PINGREQ header flags 0x1"},
      {PUBACK, 0x2, "mqtt: malformed packet: PUBACK header flags 0x2"},
      {CONNECT, 0xF, "mqtt: malformed packet: CONNECT header flags 0xF"},
      {0, 0x1, "mqtt: malformed packet:  header flags 0x1"},
      {PUBLISH, 0xB, nullptr},
      {AUTH, 0x0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.flags));
    auto st = checkReservedFlags(c.type, c.flags);
    if (c.text == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrMalformedPacket()));
      EXPECT_EQ(st.error().Text(), c.text);
    }
  }
  // ReadPacket checks the flags before it looks at the body.
  auto r = test::readOne(Wire{0x60, 0x02, 0x00, 0x01}, Level5);
  // The body is a valid packet identifier 1, so only the flags can cause the refusal.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "mqtt: malformed packet: PUBREL header flags 0x0");
  EXPECT_EQ(r.size, 4u);
}

// The flag check comes before the type check: 0x00 has zero flags and fails on its type, while
// 0x01 is refused for its flags first.
TEST(Framing, PacketTypeZero) {
  auto r = test::readOne(Wire{0x00, 0x00}, Level5);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrUnsupportedPacketType()));
  EXPECT_FALSE(r.err->Is(ErrMalformedPacket()));
  EXPECT_EQ(r.err->Text(), "mqtt: unsupported packet type: type 0");
  auto f = test::readOne(Wire{0x01, 0x00}, Level5);
  EXPECT_EQ(f.err->Text(), "mqtt: malformed packet:  header flags 0x1");
}

// Numbers outside 1 to 15 give an empty name rather than a failure, which the header flags message
// for type 0 relies on.
TEST(Framing, PacketNames) {
  EXPECT_EQ(PacketName(0), "");
  EXPECT_EQ(PacketName(1), "CONNECT");
  EXPECT_EQ(PacketName(3), "PUBLISH");
  EXPECT_EQ(PacketName(11), "UNSUBACK");
  EXPECT_EQ(PacketName(15), "AUTH");
  EXPECT_EQ(PacketName(16), "");
}

// 200 is 72 + 1 * 128, so the length bytes are 0x48 with the top bit set, 0xC8, then 0x01. Type 8
// and flags 2 join into the first byte, 0x82.
TEST(Framing, AssembleWritesHeaderLengthAndBody) {
  const Wire body(200, 0xAB);
  Wire out{0x99};  // appends after what is there
  assemble(SUBSCRIBE, 0x2, body, out);
  ASSERT_EQ(out.size(), 1 + 1 + 2 + 200u);
  EXPECT_EQ(out[0], 0x99);
  EXPECT_EQ(out[1], 0x82);
  EXPECT_EQ(out[2], 0xC8);
  EXPECT_EQ(out[3], 0x01);
  EXPECT_EQ(out.back(), 0xAB);
  EXPECT_EQ(assemble(PINGRESP, 0, {}), (Wire{0xD0, 0x00}));
}

// The decoder is a cursor, so the reads must follow the order in which the body was built. binary
// and string share the two-byte length prefix, which is why both can read what str wrote.
TEST(Decoder, Reads) {
  decoder d(Bytes::Copy(W().b({0x07}).u16(0x1234).b({0xDE, 0xAD, 0xBE, 0xEF, 0x80, 0x01}).str("hi").str("ok").v));
  EXPECT_EQ(*d.byte(), 0x07);
  EXPECT_EQ(*d.uint16(), 0x1234);
  EXPECT_EQ(*d.uint32(), 0xDEADBEEFu);
  EXPECT_EQ(*d.varint(), 128u);
  EXPECT_EQ(d.binary()->view(), "hi");
  EXPECT_EQ(*d.string(), "ok");
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(Decoder, Failures) {
  struct Case {
    const char* name;
    Wire body;
    std::function<Status(decoder&)> read;
    const char* text;
  };
  // Drops the value and keeps only success or the error, so reads with different result types fit
  // the one Status signature.
  auto st = [](auto r) -> Status {
    if (r) return {};
    return Fail(r.error());
  };
  const Case cases[] = {
      {"byte", {}, [&](decoder& d) { return st(d.byte()); }, "mqtt: malformed packet: unexpected end of packet"},
      {"uint16", {0x01}, [&](decoder& d) { return st(d.uint16()); }, "mqtt: malformed packet: truncated uint16"},
      {"uint32", {1, 2, 3}, [&](decoder& d) { return st(d.uint32()); }, "mqtt: malformed packet: truncated uint32"},
      {"varint short", {0x80}, [&](decoder& d) { return st(d.varint()); },
       "mqtt: malformed packet: unexpected end of packet"},
      {"binary 10 of 9", W().u16(10).raw("123456789"), [&](decoder& d) { return st(d.binary()); },
       "mqtt: malformed packet: truncated binary data"},
      {"binary no length", {0x00}, [&](decoder& d) { return st(d.binary()); },
       "mqtt: malformed packet: truncated uint16"},
      {"string truncated", W().u16(3).raw("ab"), [&](decoder& d) { return st(d.string()); },
       "mqtt: malformed packet: truncated binary data"},
      {"string NUL", W().str(std::string("a\0b", 3)), [&](decoder& d) { return st(d.string()); },
       "mqtt: malformed packet: invalid UTF-8 string"},
      {"string U+FDD0", W().str("\xEF\xB7\x90"), [&](decoder& d) { return st(d.string()); },
       "mqtt: malformed packet: invalid UTF-8 string"},
      {"string U+FFFF", W().str("\xEF\xBF\xBF"), [&](decoder& d) { return st(d.string()); },
       "mqtt: malformed packet: invalid UTF-8 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoder d(Bytes::Copy(c.body));
    auto r = c.read(d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMalformedPacket()));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Decoder, Utf8) {
  struct Case {
    std::string s;
    bool ok;
  };
  // The U+FDD0 to U+FDEF range is tested just inside and just outside its ends: EF B7 90 decodes
  // to 0xF000 + 0xDC0 + 0x10 = U+FDD0 and is refused, while EF B7 8F is one lower and passes.
  // Strings with a zero byte give an explicit length, because a plain literal would end at it.
  const Case cases[] = {
      {"", true},
      {"plain ascii topic/with/levels", true},
      {"\x01 control \x1F and \x7F", true},
      {"\xC2\x80\xC2\x9F", true},                    // C1 controls U+0080, U+009F
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2-, 3- and 4-byte forms
      {"\xEF\xB7\x8F", true},                         // U+FDCF, just below the excluded range
      {"\xEF\xB7\xB0", true},                         // U+FDF0, just above it
      {"\xEF\xBF\xBD", true},                         // U+FFFD
      {"\xF4\x8F\xBF\xBD", true},                     // U+10FFFD
      {std::string("abcdefgh\0ijk", 12), false},      // U+0000 inside the eight-byte fast path
      {std::string(1, '\0'), false},
      {"\xEF\xB7\x90", false},                        // U+FDD0
      {"\xEF\xB7\xAF", false},                        // U+FDEF
      {"\xEF\xBF\xBE", false},                        // U+FFFE
      {"\xF0\x9F\xBF\xBF", false},                    // U+1FFFF
      {"\xF4\x8F\xBF\xBF", false},                    // U+10FFFF
      {"\xED\xA0\x80", false},                        // surrogate half U+D800
      {"\xC0\xAF", false},                            // overlong "/"
      {"\xE0\x80\xAF", false},                        // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", false},                    // overlong, 4 bytes
      {"\xF4\x90\x80\x80", false},                    // above U+10FFFF
      {"\x80", false},                                // lone continuation
      {"abc\xE2\x82", false},                         // truncated at the end
      {"\xE2\x28\xA1", false},                        // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8String(c.s), c.ok) << testing::PrintToString(c.s);
  }
}

}  // namespace
}  // namespace qyl::mqtt
