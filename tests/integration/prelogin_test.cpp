// Before the login: the bound on one CONNECT, the cap on what all connections that have not
// logged in hold together, and user names no backend may see.
#include <atomic>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

class PreLogin : public ByLevel {};

// A CONNECT whose password brings it to `total` bytes on the wire (a will adds room past the
// 64 KiB a password can hold).
mqtt::Connect ConnectOfSize(std::uint8_t level, std::size_t total) {
  mqtt::Connect c = TestClient::MakeConnect("big-connect");
  c.Version = level;
  c.HasUsername = c.HasPassword = true;
  c.Username = "u";
  const std::size_t base = c.Encode(level).size();
  std::size_t room = total - base;
  if (room > 65535) {
    mqtt::Will w = MakeWill("w", "", 0);
    const std::size_t withWill = [&] {
      mqtt::Connect probe = c;
      probe.Will = w;
      return probe.Encode(level).size();
    }();
    const std::size_t willRoom = room - (withWill - base);
    w.Payload = mqtt::Bytes::Copy(std::string(willRoom - 60000, 'w'));
    c.Will = std::move(w);
    room = 60000;
  }
  c.Password = mqtt::Bytes::Copy(std::string(room, 'p'));
  // The length fields grow with their values; trim the password to land on the size exactly.
  for (std::size_t n = c.Encode(level).size(); n > total; n = c.Encode(level).size()) {
    c.Password = mqtt::Bytes::Copy(std::string(c.Password.size() - (n - total), 'p'));
  }
  return c;
}

TEST_P(PreLogin, ConnectAboveItsBoundIsRefusedWith0x95) {
  struct Case {
    const char* name;
    std::uint32_t maxPacket, maxConnect;
    std::size_t size;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"just under the default bound", 1 << 20, 64 * 1024, 60000, true},
      {"above the default bound, under the packet size", 1 << 20, 64 * 1024, 100000, false},
      {"the packet size is the lower bound", 2000, 64 * 1024, 3000, false},
      {"no bound of its own: the packet size", 1 << 20, 0, 100000, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    broker::Options o = BrokerFixture::TestOptions();
    o.MaxPacketSize = tc.maxPacket;
    o.MaxConnectBytes = tc.maxConnect;
    BrokerFixture f(o);
    auto c = f.Dial(level());
    const mqtt::Connect conn = ConnectOfSize(level(), tc.size);
    ASSERT_EQ(conn.Encode(level()).size(), tc.size);
    ASSIGN_OK(ack, c->Connect(conn, 5s));
    if (tc.accepted) {
      EXPECT_EQ(ack.ReasonCode, 0);
      continue;
    }
    // A level-5 client is told at its own level; level 4 gets the mapped return code.
    EXPECT_EQ(ack.ReasonCode, v5() ? 0x95 : 3);
    EXPECT_OK(c->ExpectClosed());
    auto ev = f.WaitEvent([](const broker::Event& e) { return e.Kind == "error" && e.Reason == 0x95; });
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Detail, "mqtt: packet too large: " + std::to_string(tc.size) + " bytes exceeds maximum " +
                              std::to_string(std::min(tc.maxPacket, tc.maxConnect)));
  }
}

// Connections holding the start of a CONNECT fill the cap; past it, one that would have to keep
// its bytes is closed, while a CONNECT that arrives whole is served as ever.
TEST_P(PreLogin, PartialConnectsPastTheCapAreClosedWhileWholeOnesPass) {
  broker::Options o = BrokerFixture::TestOptions();
  o.PreLoginBudget = 100 * 1024;
  BrokerFixture f(o);
  const std::vector<std::uint8_t> whole = ConnectOfSize(level(), 40000).Encode(level());
  const std::span<const std::uint8_t> head(whole.data(), 30000);
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    held.push_back(f.Dial(level()));
    const std::int64_t before = f.B().preLoginBudget().Used();
    ASSERT_OK(held.back()->SendRaw(head));
    if (i < 2) {
      // Each keeps the room of its whole CONNECT: two fit in 100 KiB, a third does not.
      ASSERT_TRUE(BrokerFixture::Eventually([&] { return f.B().preLoginBudget().Used() >= before + 40000; }));
      EXPECT_OK(held.back()->ExpectNothing(200ms));
    } else {
      ASSIGN_OK(disc, held.back()->ExpectClosed(5s));
      EXPECT_FALSE(disc.has_value());
    }
  }
  EXPECT_LE(f.B().preLoginBudget().Used(), o.PreLoginBudget);
  ASSIGN_OK(fresh, f.Connect(level(), "whole"));
  // The first one finishes its CONNECT and logs in; its bytes no longer count.
  const std::int64_t held2 = f.B().preLoginBudget().Used();
  ASSERT_OK(held[0]->SendRaw(std::span<const std::uint8_t>(whole).subspan(30000)));
  ASSIGN_OK(ack, held[0]->Expect<mqtt::Connack>(5s));
  EXPECT_EQ(ack.ReasonCode, 0);
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return f.B().preLoginBudget().Used() < held2; }));
  held[1]->CloseAbruptly();
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return f.B().preLoginBudget().Used() == 0; }));
}

class CountingAuth : public broker::Authenticator {
 public:
  broker::AuthResult Authenticate(const broker::AuthRequest&) override {
    calls.fetch_add(1);
    return {};
  }
  bool Authorize(std::string_view, std::string_view, std::string_view, bool) override { return true; }
  broker::AuthResult Continue(const broker::AuthRequest&) override { return {}; }
  std::atomic<int> calls{0};
};

// MQTT strings may not hold U+0000: such a user name is a malformed CONNECT, refused before
// the authenticator is asked. U+0001 is allowed and reaches it.
TEST_P(PreLogin, NulInUserNameIsMalformedBeforeAnyBackend) {
  for (const bool nul : {true, false}) {
    SCOPED_TRACE(nul ? "U+0000" : "U+0001");
    BrokerFixture f;
    auto auth = std::make_shared<CountingAuth>();
    f.B().SetAuthenticator(auth);
    mqtt::Connect c = TestClient::MakeConnect(nul ? "nul" : "soh");
    c.Version = level();
    c.HasUsername = c.HasPassword = true;
    c.Username = std::string("ad") + (nul ? '\0' : '\1') + "min";
    c.Password = mqtt::Bytes::Copy("secret");
    auto cl = f.Dial(level());
    ASSERT_OK(cl->SendRaw(c.Encode(level())));
    if (!nul) {
      ASSIGN_OK(ack, cl->Expect<mqtt::Connack>());
      EXPECT_EQ(ack.ReasonCode, 0);
      EXPECT_EQ(auth->calls.load(), 1);
      continue;
    }
    ASSIGN_OK(ack, cl->Expect<mqtt::Connack>());
    EXPECT_EQ(ack.ReasonCode, v5() ? 0x81 : 3);
    EXPECT_OK(cl->ExpectClosed());
    auto ev = f.WaitEvent([](const broker::Event& e) { return e.Kind == "error" && e.Reason == 0x81; });
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Detail, "mqtt: malformed packet: invalid UTF-8 string");
    EXPECT_EQ(auth->calls.load(), 0);
  }
}

INSTANTIATE_BY_LEVEL(PreLogin);

}  // namespace
}  // namespace qyl::itest
