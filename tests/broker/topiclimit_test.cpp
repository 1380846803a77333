// Per-topic rate limits with an injected clock: thinning keeps the first and the latest message
// per budget, "ignore" drops, budgets are capped and forgotten when idle, rule replacement keeps
// counters by filter and does not lose held messages.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/topiclimit.hpp"

namespace qyl::broker {
namespace {

using namespace std::chrono_literals;
using D = TopicLimiter::Decision;

// A fixed start, 50 years of 365 days after the clock's epoch. Tests add offsets to it and never
// wait for real time.
const Time kT0 = Time{} + std::chrono::hours(24 * 365 * 50);

Message msg(std::string topic, std::string payload = "p") {
  Message m;
  m.Topic = std::move(topic);
  m.Payload = mqtt::Bytes::Copy(payload);
  return m;
}

TopicLimitRule thin(std::string filter, double rate, std::string scope = "topic") {
  return TopicLimitRule{std::move(filter), "thin", rate, std::move(scope), true};
}

TEST(ValidateTopicLimit, Texts) {
  struct Case {
    TopicLimitRule r;
    const char* err;
  };
  // A null err means the rule is accepted. The upper rate bound is inclusive, and an "ignore" rule
  // may have rate 0 because the rate matters only for thinning.
  const Case cases[] = {
      {{"a/#/b", "thin", 1, "topic", true}, "invalid topic filter \"a/#/b\""},
      {{"a/#", "thin", 0, "topic", true}, "rate must be above 0 and at most 1000000 messages per second, got 0"},
      {{"a/#", "thin", 1000001, "topic", true},
       "rate must be above 0 and at most 1000000 messages per second, got 1.000001e+06"},
      {{"a/#", "thin", -2.5, "topic", true}, "rate must be above 0 and at most 1000000 messages per second, got -2.5"},
      {{"a/#", "drop", 1, "topic", true}, "limit action must be \"thin\" or \"ignore\", got \"drop\""},
      {{"a/#", "thin", 1, "global", true}, "limit scope must be \"client\" or \"topic\", got \"global\""},
      {{"a/#", "ignore", 0, "client", false}, nullptr},
      {{"a/#", "thin", 1000000, "topic", true}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r.Filter + " " + c.r.Action);
    auto st = ValidateTopicLimit(c.r.Filter, c.r.Action, c.r.Rate, c.r.Scope, c.r.Enabled);
    if (!c.err) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // The same number format appears in the rate errors above: 100000 stays plain, while 1000001
  // becomes 1.000001e+06 and very small values also use an exponent.
  EXPECT_EQ(shortestFloat(0.5), "0.5");
  EXPECT_EQ(shortestFloat(100000), "100000");
  EXPECT_EQ(shortestFloat(0.00001), "1e-05");
}

TEST(TopicLimiter, ThinKeepsTheFirstAndTheLatest) {
  TopicLimiter l;
  ASSERT_TRUE(l.Set({thin("s/#", 1)}).empty());
  EXPECT_EQ(l.Admit(msg("s/a", "1"), "c", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("s/a", "2"), "c", kT0 + 40ms), D::Held);
  EXPECT_EQ(l.Admit(msg("s/a", "3"), "c", kT0 + 80ms), D::Held);
  // A budget holds one message at most: "3" took the place of "2", which counts as dropped.
  EXPECT_EQ(l.Held(), 1);
  EXPECT_EQ(l.Stats()[0].Pending, 1);
  // The interval runs from the message passed at kT0 and its end is inclusive: nothing at 999 ms,
  // a release at exactly 1 s.
  EXPECT_TRUE(l.due(kT0 + 999ms).empty());
  auto out = l.due(kT0 + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].msg.Payload.view(), "3");
  EXPECT_EQ(out[0].origin, "c");
  // Three matched: "1" passed at once, "3" passed on release and "2" was dropped. Once nothing is
  // pending, passed and dropped add up to matched.
  const auto s = l.Stats()[0];
  EXPECT_EQ(s.Matched, 3u);
  EXPECT_EQ(s.Passed, 2u);
  EXPECT_EQ(s.Dropped, 1u);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(l.Held(), 0);
  // The release counts as the budget's last message: the next one within the interval waits.
  EXPECT_EQ(l.Admit(msg("s/a"), "c", kT0 + 1500ms), D::Held);
  // A message after the interval passes, discarding a hold the tick has not released yet.
  EXPECT_EQ(l.Admit(msg("s/a"), "c", kT0 + 2100ms), D::Pass);
  // The release at 1 s opened an interval that ended at 2 s, so the message at 2.1 s passes
  // directly. The older hold is dropped, since sending it later would put stale data after newer
  // data.
  EXPECT_EQ(l.Held(), 0);
  EXPECT_EQ(l.Stats()[0].Dropped, 2u);
  EXPECT_TRUE(l.due(kT0 + 10s).empty());
}

TEST(TopicLimiter, ScopesAndTopicsHaveSeparateBudgets) {
  TopicLimiter l;
  l.Set({thin("s/#", 1, "client")});
  EXPECT_EQ(l.Admit(msg("s/a"), "c1", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("s/a"), "c2", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("s/b"), "c1", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("s/a"), "c1", kT0 + 1ms), D::Held);
  // In client scope the budget depends on both client and topic: c1 with s/a, c2 with s/a and c1
  // with s/b make three.
  EXPECT_EQ(l.budgets(), 3u);

  // Replacing the rules starts new budgets, so s/a passes again at kT0. In topic scope c2 then
  // shares the budget c1 has just used.
  l.Set({thin("s/#", 1, "topic")});
  EXPECT_EQ(l.Admit(msg("s/a"), "c1", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("s/a"), "c2", kT0), D::Held);
}

TEST(TopicLimiter, IgnoreDisabledAndFirstMatchingRule) {
  TopicLimiter l;
  // The first enabled rule that matches decides alone. x/y stops at the "ignore" rule and never
  // reaches the thinning rule, whose two matches are both x/z.
  l.Set({{"x/#", "ignore", 0, "topic", false}, {"x/y", "ignore", 0, "topic", true}, thin("x/#", 2)});
  EXPECT_EQ(l.Admit(msg("x/y"), "c", kT0), D::Dropped);
  EXPECT_EQ(l.Admit(msg("x/y"), "c", kT0), D::Dropped);
  EXPECT_EQ(l.Admit(msg("x/z"), "c", kT0), D::Pass) << "the disabled rule is passed over";
  EXPECT_EQ(l.Admit(msg("x/z"), "c", kT0 + 400ms), D::Held) << "rate 2 gives a 500 ms interval";
  EXPECT_EQ(l.Admit(msg("other"), "c", kT0), D::Pass);
  const auto s = l.Stats();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Matched, 0u);
  EXPECT_EQ(s[1].Matched, 2u);
  EXPECT_EQ(s[1].Dropped, 2u);
  EXPECT_EQ(s[2].Matched, 2u);
  l.ResetStats();
  EXPECT_EQ(l.Stats()[1].Matched, 0u);
  EXPECT_EQ(l.Stats()[2].Pending, 1) << "resetting counters keeps what is held";
}

TEST(TopicLimiter, ReplacingRulesKeepsCountersByFilterAndReleasesHeldMessages) {
  TopicLimiter l;
  l.Set({thin("s/#", 0.5), thin("t/#", 1)});
  EXPECT_EQ(l.Admit(msg("s/a", "first"), "c", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("s/a", "held"), "c", kT0 + 1s), D::Held) << "rate 0.5: a 2 s interval";
  EXPECT_EQ(l.Admit(msg("t/a"), "c", kT0), D::Pass);

  // An invalid rule is refused with one error and the valid ones still take effect, so two rules
  // remain.
  auto errs = l.Set({thin("s/#", 5), thin("u/#", 1), thin("bad", 0)});
  EXPECT_EQ(errs.size(), 1u);
  auto s = l.Stats();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Matched, 2u) << "same filter, new rate: counters kept";
  EXPECT_EQ(s[1].Matched, 0u);
  // The held message no longer belongs to any budget, so it is not counted here although it still
  // waits for the next due call.
  EXPECT_EQ(l.Held(), 0);
  // The acknowledged message held under the old rules comes out at the next tick.
  auto out = l.due(kT0 + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].msg.Payload.view(), "held");
  EXPECT_TRUE(l.due(kT0 + 2s).empty());
  // Budgets started afresh.
  EXPECT_EQ(l.Admit(msg("s/a"), "c", kT0 + 1s), D::Pass);

  l.Set({});
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.Admit(msg("s/a"), "c", kT0 + 1s), D::Pass);
}

TEST(TopicLimiter, IdleBudgetsAreForgottenAndTheCapPassesTheRest) {
  TopicLimiter l;
  l.Set({thin("#", 1, "client")});
  EXPECT_EQ(l.Admit(msg("a"), "c", kT0), D::Pass);
  EXPECT_EQ(l.Admit(msg("b"), "c", kT0 + 300s), D::Pass);
  EXPECT_EQ(l.Admit(msg("b"), "c", kT0 + 300s), D::Held);
  // Exactly 600 s idle is not yet enough to forget "a". This call also releases the held "b", 300
  // s after it arrived.
  l.due(kT0 + 600s);
  EXPECT_EQ(l.budgets(), 2u);
  l.due(kT0 + 601s);
  EXPECT_EQ(l.budgets(), 1u) << "idle for more than 600 s";
  // Idle time counts from the last admitted message, not from the release: 901 - 300 = 601 s, just
  // over the limit.
  l.due(kT0 + 901s);
  EXPECT_EQ(l.budgets(), 0u) << "forgotten once its held message went out and it stayed idle";

  // The count is zero at this point and each client ID needs its own budget, so the loop fills the
  // limiter exactly to the cap.
  for (std::size_t i = 0; i < TopicLimiter::kMaxBudgets; ++i) l.Admit(msg("t"), std::to_string(i), kT0);
  EXPECT_EQ(l.budgets(), TopicLimiter::kMaxBudgets);
  EXPECT_EQ(l.Admit(msg("t"), "one-more", kT0), D::Pass);
  // A tracked budget would hold this second message at the same instant. Passing it shows that no
  // budget was made for the client.
  EXPECT_EQ(l.Admit(msg("t"), "one-more", kT0), D::Pass) << "untracked budgets are not limited";
  EXPECT_EQ(l.budgets(), TopicLimiter::kMaxBudgets);
}

}  // namespace
}  // namespace qyl::broker
