// Delayed publication, topic rewrites, automatic subscriptions, topic rate limits and connection
// throttling, over TCP against the in-process broker.
#include <algorithm>
#include <chrono>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

using Steady = std::chrono::steady_clock;

// Checks features that hold back, rename, drop or slow a publication before it is routed, and
// subscriptions the broker makes for a client. Settings reach the broker in two ways: as Options,
// at construction or later through SetOptions, and as rule lists given to the rewriter, autoSubs
// and topicLimits before the clients they affect connect. The tests look at the result from the
// client side first, then confirm it with counters, events or the delayed store's count. Time
// spans are measured on the steady clock, so a change of the wall clock cannot distort them.
double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// The name and HasUsername are separate fields, so both are set. This gives the "%u" placeholder a
// value in the automatic subscription test.
mqtt::Connect withUser(std::string id, std::string user) {
  mqtt::Connect c = TestClient::MakeConnect(std::move(id));
  c.Username = std::move(user);
  c.HasUsername = true;
  return c;
}

// ---------------------------------------------------------------- delayed publication

class Delayed : public ByLevel {};

TEST_P(Delayed, AcknowledgedAtOnceDeliveredWhenDue) {
  BrokerFixture f;
  ASSIGN_OK(sub, f.Connect(level(), "d-sub"));
  ASSERT_OK(sub->Subscribe("d/x", 1));
  ASSIGN_OK(pub, f.Connect(level(), "d-pub"));
  const auto start = Steady::now();
  // The prefix holds the delay in seconds and the rest is the real topic: "$delayed/2/d/x"
  // publishes to d/x after 2 s.
  ASSIGN_OK(ack, pub->Publish("$delayed/2/d/x", "later", 1));
  EXPECT_EQ(ack.ReasonCode, 0) << "success, not \"no matching subscribers\"";
  EXPECT_LT(secondsSince(start), 0.5);
  // 1.5 s of silence stays short of the 2 s due time, so an early delivery fails here and the due
  // one is left for the next read.
  EXPECT_OK(sub->ExpectNothing(1500ms));
  ASSIGN_OK(m, sub->ExpectPublish());
  // Due times are on the wall clock (they survive restarts), which the host may step by a few
  // milliseconds against the monotonic clock this test measures with.
  const double took = secondsSince(start);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.5);
  EXPECT_EQ(m.Topic, "d/x");
  EXPECT_EQ(m.Payload.view(), "later");
  EXPECT_EQ(f.B().delayed().Count(), 0u);
  // The event names the real topic d/x, without the delay prefix, and the publisher as its client.
  auto ev = f.WaitEvent([](const broker::Event& e) { return e.Detail == "publication delayed by 2s"; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ClientID, "d-pub");
  EXPECT_EQ(ev->Topic, "d/x");
}
INSTANTIATE_BY_LEVEL(Delayed);

TEST(DelayedRefusals, MalformedDisabledAndDollarTopics) {
  broker::Options o = BrokerFixture::TestOptions();
  BrokerFixture f(o);
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "d-bad"));
  // In turn: a zero delay, one that is too large, one that is not a number, a missing delay, a
  // missing topic and a target under "$SYS". At level 5 each gets 0x90 and the connection stays
  // open, so one client can try them all.
  for (const char* t : {"$delayed/0/a", "$delayed/4294968/a", "$delayed/x/a", "$delayed//a", "$delayed/5/",
                        "$delayed/5/$SYS/x"}) {
    SCOPED_TRACE(t);
    ASSIGN_OK(ack, pub->Publish(t, "x", 1));
    EXPECT_EQ(ack.ReasonCode, 0x90);
  }
  o.DelayedAvailable = false;
  // The new options also apply to the client that is already connected: its next delayed publish
  // is refused although the topic is well formed.
  f.B().SetOptions(o);
  ASSIGN_OK(off, pub->Publish("$delayed/5/a", "x", 1));
  EXPECT_EQ(off.ReasonCode, 0x90);
  EXPECT_EQ(f.B().delayed().Count(), 0u);

  // At level 4 a refused QoS 1 publication closes the connection.
  ASSIGN_OK(old, f.Connect(mqtt::Level311, "d-bad4"));
  mqtt::Publish p = PublishOf("$delayed/x/a", "x", 1, false, 3);
  // Send does not wait for an acknowledgement, and none is expected: a level 3.1.1 PUBACK has no
  // field that could report the refusal.
  ASSERT_OK(old->Send(p));
  EXPECT_OK(old->ExpectClosed());
}

// A refused QoS 2 publication leaves no packet identifier behind: its reuse is a new message.
TEST(DelayedRefusals, FullStoreGives0x97AndTheIdentifierWorksAgain) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxDelayed = 1;
  BrokerFixture f(o);
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, "full-sub"));
  ASSERT_OK(sub->Subscribe("now/t", 2));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "full-pub"));
  // The 60 s delay outlasts the test, so this message keeps the only place in the store occupied.
  ASSIGN_OK(first, pub->Publish("$delayed/60/a", "kept", 1));
  EXPECT_EQ(first.ReasonCode, 0);
  ASSIGN_OK(q1, pub->Publish("$delayed/60/a", "x", 1));
  EXPECT_EQ(q1.ReasonCode, 0x97);

  ASSERT_OK(pub->Send(PublishOf("$delayed/60/a", "x", 2, false, 77)));
  ASSIGN_OK(rec, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(rec.Kind, mqtt::PUBREC);
  // A PUBREC with an error code ends the QoS 2 flow, so no PUBREL follows and 77 is free again.
  EXPECT_EQ(rec.ReasonCode, 0x97);
  ASSERT_TRUE(rec.Props && rec.Props->ReasonString);
  EXPECT_EQ(*rec.Props->ReasonString, "delayed message store is full");

  // If 77 were still remembered, this message would be taken for a repeat: acknowledged, but not
  // routed to full-sub.
  ASSERT_OK(pub->Send(PublishOf("now/t", "routed", 2, false, 77)));
  ASSIGN_OK(rec2, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(rec2.ReasonCode, 0);
  ASSIGN_OK(m, sub->ExpectPublish());
  EXPECT_EQ(m.Payload.view(), "routed");
  ASSERT_OK(pub->Send(AckOf(mqtt::PUBREL, 77)));
  ASSIGN_OK(comp, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(comp.Kind, mqtt::PUBCOMP);
  EXPECT_EQ(comp.ReasonCode, 0);
  // The two refused publications are counted, one at QoS 1 and one at QoS 2; the stored one is
  // not.
  EXPECT_EQ(f.B().stats().MessagesDropped.load(), 2u);
}

TEST(DelayedRefusals, ExpiredBeforeDueIsNeverDelivered) {
  BrokerFixture f;
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, "exp-sub"));
  ASSERT_OK(sub->Subscribe("e/t", 0));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "exp-pub"));
  mqtt::Properties props;
  props.MessageExpiry = 1;
  ASSERT_OK(pub->Publish("$delayed/2/e/t", "x", 1, false, props));
  // The message expires after 1 s but is due after 2 s. Waiting 3.5 s goes well past the due time,
  // so a late delivery would be seen too.
  EXPECT_OK(sub->ExpectNothing(3500ms));
  EXPECT_EQ(f.B().stats().MessagesDropped.load(), 1u);
}

// ---------------------------------------------------------------- rewrites and automatic subscriptions

class Rewrites : public ByLevel {};

TEST_P(Rewrites, TopicsAndFiltersAreMoved) {
  BrokerFixture f;
  // Set returns an empty result when the rules are accepted. sensors/t1 becomes devices/t1 for
  // publishers, and legacy/# becomes devices/# for subscribers. In a replacement "$$" is a literal
  // dollar, so evil/x becomes $SYS/x, while wild/x becomes w/+/x.
  ASSERT_TRUE(f.B().rewriter().Set({{"publish", "sensors/#", "^sensors/(.*)$", "devices/$1"},
                                    {"subscribe", "legacy/#", "^legacy/(.*)$", "devices/$1"},
                                    {"all", "evil/#", "^evil/(.*)$", "$$SYS/$1"},
                                    {"all", "wild/+", "^wild/(.*)$", "w/+/$1"}})
                  .empty());
  ASSIGN_OK(sub, f.Connect(level(), "rw-sub"));
  ASSIGN_OK(codes, sub->Subscribe({SubOf("legacy/#", 1), SubOf("evil/x", 1)}));
  // The first code is the granted QoS 1. The second is a refusal: 0x8F at level 5, and 0x80, the
  // one failure code of SUBACK, at level 4.
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{1, std::uint8_t(v5() ? 0x8F : 0x80)}));
  ASSIGN_OK(shared, f.Connect(level(), "rw-shared"));
  // The rewrite applies to the filter behind "$share/g/", so this group member ends up on
  // devices/t1.
  ASSERT_OK(shared->Subscribe("$share/g/legacy/t1", 0));
  ASSIGN_OK(pub, f.Connect(level(), "rw-pub"));
  ASSERT_OK(pub->Publish("sensors/t1", "moved", 1));
  ASSIGN_OK(m, sub->ExpectPublish());
  EXPECT_EQ(m.Topic, "devices/t1");
  ASSIGN_OK(m2, shared->ExpectPublish());
  EXPECT_EQ(m2.Topic, "devices/t1");

  // Level 4 is left out because a refused QoS 1 publish closes the connection there, and pub is
  // needed again below.
  if (v5()) {
    // A rewrite into "$SYS" or into wildcards is refused like an invalid topic.
    ASSIGN_OK(evil, pub->Publish("evil/x", "x", 1));
    EXPECT_EQ(evil.ReasonCode, 0x90);
    ASSIGN_OK(wild, pub->Publish("wild/x", "x", 1));
    EXPECT_EQ(wild.ReasonCode, 0x90);
  }
  // The client unsubscribes with the names it used itself; they must pass through the same rules
  // to find the stored devices/# filter.
  ASSIGN_OK(un, sub->Unsubscribe({"legacy/#", "evil/x"}));
  if (v5()) {
    EXPECT_EQ(un, (std::vector<std::uint8_t>{0, 0x8F}));
  }
  ASSERT_OK(pub->Publish("sensors/t1", "again", 1));
  // The shared subscriber still gets the message, so sub's silence afterwards comes from the
  // unsubscribe and not from a lost publish.
  ASSIGN_OK(m3, shared->ExpectPublish());
  EXPECT_EQ(m3.Payload.view(), "again");
  EXPECT_OK(sub->ExpectNothing());  // unsubscribed through the rewritten filter
}
INSTANTIATE_BY_LEVEL(Rewrites);

TEST(AutoSubscriptions, GivenAtConnectWithPlaceholders) {
  BrokerFixture f;
  // The rules are set before the clients connect because they are applied at connect. For alice on
  // a1 they give users/alice/#, alice/# and clients/a1.
  f.B().autoSubs().Set({{"users/%u/#", 1, false, false, 0}, {"%u/#", 0, false, false, 0},
                        {"clients/%c", 0, false, false, 0}});
  ASSIGN_OK(alice, f.Connect(mqtt::Level5, withUser("a1", "alice")));
  auto ev = f.WaitEvent([](const broker::Event& e) { return e.Detail == "auto-subscribe" && e.ClientID == "a1"; });
  ASSERT_TRUE(ev);
  ASSIGN_OK(anon, f.Connect(mqtt::Level311, "anon1"));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "ap"));
  ASSERT_OK(pub->Publish("users/alice/in", "hello", 1));
  ASSIGN_OK(m, alice->ExpectPublish());
  EXPECT_EQ(m.Topic, "users/alice/in");
  EXPECT_EQ(m.QoS, 1);
  ASSERT_OK(pub->Publish("clients/anon1", "direct", 0));
  ASSIGN_OK(m3, anon->ExpectPublish());
  EXPECT_EQ(m3.Payload.view(), "direct");
  // Without a user name the "%u" rules are skipped rather than widened to "/#" or "users//#".
  ASSERT_OK(pub->Publish("/x", "x", 0));
  ASSERT_OK(pub->Publish("users//x", "x", 0));
  EXPECT_OK(anon->ExpectNothing());
  EXPECT_EQ(f.B().GetSession("anon1")->SubFilters(), std::vector<std::string>{"clients/anon1"});
}

// ---------------------------------------------------------------- topic rate limits

TEST(TopicLimits, ThinDeliversTheFirstAndTheLastAndStoresHeldRetainedAtOnce) {
  BrokerFixture f;
  ASSERT_TRUE(f.B().topicLimits().Set({{"s/#", "thin", 1, "topic", true}, {"quiet/#", "ignore", 0, "topic", true}})
                  .empty());
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, "tl-sub"));
  ASSERT_OK(sub->Subscribe("s/a", 0));
  ASSERT_OK(sub->Subscribe("quiet/#", 0));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "tl-pub"));
  // Sent in quick succession: 1 passes at once, 2 is held and then replaced by 3, and 3 goes out
  // later. That makes 3 matched, 2 passed and 1 dropped.
  for (const char* p : {"1", "2", "3"}) ASSERT_OK(pub->Publish("s/a", p, 1));
  ASSIGN_OK(first, sub->ExpectPublish());
  EXPECT_EQ(first.Payload.view(), "1");
  ASSIGN_OK(last, sub->ExpectPublish());
  EXPECT_EQ(last.Payload.view(), "3");
  EXPECT_OK(sub->ExpectNothing(1200ms));
  // The statistics follow the order of the rules, so index 0 is "s/#". They are read before the
  // s/r publishes below, which match it too.
  auto st = f.B().topicLimits().Stats();
  EXPECT_EQ(st[0].Matched, 3u);
  EXPECT_EQ(st[0].Passed, 2u);
  EXPECT_EQ(st[0].Dropped, 1u);

  // "ignore": acknowledged with success (not "no matching subscribers") and never routed.
  const auto droppedBefore = f.B().stats().MessagesDropped.load();
  ASSIGN_OK(ign, pub->Publish("quiet/x", "x", 1));
  EXPECT_EQ(ign.ReasonCode, 0);
  EXPECT_OK(sub->ExpectNothing());
  EXPECT_EQ(f.B().stats().MessagesDropped.load(), droppedBefore + 1);

  // r1 passes and r2 is held back from live subscribers. If the retained copy waited for the
  // release as well, the late subscriber could get r1.
  ASSERT_OK(pub->Publish("s/r", "r1", 1, true));
  ASSERT_OK(pub->Publish("s/r", "r2", 1, true));
  ASSIGN_OK(late, f.Connect(mqtt::Level5, "tl-late"));
  ASSERT_OK(late->Subscribe("s/r", 0));
  ASSIGN_OK(r, late->ExpectPublish());
  EXPECT_EQ(r.Payload.view(), "r2") << "the held retained message is already the topic's";
}

// ---------------------------------------------------------------- connection throttling

TEST(Throttling, PausesOnlyTheLimitedConnectionAndKeepAliveHolds) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxMessageRate = 10;
  BrokerFixture f(o);
  // Round robin over two network threads: the 1st and 3rd connections share one.
  mqtt::Connect slowConn = TestClient::MakeConnect("slow", true, 1);
  ASSIGN_OK(slow, f.Connect(mqtt::Level311, slowConn));
  o.MaxMessageRate = 0;
  f.B().SetOptions(o);  // connections made from now on are not limited
  ASSIGN_OK(sub, f.Connect(mqtt::Level311, "th-sub"));
  ASSIGN_OK(neighbour, f.Connect(mqtt::Level311, "neighbour"));
  ASSERT_OK(sub->Subscribe("th/#", 0));

  // Ten messages fit the allowance of 10; the other ten follow at 0.1 s each. Send does not wait,
  // so the whole burst is on its way before the first read.
  for (int i = 0; i < 20; ++i) {
    mqtt::Publish p = PublishOf("th/slow", std::to_string(i));
    ASSERT_OK(slow->Send(p));
  }
  std::vector<double> at;
  const auto start = Steady::now();
  for (int i = 0; i < 11; ++i) {
    ASSIGN_OK(m, sub->ExpectPublish());
    at.push_back(secondsSince(start));
  }
  EXPECT_GE(at[10] - at[9], 0.05) << "the 11th waits about 0.1 s";
  EXPECT_LT(at[10] - at[9], 0.3);

  // While the slow connection pays its debt (0.9 s), its neighbour on the same thread is served
  // at once.
  const auto t = Steady::now();
  ASSIGN_OK(ack, neighbour->Publish("other", "x", 1));
  EXPECT_LT(secondsSince(t), 0.3);
  // Reads the remaining nine, so the ping below comes after the pauses are over.
  for (int i = 11; i < 20; ++i) ASSERT_OK(sub->ExpectPublish());
  // About 1 s paused with a 1 s keep-alive, yet not cut.
  ASSERT_OK(slow->Ping());
  // Messages 11 to 20 each cause a pause, which makes 10, but the event is reported once and not
  // per pause.
  EXPECT_EQ(f.B().stats().Throttled.load(), 10u);
  EXPECT_EQ(f.Events([](const broker::Event& e) { return e.Detail == "rate limit exceeded, connection throttled"; })
                .size(),
            1u);
}

TEST(Throttling, ClosingEndsALongPauseAtOnce) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxByteRate = 100;
  o.ByteBurst = 100;
  BrokerFixture f(o);
  ASSIGN_OK(c, f.Connect(mqtt::Level5, "big"));
  ASSERT_OK(c->Send(PublishOf("b", std::string(1000, 'x'))));  // about 9 s of debt
  // The kick must come during the pause, so the test first waits until the broker has counted it.
  ASSERT_TRUE(BrokerFixture::Eventually([&] { return f.B().stats().Throttled.load() == 1; }));
  const auto t = Steady::now();
  ASSERT_TRUE(f.B().KickClient("big", 0x98, "bye"));
  // The client ends its side once it has the DISCONNECT, as clients do.
  ASSIGN_OK(disc, c->ExpectClosed());
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(disc->ReasonCode, 0x98);
  c->CloseAbruptly();
  ASSERT_TRUE(f.WaitEvent([](const broker::Event& e) {
    return e.Kind == "disconnect" && e.ClientID == "big" && e.Detail.starts_with("connection closed");
  }));
  // The debt is a little over 1000 bytes less the burst of 100, paid at 100 a second. Ending
  // within 1 s shows that the close did not wait for it.
  EXPECT_LT(secondsSince(t), 1.0);
}

}  // namespace
}  // namespace qyl::itest
