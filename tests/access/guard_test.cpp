// The access guard over a real settings store, both on one manual clock.
#include "access/guard.hpp"

#include <map>

#include <gtest/gtest.h>

#include "store/testutil.hpp"

namespace qyl::access {
namespace {

using namespace std::chrono_literals;
using store::AccessRule;

TEST(Addresses, PeersParseToOneCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.5:51000", "203.0.113.5"},
      {"[2001:db8::5]:443", "2001:db8::5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"[::ffff:203.0.113.5]:1883", "203.0.113.5"},
      {" 127.0.0.3 ", "127.0.0.3"},
      {"fe80::1%eth0", "fe80::1"},
      {"2001:DB8:0:0::5", "2001:db8::5"},
  };
  for (const auto& [in, want] : cases) {
    auto a = ParsePeer(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->String(), want) << in;
  }
  // Host names are refused rather than resolved. Brackets are accepted with a port behind them, so
  // "[2001:db8::5]" alone fails while the bare address and "[2001:db8::5]:443" pass.
  for (std::string_view bad : {"", "unknown:0", "example.com:1883", "300.1.1.1", "[2001:db8::5]", "1.2.3"})
    EXPECT_FALSE(ParsePeer(bad)) << bad;
}

TEST(Addresses, ValidRuleAndCovers) {
  for (std::string_view ok : {"192.0.2.0/24", "10.1.2.3/8", "2001:db8::1", " 192.0.2.7 ", "::/0", "::ffff:10.0.0.0/104"})
    EXPECT_TRUE(ValidRule(ok)) << ok;
  // The length is bounded by the family, 32 for IPv4 and 128 for IPv6, and must be plain decimal:
  // an empty length and the leading zero in "/08" both fail.
  for (std::string_view bad : {"192.0.2.0/33", "300.1.1.1", "", "  ", "10.0.0.0/", "10.0.0.0/08", "2001:db8::/129", "a.b.c.d/8"})
    EXPECT_FALSE(ValidRule(bad)) << bad;
  const IPAddr v4 = *ParseIP("10.200.0.1");
  EXPECT_TRUE(Covers("10.1.2.3/8", v4)) << "bits past the length are ignored";
  EXPECT_FALSE(Covers("10.1.2.3", v4));
  EXPECT_FALSE(Covers("::/0", v4)) << "an IPv6 block never covers an IPv4 address";
  EXPECT_TRUE(Covers("::ffff:10.0.0.0/104", v4)) << "a mapped block is its IPv4 form";
  EXPECT_TRUE(Covers("::ffff:10.200.0.1", v4));
}

// Stands in for a country database. Keys must be written in the form String() gives, or the lookup
// misses; a miss is nullopt, which the guard treats as an unknown country.
class FakeCountries : public CountryDB {
 public:
  std::map<std::string, std::string> byAddr;
  std::optional<std::string_view> Lookup(const IPAddr& a) const override {
    auto it = byAddr.find(a.String());
    if (it == byAddr.end()) return std::nullopt;
    // The view points into the map's own string, so the entry must stay unchanged while a result
    // is in use.
    return std::string_view(it->second);
  }
};

// Guard and test share one store, so a rule or policy set through st_ is what g_ reads at its next
// call. Ban callbacks are collected in bans_ for the tests to inspect.
class GuardTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = open();
    ASSERT_TRUE(st_);
    GuardOptions o;
    // The guard takes its time from this function, so advancing clock_ moves failure windows and
    // ban ends without any waiting.
    o.now = [this] { return clock_.Now(); };
    g_ = std::make_unique<Guard>(st_, o);
    g_->OnBan([this](const std::string& addr, Time until, int n) { bans_.push_back({addr, until, n}); });
  }
  void TearDown() override {
    // The guard goes first: its callbacks refer to this fixture and it works on the store closed
    // next. st_ is null here if opening failed in SetUp, since TearDown runs even then.
    g_.reset();
    if (st_) EXPECT_OK(st_->Close());
    StoreTest::TearDown();
  }
  std::int64_t nowMs() const { return UnixMilli(clock_.Now()); }
  // Returns the ID the store gave the rule, or an empty string after a failed add. An until of 0
  // means the rule has no end.
  std::string addRule(std::string cidr, std::string action, std::int64_t until = 0) {
    AccessRule r;
    r.CIDR = std::move(cidr);
    r.Action = std::move(action);
    r.Until = until;
    auto stored = st_->AddAccessRule(r);
    EXPECT_TRUE(stored);
    return stored ? stored->ID : "";
  }
  std::int64_t storedHits(const std::string& id) {
    for (const AccessRule& r : st_->Access()->Rules)
      if (r.ID == id) return r.Hits;
    // -1 keeps a missing rule apart from one that is stored with zero hits.
    return -1;
  }
  // Failures one minute apart, starting now; the answer of each.
  std::vector<bool> failEveryMinute(const std::string& peer, int n, const std::string& user = "u") {
    std::vector<bool> out;
    for (int i = 0; i < n; ++i) {
      // The clock moves between failures but not after the last, so three failures fall at minutes
      // 0, 1 and 2 and Now() is still the time of the third.
      if (i) clock_.Advance(1min);
      out.push_back(g_->Failure(peer, user));
    }
    return out;
  }

  struct Ban {
    std::string addr;
    Time until;
    int failures;
  };
  std::shared_ptr<store::Store> st_;
  std::unique_ptr<Guard> g_;
  std::vector<Ban> bans_;
};

TEST_F(GuardTest, AllowWinsOverDenyAndHitsReachTheStoreOnlyWhenFlushed) {
  EXPECT_TRUE(g_->Check("10.1.2.3:5000").Allowed) << "empty policy";
  const std::string deny = addRule("10.1.2.3", "deny");
  // This refused check is the deny rule's single hit, which the flush below must bring to the
  // store.
  Decision d = g_->Check("10.1.2.3:5000");
  EXPECT_FALSE(d.Allowed) << "a rule added after a check takes effect at the next one";
  EXPECT_EQ(d.Reason, "denied");
  EXPECT_EQ(d.RuleID, deny);
  EXPECT_TRUE(IsZero(d.Until));

  const std::string allow = addRule("10.0.0.0/8", "allow");
  // The deny rule comes earlier in the list and still matches, yet the allow rule decides. Three
  // checks give it three hits and leave the deny rule at one.
  for (int i = 0; i < 3; ++i) {
    d = g_->Check("10.1.2.3:5000");
    EXPECT_TRUE(d.Allowed);
    EXPECT_EQ(d.RuleID, allow);
    EXPECT_EQ(d.Reason, "");
  }
  EXPECT_TRUE(g_->Check("11.1.2.3:1").Allowed);
  EXPECT_EQ(storedHits(allow), 0) << "hits are written by the upkeep, not per check";
  ASSERT_OK(g_->FlushHits());
  EXPECT_EQ(storedHits(allow), 3);
  EXPECT_EQ(storedHits(deny), 1);
  ASSERT_OK(g_->FlushHits());
  EXPECT_EQ(storedHits(allow), 3) << "a flush takes the counts away";
  // Index 1 is the allow rule, added second. Reading the file shows that the count reached the
  // disk and not just the store's memory.
  EXPECT_EQ(fileJSON()["access"]["rules"][1]["hits"], 3);
}

TEST_F(GuardTest, FirstRuleInListOrderDecidesAndTimedRulesExpire) {
  const std::string wide = addRule("192.0.2.0/24", "deny");
  const std::string narrow = addRule("192.0.2.7", "deny", nowMs() + 60'000);
  EXPECT_EQ(g_->Check("192.0.2.7:1").RuleID, wide) << "the earlier rule names the decision";
  ASSERT_OK(st_->DeleteAccessRule(wide));
  // The mapped spelling must match the IPv4 rule, and the decision carries that rule's own end
  // time.
  Decision d = g_->Check("[::ffff:192.0.2.7]:1");
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.RuleID, narrow);
  EXPECT_EQ(UnixMilli(d.Until), nowMs() + 60'000);
  clock_.Advance(59s);
  EXPECT_FALSE(g_->Check("192.0.2.7:1").Allowed);
  // 59 s plus 1 s is exactly the rule's 60 s. The end is exclusive: at that instant the rule no
  // longer applies, and it is gone from the store's list as well.
  clock_.Advance(1s);
  EXPECT_TRUE(g_->Check("192.0.2.7:1").Allowed) << "admitted the moment the rule's time is up";
  EXPECT_TRUE(st_->Access()->Rules.empty());
}

TEST_F(GuardTest, CountryFilter) {
  auto db = std::make_shared<FakeCountries>();
  db->byAddr = {{"198.51.100.1", "CN"}, {"198.51.100.2", "DE"}};
  ASSERT_OK(st_->SetGeo("deny", {"CN"}, true));
  EXPECT_TRUE(g_->Check("198.51.100.1:1").Allowed) << "no country database: the filter passes everyone";
  g_->SetGeoDB(db);
  Decision d = g_->Check("198.51.100.1:1");
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, "geo");
  EXPECT_EQ(d.Country, "CN");
  d = g_->Check("198.51.100.2:1");
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.Country, "DE");
  EXPECT_TRUE(g_->Check("198.51.100.9:1").Allowed) << "unknown admitted";

  // In this mode the list names who may enter, so CN is refused for not being on it.
  ASSERT_OK(st_->SetGeo("allow", {"DE"}, false));
  EXPECT_EQ(g_->Check("198.51.100.1:1").Reason, "geo");
  EXPECT_TRUE(g_->Check("198.51.100.2:1").Allowed);
  d = g_->Check("198.51.100.9:1");
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, "geo_unknown");
  EXPECT_EQ(d.Country, "");

  const std::string allow = addRule("198.51.100.9", "allow");
  EXPECT_TRUE(g_->Check("198.51.100.9:1").Allowed) << "address rules come before the country filter";
  // Without a database the filter passes everyone again, even though the stored mode would still
  // refuse CN.
  g_->SetGeoDB(nullptr);
  EXPECT_TRUE(g_->Check("198.51.100.1:1").Allowed);
  ASSERT_OK(st_->SetGeo("off", {"DE"}, false));
  EXPECT_TRUE(g_->Check("x").Allowed) << "no address at all";
}

TEST_F(GuardTest, FailuresWithinTheWindowBan) {
  // Automatic bans on, three failures, a window of five minutes, a ban of 60 minutes.
  ASSERT_OK(st_->SetAccessPolicy(true, 3, 5, 60));
  EXPECT_EQ(failEveryMinute("203.0.113.5:1000", 3), (std::vector<bool>{false, false, true}));
  ASSERT_EQ(bans_.size(), 1u);
  EXPECT_EQ(bans_[0].addr, "203.0.113.5");
  EXPECT_EQ(bans_[0].failures, 3);
  EXPECT_EQ(bans_[0].until, clock_.Now() + 60min);
  const auto rules = st_->Access()->Rules;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].Auto);
  EXPECT_EQ(rules[0].Note, "автоблокировка");
  EXPECT_EQ(g_->Tracked(), 0u) << "the ban clears the count";

  // Another port and the mapped spelling, yet the same ban: neither is part of the banned address.
  Decision d = g_->Check("[::ffff:203.0.113.5]:2000");
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, "banned");
  EXPECT_EQ(d.Until, bans_[0].until);
  EXPECT_TRUE(g_->Check("203.0.113.6:1").Allowed);
  // The ban came at minute 2 and runs to minute 62, which is exactly where this puts the clock.
  clock_.Advance(60min);
  EXPECT_TRUE(g_->Check("203.0.113.5:1").Allowed) << "the ban ended";

  // 0, 6 and 7 minutes: the first has left the five-minute window.
  EXPECT_FALSE(g_->Failure("198.51.100.7:1", "u"));
  clock_.Advance(6min);
  // At minute 7 the window holds the failures of minutes 6 and 7, one short of the limit of three.
  EXPECT_EQ(failEveryMinute("198.51.100.7:1", 2), (std::vector<bool>{false, false}));
}

TEST_F(GuardTest, SuccessForgetsOnlyThatNamesFailures) {
  ASSERT_OK(st_->SetAccessPolicy(true, 3, 5, 60));
  EXPECT_FALSE(g_->Failure("127.0.0.2:1", "victim"));
  EXPECT_FALSE(g_->Failure("127.0.0.2:2", "victim"));
  g_->Success("127.0.0.2:3", "attacker");  // a valid account of the guesser's own
  // The third failure for this address, each from a different port, so the count goes by address
  // and the port plays no part.
  EXPECT_TRUE(g_->Failure("127.0.0.2:4", "victim")) << "a login under another name must not reset the count";

  EXPECT_FALSE(g_->Failure("127.0.0.3:1", "typo"));
  EXPECT_FALSE(g_->Failure("127.0.0.3:1", "typo"));
  // This drops the two failures before it. The two that follow make a count of two; without the
  // reset the first of them would be the third and would ban.
  g_->Success("127.0.0.3:1", "typo");
  EXPECT_FALSE(g_->Failure("127.0.0.3:1", "typo")) << "the user's own success starts afresh";
  EXPECT_FALSE(g_->Failure("127.0.0.3:1", "typo"));
  EXPECT_FALSE(g_->Check("127.0.0.2:9").Allowed);
  EXPECT_TRUE(g_->Check("127.0.0.3:9").Allowed) << "loopback addresses are counted apart";
}

TEST_F(GuardTest, NothingIsCountedWithAutoBanOffOrForAllowedAddresses) {
  // A fresh store has automatic bans off, so twenty failures leave nothing in the table.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(g_->Failure("192.0.2.1:1", "u"));
  EXPECT_EQ(g_->Tracked(), 0u);
  ASSERT_OK(st_->SetAccessPolicy(true, 2, 5, 60));
  // The limit is now two, so a single failure left over from the twenty above would make this one
  // ban.
  EXPECT_FALSE(g_->Failure("192.0.2.1:1", "u")) << "switching it on starts from zero";
  addRule("192.0.2.0/24", "allow");
  // One failure is already on record, so either of these calls would ban if an allowed address
  // were still counted.
  EXPECT_FALSE(g_->Failure("192.0.2.1:1", "u"));
  EXPECT_FALSE(g_->Failure("192.0.2.1:1", "u"));
  EXPECT_TRUE(bans_.empty());
  EXPECT_FALSE(g_->Failure("garbage", "u"));
}

// The first four groups, 64 bits, are the same in all three addresses, so one failure from each
// adds up to three. The last check differs in the fourth group and stays admitted.
TEST_F(GuardTest, IPv6IsCountedAndBannedPerSlash64) {
  ASSERT_OK(st_->SetAccessPolicy(true, 3, 5, 60));
  EXPECT_FALSE(g_->Failure("[2001:db8:1:2::1]:1", "u"));
  EXPECT_FALSE(g_->Failure("[2001:db8:1:2::2]:1", "u"));
  EXPECT_TRUE(g_->Failure("[2001:db8:1:2:ffff::3]:1", "u"));
  ASSERT_EQ(bans_.size(), 1u);
  EXPECT_EQ(bans_[0].addr, "2001:db8:1:2::/64");
  EXPECT_EQ(g_->Check("[2001:db8:1:2::99]:1").Reason, "banned");
  EXPECT_TRUE(g_->Check("[2001:db8:1:3::1]:1").Allowed);
}

TEST_F(GuardTest, FailureTableIsBoundedAndSwept) {
  GuardOptions o;
  o.now = [this] { return clock_.Now(); };
  o.maxTracked = 4;
  // A second guard on the same store, with its own failure table; what it counts does not show in
  // g_.
  Guard small(st_, o);
  ASSERT_OK(st_->SetAccessPolicy(true, 3, 5, 60));
  for (int i = 1; i <= 10; ++i) small.Failure("10.9.0." + std::to_string(i) + ":1", "u");
  EXPECT_EQ(small.Tracked(), 4u);
  // The newest addresses are kept: the last one still bans after two more failures.
  EXPECT_FALSE(small.Failure("10.9.0.10:1", "u"));
  // One failure from the loop and two here make three, which works only if this address was kept.
  EXPECT_TRUE(small.Failure("10.9.0.10:1", "u"));

  EXPECT_FALSE(g_->Failure("10.8.0.1:1", "u"));
  clock_.Advance(4min);
  EXPECT_FALSE(g_->Failure("10.8.0.2:1", "u"));
  g_->Sweep();
  EXPECT_EQ(g_->Tracked(), 2u);
  // The first record is now exactly five minutes old and leaves the window; the second is one
  // minute old and stays.
  clock_.Advance(1min);
  g_->Sweep();
  EXPECT_EQ(g_->Tracked(), 1u) << "the five-minute-old record left";
}

TEST_F(GuardTest, RunFlushesOnStop) {
  const std::string allow = addRule("192.0.2.1", "allow");
  g_->Check("192.0.2.1:1");
  std::stop_source stop;
  // With an hour between rounds, the periodic flush cannot account for the stored hit, so it must
  // come from the flush on stop. The stop may even be requested before Run has begun.
  std::thread t([&] { g_->Run(stop.get_token(), std::chrono::hours(1)); });
  stop.request_stop();
  t.join();
  EXPECT_EQ(storedHits(allow), 1);
}

}  // namespace
}  // namespace qyl::access
