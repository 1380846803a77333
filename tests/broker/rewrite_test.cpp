// Topic rewrites and automatic subscriptions: validation texts, the template language, the
// client placeholders (one pass, unsafe values refused) and the checks on what a rewrite yields.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/rewrite.hpp"

namespace qyl::broker {
namespace {

std::string rewriteWith(const std::vector<RewriteRule>& rules, const std::string& in, const std::string& action = "publish",
                  const std::string& identity = "alice", const std::string& id = "dev7") {
  Rewriter rw;
  const auto errs = rw.Set(rules);
  for (const Error& e : errs) ADD_FAILURE() << e.Text();
  return rw.Apply(in, action, identity, id).value_or(in);
}

TEST(ValidateRewrite, FirstFailureWinsWithItsText) {
  struct Case {
    const char *action, *filter, *pattern, *dest, *err;
  };
  const Case cases[] = {
      {"both", "a/#", "a", "b", "rewrite action must be publish, subscribe or all, got \"both\""},
      {"both", "a/#/b", "(", "", "rewrite action must be publish, subscribe or all, got \"both\""},
      {"all", "a/#/b", "(", "", "invalid rewrite filter \"a/#/b\""},
      {"all", "a/#", "(", "  \t", "rewrite destination must not be empty"},
      {"all", "a/#", "(", "x", "invalid rewrite expression \"(\": missing ): ("},
      {"publish", "a/+", "^a/(.*)$", "b/$1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + std::string(" ") + c.pattern);
    auto r = ValidateRewrite(c.action, c.filter, c.pattern, c.dest);
    if (!c.err) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Rewriter, SetInstallsTheValidRulesAndReportsTheOthers) {
  Rewriter rw;
  EXPECT_TRUE(rw.Empty());
  auto errs = rw.Set({{"all", "a/#", "(", "x"}, {"all", "a/#", "^a/(.*)$", "b/$1"}});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_FALSE(rw.Empty());
  EXPECT_EQ(rw.Apply("a/z", "publish", "", ""), "b/z");
  EXPECT_EQ(rw.Apply("c/z", "publish", "", ""), std::nullopt);
  EXPECT_TRUE(rw.Set({}).empty());
  EXPECT_TRUE(rw.Empty());
  EXPECT_EQ(rw.Apply("a/z", "publish", "", ""), std::nullopt);
}

// Rules are looked up by their filter's first level, yet the first rule in list order still wins,
// whether its filter starts with a wildcard or with the topic's own first level.
TEST(Rewriter, FirstRuleInListOrderWinsAcrossTheIndex) {
  const std::vector<RewriteRule> rules = {
      {"publish", "x/#", "^x/(.*)$", "one/$1"},  {"publish", "+/a/#", "^(\\w+)/a/(.*)$", "two/$1/$2"},
      {"publish", "y/#", "^y/(.*)$", "three/$1"}, {"subscribe", "#", "^(.*)$", "four/$1"},
      {"all", "#", "^z/(.*)$", "five/$1"},       {"all", "$share/g/w/#", "^w/(.*)$", "six/$1"},
  };
  const struct {
    const char *in, *action, *out;
  } cases[] = {
      {"x/a/1", "publish", "one/a/1"},     // exact first level before the wildcard rule
      {"y/a/1", "publish", "two/y/1"},     // wildcard rule listed before the exact one
      {"y/b", "publish", "three/b"},       // the wildcard rule's pattern does not apply
      {"z/q", "publish", "five/q"},        // a subscribe-only rule is passed over
      {"z/q", "subscribe", "four/z/q"},    // and used for filters
      {"w/k", "publish", "six/k"},         // a shared-style rule filter is indexed by its topic part
      {"$SYS/x", "publish", "$SYS/x"},     // wildcard filters never match "$" topics
      {"q", "publish", "q"},               // nothing applies
  };
  Rewriter rw;
  ASSERT_TRUE(rw.Set(rules).empty());
  for (const auto& c : cases) EXPECT_EQ(rw.Apply(c.in, c.action, "", "").value_or(c.in), c.out) << c.in << " " << c.action;
}

TEST(Rewriter, RulesByDirectionFilterAndMatch) {
  const std::vector<RewriteRule> pub = {{"publish", "sensors/#", "^sensors/(.*)$", "devices/$1"}};
  EXPECT_EQ(rewriteWith(pub, "sensors/t1/temp"), "devices/t1/temp");
  EXPECT_EQ(rewriteWith(pub, "sensors/#", "subscribe"), "sensors/#") << "publish rules leave filters alone";
  EXPECT_EQ(rewriteWith(pub, "other/t1"), "other/t1");

  // Only the template is kept, not the text around the match.
  EXPECT_EQ(rewriteWith({{"all", "a/#", "b", "X"}}, "a/b/c"), "X");
  // A subscribe rule can name a wildcard filter literally.
  EXPECT_EQ(rewriteWith({{"subscribe", "a/+/c", "^a/\\+/c$", "z/+"}}, "a/+/c", "subscribe"), "z/+");
  // The first rule whose expression matches wins; one that does not match lets the next try.
  const std::vector<RewriteRule> two = {{"all", "#", "^nomatch$", "n"}, {"all", "#", "^q/(.)", "first/$1"},
                                        {"all", "#", "^q", "second"}};
  EXPECT_EQ(rewriteWith(two, "q/x"), "first/x");
  // Untouched input keeps its placeholders.
  EXPECT_EQ(rewriteWith(two, "%u/x"), "%u/x");
}

TEST(Rewriter, SharedSubscriptionsKeepTheirGroup) {
  const std::vector<RewriteRule> r = {{"subscribe", "sensors/#", "^sensors/(.*)$", "s/$1"}};
  EXPECT_EQ(rewriteWith(r, "$share/g/sensors/#", "subscribe"), "$share/g/s/#");
  EXPECT_EQ(rewriteWith(r, "sensors/#", "subscribe"), "s/#");
}

TEST(Rewriter, TemplateReferences) {
  struct Case {
    const char *pattern, *dest, *want;
  };
  // Input "in/abc/xyz".
  const Case cases[] = {
      {"^in/(\\w+)/(\\w+)$", "$2/$1", "xyz/abc"},
      {"^in/(\\w+)/(\\w+)$", "${1}x", "abcx"},
      {"^in/(\\w+)/(\\w+)$", "$1x/t", "/t"},  // "$1x" names a group "1x", which does not exist
      {"^in/(?P<dev>\\w+)/(\\w+)$", "d/$dev/${dev}", "d/abc/abc"},
      {"^in/(\\w+)", "cost/$$/$1", "cost/$/abc"},
      {"^in/(\\w+)", "a/$9/b", "a//b"},      // no such group
      {"^in/(\\w+)|(zzz)", "a/$2/b", "a//b"},  // a group that did not take part
      {"^in/(\\w+)", "a/$/b/${1", "a/$/b/${1"},  // malformed references stay as text
      {"^in/(\\w+)", "a/$01", "a/"},          // leading zero: a name, not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(rewriteWith({{"all", "in/#", c.pattern, c.dest}}, "in/abc/xyz"), c.want);
  }
}

TEST(Rewriter, PlaceholdersAfterTheTemplate) {
  const std::vector<RewriteRule> r = {{"publish", "in/+", "^in/(.+)$", "out/%u/${1}/%c"}};
  EXPECT_EQ(rewriteWith(r, "in/x", "publish", "alice", "dev7"), "out/alice/x/dev7");
  // "$u" in a destination is a group reference (none here), not the identity.
  EXPECT_EQ(rewriteWith({{"publish", "in/+", "^in/(.+)$", "o/$u/$1"}}, "in/x"), "o//x");
  // A value that would add levels or wildcards (or is empty) leaves the rule out; the next applies.
  const std::vector<RewriteRule> two = {r[0], {"publish", "in/+", "^in/(.+)$", "fallback/$1"}};
  for (const char* identity : {"", "a/b", "a+", "#"}) {
    SCOPED_TRACE(identity);
    EXPECT_EQ(rewriteWith(two, "in/x", "publish", identity, "dev7"), "fallback/x");
  }
  EXPECT_EQ(rewriteWith(r, "in/x", "publish", "alice", ""), "in/x");
}

TEST(ClientPlaceholders, OnePassNoRescan) {
  struct Case {
    const char *text, *identity, *id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"clients/%c/inbox", "u", "dev7", "clients/dev7/inbox"},
      {"%u/$u/%c", "bob", "c1", "bob/bob/c1"},
      {"%u/x", "%c", "c1", "%c/x"},  // a value is not expanded again
      {"$c/%x/%", "u", "c", "$c/%x/%"},
      {"no/placeholders", "", "", "no/placeholders"},
      {"%u/#", "", "c", std::nullopt},
      {"%c/#", "u", "a/b", std::nullopt},
      {"%u/#", "+", "c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandClientPlaceholders(c.text, c.identity, c.id), c.want);
  }
}

TEST(AcceptableRewrite, RefusesWhatAClientCouldNotSend) {
  struct Case {
    const char *before, *after;
    bool filter, ok;
  };
  const Case cases[] = {
      {"a", "b/c", false, true},   {"a", "", false, false},       {"a", "b/+", false, false},
      {"a", "b/#", false, false},  {"a", "$SYS/x", false, false}, {"a", "$x", false, false},
      {"a/#", "b/#", true, true},  {"a/#", "b/#/c", true, false}, {"a/#", "$SYS/#", true, false},
      {"$SYS/#", "$SYS/b/#", true, true}, {"$share/g/a", "$share/g/$SYS/x", true, false},
      {"a/#", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    EXPECT_EQ(acceptableRewrite(c.before, c.after, c.filter), c.ok);
  }
}

TEST(AutoSubs, ExpandsPerClientAndSkipsWhatCannotBeFilled) {
  AutoSubs a;
  EXPECT_TRUE(a.Empty());
  EXPECT_TRUE(a.For("u", "c").empty());
  a.Set({{"clients/%c/inbox", 1, true, false, 2}, {"%u/#", 0, false, false, 0}, {"fixed/x", 2, false, true, 1},
         {"bad/#/x", 0, false, false, 0}});
  auto got = a.For("alice", "dev7");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Topic, "clients/dev7/inbox");
  EXPECT_EQ(got[0].QoS, 1);
  EXPECT_TRUE(got[0].NoLocal);
  EXPECT_EQ(got[0].RetainHandling, 2);
  EXPECT_EQ(got[1].Topic, "alice/#");
  EXPECT_EQ(got[2].Topic, "fixed/x");
  EXPECT_TRUE(got[2].RetainAsPublished);

  // Without an identity the "%u" rule is skipped, not widened to "/#"; "$SYS" as identity is refused.
  got = a.For("", "dev7");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Topic, "fixed/x");
  got = a.For("$SYS", "dev7");
  ASSERT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace qyl::broker
