// The access policy: expiry of timed rules, the country filter, the ban parameters and how a new
// rule meets an existing one for the same address.
#include <thread>

#include "store/testutil.hpp"

namespace qyl::store::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds rules with times read from clock_, so a rule expires only when a test advances the clock,
// however slowly the test runs.
class Rules : public StoreTest {
 protected:
  // The store gets this same clock through options(), so a time computed here matches the store's
  // own stamp to the millisecond and can be compared with EXPECT_EQ.
  std::int64_t nowMs() const { return UnixMilli(clock_.Now()); }
  // until is in Unix milliseconds, and 0 makes the rule permanent.
  AccessRule rule(std::string cidr, std::string action, std::int64_t until = 0, bool automatic = false,
                  std::string note = "") {
    AccessRule r;
    r.CIDR = std::move(cidr);
    r.Action = std::move(action);
    r.Until = until;
    r.Auto = automatic;
    r.Note = std::move(note);
    return r;
  }
  // A deny rule with Auto set and the fixed note; Auto is what later tells it from a timed rule
  // made by hand.
  AccessRule autoBan(std::string cidr, std::int64_t until) {
    return rule(std::move(cidr), "deny", until, true, std::string(kAutoBanNote));
  }
};

TEST_F(Rules, TimedRulesDisappearWhenTheirTimeIsUp) {
  auto s = open();
  auto added = s->AddAccessRule(rule("192.0.2.1", "deny", nowMs() + 60'000));
  ASSERT_TRUE(added);
  // The rule went in without an ID or a creation time; the store fills in both and returns them.
  EXPECT_EQ(added->ID.size(), 11u);
  EXPECT_EQ(added->Created, nowMs());
  ASSERT_TRUE(s->AddAccessRule(rule("192.0.2.2", "deny")));
  EXPECT_EQ(s->Access()->Rules.size(), 2u);
  json f = fileJSON()["access"]["rules"];
  EXPECT_EQ(f[0]["until"], nowMs() + 60'000);
  EXPECT_FALSE(f[1].contains("until")) << "a permanent rule omits until";
  EXPECT_FALSE(f[1].contains("auto"));

  // This moves the clock exactly onto until, not past it: a rule is already over at the
  // millisecond it names.
  clock_.Advance(60s);
  auto a = s->Access();
  ASSERT_EQ(a->Rules.size(), 1u);
  EXPECT_EQ(a->Rules[0].CIDR, "192.0.2.2");
  // Access runs for every connection, so the file follows with the flush.
  for (int i = 0; i < 100 && fileJSON()["access"]["rules"].size() != 1; ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits up to 100 times 10 ms of real time, about ten flush periods, because the
  // manual clock stands still meanwhile.
  EXPECT_EQ(fileJSON()["access"]["rules"].size(), 1u);
}

TEST_F(Rules, GeoAndPolicyAreNormalised) {
  auto s = open();
  // Countries are trimmed, put in upper case and freed of duplicates, so " de" and "DE" become one
  // entry, while "usa" and the empty text are dropped. The mode gets no such help: "ALLOW" ends as
  // "off".
  ASSERT_OK(s->SetGeo("ALLOW", {" de", "DE", "usa", "fr", ""}, false));
  auto a = s->Access();
  EXPECT_EQ(a->Geo.Mode, "off");
  EXPECT_EQ(a->Geo.Countries, (std::vector<std::string>{"DE", "FR"}));
  EXPECT_FALSE(a->Geo.AllowUnknown);
  ASSERT_OK(s->SetGeo("deny", {"cn"}, true));
  EXPECT_EQ(fileJSON()["access"]["geo"], json::parse(R"({"mode": "deny", "countries": ["CN"], "allowUnknown": true})"));

  // Zero and negative numbers are raised to 1 instead of being refused.
  ASSERT_OK(s->SetAccessPolicy(true, 0, -5, 0));
  a = s->Access();
  EXPECT_TRUE(a->AutoBan);
  EXPECT_EQ(a->Attempts, 1);
  EXPECT_EQ(a->WindowMinutes, 1);
  EXPECT_EQ(a->BanMinutes, 1);
  EXPECT_EQ(a->Geo.Mode, "deny") << "the policy left the country filter alone";
}

TEST_F(Rules, NewRuleMeetsAnExistingOneForTheSameAddress) {
  const std::int64_t later = nowMs() + 3'600'000, sooner = nowMs() + 60'000;
  struct Case {
    const char* name;
    AccessRule existing;
    AccessRule added;
    // This and the next two fields describe Rules[0] afterwards, which is the existing rule in
    // every case.
    std::int64_t until;
    bool automatic;
    const char* note;
    std::size_t count;  // rules afterwards
  };
  // When a ban meets a timed rule, the later end wins in either order: sooner with later gives
  // later, and later with sooner stays later. Auto stays true only if both sides are bans.
  const Case cases[] = {
      {"manual rule replaces a ban", autoBan("203.0.113.9", later), rule("203.0.113.9", "deny", 0, false, "by hand"),
       0, false, "by hand", 1},
      {"repeated ban extends", autoBan("203.0.113.9", sooner), autoBan("203.0.113.9", later), later, true,
       "автоблокировка", 1},
      {"ban keeps a longer manual rule manual", rule("203.0.113.9", "deny", later, false, "hand"),
       autoBan("203.0.113.9", sooner), later, false, "hand", 1},
      {"ban lengthens a shorter manual rule but keeps it manual", rule("203.0.113.9", "deny", sooner, false, "hand"),
       autoBan("203.0.113.9", later), later, false, "hand", 1},
      {"mapped peer meets the IPv4 rule", rule("203.0.113.9", "deny", sooner, false, "hand"),
       autoBan("::ffff:203.0.113.9", later), later, false, "hand", 1},
      {"other action is another rule", rule("203.0.113.9", "deny", sooner), rule("203.0.113.9", "allow"), sooner,
       false, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store, or the rule left by the case before would be met first.
    std::filesystem::remove(file_);
    auto s = open();
    AccessRule first = c.existing;
    first.Hits = 0;
    auto stored = s->AddAccessRule(first);
    ASSERT_TRUE(stored);
    // The hits are counted before the second rule arrives, so a merge that built a fresh rule
    // would show 0 instead of 7.
    ASSERT_OK(s->BumpAccessRuleHits({{stored->ID, 7}}));
    ASSERT_TRUE(s->AddAccessRule(c.added));
    auto a = s->Access();
    ASSERT_EQ(a->Rules.size(), c.count);
    const AccessRule& r = a->Rules[0];
    // ID, hits and creation time belong to the first rule even when a manual rule takes over a
    // ban's content.
    EXPECT_EQ(r.ID, stored->ID);
    EXPECT_EQ(r.Hits, 7);
    EXPECT_EQ(r.Created, stored->Created);
    EXPECT_EQ(r.Until, c.until);
    EXPECT_EQ(r.Auto, c.automatic);
    EXPECT_EQ(r.Note, c.note);
    // The default of 0 stands in for the field that a permanent rule leaves out.
    EXPECT_EQ(fileJSON()["access"]["rules"][0].value("until", std::int64_t{0}), c.until);
    // Closing ends this store's use of the file before the next round removes it.
    ASSERT_OK(s->Close());
  }
}

TEST_F(Rules, PermanentManualRuleStaysAndNothingIsWritten) {
  auto s = open();
  auto first = s->AddAccessRule(rule("2001:db8::1", "deny", 0, false, "keep"));
  ASSERT_TRUE(first);
  const std::string file = readAll(file_);
  auto again = s->AddAccessRule(autoBan("2001:db8::1", nowMs() + 1000));
  ASSERT_TRUE(again);
  // The call succeeds and hands back the existing rule with no field changed, as a permanent rule
  // already outlasts the ban.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(readAll(file_), file);
}

TEST_F(Rules, ClearDeleteAndBump) {
  auto s = open();
  auto ban = s->AddAccessRule(autoBan("192.0.2.1", nowMs() + 60'000));
  auto timed = s->AddAccessRule(rule("192.0.2.2", "deny", nowMs() + 60'000));
  // This network covers both addresses above but is a different CIDR, so it stays a rule of its
  // own.
  auto perm = s->AddAccessRule(rule("192.0.2.0/24", "allow"));
  ASSERT_TRUE(ban && timed && perm);
  EXPECT_EQ(ban->Note, "автоблокировка");
  EXPECT_TRUE(ban->Auto);

  // Only the ban goes; the timed rule has the same action and the same end but was made by hand.
  ASSERT_OK(s->ClearAutoBans());
  auto a = s->Access();
  ASSERT_EQ(a->Rules.size(), 2u);
  EXPECT_EQ(a->Rules[0].ID, timed->ID);
  EXPECT_EQ(a->Rules[1].ID, perm->ID);

  ASSERT_OK(s->BumpAccessRuleHits({{perm->ID, 3}, {ban->ID, 5}}));  // the ban is gone: ignored
  EXPECT_EQ(s->Access()->Rules[1].Hits, 3);
  EXPECT_EQ(fileJSON()["access"]["rules"][1]["hits"], 3);

  // A count for a deleted rule changes nothing but still writes; no counts write nothing.
  writeAll(file_, "marker");
  // Any write would replace the marker, so its presence shows whether the store touched the file.
  ASSERT_OK(s->BumpAccessRuleHits({}));
  EXPECT_EQ(readAll(file_), "marker");
  ASSERT_OK(s->BumpAccessRuleHits({{ban->ID, 1}}));
  EXPECT_NE(readAll(file_), "marker");

  ASSERT_OK(s->DeleteAccessRule(timed->ID));
  // Deleting is not idempotent: the second call for the same ID reports not found.
  EXPECT_TRUE(s->DeleteAccessRule(timed->ID).error().Is(ErrNotFound()));
  ASSERT_EQ(s->Access()->Rules.size(), 1u);
  EXPECT_EQ(s->Access()->Rules[0].ID, perm->ID);
}

// The hex form carries the same bytes: cb is 203, 00 is 0, 71 is 113 and 09 is 9. A prefix loses
// the 96 bits in front of the IPv4 part, so /120 becomes /24, while /64 would fall below zero.
TEST(UnmapAddress, OnlyMappedIPv4Changes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::FFFF:cb00:7109", "203.0.113.9"},
      {"::ffff:203.0.113.0/120", "203.0.113.0/24"},
      {"::ffff:203.0.113.0/64", "::ffff:203.0.113.0/64"},  // wider than the IPv4 space: left alone
      {"203.0.113.9", "203.0.113.9"},
      {"2001:db8::1", "2001:db8::1"},
      {"::203.0.113.9", "::203.0.113.9"},  // compatible, not mapped
      {"not an address", "not an address"},
  };
  // Text that is no address comes back as it was, so a caller gets no error from here.
  for (const auto& c : cases) EXPECT_EQ(UnmapAddress(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qyl::store::testing
