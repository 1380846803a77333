// The handshake reports each login's outcome to the login hook directly; outages of the user
// source are not failed logins.
#include <mutex>

#include <gtest/gtest.h>

#include "integration/fixture.hpp"

namespace qyl::itest {
namespace {

// Answers by user name: "down" and "busy" as an unreachable or saturated user source, "bad" as a
// wrong password, anyone else admitted.
class ByName : public broker::Authenticator {
 public:
  broker::AuthResult Authenticate(const broker::AuthRequest& req) override {
    broker::AuthResult r;
    if (req.Username == "down") r.Reason = 0x88;
    if (req.Username == "busy") r.Reason = 0x89;
    if (req.Username == "bad") r.Reason = 0x86;
    r.Identity = req.Username;
    return r;
  }
  bool Authorize(std::string_view, std::string_view, std::string_view, bool) override { return true; }
  broker::AuthResult Continue(const broker::AuthRequest&) override { return {}; }
};

// A broker that refuses anonymous clients, answers through ByName and keeps every report.
class LoginReports : public ::testing::Test {
 protected:
  LoginReports() : f_(Options()) {
    f_.B().SetAuthenticator(std::make_shared<ByName>());
    f_.B().SetLoginHook([this](const broker::LoginReport& r) {
      std::lock_guard lk(mu_);
      got_.push_back(r);
    });
  }
  static broker::Options Options() {
    auto opts = BrokerFixture::TestOptions();
    opts.AllowAnonymous = false;
    return opts;
  }
  static mqtt::Connect As(const std::string& clientID, const std::string& user) {
    auto conn = TestClient::MakeConnect(clientID);
    conn.Username = user;
    conn.HasUsername = true;
    return conn;
  }
  std::vector<broker::LoginReport> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

  // Before the broker, so that they outlive its hook.
  std::mutex mu_;
  std::vector<broker::LoginReport> got_;
  BrokerFixture f_;
};

TEST_F(LoginReports, FailuresAndSuccessesButNoOutages) {
  for (std::string user : {"down", "busy", "bad", "good"}) {
    auto c = f_.Dial();
    auto ack = c->Connect(As("c-" + user, user));
    ASSERT_TRUE(ack) << user << ": " << ack.error().Text();
  }
  auto anon = f_.Dial();
  ASSERT_TRUE(anon->Connect(TestClient::MakeConnect("anon")));
  const auto got = Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Username, "bad");
  EXPECT_FALSE(got[0].OK);
  EXPECT_EQ(got[1].Username, "good");
  EXPECT_TRUE(got[1].OK);
  EXPECT_FALSE(got[2].OK) << "a refused anonymous login is a failed one";
  for (const auto& r : got) {
    EXPECT_EQ(r.Remote.rfind("127.0.0.1:", 0), 0u) << r.Remote;
    EXPECT_FALSE(r.Listener.empty());
  }
}

// The guard counts the address the network gave, while events show every loopback peer as
// 127.0.0.1: a peer from 127.0.0.2 must be reported as itself, on failure and on success.
TEST_F(LoginReports, CarryThePeerAsTheNetworkGaveItNotAsShown) {
  for (std::string user : {"bad", "good"}) {
    TestClient c;
    ASSERT_TRUE(c.DialFrom("127.0.0.2", f_.Port()));
    ASSERT_TRUE(c.Connect(As("from2-" + user, user)));
  }
  auto ev = f_.WaitEvent("connect", "from2-good");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Remote.rfind("127.0.0.1:", 0), 0u) << ev->Remote;
  const auto got = Got();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.Remote.rfind("127.0.0.2:", 0), 0u) << r.Username << ": " << r.Remote;
}

}  // namespace
}  // namespace qyl::itest
