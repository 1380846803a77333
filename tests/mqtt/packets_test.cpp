/*
 * Checks that packets encode to the right bytes and decode back to equal values at levels 4 and 5.
 * roundTrips supplies packets for an encode-decode loop and for one stream of many packets; fixed
 * byte vectors then pin the wire format, since a round trip alone would miss an error made the
 * same way in both directions. Further tables cover fields that level 4 drops or maps, input the
 * decoder must refuse with an exact error, and odd input it must accept. The level passed in
 * decides the layout, except that CONNECT is decoded by the level inside the packet.
 */
#include "mqtt/packets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mqtt/codec.hpp"
#include "testutil.hpp"

namespace qyl::mqtt {
namespace {

using test::bytesOf;
using test::W;
using test::Wire;

// Two user properties share the key k1, so a decoder that kept one value per key or changed their
// order would fail the comparison.
Properties someProps() {
  Properties p;
  p.ReasonString = "because";
  p.User = {{"k1", "v1"}, {"k1", "v2"}};
  return p;
}

// A packet and the level to encode and decode it at. It must hold only what that level can carry,
// or the decoded value would not equal it.
struct RoundTrip {
  const char* name;
  std::uint8_t level;
  Packet packet;
};

std::vector<RoundTrip> roundTrips() {
  std::vector<RoundTrip> v;
  for (std::uint8_t level : {Level311, Level5}) {
    const bool v5 = level == Level5;
    // Gives no properties at level 4, where they are not written and would be missing after
    // decoding.
    auto props = [&](Properties p) { return v5 ? std::optional<Properties>(std::move(p)) : std::nullopt; };

    Connect c;
    c.Version = level;
    c.CleanStart = true;
    c.KeepAlive = 30;
    c.ClientID = "dev-1";
    c.Username = "u";
    c.HasUsername = true;
    // A password is binary data, so it may hold a zero byte and 0xFF, which a string field would
    // refuse. The length 4 is given because the literal would otherwise end at the zero byte.
    c.Password = bytesOf(std::string("\x00\xFFpw", 4));
    c.HasPassword = true;
    c.Props = props(Properties{.SessionExpiry = 100, .ReceiveMaximum = 5});
    Will w{"last/will", bytesOf("gone"), 2, true, props(Properties{.WillDelay = 3})};
    c.Will = w;
    v.push_back({"CONNECT full", level, c});
    v.push_back({"CONNECT minimal", level, Connect{.Version = level}});

    v.push_back({"CONNACK", level, Connack{true, 0, props(Properties{.MaximumQoS = 1, .RetainAvailable = 0})}});
    Publish p0{false, 0, true, "a/b", 0, bytesOf("x"), props(someProps())};
    v.push_back({"PUBLISH QoS 0", level, p0});
    // Uses extremes: the largest 16-bit packet identifier, an empty payload, and a subscription
    // identifier of 268,435,455, the most that a four-byte variable-length integer can hold.
    Publish p2{true, 2, false, "a", 65535, Bytes{}, props(Properties{.SubscriptionIDs = {1, 268'435'455}})};
    v.push_back({"PUBLISH QoS 2 dup empty payload", level, p2});
    // The four acknowledgements share one struct and differ in kind. Reason codes and properties
    // are tried at level 5 alone, because the level 4 encoder drops them and the result would not
    // compare equal.
    for (std::uint8_t kind : {PUBACK, PUBREC, PUBREL, PUBCOMP}) {
      v.push_back({"ack", level, Ack{kind, 9, 0, std::nullopt}});
      if (v5) {
        v.push_back({"ack reason", level, Ack{kind, 10, 0x92, std::nullopt}});
        v.push_back({"ack props", level, Ack{kind, 11, 0, someProps()}});
      }
    }
    Subscribe s{3, {{"a/#", 1}, {"+/x", 2}}, std::nullopt};
    if (v5) {
      // The packet has one identifier, 42, in its properties; the decoder also puts it into each
      // subscription, so the expected entries repeat it.
      s.Props = Properties{.SubscriptionIDs = {42}};
      s.Subscriptions[0] = {"a/#", 1, true, true, 2, 42};
      s.Subscriptions[1] = {"$share/g/+/x", 0, false, false, 1, 42};
    }
    v.push_back({"SUBSCRIBE", level, s});
    v.push_back({"SUBACK", level, Suback{3, {0, 1, 2}, props(someProps())}});
    v.push_back({"UNSUBSCRIBE", level, Unsubscribe{4, {"a/#", "b"}, props(someProps())}});
    // At level 4 an UNSUBACK is the packet identifier alone, so the reason codes must be empty to
    // match.
    v.push_back({"UNSUBACK", level,
                 Unsuback{4, v5 ? std::vector<std::uint8_t>{0x00, 0x11} : std::vector<std::uint8_t>{}, props(someProps())}});
    v.push_back({"PINGREQ", level, Pingreq{}});
    v.push_back({"PINGRESP", level, Pingresp{}});
    v.push_back({"DISCONNECT", level, v5 ? Disconnect{0x04, someProps()} : Disconnect{}});
    if (v5) v.push_back({"AUTH", level, Auth{0x18, Properties{.AuthMethod = "SCRAM", .AuthData = bytesOf("abc")}}});
  }
  return v;
}

// Encodes, decodes and encodes again. Equal values show that no compared field is lost on the way,
// and the size must cover the whole frame.
TEST(Packets, RoundTripEveryTypeAtBothLevels) {
  for (const auto& c : roundTrips()) {
    SCOPED_TRACE(testing::Message() << c.name << " level " << int(c.level));
    const Wire w = EncodePacket(c.packet, c.level);
    auto r = test::readOne(w, c.level);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.size, w.size());
    EXPECT_EQ(PacketType(*r.packet), PacketType(c.packet));
    EXPECT_TRUE(*r.packet == c.packet);
    // Encoding the decoded packet gives the same bytes again.
    EXPECT_EQ(EncodePacket(*r.packet, c.level), w);
  }
}

// Each encoder has to append without touching earlier bytes and count its length from its own
// start, or the packets after the first would not decode. Both loops pick the same cases, so the
// packets come back in the order written.
TEST(Packets, EncodeAppendsToTheBuffer) {
  Wire out;
  const auto cases = roundTrips();
  for (const auto& c : cases) {
    if (c.level == Level5) EncodePacket(c.packet, Level5, out);
  }
  MemoryStream s(out);
  for (const auto& c : cases) {
    if (c.level != Level5) continue;
    auto r = ReadPacket(s, Level5, 0);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err->Text();
    EXPECT_TRUE(*r.packet == c.packet) << c.name;
  }
  EXPECT_EQ(s.offset(), out.size());
}

// A packet with its exact wire bytes, used in both directions. The bytes must be the form the
// encoder chooses, not just one the decoder accepts.
struct Vector {
  const char* name;
  std::uint8_t level;
  Packet packet;
  Wire bytes;
};

TEST(Packets, ByteExactVectors) {
  // The remaining length 0x3C is 60: 10 bytes for protocol name, level, flags and keep-alive, 9 of
  // properties, 10 of client identifier, 6 of will properties, 8 and 5 for will topic and payload,
  // and 6 each for user name and password.
  Connect conn;
  conn.Version = 5;
  conn.CleanStart = true;
  conn.KeepAlive = 60;
  conn.ClientID = "client-1";
  conn.Will = Will{"will/t", bytesOf("bye"), 1, true, Properties{.WillDelay = 10}};
  conn.Username = "user";
  conn.HasUsername = true;
  conn.Password = bytesOf("pass");
  conn.HasPassword = true;
  conn.Props = Properties{.SessionExpiry = 3600, .ReceiveMaximum = 20};

  // The first byte 0x34 is type 3 with QoS 2 in bits 1 and 2. The properties take 2 + 5 + 3 + 7 =
  // 17 bytes, 0x11, and the whole body 5 + 2 + 18 + 5 = 30, 0x1E.
  Publish pub{false, 2, false, "a/b", 10, bytesOf("hello"),
              Properties{.PayloadFormat = 1, .MessageExpiry = 60, .TopicAlias = 5, .User = {{"k", "v"}}}};

  // The options byte for a/+ is 1 + 4 + 8 + (2 << 4) = 0x2D. The second filter has QoS 2 and
  // retain handling 1, giving 0x12.
  Subscribe sub{1,
                {{"a/+", 1, true, true, 2, 5}, {"$share/g/x", 2, false, false, 1, 5}},
                Properties{.SubscriptionIDs = {5}}};

  // Level 5 acknowledgements are shortened: reason 0 without properties leaves just the
  // identifier, another reason adds one byte, and properties force the reason byte out even when
  // it is 0. CONNACK and DISCONNECT are written in full, with a zero property length when there
  // are no properties.
  const Vector vectors[] = {
      {"CONNECT 5 with will and properties", Level5, conn,
       W().b({0x10, 0x3C})
           .b({0x00, 0x04}).raw("MQTT")
           .b({0x05})
           .b({0xEE})  // user name, password, will retain, will QoS 1, will, clean start
           .b({0x00, 0x3C})
           .b({0x08, 0x11, 0x00, 0x00, 0x0E, 0x10, 0x21, 0x00, 0x14})  // session expiry 3600, receive max 20
           .b({0x00, 0x08}).raw("client-1")
           .b({0x05, 0x18, 0x00, 0x00, 0x00, 0x0A})  // will delay 10
           .b({0x00, 0x06}).raw("will/t")
           .b({0x00, 0x03}).raw("bye")
           .b({0x00, 0x04}).raw("user")
           .b({0x00, 0x04}).raw("pass")},
      {"PUBLISH QoS 2 with properties", Level5, pub,
       W().b({0x34, 0x1E})
           .b({0x00, 0x03}).raw("a/b")
           .b({0x00, 0x0A})
           .b({0x11, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x3C, 0x23, 0x00, 0x05})
           .b({0x26, 0x00, 0x01}).raw("k").b({0x00, 0x01}).raw("v")
           .raw("hello")},
      {"SUBSCRIBE 5 with options", Level5, sub,
       W().b({0x82, 0x18})
           .b({0x00, 0x01})
           .b({0x02, 0x0B, 0x05})
           .b({0x00, 0x03}).raw("a/+").b({0x2D})  // QoS 1, no local, retain as published, handling 2
           .b({0x00, 0x0A}).raw("$share/g/x").b({0x12})},
      {"SUBSCRIBE 4", Level311, Subscribe{1, {{"a/b", 1}}, std::nullopt},
       W().b({0x82, 0x08, 0x00, 0x01, 0x00, 0x03}).raw("a/b").b({0x01})},
      {"CONNACK 5", Level5, Connack{true, 0, Properties{.AssignedClientID = "auto-1", .TopicAliasMaximum = 10}},
       W().b({0x20, 0x0F, 0x01, 0x00, 0x0C, 0x12, 0x00, 0x06}).raw("auto-1").b({0x22, 0x00, 0x0A})},
      {"CONNACK 5 bare", Level5, Connack{false, 0x87, std::nullopt}, W().b({0x20, 0x03, 0x00, 0x87, 0x00})},
      {"CONNACK 4", Level311, Connack{true, 0, std::nullopt}, W().b({0x20, 0x02, 0x01, 0x00})},
      {"PUBACK 5 success", Level5, Ack{PUBACK, 0x1234, 0, std::nullopt}, W().b({0x40, 0x02, 0x12, 0x34})},
      {"PUBACK 5 no subscribers", Level5, Ack{PUBACK, 0x1234, 0x10, std::nullopt},
       W().b({0x40, 0x03, 0x12, 0x34, 0x10})},
      {"PUBREL 5 with properties", Level5, Ack{PUBREL, 1, 0, Properties{.ReasonString = "r"}},
       W().b({0x62, 0x08, 0x00, 0x01, 0x00, 0x04, 0x1F, 0x00, 0x01}).raw("r")},
      {"DISCONNECT 4", Level311, Disconnect{}, W().b({0xE0, 0x00})},
      {"DISCONNECT 5", Level5, Disconnect{}, W().b({0xE0, 0x02, 0x00, 0x00})},
      {"PINGREQ", Level5, Pingreq{}, W().b({0xC0, 0x00})},
      {"PINGRESP", Level311, Pingresp{}, W().b({0xD0, 0x00})},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(EncodePacket(v.packet, v.level), v.bytes);
    auto r = test::readOne(v.bytes, v.level);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_TRUE(*r.packet == v.packet);
  }
}

TEST(Packets, Level4Mappings) {
  struct Case {
    std::uint8_t reason, code;
  };
  // 0x84, 0x85 and 0x86 have codes of their own, and both 0x87 and 0x8A become 5. The other
  // nonzero reasons here fall back to 3, even 0x01, so that none of them reads as success.
  const Case connack[] = {{0x00, 0}, {0x84, 1}, {0x85, 2}, {0x86, 4}, {0x87, 5},
                          {0x8A, 5}, {0x95, 3}, {0x80, 3}, {0x88, 3}, {0x01, 3}};
  for (const auto& c : connack) {
    EXPECT_EQ((Connack{false, c.reason, std::nullopt}.Encode(Level311)), (Wire{0x20, 0x02, 0x00, c.code}))
        << int(c.reason);
  }
  // Granted QoS 0 to 2 pass through; the failure codes, from 0x80 up, all become 0x80.
  EXPECT_EQ((Suback{7, {0x00, 0x01, 0x02, 0x87, 0x80, 0x9E}, someProps()}.Encode(Level311)),
            (Wire{0x90, 0x08, 0x00, 0x07, 0x00, 0x01, 0x02, 0x80, 0x80, 0x80}));
  // Level 4 has no reason codes or properties on these.
  EXPECT_EQ((Unsuback{7, {0x11}, someProps()}.Encode(Level311)), (Wire{0xB0, 0x02, 0x00, 0x07}));
  EXPECT_EQ((Ack{PUBACK, 1, 0x10, someProps()}.Encode(Level311)), (Wire{0x40, 0x02, 0x00, 0x01}));
  EXPECT_EQ((Disconnect{0x8B, someProps()}.Encode(Level311)), (Wire{0xE0, 0x00}));
  // The body is 3 bytes of topic, 2 of packet identifier and 1 of payload, so 6: the properties
  // vanish without leaving even an empty length byte.
  Publish p{false, 1, false, "t", 2, bytesOf("p"), someProps()};
  EXPECT_EQ(p.Encode(Level311), (W().b({0x32, 0x06, 0x00, 0x01}).raw("t").b({0x00, 0x02}).raw("p").v));
}

// One input the decoder must reject, with the error class and the full text expected. The class is
// a function pointer because the error values are reached through functions such as
// ErrProtocolError.
struct Refusal {
  const char* name;
  std::uint8_t level;
  Wire bytes;
  const Error& (*cls)();
  const char* text;
};

// A level 5 CONNECT body up to and including the flags byte.
W connectHead(std::string_view name, std::uint8_t level, std::uint8_t flags) {
  // The flag bits used by the cases are 0x01 reserved, 0x02 clean start, 0x04 will, 0x18 will QoS,
  // 0x20 will retain and 0x40 password. The caller adds the keep-alive and the rest, then
  // frame(0x10) puts the header on.
  W w;
  w.str(name).b({level, flags});
  return w;
}

// Some bodies stop right after the faulty part, which also fixes the order of the checks. CONNECT
// with will QoS 3 has no client identifier, so the flags must be checked before the payload is
// read, or the text would speak of truncated data.
TEST(Packets, DecodeRefusals) {
  // The class can depend on the level: reserved subscription option bits are a protocol error at
  // level 5 but malformed at level 4. An option byte of 0x30 is retain handling 3, from bits 4 and
  // 5, and CONNECT flags 0x1C are will plus will QoS 3.
  const Refusal cases[] = {
      {"CONNECT MQIsdp 3", Level311, connectHead("MQIsdp", 3, 0x02).u16(60).str("c").frame(0x10),
       ErrUnsupportedVersion, "mqtt: protocol error: unsupported protocol version: protocol \"MQIsdp\" level 3"},
      {"CONNECT level 6", Level5, connectHead("MQTT", 6, 0x02).u16(60).str("c").frame(0x10), ErrUnsupportedVersion,
       "mqtt: protocol error: unsupported protocol version: protocol \"MQTT\" level 6"},
      {"CONNECT name with quote", Level5, connectHead("M\"Q\n", 4, 0).frame(0x10), ErrUnsupportedVersion,
       "mqtt: protocol error: unsupported protocol version: protocol \"M\\\"Q\\n\" level 4"},
      {"CONNECT reserved flag", Level311, connectHead("MQTT", 4, 0x03).u16(0).str("c").frame(0x10),
       ErrMalformedPacket, "mqtt: malformed packet: CONNECT reserved flag set"},
      {"CONNECT will QoS without will", Level311, connectHead("MQTT", 4, 0x08).u16(0).str("c").frame(0x10),
       ErrMalformedPacket, "mqtt: malformed packet: will flags set without will flag"},
      {"CONNECT will retain without will", Level5, connectHead("MQTT", 5, 0x20).u16(0).frame(0x10),
       ErrMalformedPacket, "mqtt: malformed packet: will flags set without will flag"},
      {"CONNECT will QoS 3", Level311, connectHead("MQTT", 4, 0x1C).u16(0).frame(0x10), ErrMalformedPacket,
       "mqtt: malformed packet: will QoS 3"},
      {"CONNECT 4 password without user", Level311, connectHead("MQTT", 4, 0x40).u16(0).str("c").str("pw").frame(0x10),
       ErrMalformedPacket, "mqtt: malformed packet: password without username"},
      {"CONNECT will topic with wildcard", Level311,
       connectHead("MQTT", 4, 0x04).u16(0).str("c").str("a/+").str("x").frame(0x10), ErrMalformedPacket,
       "mqtt: malformed packet: will topic \"a/+\""},
      {"CONNECT empty will topic", Level311, connectHead("MQTT", 4, 0x04).u16(0).str("c").str("").str("x").frame(0x10),
       ErrMalformedPacket, "mqtt: malformed packet: will topic \"\""},
      {"CONNECT truncated keep-alive", Level311, connectHead("MQTT", 4, 0).b({0x00}).frame(0x10), ErrMalformedPacket,
       "mqtt: malformed packet: truncated uint16"},
      {"CONNECT 5 bad property", Level311, connectHead("MQTT", 5, 0).u16(0).b({0x02, 0x05, 0x00}).frame(0x10),
       ErrMalformedPacket, "mqtt: malformed packet: unknown property 0x05"},
      {"CONNACK reserved bits", Level5, W().b({0x02, 0x00, 0x00}).frame(0x20), ErrMalformedPacket,
       "mqtt: malformed packet: CONNACK reserved bits set"},
      {"PUBLISH QoS 3", Level311, W().str("a").u16(1).frame(0x36), ErrMalformedPacket,
       "mqtt: malformed packet: PUBLISH QoS 3"},
      {"PUBLISH DUP on QoS 0", Level311, W().str("a").frame(0x38), ErrProtocolError,
       "mqtt: protocol error: DUP set on QoS 0 PUBLISH"},
      {"PUBLISH wildcard topic", Level5, W().str("a/#").b({0x00}).frame(0x30), ErrMalformedPacket,
       "mqtt: malformed packet: topic name \"a/#\""},
      {"PUBLISH packet id 0", Level311, W().str("a").u16(0).frame(0x32), ErrProtocolError,
       "mqtt: protocol error: packet identifier 0"},
      {"PUBLISH 5 without property block", Level5, W().str("a").frame(0x30), ErrMalformedPacket,
       "mqtt: malformed packet: unexpected end of packet"},
      {"PUBACK packet id 0", Level5, W().u16(0).frame(0x40), ErrProtocolError,
       "mqtt: protocol error: packet identifier 0"},
      {"PUBREL short", Level311, W().b({0x01}).frame(0x62), ErrMalformedPacket,
       "mqtt: malformed packet: truncated uint16"},
      {"SUBSCRIBE packet id 0", Level311, W().u16(0).str("a").b({0}).frame(0x82), ErrProtocolError,
       "mqtt: protocol error: packet identifier 0"},
      {"SUBSCRIBE two identifiers", Level5, W().u16(1).b({0x04, 0x0B, 0x01, 0x0B, 0x02}).str("a").b({0}).frame(0x82),
       ErrProtocolError, "mqtt: protocol error: multiple subscription identifiers"},
      {"SUBSCRIBE QoS 3", Level5, W().u16(1).b({0}).str("a").b({0x03}).frame(0x82), ErrProtocolError,
       "mqtt: protocol error: subscription QoS 3"},
      {"SUBSCRIBE retain handling 3", Level5, W().u16(1).b({0}).str("a").b({0x30}).frame(0x82), ErrProtocolError,
       "mqtt: protocol error: retain handling 3"},
      {"SUBSCRIBE 5 reserved bits", Level5, W().u16(1).b({0}).str("a").b({0x40}).frame(0x82), ErrProtocolError,
       "mqtt: protocol error: subscription option reserved bits set"},
      {"SUBSCRIBE 4 reserved bits", Level311, W().u16(1).str("a").b({0x04}).frame(0x82), ErrMalformedPacket,
       "mqtt: malformed packet: subscription option reserved bits set"},
      {"SUBSCRIBE no filters", Level311, W().u16(1).frame(0x82), ErrProtocolError,
       "mqtt: protocol error: SUBSCRIBE with no topic filters"},
      {"SUBSCRIBE filter without options", Level311, W().u16(1).str("a").frame(0x82), ErrMalformedPacket,
       "mqtt: malformed packet: unexpected end of packet"},
      {"UNSUBSCRIBE packet id 0", Level311, W().u16(0).str("a").frame(0xA2), ErrProtocolError,
       "mqtt: protocol error: packet identifier 0"},
      {"UNSUBSCRIBE no filters", Level5, W().u16(1).b({0}).frame(0xA2), ErrProtocolError,
       "mqtt: protocol error: UNSUBSCRIBE with no topic filters"},
      {"AUTH at level 4", Level311, W().b({0x18, 0x00}).frame(0xF0), ErrProtocolError,
       "mqtt: protocol error: AUTH requires MQTT 5.0"},
      {"DISCONNECT 5 bad property", Level5, W().b({0x00, 0x02, 0x23, 0x00}).frame(0xE0), ErrMalformedPacket,
       "mqtt: malformed packet: truncated uint16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::readOne(c.bytes, c.level);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.packet);
    EXPECT_TRUE(r.err->Is(c.cls())) << r.err->Text();
    EXPECT_EQ(r.err->Text(), c.text);
    // The frames themselves are whole, so the size equals the input length even though no packet
    // comes back.
    EXPECT_EQ(r.size, c.bytes.size());
  }
}

// Is matches the wrapped error as well as the outer one, so a version refusal answers to both
// classes. Code that must tell them apart has to test for the version error first.
TEST(Packets, UnsupportedVersionWrapsProtocolError) {
  auto r = test::readOne(connectHead("MQIsdp", 3, 0x02).u16(60).str("c").frame(0x10), Level311);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrUnsupportedVersion()));
  EXPECT_TRUE(r.err->Is(ErrProtocolError()));
  EXPECT_FALSE(r.err->Is(ErrMalformedPacket()));
  // An ordinary protocol error must not be taken for a version refusal.
  auto p = test::readOne(W().str("a").frame(0x38), Level311);
  EXPECT_FALSE(p.err->Is(ErrUnsupportedVersion()));
}

TEST(Packets, DecodeAcceptances) {
  {  // level 5 allows a password without a user name
    auto r = test::readOne(connectHead("MQTT", 5, 0x40).u16(0).b({0}).str("").str("pw").frame(0x10), Level311);
    ASSERT_FALSE(r.err) << r.err->Text();
    const auto& c = std::get<Connect>(*r.packet);
    EXPECT_EQ(c.Version, Level5) << "CONNECT uses its own level, not the reader's";
    EXPECT_TRUE(c.HasPassword);
    EXPECT_FALSE(c.HasUsername);
    // The name is empty here whether it was absent or sent empty; HasUsername is what tells the
    // two apart.
    EXPECT_EQ(c.Username, "");
    EXPECT_EQ(c.ClientID, "");
    EXPECT_EQ(c.Password.view(), "pw");
    EXPECT_FALSE(c.Props) << "an empty block is no properties";
  }
  {  // leftover bytes after a CONNECT are ignored
    // The reader's level 5 must not be used here: it would take the first 0x00 of the client
    // identifier's length as an empty property block and then read 0x02 0x69 as a length of 617.
    auto r = test::readOne(connectHead("MQTT", 4, 0x02).u16(10).str("id").b({1, 2, 3}).frame(0x10), Level5);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(std::get<Connect>(*r.packet).ClientID, "id");
    EXPECT_FALSE(std::get<Connect>(*r.packet).Props);
  }
  {  // a topic alias PUBLISH carries an empty topic
    // The property block is 3 bytes, 0x23 and the alias 1. What follows is the payload, which has
    // no length of its own and runs to the end of the body.
    auto r = test::readOne(W().str("").b({0x03, 0x23, 0x00, 0x01}).raw("data").frame(0x30), Level5);
    ASSERT_FALSE(r.err) << r.err->Text();
    const auto& p = std::get<Publish>(*r.packet);
    EXPECT_EQ(p.Topic, "");
    EXPECT_EQ(p.Props->TopicAlias, 1);
    EXPECT_EQ(p.Payload.view(), "data");
  }
  {  // a level 4 PUBACK of three bytes keeps the third as reason code
    // The decoder keeps a byte that the level 4 encoder leaves out, so encoding this packet again
    // would not give the same bytes.
    auto r = test::readOne(W().u16(5).b({0x80}).frame(0x40), Level311);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE((std::get<Ack>(*r.packet) == Ack{PUBACK, 5, 0x80, std::nullopt}));
  }
  {  // PINGREQ with a body: the body is ignored
    auto r = test::readOne(W().b({1, 2, 3}).frame(0xC0), Level5);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(std::holds_alternative<Pingreq>(*r.packet));
    EXPECT_EQ(r.size, 5u);
  }
  {  // level 5 DISCONNECT without body: reason 0, no properties
    // The encoder writes a reason and a zero property length instead, so the round trips do not
    // reach this short form.
    auto r = test::readOne(Wire{0xE0, 0x00}, Level5);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE((std::get<Disconnect>(*r.packet) == Disconnect{}));
  }
  {  // level 4 DISCONNECT ignores any body
    auto r = test::readOne(Wire{0xE0, 0x01, 0x8B}, Level311);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE((std::get<Disconnect>(*r.packet) == Disconnect{}));
  }
  {  // SUBSCRIBE filters are not checked for topic syntax here
    auto r = test::readOne(W().u16(1).str("a/#/b").b({0}).frame(0x82), Level311);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::get<Subscribe>(*r.packet).Subscriptions.at(0).Filter, "a/#/b");
  }
  {  // level 4 UNSUBACK: any reason codes are not read
    auto r = test::readOne(W().u16(1).b({0x11}).frame(0xB0), Level311);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(std::get<Unsuback>(*r.packet).ReasonCodes.empty());
  }
}

// A decoded payload is a slice of the packet's body buffer, so Clone has to give binary fields
// storage of their own. Equal content at different addresses shows that it does.
TEST(Packets, CloneCopiesPayloadAndBinaryProperties) {
  Publish p{false, 1, false, "t", 1, bytesOf("payload"), Properties{.CorrelationData = bytesOf("corr")}};
  p.Props->User = {{"a", "b"}};
  Publish c = p.Clone();
  EXPECT_EQ(c, p);
  EXPECT_NE(c.Payload.data(), p.Payload.data());
  EXPECT_NE(c.Props->CorrelationData->data(), p.Props->CorrelationData->data());
  c.Props->User.push_back({"c", "d"});
  EXPECT_EQ(p.Props->User.size(), 1u);
}

}  // namespace
}  // namespace qyl::mqtt
