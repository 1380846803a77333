/*
 * Checks the MQTT property block in its two forms, wire bytes and JSON. The wire tests encode a
 * Properties value or build bytes by hand with W, then read them back through decodeBlock. One
 * fully filled value from allProps goes through both round trips and is compared with what comes
 * back. Two tables of bad input, one of bytes and one of JSON text, pin what is refused and how
 * the error reads. No state passes from one test to another.
 */
#include "mqtt/properties.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/properties_json.hpp"
#include "testutil.hpp"

namespace qyl::mqtt {
namespace {

using test::bytesOf;
using test::W;
using test::Wire;

// The body starts with the block's own length, as it does inside a packet. Only the decode error
// is passed on; bytes left in the decoder after the block are not looked at.
Result<Properties> decodeBlock(const Wire& body) {
  decoder d(Bytes::Copy(body));
  Properties p;
  if (auto st = p.decode(d); !st) return Fail(st.error());
  return p;
}

// Every property set, with values at the edges of their types.
Properties allProps() {
  Properties p;
  p.PayloadFormat = 1;
  p.MessageExpiry = 0xFFFFFFFF;
  p.ContentType = "application/json";
  p.ResponseTopic = "reply/to";
  p.CorrelationData = Bytes{};  // present but empty
  // These sit at the edges of the variable byte integer: 127 is the last value that fits one byte,
  // 128 the first that needs two, and 268'435'455 the largest that four bytes can hold.
  p.SubscriptionIDs = {1, 127, 128, 268'435'455};
  // A zero that is set must stay distinct from a property that is absent, so several fields here
  // are 0 on purpose.
  p.SessionExpiry = 0;
  p.AssignedClientID = "auto-x";
  p.ServerKeepAlive = 65535;
  p.AuthMethod = "SCRAM-SHA-1";
  // The explicit length 3 is needed because the literal starts with a NUL, at which a plain C
  // string would end.
  p.AuthData = bytesOf(std::string("\x00\x01\xFF", 3));
  p.RequestProblemInfo = 0;
  p.WillDelay = 5;
  p.RequestResponseInfo = 1;
  p.ResponseInfo = "info";
  p.ServerReference = "other:1883";
  p.ReasonString = "why";
  p.ReceiveMaximum = 1;
  p.TopicAliasMaximum = 0;
  p.TopicAlias = 65535;
  p.MaximumQoS = 0;
  p.RetainAvailable = 1;
  // The key b comes twice with a between, so a container that sorted or merged keys would fail the
  // comparison.
  p.User = {{"b", "2"}, {"a", "1"}, {"b", "3"}};
  p.MaximumPacketSize = 1;
  p.WildcardSubAvail = 0;
  p.SubscriptionIDAvail = 1;
  p.SharedSubAvail = 1;
  return p;
}

TEST(Properties, RoundTripOfEveryField) {
  const Properties p = allProps();
  Wire w;
  p.encode(w);
  // encodedSize counts the length prefix too, as it must equal everything encode wrote.
  EXPECT_EQ(w.size(), p.encodedSize());
  auto back = decodeBlock(w);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);
}

TEST(Properties, FixedEncodingOrder) {
  Properties p;
  p.User = {{"k", "v"}};
  p.ReasonString = "r";
  Wire w;
  p.encode(w);
  // User is set first but the reason string (0x1F) is written first, so the order comes from the
  // encoder. The length 0x0B is 11: 1+2+1 = 4 bytes for the reason string and 1+2+1+2+1 = 7 for
  // the user property.
  EXPECT_EQ(w, W().b({0x0B, 0x1F, 0x00, 0x01}).raw("r").b({0x26, 0x00, 0x01}).raw("k").b({0x00, 0x01}).raw("v").v);

  // Absent properties and an empty set look the same on the wire, a single zero length byte.
  Wire none;
  encodeProperties(std::nullopt, none);
  EXPECT_EQ(none, Wire{0x00});
  Wire empty;
  encodeProperties(Properties{}, empty);
  EXPECT_EQ(empty, Wire{0x00});
}

TEST(Properties, RepeatableOnesAccumulate) {
  // The length 0x10 is 16: two user properties of 6 bytes (identifier, "a" with its length, an
  // empty value with its length) and two subscription identifiers of 2 bytes. The equal user pairs
  // must both be kept, in contrast to other properties, where a repeat is refused.
  auto p = decodeBlock(W().b({0x10, 0x26, 0x00, 0x01}).raw("a").b({0x00, 0x00, 0x26, 0x00, 0x01}).raw("a")
                           .b({0x00, 0x00, 0x0B, 0x02, 0x0B, 0x03}));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->User, (std::vector<UserProperty>{{"a", ""}, {"a", ""}}));
  EXPECT_EQ(p->SubscriptionIDs, (std::vector<std::uint32_t>{2, 3}));
}

TEST(Properties, DecodeRefusals) {
  struct Case {
    const char* name;
    Wire body;
    // A function that returns the error class, called only when the case is checked.
    const Error& (*cls)();
    const char* text;
  };
  // Three cases differ only in which limit is hit first. A declared length of 10 with 9 bytes
  // after it fails before any property is read. A length of 4 that matches the packet but leaves 3
  // bytes for a uint32 runs out of input. A length of 2 before a 3-byte topic alias reads fine
  // from the packet, yet ends past the block. The bytes C0 AF are an overlong form of a slash,
  // which UTF-8 forbids.
  const Case cases[] = {
      {"repeated", {0x0A, 0x02, 0, 0, 0, 1, 0x02, 0, 0, 0, 2}, ErrProtocolError,
       "mqtt: protocol error: property 0x02 repeated"},
      {"repeated single byte", {0x04, 0x25, 0x01, 0x25, 0x01}, ErrProtocolError,
       "mqtt: protocol error: property 0x25 repeated"},
      {"unknown", {0x02, 0x05, 0x00}, ErrMalformedPacket, "mqtt: malformed packet: unknown property 0x05"},
      {"unknown high", {0x02, 0xFF, 0x00}, ErrMalformedPacket, "mqtt: malformed packet: unknown property 0xFF"},
      {"length past packet", W().b({0x0A}).b({0x02, 0, 0, 0, 1, 0x23, 0, 1, 0x01}), ErrMalformedPacket,
       "mqtt: malformed packet: property length 10 exceeds packet"},
      {"truncated four-byte value", {0x04, 0x02, 0x00, 0x00, 0x00}, ErrMalformedPacket,
       "mqtt: malformed packet: truncated uint32"},
      {"overran", {0x02, 0x23, 0x00, 0x01}, ErrMalformedPacket,
       "mqtt: malformed packet: property block overran its length"},
      {"topic alias 0", {0x03, 0x23, 0x00, 0x00}, ErrProtocolError,
       "mqtt: protocol error: topic alias must not be 0"},
      {"response topic wildcard", W().b({0x06, 0x08}).str("a/#"), ErrProtocolError,
       "mqtt: protocol error: response topic contains wildcard"},
      {"response topic plus", W().b({0x04, 0x08}).str("+"), ErrProtocolError,
       "mqtt: protocol error: response topic contains wildcard"},
      {"payload format 2", {0x02, 0x01, 0x02}, ErrProtocolError, "mqtt: protocol error: payload format indicator 2"},
      {"request problem 2", {0x02, 0x17, 0x02}, ErrProtocolError,
       "mqtt: protocol error: request problem information 2"},
      {"request response 5", {0x02, 0x19, 0x05}, ErrProtocolError,
       "mqtt: protocol error: request response information 5"},
      {"receive maximum 0", {0x03, 0x21, 0x00, 0x00}, ErrProtocolError,
       "mqtt: protocol error: receive maximum must not be 0"},
      {"maximum QoS 2", {0x02, 0x24, 0x02}, ErrProtocolError, "mqtt: protocol error: maximum QoS 2"},
      {"maximum packet size 0", {0x05, 0x27, 0, 0, 0, 0}, ErrProtocolError,
       "mqtt: protocol error: maximum packet size must not be 0"},
      {"subscription identifier 0", {0x02, 0x0B, 0x00}, ErrProtocolError,
       "mqtt: protocol error: subscription identifier must not be 0"},
      {"bad UTF-8 in content type", W().b({0x05, 0x03}).str("\xC0\xAF"), ErrMalformedPacket,
       "mqtt: malformed packet: invalid UTF-8 string"},
      {"user property missing value", W().b({0x04, 0x26}).str("k"), ErrMalformedPacket,
       "mqtt: malformed packet: truncated uint16"},
      {"length varint too long", {0x80, 0x80, 0x80, 0x80}, ErrMalformedPacket,
       "mqtt: malformed packet: variable byte integer exceeds 4 bytes"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    auto p = decodeBlock(c.body);
    ASSERT_FALSE(p);
    // The class and the text are checked apart: the text is for people, the class is what callers
    // can test with Is.
    EXPECT_TRUE(p.error().Is(c.cls()));
    EXPECT_EQ(p.error().Text(), c.text);
  }
}

TEST(PropertiesJSON, KeysAndRoundTrip) {
  const Properties p = allProps();
  const nlohmann::json j = PropertiesToJSON(p);
  EXPECT_EQ(j.at("payloadFormat"), 1);
  EXPECT_EQ(j.at("messageExpiry"), 0xFFFFFFFFu);
  // Present but empty becomes an empty string, not a missing key, or the round trip below would
  // lose it.
  EXPECT_EQ(j.at("correlationData"), "");
  // Binary data travels as base64: the bytes 00 01 FF give AAH/, whose slash shows the standard
  // alphabet, not the URL one.
  EXPECT_EQ(j.at("authData"), "AAH/");
  EXPECT_EQ(j.at("subscriptionIds"), nlohmann::json({1, 127, 128, 268435455}));
  EXPECT_EQ(j.at("user")[0], nlohmann::json({{"key", "b"}, {"value", "2"}}));
  for (const char* key : {"contentType", "responseTopic", "sessionExpiry", "assignedClientId", "serverKeepAlive",
                          "authMethod", "requestProblemInfo", "willDelay", "requestResponseInfo", "responseInfo",
                          "serverReference", "reasonString", "receiveMaximum", "topicAliasMaximum", "topicAlias",
                          "maximumQoS", "retainAvailable", "maximumPacketSize", "wildcardSubAvailable",
                          "subscriptionIdAvailable", "sharedSubAvailable"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // Six keys are checked by value and 21 by the loop, 27 in all, so a key beyond these would fail
  // here. A property added to allProps must raise this number.
  EXPECT_EQ(j.size(), 27u);
  // Going through dump and parse proves that the values survive as text and not just as an
  // in-memory JSON tree.
  auto back = PropertiesFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);

  EXPECT_EQ(PropertiesToJSON(Properties{}), nlohmann::json::object());
  Properties b64;
  // Lengths 1 to 5 cover the base64 endings: two padding signs for "h" and "hell", one for "he"
  // and "hello", none for "hel".
  for (const char* s : {"h", "he", "hel", "hell", "hello"}) {
    b64.CorrelationData = bytesOf(s);
    const auto jj = PropertiesToJSON(b64);
    auto r = PropertiesFromJSON(jj);
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(r->CorrelationData->view(), s);
  }
  b64.CorrelationData = bytesOf("hello");
  EXPECT_EQ(PropertiesToJSON(b64).at("correlationData"), "aGVsbG8=");
}

TEST(PropertiesJSON, Refusals) {
  // Valid JSON that must still be refused: numbers just out of range (256 for one byte, 4294967296
  // for four, 268435456 for a variable byte integer), wrong types, and base64 that lacks its
  // padding or has too much.
  const char* bad[] = {
      R"([])",
      R"({"payloadFormat": 256})",
      R"({"payloadFormat": -1})",
      R"({"messageExpiry": 4294967296})",
      R"({"serverKeepAlive": "10"})",
      R"({"topicAlias": 1.5})",
      R"({"contentType": 5})",
      R"({"correlationData": "not base64!"})",
      R"({"authData": "aGVsbG8"})",
      R"({"authData": "a==="})",
      R"({"subscriptionIds": [0]})",
      R"({"subscriptionIds": [268435456]})",
      R"({"subscriptionIds": 5})",
      R"({"user": [{"key": "k"}]})",
      R"({"user": [{"key": "k", "value": 1}]})",
      R"({"user": ["k"]})",
  };
  for (const char* s : bad) {
    auto r = PropertiesFromJSON(nlohmann::json::parse(s));
    ASSERT_FALSE(r) << s;
    // Only the shared prefix is checked for the table; the full wording is pinned once, below.
    EXPECT_TRUE(r.error().Text().starts_with("mqtt: properties: ")) << r.error().Text();
  }
  auto e = PropertiesFromJSON(nlohmann::json::parse(R"({"payloadFormat": 256})"));
  EXPECT_EQ(e.error().Text(), "mqtt: properties: \"payloadFormat\": want an integer from 0 to 255");
  // Unknown keys and nulls are left alone.
  auto ok = PropertiesFromJSON(nlohmann::json::parse(R"({"somethingElse": 1, "contentType": null})"));
  ASSERT_TRUE(ok);
  // A null counts as absent, so contentType stays unset and the result equals a fresh value.
  EXPECT_EQ(*ok, Properties{});
}

}  // namespace
}  // namespace qyl::mqtt
