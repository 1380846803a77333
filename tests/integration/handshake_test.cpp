// The CONNECT handshake over TCP: refusals with their codes at both levels (level 4 sees the mapped
// return codes) and what a level-5 CONNACK announces.
#include <functional>
#include <regex>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

// One way to be refused: `opts` adjusts the broker before it starts and `connect` spoils an
// otherwise good CONNECT. Either may be null when the row needs no such change.
struct Refusal {
  const char* name;
  std::function<void(broker::Options&)> opts;
  std::function<void(mqtt::Connect&)> connect;
  std::uint8_t v5Code;
  std::uint8_t v311Code;  // the 3.1.1 return code
  const char* text;
  // Restrict a row to one level; they come last with defaults so that rows for both levels can
  // leave them out.
  bool v5Only = false, v311Only = false;
};

class Handshake : public ByLevel {};

// Each row gets a broker of its own, since options are fixed at construction. For example, a
// keep-alive of 61 against a maximum of 60 must give 0x82 at level 5 and return code 3 at level 4.
TEST_P(Handshake, RefusalsCarryTheirCodes) {
  const std::vector<Refusal> cases = {
      {"empty id without clean session", nullptr,
       [](mqtt::Connect& c) {
         c.ClientID.clear();
         c.CleanStart = false;
       },
       0, 2, "empty client id requires clean session", false, true},
      {"empty id not allowed", [](broker::Options& o) { o.AllowZeroLengthClientID = false; },
       [](mqtt::Connect& c) { c.ClientID.clear(); }, 0x85, 2, "zero-length client identifier not allowed"},
      {"id of 129 bytes", nullptr, [](mqtt::Connect& c) { c.ClientID = std::string(129, 'i'); }, 0x85, 2,
       "client identifier too long"},
      {"keep-alive above maximum", [](broker::Options& o) { o.MaxKeepAlive = 60; },
       [](mqtt::Connect& c) { c.KeepAlive = 61; }, 0x82, 3, "keep alive exceeds server maximum"},
      {"anonymous", [](broker::Options& o) { o.AllowAnonymous = false; }, nullptr, 0x87, 5,
       "anonymous access is disabled"},
      {"will QoS above maximum", [](broker::Options& o) { o.MaxQoS = 1; },
       [](mqtt::Connect& c) { c.Will = MakeWill("w", "x", 2); }, 0x9B, 3, "will QoS exceeds server maximum"},
      {"retained will without retain", [](broker::Options& o) { o.RetainAvailable = false; },
       [](mqtt::Connect& c) {
         c.Will = MakeWill("w", "x", 0);
         c.Will->Retain = true;
       },
       0x9A, 3, "retained messages are disabled"},
  };
  for (const auto& tc : cases) {
    // The first row runs at level 4 only, so its level-5 code of 0 is never compared.
    if ((tc.v5Only && !v5()) || (tc.v311Only && v5())) continue;
    SCOPED_TRACE(tc.name);
    broker::Options o = BrokerFixture::TestOptions();
    if (tc.opts) tc.opts(o);
    BrokerFixture f(o);
    mqtt::Connect c = TestClient::MakeConnect("hs");
    if (tc.connect) tc.connect(c);
    // Dial and then the client's Connect, because the fixture's Connect would turn the expected
    // refusal into an error and hide the CONNACK.
    auto cl = f.Dial(level());
    ASSIGN_OK(ack, cl->Connect(c));
    EXPECT_EQ(ack.ReasonCode, v5() ? tc.v5Code : tc.v311Code);
    // A 3.1.1 CONNACK has no properties, so the text can be checked at level 5 only.
    if (v5()) {
      ASSERT_TRUE(ack.Props && ack.Props->ReasonString);
      EXPECT_EQ(*ack.Props->ReasonString, tc.text);
    }
    ASSIGN_OK(closed, cl->ExpectClosed());
    EXPECT_FALSE(closed.has_value());
  }
}

TEST_P(Handshake, EmptyClientIDWithCleanStartGetsAGeneratedOne) {
  BrokerFixture f;
  mqtt::Connack ack;
  ASSIGN_OK(c, f.Connect(level(), TestClient::MakeConnect(""), &ack));
  // The id is not known in advance, so the match is on the kind alone; this is the broker's only
  // client. At level 4 the event is also the only place where the test can see the generated id.
  auto ev = f.WaitEvent([](const broker::Event& e) { return e.Kind == "connect"; });
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::regex_match(ev->ClientID, std::regex("qyl-[0-9a-f]{24}"))) << ev->ClientID;
  if (v5()) {
    ASSERT_TRUE(ack.Props && ack.Props->AssignedClientID);
    EXPECT_EQ(*ack.Props->AssignedClientID, ev->ClientID);
  }
}

TEST(HandshakeAnyLevel, UnsupportedProtocolLevelGetsReturnCode1) {
  BrokerFixture f;
  auto c = f.Dial(mqtt::Level311);
  mqtt::Connect con = TestClient::MakeConnect("old");
  con.Version = 3;  // written as-is: the CONNECT encoder uses the packet's own level
  // Return code 1 is the 3.1.1 answer for an unacceptable protocol version, while the broker's own
  // event below keeps the level-5 code 0x84.
  ASSERT_OK(c->SendRaw(con.Encode(3)));
  ASSIGN_OK(ack, c->Expect<mqtt::Connack>());
  EXPECT_EQ(ack.ReasonCode, 1);
  EXPECT_OK(c->ExpectClosed());
  auto ev = f.WaitEvent([](const broker::Event& e) { return e.Kind == "error" && e.Reason == 0x84; });
  EXPECT_TRUE(ev.has_value());
}
INSTANTIATE_BY_LEVEL(Handshake);

TEST(HandshakeV5, ConnackAnnouncesLimitsAndGrantedExpiry) {
  struct Case {
    const char* name;
    std::uint8_t maxQoS;
    std::uint32_t requestedExpiry;
    std::optional<std::uint32_t> announcedExpiry;  // absent when the request was granted as is
    std::optional<std::uint8_t> announcedMaxQoS;
  };
  // The first request, the largest 32-bit value, is cut to 86400 seconds and must be announced;
  // the second, 100, is granted and so stays absent. Maximum QoS is absent for 2, since a client
  // takes a missing value as 2, and present for 1.
  for (const Case tc : {Case{"defaults, expiry above the ceiling", 2, 4294967295u, 86400u, std::nullopt},
                        Case{"expiry granted, QoS 1 broker", 1, 100, std::nullopt, std::uint8_t{1}}}) {
    SCOPED_TRACE(tc.name);
    broker::Options o = BrokerFixture::TestOptions();
    o.MaxQoS = tc.maxQoS;
    BrokerFixture f(o);
    mqtt::Connect c = PersistentConnect(mqtt::Level5, "ann", tc.requestedExpiry);
    // A server may send response information only to a client that asked for it, so without this
    // the last check would fail.
    c.Props->RequestResponseInfo = 1;
    mqtt::Connack ack;
    ASSIGN_OK(cl, f.Connect(mqtt::Level5, c, &ack));
    ASSERT_TRUE(ack.Props.has_value());
    const mqtt::Properties& p = *ack.Props;
    // TestOptions leaves these limits alone, so a change of the broker's defaults has to be
    // followed here.
    EXPECT_EQ(p.ReceiveMaximum, std::uint16_t{256});
    EXPECT_EQ(p.TopicAliasMaximum, std::uint16_t{32});
    EXPECT_EQ(p.MaximumPacketSize, 1048576u);
    EXPECT_EQ(p.RetainAvailable, std::uint8_t{1});
    EXPECT_EQ(p.WildcardSubAvail, std::uint8_t{1});
    EXPECT_EQ(p.SubscriptionIDAvail, std::uint8_t{1});
    EXPECT_EQ(p.SharedSubAvail, std::uint8_t{1});
    // Both sides are optionals, so this and the next check also fail when a property is announced
    // that should be absent.
    EXPECT_EQ(p.MaximumQoS, tc.announcedMaxQoS);
    EXPECT_EQ(p.SessionExpiry, tc.announcedExpiry);
    EXPECT_EQ(p.ResponseInfo, std::optional<std::string>("qyl/response/ann"));
  }
}

}  // namespace
}  // namespace qyl::itest
