// The handshake checks and answer, the frame encoder's length forms, the close-code reply and the
// decoder's refusals, each on bytes as a client would send them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ws/frame.hpp"
#include "wsclient.hpp"

namespace qyl::ws {
namespace {

const std::string_view kMQTT[] = {"mqtt", "mqttv3.1"};

// A request that passes every check and offers no subprotocol; tests add or change headers on
// their own copy. The mixed-case Upgrade value and the two-item Connection list mean that each use
// also covers matching without regard to case and finding one token in a list.
Headers upgradeHeaders() {
  return {{"Host", "x"},
          {"Upgrade", "WebSocket"},
          {"Connection", "keep-alive, Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

TEST(Handshake, AcceptsAndAgreesTheServersPreferredSubprotocol) {
  Headers h = upgradeHeaders();
  // The offer is spread over two headers whose names differ in case, so both have to be read as
  // one list: MQTTv3.1, chat, MQTT. Reading only the first header, or following the client's
  // order, would agree on mqttv3.1. The result is in the server's spelling, without the client's
  // capitals or spaces.
  h.push_back({"Sec-WebSocket-Protocol", "MQTTv3.1, chat"});
  h.push_back({"sec-websocket-protocol", " MQTT "});
  auto r = CheckUpgrade(h, kMQTT);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the example of RFC 6455
  EXPECT_EQ(r->Subprotocol, "mqtt");
  EXPECT_EQ(SwitchingProtocols(*r),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");

  // A client that offers nothing is still accepted; the empty Subprotocol makes the answer leave
  // that header out altogether.
  auto none = CheckUpgrade(upgradeHeaders(), kMQTT);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Subprotocol, "");
  EXPECT_EQ(SwitchingProtocols(*none).find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(Handshake, RefusalsNameTheirReason) {
  // Each row spoils one header of the valid request. "upgraded" shows that a Connection token has
  // to match whole, not just by its beginning, and a key that is present but empty counts as
  // missing.
  const struct {
    const char* header;
    const char* value;  // nullptr: header removed
    const char* err;
  } cases[] = {
      {"Upgrade", nullptr, "ws: bad handshake: missing websocket upgrade header"},
      {"Upgrade", "h2c", "ws: bad handshake: missing websocket upgrade header"},
      {"Connection", "keep-alive", "ws: bad handshake: missing connection upgrade header"},
      {"Connection", "upgraded", "ws: bad handshake: missing connection upgrade header"},
      {"Sec-WebSocket-Version", "8", "ws: bad handshake: unsupported websocket version"},
      {"Sec-WebSocket-Key", "", "ws: bad handshake: missing Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (auto& kv : upgradeHeaders()) {
      // The row's header name has to be spelled as in upgradeHeaders(). Otherwise nothing is
      // replaced, the request stays valid and the ASSERT_FALSE below fires.
      if (kv.first != c.header) h.push_back(kv);
      else if (c.value) h.push_back({kv.first, c.value});
    }
    auto r = CheckUpgrade(h, kMQTT);
    ASSERT_FALSE(r) << c.header;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// The client's side: its request passes the server's check, the server's answer passes the
// client's, and a wrong answer is named.
TEST(Handshake, ClientChecksTheServersAnswer) {
  // The same key as in upgradeHeaders(), so the Accept value expected further down is the same
  // too.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string req = UpgradeRequest("127.0.0.1:8567", "/mqtt", key, "mqtt");
  ASSERT_TRUE(req.starts_with("GET /mqtt HTTP/1.1\r\n") && req.ends_with("\r\n\r\n"));
  Headers h;
  // Starts after the request line and stops at the blank line, whose two bytes are the last of the
  // request. Going on into it would find no ": " to split at. For "Host: x" at offset 0, colon is
  // 4 and end is 7, giving a name of 4 bytes and a value of 7 - 4 - 2 = 1.
  for (std::size_t at = req.find("\r\n") + 2; at < req.size() - 2;) {
    const std::size_t end = req.find("\r\n", at), colon = req.find(": ", at);
    h.push_back({req.substr(at, colon - at), req.substr(colon + 2, end - colon - 2)});
    at = end + 2;
  }
  auto agreed = CheckUpgrade(h, kMQTT);
  ASSERT_TRUE(agreed) << agreed.error().Text();
  std::string answer = SwitchingProtocols(*agreed);
  // Four bytes go: the line end of the last header and the blank line. CheckSwitchingProtocols is
  // given heads in this form, and the table below writes its rows the same way.
  answer.resize(answer.size() - 4);  // the head without its blank line
  auto ok = CheckSwitchingProtocols(answer, key, "mqtt");
  EXPECT_TRUE(ok) << ok.error().Text();

  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // The head is a std::string because some rows are joined from parts. The rows with "101 x" get
  // past the status line and fail on a later check, so the reason phrase is free; the last row
  // fails because its header line has no colon.
  const struct {
    std::string head;
    const char* err;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0", "ws: bad handshake: answer \"HTTP/1.1 403 Forbidden\""},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + accept + "\r\nSec-WebSocket-Protocol: mqtt",
       "ws: bad handshake: missing websocket upgrade header"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n"
       "Sec-WebSocket-Protocol: mqtt",
       "ws: bad handshake: wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept,
       "ws: bad handshake: subprotocol mqtt not agreed"},
      {"HTTP/1.1 101 x\r\nUpgrade websocket", "ws: bad handshake: malformed header line"},
  };
  for (const auto& c : cases) {
    auto r = CheckSwitchingProtocols(c.head, key, "mqtt");
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Frames, ServerFramesUseTheShortestLengthForm) {
  // Up to 125 the length sits in the second byte itself; 126 announces two length bytes and 127
  // eight, high byte first. 70000 is 0x011170, hence the ending 01 11 70. The top bit of the
  // second byte stays clear because server frames carry no mask.
  const struct {
    std::size_t len;
    std::vector<std::uint8_t> head;
  } cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {200, {0x82, 126, 0, 200}},
      {70000, {0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> payload(c.len, 7);
    auto f = EncodeFrame(kBinary, payload);
    // Has to stop the test on a mismatch: the next line reads head.size() bytes from f and would
    // run past the end of a shorter frame.
    ASSERT_EQ(f.size(), c.head.size() + c.len);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.begin() + c.head.size()), c.head) << c.len;
  }
  // 1001 is 0x03E9, and the length 5 is two bytes of code plus three of reason.
  auto close = EncodeClose(1001, "bye");
  EXPECT_EQ(close, (std::vector<std::uint8_t>{0x88, 5, 0x03, 0xE9, 'b', 'y', 'e'}));
}

TEST(Frames, CloseIsAnsweredOnlyWithCodesThatMayBeSent) {
  // The first two bytes are the code, high byte first. No payload is answered with 1000, and a
  // single byte cannot hold a code, so it gets 1002. 1001 and 3000 are echoed, but a reason that
  // is cut off or invalid as UTF-8 turns the reply into 1007. The rows for 1005, 1006, 1015, 999,
  // 0, 1004 and 5000 carry codes that may not be sent and get 1002.
  const struct {
    std::vector<std::uint8_t> payload;
    std::uint16_t reply;
  } cases[] = {
      {{}, 1000},           {{0x03}, 1002},        {{0x03, 0xE9}, 1001},  {{0x03, 0xE9, 'x'}, 1001},
      {{0x03, 0xE9, 0xC3, 0xA9}, 1001},  {{0x03, 0xE9, 0xC3}, 1007},  {{0x03, 0xE9, 0xFF}, 1007},
      {{0x0B, 0xB8}, 3000}, {{0x03, 0xED}, 1002},  {{0x03, 0xEE}, 1002},  {{0x03, 0xF7}, 1002},
      {{0x03, 0xE7}, 1002}, {{0x00, 0x00}, 1002},  {{0x03, 0xEC}, 1002},  {{0x13, 0x88}, 1002},
  };
  // The low byte of the code identifies the failing row; the size test keeps the message from
  // reading past an empty or one-byte payload.
  for (const auto& c : cases) EXPECT_EQ(CloseReply(c.payload), c.reply) << int(c.payload.size() > 1 ? c.payload[1] : 0);
}

// Feeds `bytes` one at a time, the worst split there is; returns the data bytes.
std::string feedByteByByte(Decoder& d, std::vector<std::uint8_t> bytes, std::vector<Control>& controls) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Feed decodes in place and returns how many data bytes now stand at the front of the span.
    // With a span of one byte that is 0 for header, key and control bytes, or 1, and then bytes[i]
    // already holds the unmasked byte. The vector is taken by value, so the caller's wire is left
    // as it was.
    const std::size_t n = d.Feed(std::span<std::uint8_t>(&bytes[i], 1), controls);
    if (n) out.push_back(static_cast<char>(bytes[i]));
  }
  return out;
}

TEST(Decoder, ReassemblesFragmentsAroundAPingWhateverTheSplit) {
  // The first frame leaves its message open, the ping falls in the gap, and the continuation
  // closes it. The 300-byte frame adds the two-byte length form, so the split run also cuts
  // through an extended length.
  std::vector<std::uint8_t> wire = ClientFrame(kBinary, "hello ", false);
  auto ping = ClientFrame(kPing, "p1");
  auto rest = ClientFrame(kContinuation, "world");
  auto big = ClientFrame(kBinary, std::string(300, 'z'));
  wire.insert(wire.end(), ping.begin(), ping.end());
  wire.insert(wire.end(), rest.begin(), rest.end());
  wire.insert(wire.end(), big.begin(), big.end());

  Decoder whole(1 << 20);
  std::vector<Control> c1;
  // Feed overwrites its input, and the split run below needs the original bytes.
  std::vector<std::uint8_t> copy = wire;
  const std::size_t n = whole.Feed(copy, c1);
  // The two messages come out as one run of bytes with no mark between them, and the ping's
  // payload is not among them.
  EXPECT_EQ(std::string(copy.begin(), copy.begin() + n), "hello world" + std::string(300, 'z'));
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_EQ(c1[0].Op, kPing);
  EXPECT_EQ(std::string(c1[0].Payload().begin(), c1[0].Payload().end()), "p1");

  Decoder split(1 << 20);
  std::vector<Control> c2;
  EXPECT_EQ(feedByteByByte(split, wire, c2), "hello world" + std::string(300, 'z'));
  EXPECT_EQ(c2.size(), 1u);
  EXPECT_FALSE(split.failed());
}

// The client side: a server's unmasked frames, split anywhere, several packets in one frame or
// one packet over several frames; a masked frame from a server is refused.
TEST(Decoder, ReadsAServersUnmaskedFramesWhateverTheSplit) {
  auto server = [](Opcode op, std::string_view payload, bool fin = true) {
    auto f = EncodeFrame(op, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    // EncodeFrame sets the final bit; clearing it turns 0x82 into 0x02, a frame whose message goes
    // on.
    if (!fin) f[0] &= 0x7F;
    return f;
  };
  std::vector<std::uint8_t> wire;
  // Covers a ping inside a fragmented message, an empty continuation that neither adds data nor
  // ends the message, and an empty pong between two messages.
  for (const auto& f : {server(kBinary, "ab", false), server(kPing, "p"), server(kContinuation, "", false),
                        server(kContinuation, std::string(200, 'c')), server(kPong, ""), server(kBinary, "d")})
    wire.insert(wire.end(), f.begin(), f.end());
  const std::string want = "ab" + std::string(200, 'c') + "d";

  Decoder whole(1 << 20);
  // Set before the first Feed, as it reverses the masking rule: without it the first unmasked
  // frame would be refused.
  whole.ReadServerFrames();
  std::vector<Control> c1;
  std::vector<std::uint8_t> copy = wire;
  const std::size_t n = whole.Feed(copy, c1);
  EXPECT_EQ(std::string(copy.begin(), copy.begin() + n), want);
  // Controls are collected in order of arrival, and a pong without payload is still reported.
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0].Op, kPing);
  EXPECT_EQ(std::string(c1[0].Payload().begin(), c1[0].Payload().end()), "p");
  EXPECT_EQ(c1[1].Op, kPong);

  Decoder split(1 << 20);
  split.ReadServerFrames();
  std::vector<Control> c2;
  EXPECT_EQ(feedByteByByte(split, wire, c2), want);
  EXPECT_EQ(c2.size(), 2u);
  EXPECT_FALSE(split.failed());

  Decoder strict(1 << 20);
  strict.ReadServerFrames();
  // Apart from its mask this is a valid frame, so the masking rule alone decides the refusal.
  std::vector<std::uint8_t> masked = ClientFrame(kBinary, "x");
  EXPECT_EQ(strict.Feed(masked, c2), 0u);
  ASSERT_TRUE(strict.failed());
  EXPECT_EQ(strict.failed()->Text, "ws: server frame is masked");
}

TEST(Decoder, RefusesViolationsBeforeReadingTheirPayload) {
  // The wire ends with the key and no payload follows, so a refusal has to come from the header
  // alone.
  auto withHeader = [](std::vector<std::uint8_t> head) {
    head.insert(head.end(), {1, 2, 3, 4});  // masking key
    return head;
  };
  // In the second byte 0x80 is the mask bit, so 0xFE means masked with a two-byte length and 0xFF
  // masked with an eight-byte one. The limit is 1024: 0x0401 is 1025, one too many. The text row
  // is refused because AllowText() is not called here.
  const struct {
    const char* name;
    std::vector<std::uint8_t> wire;
    std::uint16_t code;
    const char* text;
  } cases[] = {
      {"unmasked", {0x82, 0x01, 'x'}, 1002, "ws: client frame is not masked"},
      {"reserved bit", withHeader({0xC2, 0x81}), 1002, "ws: reserved bits set"},
      {"126-byte ping", withHeader({0x89, 0xFE, 0x00, 126}), 1002, "ws: malformed control frame"},
      {"fragmented ping", withHeader({0x09, 0x80}), 1002, "ws: malformed control frame"},
      {"opcode 3", withHeader({0x83, 0x80}), 1002, "ws: unknown opcode 0x3"},
      {"opcode 11", withHeader({0x8B, 0x80}), 1002, "ws: unknown opcode 0xB"},
      {"continuation first", withHeader({0x80, 0x80}), 1002, "ws: continuation without a start frame"},
      {"text", withHeader({0x81, 0x80}), 1003, "ws: text frame on a binary stream"},
      {"2^40 declared", withHeader({0x82, 0xFF, 0, 0, 0x01, 0, 0, 0, 0, 0}), 1009,
       "ws: frame of 1099511627776 bytes exceeds limit"},
      {"one byte over", withHeader({0x82, 0xFE, 0x04, 0x01}), 1009, "ws: frame of 1025 bytes exceeds limit"},
  };
  for (const auto& c : cases) {
    Decoder d(1024);
    std::vector<Control> controls;
    std::vector<std::uint8_t> wire = c.wire;
    EXPECT_EQ(d.Feed(wire, controls), 0u) << c.name;
    ASSERT_TRUE(d.failed()) << c.name;
    EXPECT_EQ(d.failed()->Code, c.code) << c.name;
    EXPECT_EQ(d.failed()->Text, c.text) << c.name;
  }
}

// Allowed text is checked as UTF-8 over the whole message, whatever its framing: a sequence may
// span frames, but not end the message open.
TEST(Decoder, TextMessagesMustBeUTF8) {
  // The bad sequences are each a different kind: C0 AF spells a slash in two bytes, ED A0 80 is
  // U+D800 and F4 90 80 80 is U+110000. E2 82 is a correct start of a three-byte sequence, so that
  // row can fail only once the final frame ends the message.
  const struct {
    const char* name;
    std::vector<std::string> fragments;
    bool valid;
  } cases[] = {
      {"ascii", {"hello"}, true},
      {"e-acute split over two frames", {"caf\xC3", "\xA9!"}, true},
      {"four bytes", {"\xF0\x9F\x98\x80"}, true},
      {"lone continuation", {"a\x80"}, false},
      {"overlong slash", {"\xC0\xAF"}, false},
      {"surrogate", {"\xED\xA0\x80"}, false},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, false},
      {"open at the end", {"ab", "\xE2\x82"}, false},
  };
  for (const auto& c : cases) {
    Decoder d(1024);
    d.AllowText();
    std::vector<Control> controls;
    std::string got;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      // Only the first fragment carries the text opcode and only the last the final bit; a single
      // fragment is both. The decoder is kept across fragments, since it has to remember a
      // sequence left open.
      auto wire = ClientFrame(i == 0 ? kText : kContinuation, c.fragments[i], i + 1 == c.fragments.size());
      got += feedByteByByte(d, wire, controls);
    }
    // Output is compared only for valid messages, as bytes ahead of the error may already have
    // been handed out.
    if (c.valid) {
      EXPECT_FALSE(d.failed()) << c.name;
      std::string all;
      for (const auto& f : c.fragments) all += f;
      EXPECT_EQ(got, all) << c.name;
    } else {
      ASSERT_TRUE(d.failed()) << c.name;
      EXPECT_EQ(d.failed()->Code, 1007) << c.name;
      EXPECT_EQ(d.failed()->Text, "ws: text message is not UTF-8") << c.name;
    }
  }
  // Binary messages carry any bytes.
  Decoder bin(1024);
  std::vector<Control> controls;
  // Neither byte could stand in UTF-8 text.
  auto wire = ClientFrame(kBinary, "\xFF\xC0");
  EXPECT_EQ(bin.Feed(wire, controls), 2u);
  EXPECT_FALSE(bin.failed());
}

TEST(Decoder, BoundsTheReassembledMessageAndOrdersDataFrames) {
  {
    Decoder d(1000);
    std::vector<Control> controls;
    // Each frame of 600 is within the limit of 1000, but together they make 1200. The second is
    // refused by its header, and Feed still returns the 600 bytes decoded before it, so a caller
    // has to look at failed() as well as the count.
    auto wire = ClientFrame(kBinary, std::string(600, 'a'), false);
    auto more = ClientFrame(kContinuation, std::string(600, 'b'));
    wire.insert(wire.end(), more.begin(), more.end());
    EXPECT_EQ(d.Feed(wire, controls), 600u);
    ASSERT_TRUE(d.failed());
    EXPECT_EQ(d.failed()->Code, 1009);
    EXPECT_EQ(d.failed()->Text, "ws: fragmented message too large");
  }
  {
    Decoder d(1000);
    std::vector<Control> controls;
    auto wire = ClientFrame(kBinary, "a", false);
    // A second start frame while the first message is open; only a continuation or a control frame
    // may come here. The "a" before it is still delivered.
    auto again = ClientFrame(kBinary, "b");
    wire.insert(wire.end(), again.begin(), again.end());
    EXPECT_EQ(d.Feed(wire, controls), 1u);
    ASSERT_TRUE(d.failed());
    EXPECT_EQ(d.failed()->Text, "ws: new data frame before the previous message finished");
  }
}

}  // namespace
}  // namespace qyl::ws
