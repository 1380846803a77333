// Delayed publication: the topic form, the store (identifiers, due order, limits, restore) and
// the broker's scheduling, cancelling and release with an injected time.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/delayed.hpp"

namespace qyl::broker {
namespace {

using namespace std::chrono_literals;

// A fixed, non-zero time, so the store tests do not depend on the clock.
const Time kT0 = Time{} + std::chrono::hours(24 * 365 * 50);

// The origin "pub" is what the broker tests later expect as the client ID of a dropped event.
Message msg(std::string topic) {
  Message m;
  m.Topic = std::move(topic);
  m.Payload = mqtt::Bytes::Copy(std::string("p"));
  m.Origin = "pub";
  return m;
}

TEST(ParseDelayed, AcceptsOnlyTheWellFormedShape) {
  struct Case {
    const char* topic;
    bool ok;
    std::int64_t secs;
    const char* real;
  };
  // The delay must be a whole number from 1 to 4294967, followed by a non-empty topic. Zero,
  // signs, letters and numbers too long for the integer type are refused, as is a form without the
  // second slash. The real topic may itself contain slashes. For refused cases the last two
  // columns are not looked at.
  const Case cases[] = {
      {"$delayed/10/a/b", true, 10, "a/b"},
      {"$delayed/4294967/a", true, 4294967, "a"},
      {"$delayed/1/$SYS/x", true, 1, "$SYS/x"},  // the handler refuses the "$" real topic
      {"$delayed/0/a", false, 0, ""},
      {"$delayed/4294968/a", false, 0, ""},
      {"$delayed/99999999999999999999999/a", false, 0, ""},
      {"$delayed/x/a", false, 0, ""},
      {"$delayed/-1/a", false, 0, ""},
      {"$delayed//a", false, 0, ""},
      {"$delayed/5/", false, 0, ""},
      {"$delayed/5", false, 0, ""},
      {"$delayed/", false, 0, ""},
      {"a/b", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const auto p = ParseDelayed(c.topic);
    // This has to stop the test on a mismatch, since the result is dereferenced below.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->delay.count(), c.secs);
    EXPECT_EQ(p->topic, c.real);
  }
}

TEST(DelayText, SecondsMinutesHours) {
  // Smaller units are written even when zero, once a larger one is present: 7200 s gives "2h0m0s".
  EXPECT_EQ(delayText(45s), "45s");
  EXPECT_EQ(delayText(90s), "1m30s");
  EXPECT_EQ(delayText(7200s), "2h0m0s");
  EXPECT_EQ(delayText(3601s), "1h0m1s");
}

TEST(DelayedStore, DueReleasesOnlyDueEntriesEarliestFirstAndOnce) {
  DelayedStore st;
  // Added in the order c, a, b so that insertion and due order differ: identifiers follow
  // insertion (c is 1), while List and Due go by time (a comes first).
  auto c = st.Add(msg("c"), "$delayed/30/c", kT0 + 30s, 0);
  auto a = st.Add(msg("a"), "$delayed/10/a", kT0 + 10s, 0);
  auto b = st.Add(msg("b"), "$delayed/20/b", kT0 + 20s, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(c->ID, 1u);
  EXPECT_EQ(a->ID, 2u);
  EXPECT_EQ(b->ID, 3u);

  const auto listed = st.List();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Message.Topic, "a");
  EXPECT_EQ(listed[2].Message.Topic, "c");

  EXPECT_TRUE(st.Due(kT0 + 9s).empty());
  // Due at exactly its time.
  auto due = st.Due(kT0 + 20s);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].Message.Topic, "a");
  EXPECT_EQ(due[1].Message.Topic, "b");
  EXPECT_EQ(due[1].Source, "$delayed/20/b");
  // Due removes what it returns, so asking again for the same time gives nothing; only c, due at
  // 30 s, is left.
  EXPECT_TRUE(st.Due(kT0 + 20s).empty());
  EXPECT_EQ(st.Count(), 1u);
}

TEST(DelayedStore, LimitCancelClear) {
  DelayedStore st;
  // The last argument limits how many entries the store may hold. With two stored the third is
  // refused, and the same message with limit 0 is then accepted as number 3.
  ASSERT_TRUE(st.Add(msg("a"), "s", kT0, 2));
  ASSERT_TRUE(st.Add(msg("b"), "s", kT0, 2));
  EXPECT_FALSE(st.Add(msg("c"), "s", kT0, 2));
  EXPECT_TRUE(st.Add(msg("c"), "s", kT0, 0)) << "0 means no limit";

  EXPECT_FALSE(st.Cancel(99));
  EXPECT_TRUE(st.Cancel(1));
  EXPECT_FALSE(st.Cancel(1));
  EXPECT_EQ(st.Count(), 2u);
  auto ids = st.Clear();
  // The test does not rely on the order in which Clear returns the identifiers.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3})) << "a refused Add takes no identifier";
  EXPECT_EQ(st.Count(), 0u);
  EXPECT_TRUE(st.Due(kT0 + 1h).empty()) << "a cancelled entry is never released";
}

TEST(DelayedStore, RestoredIdentifiersAreNeverHandedOutAgain) {
  DelayedStore st;
  // Restore keeps the identifiers given to it and moves the counter past the highest one, so after
  // 1 to 7 the next Add gets 8. Without that a new entry could take the number of a restored one.
  for (std::uint64_t id = 1; id <= 7; ++id) st.Restore(DelayedMessage{id, kT0 + std::chrono::seconds(id), "s", msg("r")});
  auto next = st.Add(msg("n"), "s", kT0, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, 8u);
  // A restore of a lower identifier does not lower the counter.
  st.Restore(DelayedMessage{3, kT0, "s", msg("r3")});
  EXPECT_EQ(st.Add(msg("n"), "s", kT0, 0)->ID, 9u);
  // Seven restored and two added make nine. The second restore of 3 replaced the entry with that
  // number instead of adding one.
  EXPECT_EQ(st.Count(), 9u);
}

// ---------------------------------------------------------------- the broker's operations

struct BrokerDelayed : ::testing::Test {
  std::shared_ptr<Broker> b;
  // Each test calls this first, with the options it needs; b is null until then.
  void make(Options o) { b = Broker::New(std::move(o)); }
  std::vector<Event> events(const std::string& kind) {
    std::vector<Event> out;
    // Picks one kind out of the broker's recent events, keeping the order in which the bus returns
    // them.
    for (const Event& e : b->events().Recent(1000))
      if (e.Kind == kind) out.push_back(e);
    return out;
  }
};

TEST_F(BrokerDelayed, FullStoreIsCountedAndReported) {
  Options o = DefaultOptions();
  o.MaxDelayed = 2;
  make(o);
  ASSERT_TRUE(b->ScheduleDelayed(msg("x"), "$delayed/5/x", 5s));
  ASSERT_TRUE(b->ScheduleDelayed(msg("x"), "$delayed/90/x", 90s));
  // The third message exceeds MaxDelayed. The caller gets an empty result, the drop counter rises
  // and one "dropped" event names the publishing client.
  EXPECT_FALSE(b->ScheduleDelayed(msg("x"), "$delayed/5/x", 5s));
  EXPECT_EQ(b->stats().MessagesDropped.load(), 1u);
  auto dropped = events("dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Detail, "delayed message store is full");
  EXPECT_EQ(dropped[0].ClientID, "pub");
  auto published = events("publish");
  ASSERT_EQ(published.size(), 2u);
  // The 90 s delay appears in the delayText form, and the event carries the real topic, not the
  // "$delayed/90/x" it was sent to.
  EXPECT_EQ(published[1].Detail, "publication delayed by 1m30s");
  EXPECT_EQ(published[1].Topic, "x");
}

TEST_F(BrokerDelayed, DisabledSchedulesNothingSilently) {
  Options o = DefaultOptions();
  o.DelayedAvailable = false;
  make(o);
  // The result is empty as with a full store, but nothing is counted or reported.
  EXPECT_FALSE(b->ScheduleDelayed(msg("x"), "$delayed/5/x", 5s));
  EXPECT_EQ(b->stats().MessagesDropped.load(), 0u);
  EXPECT_TRUE(events("dropped").empty());
}

TEST_F(BrokerDelayed, ReleaseDropsExpiredAndRoutesTheRest) {
  make(DefaultOptions());
  // This message lives for 5 s but is delayed by 10 s, so it has expired by the time it is due.
  Message expiring = msg("gone");
  expiring.Created = Clock::now();
  expiring.Expires = expiring.Created + 5s;
  ASSERT_TRUE(b->ScheduleDelayed(expiring, "$delayed/10/gone", 10s));
  ASSERT_TRUE(b->ScheduleDelayed(msg("kept"), "$delayed/10/kept", 10s));
  // At 5 s neither message is due. The expired one stays in the store as well, because expiry is
  // looked at on release only.
  b->releaseDelayed(Clock::now() + 5s);
  EXPECT_EQ(b->delayed().Count(), 2u);
  // At 11 s both leave the store: one is counted as dropped and the other is routed.
  b->releaseDelayed(Clock::now() + 11s);
  EXPECT_EQ(b->delayed().Count(), 0u);
  EXPECT_EQ(b->stats().MessagesDropped.load(), 1u);
  // The routed one shows in the message log as the broker's.
  const auto log = b->events().RecentMessages(10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Topic, "kept");
  EXPECT_EQ(log[0].ClientID, "(broker)");
}

TEST_F(BrokerDelayed, CancelAndClear) {
  make(DefaultOptions());
  auto d = b->ScheduleDelayed(msg("x"), "$delayed/5/x", 5s);
  ASSERT_TRUE(d);
  EXPECT_FALSE(b->CancelDelayed(d->ID + 100));
  EXPECT_TRUE(b->CancelDelayed(d->ID));
  ASSERT_TRUE(b->ScheduleDelayed(msg("x"), "$delayed/5/x", 5s));
  ASSERT_TRUE(b->ScheduleDelayed(msg("y"), "$delayed/5/y", 5s));
  // The result is the number of entries removed; the one cancelled above is no longer among them.
  EXPECT_EQ(b->ClearDelayed(), 2u);
  EXPECT_EQ(b->delayed().Count(), 0u);
}

}  // namespace
}  // namespace qyl::broker
