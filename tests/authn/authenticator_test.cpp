/*
 * Drives the authenticator through its blocking and its deferred login, its per-topic decisions
 * and the pool that runs password checks. The fixture opens a real user store in a temporary
 * directory with one user, alice, and wraps it in the internal backend; other tests put in fake
 * backends whose answers they control. Many tests read the counters as well as the results, since
 * a cached, shared or refused check can be told from a full one only there. Tests of queueing
 * first block the pool's single thread, so that what waits and what runs does not depend on
 * timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/testdir.hpp"
#include "authn/authenticator.hpp"
#include "authn/internal.hpp"
#include "store/store.hpp"

namespace qyl::authn {
namespace {

using broker::AuthRequest;
using broker::AuthResult;

AuthRequest req(std::string user, std::string password, std::string client = "c1") {
  AuthRequest r;
  r.Username = std::move(user);
  r.Password = std::move(password);
  r.ClientID = std::move(client);
  r.Remote = "127.0.0.1:5000";
  return r;
}

std::string clientN(int i) {
  std::string id = "c";
  id += std::to_string(i);
  return id;
}

// Keeps the pool's only thread busy until `release` is set.
bool occupy(HashPool& pool, std::promise<void>& release) {
  // A shared_future can be copied along with the lambda, whereas a plain future would make the job
  // move-only. If a test returns early and destroys `release` unset, the broken promise also ends
  // the wait, so the worker is not stuck.
  std::shared_future<void> gate = release.get_future().share();
  HashPool::Job blocker = [gate](bool) { gate.wait(); };
  if (!pool.TrySubmit(blocker)) return false;
  while (pool.Queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The queue is empty now, which means the worker has taken the blocker and is waiting on the
  // gate. Jobs submitted from here on stay queued until the test opens it.
  return true;
}

// A backend whose answers a test sets; it can fail and it counts its look-ups.
class FakeBackend : public Backend {
 public:
  // Ignores the user and client and hands every caller the same rules, so a refusal in a test
  // using this class comes from aclFails or from the login itself.
  Result<std::vector<Rule>> ACL(std::string_view, std::string_view) override {
    if (aclFails) return Fail("acl down");
    return rules;
  }
  Status Close() override { return {}; }
  std::string HashFormat() const override { return format; }
  std::string Name() const override { return "fake"; }
  // Counts before it can fail, so failed look-ups are included. An unknown user is a successful
  // result holding a default StoredPassword, which is distinct from the error that stands for a
  // broken database.
  Result<StoredPassword> Password(std::string_view u) override {
    ++lookups;
    if (passwordFails) return Fail("database down");
    if (u == "known") return StoredPassword{stored, true};
    return StoredPassword{};
  }
  std::string format = "plain", stored = "pw";
  std::vector<Rule> rules{{"#", true, true, true}};
  bool passwordFails = false, aclFails = false;
  // Atomic because look-ups may run on a pool thread while the test thread reads the count.
  std::atomic<int> lookups{0};
};

// Decides by the password alone: "error" fails the call, "good" passes, "root" passes as superuser
// and anything else is a clean refusal with OK false. The identity differs from the user name on
// purpose, so tests can see which of the two ends up in the rules.
class FakeVerifier final : public FakeBackend, public Verifier {
 public:
  Result<Verdict> Verify(const Credentials& c) override {
    if (c.Password == "error") return Fail("token malformed");
    Verdict v;
    v.OK = c.Password == "good" || c.Password == "root";
    v.Identity = "id-" + c.Username;
    v.Superuser = c.Password == "root";
    v.Rules = {{"own/%u/#", true, true, true}};
    return v;
  }
};

class AuthenticatorTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store::OpenOptions o;
    // The lowest permitted cost keeps the many real hashes in these tests quick.
    o.hashIterations = auth::kMinHashIterations;
    auto s = store::Store::Open(path("users.json"), o);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
    ASSERT_TRUE(store_->CreateUser("alice", "alice-pass"));
    ASSERT_TRUE(store_->UpdateUser("alice", [](store::MQTTUser& u) {
      // The third rule is spelled "READ" so that a test can show that access values are compared
      // with case.
      u.ACL = {{"alice/#", "readwrite", true}, {"public/#", "read", true}, {"x/#", "READ", true}};
      return Status{};
    }));
  }
  void TearDown() override {
    // The authenticator goes first because its backend reads the store. Both checks for null are
    // needed: TearDown also runs when SetUp stopped at a failed assertion, before either was set.
    if (a_) a_->Stop();
    if (store_) (void)store_->Close();
    TempDirTest::TearDown();
  }

  std::shared_ptr<Authenticator> make(std::shared_ptr<Backend> b, AuthenticatorOptions o = {}) {
    // The anonymous setting is passed as a callback, not a value, so a test can flip anonymous_ on
    // a running authenticator. a_ keeps only the latest one made; a test that builds two holds the
    // first through its own pointer.
    a_ = Authenticator::New(std::move(b), [this] { return anonymous_.load(); }, nullptr, std::move(o));
    return a_;
  }
  std::shared_ptr<Authenticator> internal() { return make(NewInternalBackend(store_)); }

  // Turns the deferred login into a blocking call. The callback refers to the local p, and f.get()
  // goes on waiting after a timed-out wait_for, so p is not left behind before the callback has
  // filled it.
  static AuthResult async(Authenticator& a, const AuthRequest& r) {
    std::promise<AuthResult> p;
    auto f = p.get_future();
    a.AuthenticateAsync(r, [&p](AuthResult res) { p.set_value(std::move(res)); });
    // Generous: only a hang should fail here, not a check delayed on a crowded machine.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Authenticator> a_;
  std::atomic<bool> anonymous_{false};
};

// A request that names an authentication method is refused even with the right password, in both
// forms of login, and so is a continuation. An empty user name then takes the anonymous path,
// where the password is ignored for this backend.
TEST_F(AuthenticatorTest, AuthenticateBranches) {
  auto a = internal();
  AuthRequest method = req("alice", "alice-pass");
  method.AuthMethod = "SCRAM-SHA-1";
  EXPECT_EQ(a->Authenticate(method).Reason, kBadAuthMethod);
  EXPECT_EQ(async(*a, method).Reason, kBadAuthMethod);
  EXPECT_EQ(a->Continue(req("alice", "x")).Reason, kBadAuthMethod);

  EXPECT_EQ(a->Authenticate(req("", "ignored")).Reason, kNotAuthorized);
  anonymous_ = true;
  AuthResult anon = a->Authenticate(req("", "ignored"));
  EXPECT_EQ(anon.Reason, 0);
  EXPECT_EQ(anon.Identity, "");
  ASSERT_TRUE(anon.Access);
  EXPECT_TRUE(anon.Access->Allows("a/b", true, "c"));
  EXPECT_FALSE(anon.Access->Allows("$SYS/broker/uptime", false, "c"));
  // A shared filter is judged by its filter proper, by the grant and by Authorize alike.
  for (auto [filter, want] : {std::pair{"$share/g/a/#", true}, {"$share/g/$SYS/#", false}, {"$share/g", false}}) {
    // "$share/g/a/#" is judged as "a/#" and allowed. "$share/g/$SYS/#" comes down to "$SYS/#",
    // which anonymous clients may not read, and "$share/g" has no filter left to judge.
    EXPECT_EQ(anon.Access->Allows(filter, false, "c"), want) << filter;
    EXPECT_EQ(a->Authorize("", "c", filter, false), want) << filter;
  }
  EXPECT_FALSE(a->Authorize("", "c", "$share/g/a", true)) << "a topic name is never read as a shared filter";
  anonymous_ = false;
  EXPECT_FALSE(anon.Access->Allows("a/b", true, "c")) << "anonymous access is asked at every decision";

  // Runs the same expectations through the blocking and the deferred path, so the two cannot drift
  // apart.
  for (bool deferred : {false, true}) {
    auto run = [&](const AuthRequest& r) { return deferred ? async(*a, r) : a->Authenticate(r); };
    AuthResult ok = run(req("alice", "alice-pass", "dev-1"));
    EXPECT_EQ(ok.Reason, 0);
    EXPECT_EQ(ok.Identity, "alice");
    EXPECT_FALSE(ok.Superuser);
    ASSERT_TRUE(ok.Access);
    EXPECT_TRUE(ok.Access->Allows("alice/t", true, "dev-1"));
    EXPECT_TRUE(ok.Access->Allows("$share/g/public/#", false, "dev-1"));
    EXPECT_FALSE(ok.Access->Allows("public/t", true, "dev-1"));
    EXPECT_FALSE(ok.Access->Allows("x/t", false, "dev-1")) << "\"READ\" in capitals is no access value";
    EXPECT_EQ(run(req("alice", "wrong")).Reason, kBadCredentials);
    EXPECT_EQ(run(req("nobody", "alice-pass")).Reason, kBadCredentials);
  }
  // The name "nobody" was tried once in each pass of the loop, hence at least two. Without the
  // dummy check, a fast refusal would tell a client that the user does not exist.
  EXPECT_GE(a->counters().burns.load(), 2u) << "unknown users cost a dummy check";
}

TEST_F(AuthenticatorTest, DisabledUserIsRefusedUntilEnabledAgain) {
  auto a = internal();
  auto setEnabled = [&](bool on) {
    ASSERT_TRUE(store_->UpdateUser("alice", [on](store::MQTTUser& u) {
      u.Enabled = on;
      return Status{};
    }));
  };
  // This login fills the cache; without it the refusal below would not show that a cached success
  // is overruled by the disabled flag.
  ASSERT_EQ(async(*a, req("alice", "alice-pass")).Reason, 0);
  setEnabled(false);
  EXPECT_EQ(async(*a, req("alice", "alice-pass")).Reason, kBadCredentials) << "the cached login does not outlive it";
  setEnabled(true);
  EXPECT_EQ(async(*a, req("alice", "alice-pass")).Reason, 0);
}

TEST_F(AuthenticatorTest, CacheSkipsTheHashAndDiesWithThePassword) {
  auto a = internal();
  ASSERT_EQ(async(*a, req("alice", "alice-pass")).Reason, 0);
  EXPECT_EQ(a->counters().checks.load(), 1u);
  // Each round uses another client id, so the cached result must not depend on it. Five hits with
  // the check count still at 1 show that no hash was computed.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(async(*a, req("alice", "alice-pass", clientN(i))).Reason, 0);
  EXPECT_EQ(a->counters().checks.load(), 1u) << "later logins are verified from the cache";
  EXPECT_EQ(a->counters().cacheHits.load(), 5u);
  EXPECT_EQ(async(*a, req("alice", "wrong")).Reason, kBadCredentials);

  ASSERT_TRUE(store_->SetUserPassword("alice", "new-password"));
  EXPECT_EQ(async(*a, req("alice", "alice-pass")).Reason, kBadCredentials) << "the old password fails at once";
  EXPECT_EQ(async(*a, req("alice", "new-password")).Reason, 0);

  // The new password was accepted just before, so this also covers a cached login whose user is
  // gone.
  ASSERT_TRUE(store_->DeleteUser("alice"));
  EXPECT_EQ(async(*a, req("alice", "new-password")).Reason, kBadCredentials);

  // A new authenticator (a changed backend) starts with nothing cached.
  ASSERT_TRUE(store_->CreateUser("bob", "bob-password"));
  ASSERT_EQ(async(*a, req("bob", "bob-password")).Reason, 0);
  auto b = internal();
  ASSERT_EQ(async(*b, req("bob", "bob-password")).Reason, 0);
  // The counters belong to one authenticator, and bob's login through the first one left nothing
  // here, so his first login on the second costs a full check.
  EXPECT_EQ(b->counters().checks.load(), 1u);
}

TEST_F(AuthenticatorTest, CacheIsBoundedInTimeAndSize) {
  LoginCache::Clock::time_point now{};
  AuthenticatorOptions o;
  o.cache.ttl = std::chrono::minutes(1);
  o.cache.maxEntries = 1;
  // The cache reads this variable as its clock, so the test can pass a minute without sleeping.
  o.cache.now = [&] { return now; };
  ASSERT_TRUE(store_->CreateUser("bob", "bob-password"));
  auto a = make(NewInternalBackend(store_), o);
  ASSERT_EQ(async(*a, req("alice", "alice-pass")).Reason, 0);
  // 61 seconds is just past the one-minute lifetime. The checks then add up to four: alice, alice
  // after expiry, bob, and alice again because the single entry went to bob.
  now += std::chrono::seconds(61);
  ASSERT_EQ(async(*a, req("alice", "alice-pass")).Reason, 0);
  EXPECT_EQ(a->counters().checks.load(), 2u) << "expired";
  ASSERT_EQ(async(*a, req("bob", "bob-password")).Reason, 0);  // pushes alice out
  ASSERT_EQ(async(*a, req("alice", "alice-pass")).Reason, 0);
  EXPECT_EQ(a->counters().checks.load(), 4u);
}

TEST_F(AuthenticatorTest, IdenticalConcurrentLoginsShareOneCheck) {
  // One thread, held busy until every login has been submitted.
  auto pool = std::make_shared<HashPool>(HashPool::Options{1, 16, 0});
  std::promise<void> release;
  ASSERT_TRUE(occupy(*pool, release));
  // The authenticator is given the pool that the test has already blocked, in place of one of its
  // own.
  auto a = make(NewInternalBackend(store_), {pool, {}});
  constexpr int kLogins = 50;
  // Sized once up front because the callbacks hold references into the vector, and growing it
  // would invalidate them. Fifty logins are also more than the sixteen queue places, so unshared
  // checks would be refused as busy.
  std::vector<std::promise<AuthResult>> results(kLogins);
  for (int i = 0; i < kLogins; ++i)
    a->AuthenticateAsync(req("alice", "alice-pass", clientN(i)),
                         [&results, i](AuthResult r) { results[i].set_value(std::move(r)); });
  EXPECT_EQ(pool->Queued(), 1u) << "fifty identical logins are one job";
  release.set_value();
  for (int i = 0; i < kLogins; ++i) {
    AuthResult r = results[i].get_future().get();
    EXPECT_EQ(r.Reason, 0);
    ASSERT_TRUE(r.Access);
  }
  EXPECT_EQ(a->counters().checks.load(), 1u);
  // The first login starts the check and the other 49 join it. Each still gets its own result and
  // its own access object.
  EXPECT_EQ(a->counters().shared.load(), std::uint64_t(kLogins - 1));
  pool->Stop();
}

// Covers the two ways a check is turned away: kServerBusy when there is no room for it, and
// kServerUnavailable when it was accepted but the pool stopped before running it.
TEST_F(AuthenticatorTest, FullQueueRefusesAtOnceAndStopRefusesWhatWaits) {
  auto pool = std::make_shared<HashPool>(HashPool::Options{1, 1, 0});
  std::promise<void> release;
  ASSERT_TRUE(occupy(*pool, release));
  auto a = make(NewInternalBackend(store_), {pool, {}});
  std::promise<AuthResult> queued;
  a->AuthenticateAsync(req("alice", "wrong-1"), [&](AuthResult r) { queued.set_value(std::move(r)); });
  // The queue (one place) is taken: the next distinct check is refused in place.
  EXPECT_EQ(async(*a, req("nobody", "x")).Reason, kServerBusy);
  EXPECT_EQ(a->counters().busy.load(), 1u);
  // Stop is called from a second thread so that this one stays free to open the gate the worker is
  // waiting on.
  std::thread stopper([&] { pool->Stop(); });
  // Stop takes the waiting job before the running one may finish and pick it up.
  while (pool->Queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  stopper.join();
  EXPECT_EQ(queued.get_future().get().Reason, kServerUnavailable);
  // After the authenticator itself is stopped, even correct credentials are answered with
  // kServerUnavailable, and the callback is still called.
  a->Stop();
  EXPECT_EQ(async(*a, req("alice", "alice-pass")).Reason, kServerUnavailable);
}

// A broken backend must not look like a wrong password, so these answers differ from
// kBadCredentials. The flags are cleared again along the way to show that a failure is not
// remembered.
TEST_F(AuthenticatorTest, BackendFailuresAreServerUnavailable) {
  auto fake = std::make_shared<FakeBackend>();
  auto a = make(fake);
  fake->passwordFails = true;
  EXPECT_EQ(a->Authenticate(req("known", "pw")).Reason, kServerUnavailable);
  EXPECT_EQ(async(*a, req("known", "pw")).Reason, kServerUnavailable) << "through the pool too";
  fake->passwordFails = false;
  fake->aclFails = true;
  // The password is right here, but a login without readable rules is refused as a whole.
  EXPECT_EQ(async(*a, req("known", "pw")).Reason, kServerUnavailable) << "rules that cannot be read";
  EXPECT_FALSE(a->Authorize("known", "c", "a", true));
  fake->aclFails = false;
  EXPECT_TRUE(a->Authorize("known", "c", "a", true));
}

TEST_F(AuthenticatorTest, LookupsThatMayBlockRunOnThePool) {
  auto fake = std::make_shared<FakeBackend>();  // not InMemory
  auto a = make(fake);
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> ran;
  a->AuthenticateAsync(req("known", "pw"), [&](AuthResult r) {
    EXPECT_EQ(r.Reason, 0);
    ran.set_value(std::this_thread::get_id());
  });
  // The future delivers the thread the callback ran on. It must not be the caller's, since a
  // look-up in such a backend could hold that thread up.
  EXPECT_NE(ran.get_future().get(), caller);
  EXPECT_EQ(async(*a, req("known", "nope")).Reason, kBadCredentials);
  // Cheap formats are cached as well.
  const int before = fake->lookups;
  EXPECT_EQ(async(*a, req("known", "pw")).Reason, 0);
  // A cache hit still makes one look-up. The cache saves the password check, not the read of the
  // stored value, so a changed password can be noticed.
  EXPECT_EQ(fake->lookups, before + 1);
  EXPECT_GE(a->counters().cacheHits.load(), 1u);
}

TEST_F(AuthenticatorTest, VerifierBranches) {
  auto v = std::make_shared<FakeVerifier>();
  auto a = make(v);
  EXPECT_EQ(a->Authenticate(req("", "")).Reason, kNotAuthorized);
  anonymous_ = true;
  EXPECT_EQ(async(*a, req("", "")).Reason, 0);
  // An error from Verify counts as bad credentials, unlike an error from a password look-up, which
  // is kServerUnavailable.
  EXPECT_EQ(async(*a, req("", "error")).Reason, kBadCredentials) << "a password alone is no anonymous login";
  EXPECT_EQ(async(*a, req("u", "bad")).Reason, kBadCredentials);
  AuthResult ok = async(*a, req("u", "good", "c9"));
  EXPECT_EQ(ok.Reason, 0);
  EXPECT_EQ(ok.Identity, "id-u");
  ASSERT_TRUE(ok.Access);
  // The rule is "own/%u/#" and %u takes the verified identity, so user "u" gets "own/id-u/" and
  // not "own/u/".
  EXPECT_TRUE(ok.Access->Allows("own/id-u/x", true, "c9"));
  EXPECT_FALSE(ok.Access->Allows("own/u/x", true, "c9"));
  AuthResult root = a->Authenticate(req("u", "root"));
  EXPECT_TRUE(root.Superuser);
  EXPECT_EQ(v->lookups, 0) << "a verifier's Password is never consulted";
}

// Authorize works from the user name alone, with no login before it. An empty name follows the
// anonymous setting at that moment, and a named user is judged by the stored rules.
TEST_F(AuthenticatorTest, AuthorizeLookupForm) {
  auto a = internal();
  EXPECT_FALSE(a->Authorize("", "c", "a/b", true));
  anonymous_ = true;
  EXPECT_TRUE(a->Authorize("", "c", "a/b", true));
  EXPECT_TRUE(a->Authorize("", "c", "", false));
  EXPECT_FALSE(a->Authorize("", "c", "$SYS/broker/uptime", false));
  EXPECT_TRUE(a->Authorize("alice", "c", "alice/x", true));
  EXPECT_FALSE(a->Authorize("alice", "c", "other/x", true));
  EXPECT_FALSE(a->Authorize("ghost", "c", "alice/x", true)) << "an unknown user has no rules";
}

// The access object from a login stays tied to the user's current rules. The same object is asked
// before the change, after it and after the user is deleted, with no new login in between.
TEST_F(AuthenticatorTest, GrantFollowsRuleChanges) {
  auto a = internal();
  AuthResult r = async(*a, req("alice", "alice-pass", "dev-7"));
  ASSERT_TRUE(r.Access);
  EXPECT_TRUE(r.Access->Allows("alice/x", true, "dev-7"));
  EXPECT_FALSE(r.Access->Allows("devices/dev-7/cmd", false, "dev-7"));
  ASSERT_TRUE(store_->UpdateUser("alice", [](store::MQTTUser& u) {
    u.ACL = {{"devices/%c/#", "read", true}};
    return Status{};
  }));
  EXPECT_FALSE(r.Access->Allows("alice/x", true, "dev-7")) << "the rule change applies to a connected client";
  EXPECT_TRUE(r.Access->Allows("devices/dev-7/cmd", false, "dev-7"));
  ASSERT_TRUE(store_->DeleteUser("alice"));
  EXPECT_FALSE(r.Access->Allows("devices/dev-7/cmd", false, "dev-7")) << "a deleted user keeps no rights";
}

TEST_F(AuthenticatorTest, ConnectionsOfOneUserKeepTheirOwnClientAndSeeNewRules) {
  auto a = internal();
  auto setACL = [&](std::vector<store::ACLRule> acl) {
    ASSERT_TRUE(store_->UpdateUser("alice", [&](store::MQTTUser& u) {
      u.ACL = acl;
      return Status{};
    }));
  };
  // One rule serves all of alice's connections, but %c is filled in per client: dev-1 reads
  // "devices/dev-1/" and must not reach "devices/dev-2/".
  setACL({{"devices/%c/#", "read", true}});
  AuthResult r1 = async(*a, req("alice", "alice-pass", "dev-1"));
  AuthResult r2 = async(*a, req("alice", "alice-pass", "dev-2"));
  ASSERT_TRUE(r1.Access && r2.Access);
  EXPECT_TRUE(r1.Access->Allows("devices/dev-1/x", false, "dev-1"));
  EXPECT_FALSE(r1.Access->Allows("devices/dev-2/x", false, "dev-1")) << "rules shared by a user's connections, client ids not";
  EXPECT_TRUE(r2.Access->Allows("devices/dev-2/x", false, "dev-2"));
  EXPECT_FALSE(r2.Access->Allows("devices/dev-1/x", false, "dev-2"));
  setACL({{"other/#", "read", true}});
  AuthResult r3 = async(*a, req("alice", "alice-pass", "dev-3"));
  ASSERT_TRUE(r3.Access);
  EXPECT_TRUE(r3.Access->Allows("other/x", false, "dev-3")) << "a login after a change gets the new rules";
  EXPECT_FALSE(r3.Access->Allows("devices/dev-3/x", false, "dev-3"));
  // r1 and r2 logged in before the change, so they show that old connections gain the new rule and
  // lose the former one.
  EXPECT_TRUE(r1.Access->Allows("other/x", false, "dev-1"));
  EXPECT_FALSE(r2.Access->Allows("devices/dev-2/x", false, "dev-2"));
}

TEST(Burn, CostsAboutAsMuchAsARealCheck) {
  const auto t0 = std::chrono::steady_clock::now();
  // The format comes with spaces and capitals, so burn has to normalise it as a real check does.
  // If it failed to recognise the name, it could return too quickly.
  burn(" PBKDF2 ", "guess");
  const auto burned = std::chrono::steady_clock::now() - t0;
  auto hash = auth::HashPassword("real");
  ASSERT_TRUE(hash);
  // Taken after HashPassword, so that only the verification is timed. The factor of three below
  // leaves room for noise in single measurements.
  const auto t1 = std::chrono::steady_clock::now();
  (void)auth::VerifyPassword(*hash, "guess");
  const auto checked = std::chrono::steady_clock::now() - t1;
  EXPECT_GT(burned * 3, checked) << "a burn must not be much cheaper than a real check";
  EXPECT_TRUE(expensiveFormat("bcrypt"));
  EXPECT_TRUE(expensiveFormat("pbkdf2-sha256"));
  EXPECT_FALSE(expensiveFormat("sha256"));
}

}  // namespace
}  // namespace qyl::authn

namespace qyl::authn {
namespace {

TEST(HashPool, LastOwnerMayBeReleasedByAJob) {
  auto pool = std::make_shared<HashPool>(HashPool::Options{1, 4, 0});
  std::promise<void> ran;
  auto finished = ran.get_future();
  // The job holds the last reference: the pool is destroyed on its own thread, which must neither
  // join itself nor touch freed memory.
  HashPool::Job job = [p = pool, &ran](bool) mutable { ran.set_value(); };
  // The raw pointer is needed to submit after pool.reset(); the copy captured in the job keeps the
  // pool alive until then.
  HashPool* raw = pool.get();
  pool.reset();
  ASSERT_TRUE(raw->TrySubmit(job));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The promise is set while the job still holds the pool, so the destructor runs after the wait
  // above has ended. The pause gives it time to finish, so that a crash or a self-join shows up in
  // this test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace qyl::authn
