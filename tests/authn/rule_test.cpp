/*
 * Checks the access rules from the bottom up: words parsed into actions and permissions,
 * placeholders filled into filters, filters compared with each other, whole rule lists judged, and
 * finally lists kept in a cache that expires. The later checks build on the earlier ones, because
 * a decision first expands a rule's filter and then compares it with the requested topic. Most
 * checks are tables whose loop prints the failing row. No broker or database takes part, and the
 * cache runs on a clock the test moves by hand.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "authn/rule.hpp"
#include "authn/rulecache.hpp"

namespace qyl::authn {
namespace {

// The flags are positional: read, write, allow. R("#", true, false, true) lets a client subscribe
// anywhere and says nothing about publishing.
Rule R(std::string filter, bool read, bool write, bool allow) { return Rule{std::move(filter), read, write, allow}; }

// Words are matched without regard to case or surrounding blanks, as " SUB " and " Deny" show. A
// permission word that is not recognised, such as "maybe", counts as allow.
TEST(Words, ActionsAndPermissions) {
  struct {
    const char* word;
    bool read, write;
  } actions[] = {{"r", 1, 0},  {" SUB ", 1, 0}, {"subscribe", 1, 0}, {"1", 1, 0},    {"read", 1, 0},
                 {"w", 0, 1},  {"2", 0, 1},     {"Publish", 0, 1},   {"pub", 0, 1},  {"write", 0, 1},
                 {"3", 1, 1},  {"rw", 1, 1},    {"readwrite", 1, 1}, {"all", 1, 1},  {"", 1, 1}};
  for (const auto& c : actions) {
    const Action a = parseAction(c.word);
    EXPECT_EQ(a.read, c.read) << c.word;
    EXPECT_EQ(a.write, c.write) << c.word;
  }
  for (const char* w : {"0", "no", " Deny", "FALSE"}) EXPECT_FALSE(parsePermission(w)) << w;
  for (const char* w : {"allow", "1", "", "maybe"}) EXPECT_TRUE(parsePermission(w)) << w;
}

TEST(Placeholders, OnePassAndUnsafeValuesNeverMatch) {
  EXPECT_EQ(expandPlaceholders("users/%u/$u/%c", "bob", "c1"), "users/bob/bob/c1");
  // The substituted text is not scanned again.
  EXPECT_EQ(expandPlaceholders("x/%u", "%c", "c1"), "x/%c");
  // The same rule in the other direction: a client identifier that spells a user placeholder stays
  // plain text.
  EXPECT_EQ(expandPlaceholders("x/%c", "bob", "$u"), "x/$u");
  // "$c" is no placeholder; a lone "%" stays.
  EXPECT_EQ(expandPlaceholders("a/$c/%", "bob", "c1"), "a/$c/%");
  // Values a client chose that would widen or shift the filter.
  for (const char* bad : {"", "+", "#", "a/b", "x+"}) {
    // Filled in as it stands, the client identifier "+" would turn devices/%c/# into devices/+/#,
    // a filter over the branch of every device. The result is nullopt instead, so the rule matches
    // nothing.
    EXPECT_EQ(expandPlaceholders("devices/%c/#", "bob", bad), std::nullopt) << bad;
    EXPECT_EQ(expandPlaceholders("users/%u", bad, "c1"), std::nullopt) << bad;
  }
  // Only a placeholder the filter uses matters.
  EXPECT_EQ(expandPlaceholders("devices/%u", "bob", "+"), "devices/bob");
}

// Two filters overlap when some topic matches both; a covers b when a matches every topic b can
// match. "a/+/c" and "a/b/+" share a/b/c, yet "a/b/+" also takes a/b/d, so neither covers the
// other.
TEST(Filters, OverlapAndCover) {
  struct {
    const char *a, *b;
    bool overlap, aCoversB;
  } cases[] = {
      {"#", "a/b", true, true},
      {"#", "#", true, true},
      {"a/#", "a", true, true},
      {"a", "a/#", true, false},
      {"a/+", "a/b", true, true},
      {"a/+", "a/+", true, true},
      {"a/b", "a/+", true, false},
      {"a/+", "a/#", true, false},
      {"secret/#", "#", true, false},
      {"secret/#", "+/x", true, false},
      {"secret/#", "public/#", false, false},
      {"a/+/c", "a/b/+", true, false},
      {"a/+/c", "a/b/d", false, false},
      {"a/b", "a/b/c", false, false},
      {"+", "a/b", false, false},
      // A wildcard first level never reaches "$" topics.
      {"#", "$SYS/x", false, false},
      {"+/x", "$SYS/x", false, false},
      {"$SYS/#", "#", false, false},
      {"$SYS/#", "$SYS/+", true, true},
      {"", "+", true, false},
      {"+", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filtersOverlap(c.a, c.b), c.overlap) << c.a << " ~ " << c.b;
    // Overlap must not depend on the order of its arguments, while cover does, so only overlap is
    // asked both ways.
    EXPECT_EQ(filtersOverlap(c.b, c.a), c.overlap) << c.b << " ~ " << c.a;
    EXPECT_EQ(filterCovers(c.a, c.b), c.aCoversB) << c.a << " ⊇ " << c.b;
  }
}

// Each case is checked through decide (look-up form) and CompiledRules (the connection's form).
struct Case {
  const char* what;
  std::vector<Rule> rules;
  // With write set, topic is the topic published to; otherwise it is the subscription filter,
  // which may hold wildcards or a $share prefix.
  const char *user, *client, *topic;
  bool write, want;
};

TEST(Decide, Table) {
  // A publish to bob/x skips the second rule, which speaks only of reading, and is refused because
  // no rule is left. A subscription to bob/x meets that rule and is refused by it.
  const std::vector<Rule> ownBranch = {R("$u/#", true, true, true), R("#", true, false, false)};
  // Order and reach both matter here. A deny applies as soon as it overlaps the subscription, so
  // "#" is refused by the first rule although the second would cover it. An allow has to cover the
  // whole subscription.
  const std::vector<Rule> secret = {R("secret/#", true, false, false), R("#", true, false, true)};
  const std::vector<Case> cases = {
      {"own branch publish", ownBranch, "alice", "c", "alice/x", true, true},
      {"own branch subscribe", ownBranch, "alice", "c", "alice/#", false, true},
      {"other branch subscribe", ownBranch, "alice", "c", "bob/x", false, false},
      {"other branch publish: no rule", ownBranch, "alice", "c", "bob/x", true, false},
      {"client placeholder", {R("devices/%c/cmd", true, false, true)}, "u", "pump-1", "devices/pump-1/cmd", false, true},
      {"other client", {R("devices/%c/cmd", true, false, true)}, "u", "pump-2", "devices/pump-1/cmd", false, false},
      {"client id + does not widen", {R("devices/%c/#", true, true, true)}, "u", "+", "devices/x/y", true, false},
      {"client id + subscribing to the widened filter", {R("devices/%c/#", true, true, true)}, "u", "+", "devices/+/#", false, false},
      {"shared subscription judged by its filter", {R("sensors/#", true, false, true)}, "u", "c", "$share/g1/sensors/#", false, true},
      {"shared subscription without filter", {R("sensors/#", true, false, true)}, "u", "c", "$share/g1", false, false},
      {"filter equal to the subscription", {R("sensors/+", true, false, true)}, "u", "c", "sensors/+", false, true},
      {"read rule does not grant write", {R("#", true, false, true)}, "u", "c", "a", true, false},
      {"write rule does not grant read", {R("#", false, true, true)}, "u", "c", "a", false, false},
      {"empty list", {}, "u", "c", "a", true, false},
      {"# does not cover $SYS", {R("#", true, true, true)}, "u", "c", "$SYS/broker/uptime", false, false},
      {"$SYS rule", {R("$SYS/#", true, false, true)}, "u", "c", "$SYS/broker/uptime", false, true},
      {"deny then allow: plain topic", secret, "u", "c", "public/x", false, true},
      {"deny then allow: denied branch", secret, "u", "c", "secret/x", false, false},
      {"deny then allow: # reaches the denied branch", secret, "u", "c", "#", false, false},
      {"deny then allow: +/x reaches secret/x", secret, "u", "c", "+/x", false, false},
      {"deny then allow: +/y/z still reaches secret/y/z", secret, "u", "c", "+/y/z", false, false},
      {"deny then allow: disjoint wildcard", secret, "u", "c", "public/+", false, true},
      {"allow of a part does not grant the whole", {R("a/#", true, false, true)}, "u", "c", "#", false, false},
      {"user and client in one rule", {R("t/%u/%c", true, true, true)}, "ann", "k1", "t/ann/k1", true, true},
      {"user name holding %c is not filled again", {R("t/%u/%c", true, true, true)}, "a%c", "k1", "t/a%c/k1", true, true},
      {"client rule reached after a deny", {R("a/x", false, true, false), R("a/%c", false, true, true)}, "u", "x", "a/x", true, false},
      {"client rule with an empty client id never matches", {R("a/%c", false, true, true), R("#", false, true, false)}, "u", "", "a/", true, false},
      {"wildcard before the client id", {R("+/%c", false, true, true)}, "u", "k1", "any/k1", true, true},
      {"plain text before the client id differs", {R("dev/%c", false, true, true)}, "u", "k1", "dex/k1", true, false},
      {"client id inside a level", {R("dev-%c/x", false, true, true)}, "u", "k1", "dev-k1/x", true, true},
      {"first match decides", {R("a/b", false, true, false), R("a/#", false, true, true)}, "u", "c", "a/b", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.rules, c.user, c.client, c.topic, c.write), c.want) << c.what;
    // The user name is filled in when the list is compiled, the client identifier only when Allows
    // is called. Both forms must agree on every row.
    CompiledRules compiled(c.rules, c.user);
    EXPECT_EQ(compiled.Allows(c.topic, c.write, c.client), c.want) << c.what << " (compiled)";
  }
}

TEST(RuleCache, EntriesExpireAndAreSwept) {
  using namespace std::chrono;
  ruleCache::Clock::time_point now{};
  // The clock reads now through a reference, so adding to now ages the entries without waiting.
  ruleCache cache(seconds(10), [&] { return now; });
  cache.put("alice", "c1", {R("a/#", true, true, true)});
  ASSERT_TRUE(cache.get("alice", "c1"));
  EXPECT_EQ(cache.get("alice", "c1")->size(), 1u);
  // The key joins identity and client with a NUL: no collision between "a"+"b\0c" style splits.
  EXPECT_FALSE(cache.get("alice", "c"));
  // "alicec" with "1" and "alice" with "c1" are the same text when simply joined, so this look-up
  // would hit without a separator.
  EXPECT_FALSE(cache.get("alicec", "1"));
  now += seconds(11);
  EXPECT_FALSE(cache.get("alice", "c1"));
  EXPECT_EQ(cache.size(), 0u) << "an expired entry is dropped when asked for";
  // The 65 entries are put at second 11 and expire after second 21. At second 22 the next put
  // finds more than 64 entries, drops the expired ones and leaves only its own.
  for (int i = 0; i < 65; ++i) cache.put(std::string("u").append(std::to_string(i)), "c", {});
  now += seconds(11);
  cache.put("late", "c", {});
  EXPECT_EQ(cache.size(), 1u) << "a put past 64 entries sweeps the expired ones";
}

}  // namespace
}  // namespace qyl::authn
