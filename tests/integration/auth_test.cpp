// Logins and topic rights through the real authenticator over the settings store: the codes each
// level sees, aclDenyAction, refused subscriptions, backend failures and a saturated hashing pool.
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "authn/authenticator.hpp"
#include "authn/internal.hpp"
#include "integration/common.hpp"
#include "store/store.hpp"

namespace qyl::itest {
namespace {

// Both lookups fail with an error instead of returning an answer, so a login cannot be decided.
// That differs from a wrong password, which is a decision.
class FailingBackend final : public authn::Backend {
 public:
  Result<std::vector<authn::Rule>> ACL(std::string_view, std::string_view) override { return Fail("down"); }
  Status Close() override { return {}; }
  std::string HashFormat() const override { return "plain"; }
  std::string Name() const override { return "failing"; }
  Result<authn::StoredPassword> Password(std::string_view) override { return Fail("users file unreadable"); }
};

// SetUp prepares only the store and its users. A test must call start() before it uses f_ or
// pool_, because the backend, deny action and pool size differ between tests.
class Auth : public ByLevel {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "qyl-auth-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so from here on dir_ holds the name of
    // the real directory.
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    store::OpenOptions so;
    so.hashIterations = auth::kMinHashIterations;
    auto s = store::Store::Open(dir_ + "/users.json", so);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
    ASSERT_TRUE(store_->CreateUser("alice", "alice-pass"));
    // alice may read and write below alice/, but "#" gives her read only. Publishing to public/x
    // is therefore refused, and secret/# is closed to her.
    setRules("alice", {{"alice/#", "readwrite", true}, {"secret/#", "read", false}, {"#", "read", true}});
    ASSERT_TRUE(store_->CreateUser("carol", "carol-pass"));
    // carol keeps a correct password, so a refused login can only come from the Enabled flag.
    ASSERT_TRUE(store_->UpdateUser("carol", [](store::MQTTUser& u) {
      u.Enabled = false;
      return Status{};
    }));
  }
  void TearDown() override {
    // Queued checks must not outlive the network threads.
    if (pool_) pool_->Stop();
    // The broker goes before the store is closed, since its authenticator may still read users
    // from it. The null checks matter because gtest runs TearDown even after a fatal failure in
    // SetUp.
    f_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Replaces the user's whole rule list rather than adding to it. A failed ASSERT in here returns
  // only from this helper, not from the calling test.
  void setRules(const std::string& user, std::vector<store::ACLRule> rules) {
    ASSERT_TRUE(store_->UpdateUser(user, [&](store::MQTTUser& u) {
      u.ACL = rules;
      return Status{};
    }));
  }
  // Without a backend argument the logins are checked against store_. The authenticator is
  // installed before the fixture is returned, so a test's clients meet it from their first
  // CONNECT.
  BrokerFixture& start(std::shared_ptr<authn::Backend> backend = nullptr, const std::string& denyAction = "ignore",
                       authn::HashPool::Options po = {}) {
    broker::Options o = BrokerFixture::TestOptions();
    o.AllowAnonymous = false;
    o.ACLDenyAction = denyAction;
    f_ = std::make_unique<BrokerFixture>(o);
    pool_ = std::make_shared<authn::HashPool>(po);
    if (!backend) backend = authn::NewInternalBackend(store_);
    // The callback asks the broker at each call instead of capturing the value, so a later
    // SetOptions takes effect. The pointer is borrowed from f_.
    broker::Broker* b = &f_->B();
    f_->B().SetAuthenticator(
        authn::Authenticator::New(backend, [b] { return b->AllowAnonymous(); }, nullptr, {pool_, {}}));
    return *f_;
  }
  mqtt::Connect login(std::string id, std::string user, std::string password) {
    mqtt::Connect c = TestClient::MakeConnect(std::move(id));
    c.HasUsername = true;
    c.Username = std::move(user);
    c.HasPassword = true;
    c.Password = mqtt::Bytes::Copy(password);
    return c;
  }
  Result<mqtt::Connack> connack(const mqtt::Connect& c) {
    auto cl = f_->Dial(level());
    return cl->Connect(c);
  }
  // Returns null after recording a failure, so callers must check the result. EXPECT is used
  // because gtest's fatal assertions need a function returning void.
  std::unique_ptr<TestClient> connected(const std::string& id, const std::string& user, const std::string& pw) {
    auto c = f_->Connect(level(), login(id, user, pw));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // Picks the expected code for the level under test: code(0x87, 0) is 0x87 at level 5 and 0 at
  // 3.1.1, whose PUBACK cannot carry a refusal.
  std::uint8_t code(std::uint8_t at5, std::uint8_t at4) const { return v5() ? at5 : at4; }

  std::string dir_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<BrokerFixture> f_;
  std::shared_ptr<authn::HashPool> pool_;
};

TEST_P(Auth, LoginAnswers) {
  auto& f = start();
  struct {
    const char* what;
    mqtt::Connect c;
    std::uint8_t v5, v311;
  } cases[] = {
      {"good password", login("a1", "alice", "alice-pass"), 0, 0},
      {"name in other case", login("a2", "ALICE", "alice-pass"), 0, 0},
      {"wrong password", login("a3", "alice", "nope"), 0x86, 4},
      {"unknown user", login("a4", "mallory", "alice-pass"), 0x86, 4},
      {"disabled user", login("a5", "carol", "carol-pass"), 0x86, 4},
      {"no user name", TestClient::MakeConnect("a6"), 0x87, 5},
  };
  for (auto& tc : cases) {
    ASSIGN_OK(ack, connack(tc.c));
    EXPECT_EQ(ack.ReasonCode, code(tc.v5, tc.v311)) << tc.what;
  }
  auto ev = f.WaitEvent([](const broker::Event& e) { return e.Kind == "auth_fail" && e.ClientID == "a3"; });
  ASSERT_TRUE(ev);
  // The event carries 0x86 at both levels, even where the 3.1.1 client itself was sent 4.
  EXPECT_EQ(ev->Reason, 0x86);
}

TEST_P(Auth, PublishOutsideTheRulesIsAcknowledgedAndDropped) {
  auto& f = start();
  auto sub = connected("sub", "alice", "alice-pass");
  ASSERT_TRUE(sub);
  ASSIGN_OK(granted, sub->Subscribe("#", 1));
  // "#" reaches secret/#, which alice may not read: refused, not narrowed.
  EXPECT_EQ(granted, std::vector<std::uint8_t>{std::uint8_t(v5() ? 0x87 : 0x80)});
  // Lies wholly inside alice/#, so it is granted at the requested QoS 1.
  ASSIGN_OK(own, sub->Subscribe("alice/+", 1));
  EXPECT_EQ(own, std::vector<std::uint8_t>{1});
  ASSIGN_OK(plus, sub->Subscribe("+/x", 1));
  EXPECT_EQ(plus, std::vector<std::uint8_t>{std::uint8_t(v5() ? 0x87 : 0x80)}) << "+/x would deliver secret/x";

  auto pub = connected("pub", "alice", "alice-pass");
  ASSERT_TRUE(pub);
  ASSIGN_OK(denied, pub->Publish("public/x", "no", 1));
  EXPECT_EQ(denied.ReasonCode, code(0x87, 0));
  ASSIGN_OK(ok, pub->Publish("alice/x", "yes", 1));
  EXPECT_EQ(ok.ReasonCode, 0);
  ASSIGN_OK(got, sub->ExpectPublish());
  EXPECT_EQ(got.Topic, "alice/x");
  EXPECT_OK(sub->ExpectNothing());
  EXPECT_TRUE(f.WaitEvent([](const broker::Event& e) { return e.Kind == "auth_fail" && e.Topic == "public/x"; }));
}

TEST_P(Auth, DisconnectActionEndsTheConnection) {
  start(nullptr, "disconnect");
  auto pub = connected("pub", "alice", "alice-pass");
  ASSERT_TRUE(pub);
  // At level 5 the PUBACK can report the refusal, so a QoS 1 publish leaves the connection open.
  // QoS 0 has no acknowledgement, and there the DISCONNECT carries the reason.
  if (v5()) {
    ASSIGN_OK(ack, pub->Publish("public/x", "no", 1));
    EXPECT_EQ(ack.ReasonCode, 0x87);
    ASSERT_OK(pub->Publish("public/x", "no", 0));
    ASSIGN_OK(d, pub->ExpectClosed());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ReasonCode, 0x87);
  } else {
    mqtt::Publish p = PublishOf("public/x", "no", 1);
    // Sent without waiting for a PUBACK: at 3.1.1 the refusal shows only as a closed connection,
    // with no DISCONNECT packet before it.
    ASSERT_OK(pub->SendPublish(p));
    ASSIGN_OK(d, pub->ExpectClosed());
    EXPECT_FALSE(d);
  }
}

TEST_P(Auth, RuleChangesReachConnectedClients) {
  start();
  auto pub = connected("pub", "alice", "alice-pass");
  ASSERT_TRUE(pub);
  ASSIGN_OK(before, pub->Publish("alice/x", "1", 1));
  EXPECT_EQ(before.ReasonCode, code(0x10, 0));  // allowed; nobody subscribed
  // The new list no longer mentions alice/#, so that right must vanish on the open connection
  // without a new login.
  setRules("alice", {{"other/#", "write", true}});
  ASSIGN_OK(after, pub->Publish("alice/x", "2", 1));
  EXPECT_EQ(after.ReasonCode, code(0x87, 0));
  ASSIGN_OK(now, pub->Publish("other/x", "3", 1));
  EXPECT_EQ(now.ReasonCode, code(0x10, 0));
}

TEST_P(Auth, BackendFailureIsServerUnavailableAndNoFailedLogin) {
  auto& f = start(std::make_shared<FailingBackend>());
  ASSIGN_OK(ack, connack(login("x1", "alice", "alice-pass")));
  EXPECT_EQ(ack.ReasonCode, code(0x88, 3));
  // Waiting for the error event first gives the next check its meaning: by then the login has been
  // processed, so a missing auth_fail is not just a late one.
  ASSERT_TRUE(f.WaitEvent([](const broker::Event& e) { return e.Kind == "error" && e.ClientID == "x1"; }));
  EXPECT_TRUE(f.Events([](const broker::Event& e) { return e.Kind == "auth_fail"; }).empty());
}

TEST_P(Auth, SaturatedHashingPoolAnswersServerBusy) {
  start(nullptr, "ignore", authn::HashPool::Options{1, 1, 0});
  // Hold the only thread, then fill the one place of the queue.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  authn::HashPool::Job blocker = [gate](bool) { gate.wait(); };
  // The wait below ends once the worker has taken the blocker. Until then the blocker itself would
  // occupy the single queue place and w1 could be refused in its stead.
  ASSERT_TRUE(pool_->TrySubmit(blocker));
  while (pool_->Queued() != 0) std::this_thread::sleep_for(1ms);
  auto waiting = f_->Dial(level());
  mqtt::Connect first = login("w1", "alice", "wrong-1");
  // Send writes the packet as it stands, so version and protocol name are filled in here. Waiting
  // for the CONNACK would hang, as w1's check stays queued until the gate opens.
  first.Version = level();
  first.ProtocolName = "MQTT";
  ASSERT_OK(waiting->Send(first));
  while (pool_->Queued() != 1) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSIGN_OK(busy, connack(login("w2", "alice", "wrong-2")));
  // 3.1.1 has no code for a busy server, so it gets 3, the same as for a failed backend.
  EXPECT_EQ(busy.ReasonCode, code(0x89, 3));
  // Refused without waiting for the blocked pool (a bound on that wait, not a speed check).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "refused at once";
  release.set_value();
  ASSIGN_OK(answer, waiting->Expect<mqtt::Connack>());
  EXPECT_EQ(answer.ReasonCode, code(0x86, 4)) << "the queued check ran once the pool was free";
}

// Anonymous clients may use shared subscriptions outside "$": the filter proper is judged.
TEST_P(Auth, AnonymousMembersShareASubscription) {
  auto& f = start();
  // Changes the running broker, starting from its current options so that the other settings stay
  // as start() made them.
  broker::Options o = f.B().GetOptions();
  o.AllowAnonymous = true;
  f.B().SetOptions(o);
  std::unique_ptr<TestClient> members[2];
  for (int i = 0; i < 2; ++i) {
    ASSIGN_OK(m, f.Connect(level(), TestClient::MakeConnect("anon-" + std::to_string(i))));
    ASSIGN_OK(granted, m->Subscribe("$share/g/shared/t", 1));
    EXPECT_EQ(granted, std::vector<std::uint8_t>{1}) << "member " << i;
    // Moved out of the loop so that both connections stay open and both remain members of group g.
    members[i] = std::move(m);
  }
  ASSIGN_OK(sys, members[0]->Subscribe("$share/g/$SYS/#", 0));
  EXPECT_EQ(sys, std::vector<std::uint8_t>{std::uint8_t(v5() ? 0x87 : 0x80)});

  ASSIGN_OK(pub, f.Connect(level(), TestClient::MakeConnect("anon-pub")));
  constexpr int kMessages = 6;
  for (int i = 0; i < kMessages; ++i) ASSERT_OK(pub->Publish("shared/t", std::to_string(i), 1));
  int got[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    for (;;) {
      // Half a second of silence ends the count for this member. Another kind of packet fails the
      // test.
      Received r = members[i]->Next(500ms);
      if (!r) break;
      ASSERT_TRUE(r.as<mqtt::Publish>()) << r.describe();
      EXPECT_EQ(r.as<mqtt::Publish>()->Topic, "shared/t");
      ++got[i];
    }
  }
  // The exact split is left open: 3 and 3 or 5 and 1 both pass, while 6 and 0 fails, and so does a
  // message delivered to both members.
  EXPECT_EQ(got[0] + got[1], kMessages) << "each message reaches one member";
  EXPECT_GT(got[0], 0);
  EXPECT_GT(got[1], 0);
}

INSTANTIATE_BY_LEVEL(Auth);

}  // namespace
}  // namespace qyl::itest
