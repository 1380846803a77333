// Messages end to end: QoS flows in both directions, retained messages and retain handling,
// no-local, subscription identifiers, topic aliases both ways, the in-flight window and queueing,
// queue limits and message expiry.
#include <algorithm>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

// Checks what subscribers receive, with which flags, properties and identifiers, by reading
// packets from client connections in arrival order. Each test starts its own BrokerFixture,
// connects clients through it, subscribes first where a live copy is wanted, then publishes and
// reads. Tests built on ByLevel run per protocol level and use v5() to pick the expected reason
// code; the plain ones fix level 5. Publish returns the acknowledgement, while Send puts one
// packet on the wire and leaves the rest of the flow to the test. Where a client must be offline,
// the test waits for the broker's session state before publishing.
class QoS : public ByLevel {};

// Every publish QoS against every subscription QoS: the copy arrives at the lower of the two,
// and the publisher's flow completes at its own QoS.
TEST_P(QoS, DeliveredAtTheLowerOfPublishAndSubscriptionQoS) {
  BrokerFixture f;
  ASSIGN_OK(sub, f.Connect(level(), "qos-sub"));
  ASSIGN_OK(pub, f.Connect(level(), "qos-pub"));
  // One client holds a subscription per QoS, on topics qos/0 to qos/2, so the number in the topic
  // decides which granted QoS a message meets.
  for (std::uint8_t sq = 0; sq <= 2; ++sq) {
    ASSIGN_OK(granted, sub->Subscribe("qos/" + std::to_string(sq), sq));
    ASSERT_EQ(granted, std::vector<std::uint8_t>{sq});
  }
  for (std::uint8_t pq = 0; pq <= 2; ++pq) {
    for (std::uint8_t sq = 0; sq <= 2; ++sq) {
      SCOPED_TRACE("publish QoS " + std::to_string(pq) + ", subscription QoS " + std::to_string(sq));
      std::string payload = "p";  // built in steps: g++ 12 misreports "lit" + to_string() (-Wrestrict)
      payload += std::to_string(pq) + "s" + std::to_string(sq);
      ASSIGN_OK(ack, pub->Publish("qos/" + std::to_string(sq), payload, pq));
      // QoS 0 has no acknowledgement packet, so there is no reason code to check for it.
      if (pq > 0) {
        EXPECT_EQ(ack.ReasonCode, 0);
      }
      ASSIGN_OK(m, sub->ExpectPublish());
      EXPECT_EQ(m.Payload.view(), payload);
      EXPECT_EQ(m.QoS, std::min(pq, sq));
      EXPECT_EQ(m.Topic, "qos/" + std::to_string(sq));
      // Packet identifiers exist only above QoS 0. A QoS 2 publish to qos/0 arrives at min(2, 0) =
      // 0 with identifier 0; the same publish to qos/1 arrives at QoS 1 and must carry a nonzero
      // one.
      EXPECT_EQ(m.PacketID != 0, m.QoS > 0);
    }
  }
  // Automatic acknowledgements completed every incoming flow: a final message still flows.
  ASSERT_OK(pub->Publish("qos/2", "last", 2));
  ASSIGN_OK(last, sub->ExpectPublish());
  EXPECT_EQ(last.Payload.view(), "last");
  // Nobody subscribed: level 5 is told so.
  ASSIGN_OK(none, pub->Publish("nobody/here", "x", 1));
  // 0x10 is "No matching subscribers". A level 4 PUBACK has no reason code field, so 0 is expected
  // there.
  EXPECT_EQ(none.ReasonCode, v5() ? 0x10 : 0x00);
}
// One instantiation serves the whole suite: GoogleTest also applies it to the QoS tests defined
// further down.
INSTANTIATE_BY_LEVEL(QoS);

TEST_P(QoS, Qos2FlowsAreExactlyOnceBothWays) {
  BrokerFixture f;
  ASSIGN_OK(sub, f.Connect(level(), "q2-sub"));
  // With automatic acknowledgement on, the client would answer the PUBLISH itself and the test
  // could not step through PUBREC and PUBCOMP by hand.
  sub->SetAutoAck(false);
  ASSERT_OK(sub->Subscribe("q2/t", 2));
  ASSIGN_OK(pub, f.Connect(level(), "q2-pub"));

  // Incoming: the same packet identifier sent again before PUBREL is acknowledged again but
  // routed once.
  mqtt::Publish p = PublishOf("q2/t", "once", 2, false, 42);
  // Send is used instead of Publish so that the flow stops after PUBREC, which leaves identifier
  // 42 open for the repeat.
  ASSERT_OK(pub->Send(p));
  ASSIGN_OK(rec1, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(rec1.Kind, mqtt::PUBREC);
  p.Dup = true;
  ASSERT_OK(pub->Send(p));
  ASSIGN_OK(rec2, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(rec2.Kind, mqtt::PUBREC);
  EXPECT_EQ(rec2.PacketID, 42);
  ASSERT_OK(pub->Send(AckOf(mqtt::PUBREL, 42)));
  ASSIGN_OK(comp, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(comp.Kind, mqtt::PUBCOMP);
  EXPECT_EQ(comp.ReasonCode, 0);

  // Outgoing: PUBLISH, our PUBREC, the broker's PUBREL, our PUBCOMP.
  ASSIGN_OK(m, sub->ExpectPublish());
  EXPECT_EQ(m.Payload.view(), "once");
  EXPECT_EQ(m.QoS, 2);
  ASSERT_OK(sub->Send(AckOf(mqtt::PUBREC, m.PacketID)));
  ASSIGN_OK(rel, sub->Expect<mqtt::Ack>());
  EXPECT_EQ(rel.Kind, mqtt::PUBREL);
  EXPECT_EQ(rel.PacketID, m.PacketID);
  ASSERT_OK(sub->Send(AckOf(mqtt::PUBCOMP, m.PacketID)));
  // Silence here also rules out a second routed copy of the repeated PUBLISH.
  EXPECT_OK(sub->ExpectNothing(200ms));

  // A PUBREL nobody asked for is answered (level 5: "Packet identifier not found").
  ASSERT_OK(pub->Send(AckOf(mqtt::PUBREL, 4242)));
  ASSIGN_OK(stray, pub->Expect<mqtt::Ack>());
  EXPECT_EQ(stray.Kind, mqtt::PUBCOMP);
  EXPECT_EQ(stray.ReasonCode, v5() ? 0x92 : 0x00);
}

class Retained : public ByLevel {};

TEST_P(Retained, NewSubscriberGetsItWithRetainSetLiveCopiesDoNot) {
  BrokerFixture f;
  ASSIGN_OK(live, f.Connect(level(), "ret-live"));
  // This subscription exists before the publish, so its copy is a live one and not one from the
  // retained store.
  ASSERT_OK(live->Subscribe("ret/#", 1));
  ASSIGN_OK(pub, f.Connect(level(), "ret-pub"));
  ASSERT_OK(pub->Publish("ret/a", "kept", 1, true));
  ASSIGN_OK(fwd, live->ExpectPublish());
  EXPECT_FALSE(fwd.Retain) << "a live copy without retain-as-published keeps RETAIN";

  ASSIGN_OK(late, f.Connect(level(), "ret-late"));
  // Subscribing at QoS 2 keeps the subscription from lowering the result: the copy arrives at
  // min(1, 2) = 1.
  ASSERT_OK(late->Subscribe("ret/+", 2));
  ASSIGN_OK(r, late->ExpectPublish());
  EXPECT_EQ(r.Topic, "ret/a");
  EXPECT_EQ(r.Payload.view(), "kept");
  EXPECT_TRUE(r.Retain);
  EXPECT_EQ(r.QoS, 1);  // the retained message's own QoS

  // An empty retained payload deletes it.
  ASSERT_OK(pub->Publish("ret/a", "", 1, true));
  ASSIGN_OK(later, f.Connect(level(), "ret-later"));
  ASSERT_OK(later->Subscribe("ret/#", 1));
  EXPECT_OK(later->ExpectNothing(200ms));
}
INSTANTIATE_BY_LEVEL(Retained);

TEST(RetainedV5, RetainHandlingAndRetainAsPublished) {
  BrokerFixture f;
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "rh-pub"));
  ASSERT_OK(pub->Publish("rh/t", "r", 1, true));
  struct Case {
    std::uint8_t handling;
    bool onFirst, onRepeat;
  };
  // Handling 0 sends the retained message on each subscribe, 1 only when the subscription is new,
  // 2 not at all.
  for (const Case tc : {Case{0, true, true}, Case{1, true, false}, Case{2, false, false}}) {
    SCOPED_TRACE("retain handling " + std::to_string(tc.handling));
    // Each case has its own client, so its first subscribe really is new; with a shared client,
    // handling 1 would already count as a repeat and send nothing.
    ASSIGN_OK(c, f.Connect(mqtt::Level5, "rh-" + std::to_string(tc.handling)));
    mqtt::Subscription s = SubOf("rh/t", 1);
    s.RetainHandling = tc.handling;
    // The same filter is subscribed twice on one connection: the first pass creates the
    // subscription, the second renews it.
    for (bool expected : {tc.onFirst, tc.onRepeat}) {
      ASSERT_OK(c->Subscribe({s}));
      if (expected) {
        ASSIGN_OK(m, c->ExpectPublish());
        EXPECT_TRUE(m.Retain);
      } else {
        EXPECT_OK(c->ExpectNothing(150ms));
      }
    }
  }
  ASSIGN_OK(rap, f.Connect(mqtt::Level5, "rh-rap"));
  mqtt::Subscription s = SubOf("rh/live", 1);
  s.RetainAsPublished = true;
  ASSERT_OK(rap->Subscribe({s}));
  ASSERT_OK(pub->Publish("rh/live", "x", 1, true));
  ASSIGN_OK(m, rap->ExpectPublish());
  EXPECT_TRUE(m.Retain) << "retain-as-published cleared RETAIN on a live copy";
}

TEST(Subscriptions, NoLocalSkipsOnlyThePublishersOwnSubscription) {
  BrokerFixture f;
  ASSIGN_OK(self, f.Connect(mqtt::Level5, "nl-self"));
  mqtt::Subscription s = SubOf("nl/t", 1);
  s.NoLocal = true;
  ASSERT_OK(self->Subscribe({s}));
  ASSIGN_OK(other, f.Connect(mqtt::Level5, "nl-other"));
  ASSERT_OK(other->Subscribe("nl/t", 1));
  ASSIGN_OK(ack, self->Publish("nl/t", "mine", 1));
  EXPECT_EQ(ack.ReasonCode, 0);  // another subscriber matched
  ASSIGN_OK(m, other->ExpectPublish());
  EXPECT_EQ(m.Payload.view(), "mine");
  EXPECT_OK(self->ExpectNothing(200ms));
  // Alone with its no-local subscription, the publisher reaches nobody.
  other->CloseAbruptly();
  // The broker notices an abrupt close with a delay. Publishing before the session is gone could
  // still match nl-other and return 0 instead of 0x10.
  ASSERT_TRUE(BrokerFixture::Eventually([&] { return f.B().GetSession("nl-other") == nullptr; }));
  ASSIGN_OK(alone, self->Publish("nl/t", "mine", 1));
  EXPECT_EQ(alone.ReasonCode, 0x10);
}

TEST(Subscriptions, IdentifiersOfEveryMatchingSubscriptionComeWithOneCopy) {
  BrokerFixture f;
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, "sid-sub"));
  mqtt::Subscription wide = SubOf("sid/+", 1);
  wide.Identifier = 11;
  mqtt::Subscription exact = SubOf("sid/b", 2);
  exact.Identifier = 22;
  mqtt::Properties p11, p22;
  p11.SubscriptionIDs = {11};
  p22.SubscriptionIDs = {22};
  // Two SUBSCRIBE packets are needed because a subscription identifier applies to the whole packet
  // that carries it.
  ASSERT_OK(sub->Subscribe({wide}, p11));
  ASSERT_OK(sub->Subscribe({exact}, p22));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "sid-pub"));
  ASSERT_OK(pub->Publish("sid/b", "both", 2));
  ASSIGN_OK(m, sub->ExpectPublish());
  // Both filters match sid/b. The single copy takes the higher granted QoS, max(1, 2) = 2, and the
  // QoS 2 publish does not lower it.
  EXPECT_EQ(m.QoS, 2);
  ASSERT_TRUE(m.Props.has_value());
  std::vector<std::uint32_t> ids = m.Props->SubscriptionIDs;
  // MQTT does not fix the order of the identifiers, so they are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{11, 22}));
  EXPECT_OK(sub->ExpectNothing(150ms));  // one copy only

  // sid/c matches sid/+ but not sid/b, so identifier 11 must come alone.
  ASSERT_OK(pub->Publish("sid/c", "wide", 1));
  ASSIGN_OK(w, sub->ExpectPublish());
  ASSERT_TRUE(w.Props.has_value());
  EXPECT_EQ(w.Props->SubscriptionIDs, std::vector<std::uint32_t>{11});
}

TEST_P(QoS, SharedGroupServesItsMembersInTurn) {
  BrokerFixture f;
  // Members join in reverse order: the rotation follows the sorted client identifiers.
  std::vector<std::unique_ptr<TestClient>> members;
  for (const char* id : {"sh-c", "sh-b", "sh-a"}) {
    ASSIGN_OK(m, f.Connect(level(), id));
    ASSERT_OK(m->Subscribe("$share/g/sh/t", 1));
    members.push_back(std::move(m));
  }
  ASSIGN_OK(plain, f.Connect(level(), "sh-plain"));
  ASSERT_OK(plain->Subscribe("sh/t", 1));
  ASSIGN_OK(pub, f.Connect(level(), "sh-pub"));
  // The rotation advances once per message: with three members, message i goes to sorted position
  // i mod 3, so message 4 goes to position 1, sh-b.
  for (int i = 0; i < 6; ++i) ASSERT_OK(pub->Publish("sh/t", std::to_string(i), 1));
  // sh-a gets 0 and 3, sh-b 1 and 4, sh-c 2 and 5; the ordinary subscriber gets all six.
  for (std::size_t k = 0; k < members.size(); ++k) {
    // The vector holds sh-c, sh-b, sh-a, so counting from its end gives the sorted order: k = 0
    // picks index 2, sh-a.
    auto& m = members[members.size() - 1 - k];
    for (int i : {static_cast<int>(k), static_cast<int>(k) + 3}) {
      ASSIGN_OK(p, m->ExpectPublish());
      EXPECT_EQ(p.Payload.view(), std::to_string(i));
    }
    EXPECT_OK(m->ExpectNothing(50ms));
  }
  for (int i = 0; i < 6; ++i) {
    ASSIGN_OK(p, plain->ExpectPublish());
    EXPECT_EQ(p.Payload.view(), std::to_string(i));
  }
}

TEST(TopicAlias, IncomingAliasesResolveAndUnknownOnesDisconnect) {
  BrokerFixture f;
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, "ali-sub"));
  ASSERT_OK(sub->Subscribe("al/#", 0));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "ali-pub"));
  mqtt::Properties alias5;
  alias5.TopicAlias = 5;
  // The first publish binds alias 5 to al/x; the second has an empty topic and resolves only
  // through that binding, so their order matters.
  ASSERT_OK(pub->Publish("al/x", "1", 1, false, alias5));
  ASSERT_OK(pub->Publish("", "2", 1, false, alias5));
  for (const char* want : {"1", "2"}) {
    ASSIGN_OK(m, sub->ExpectPublish());
    EXPECT_EQ(m.Topic, "al/x");
    EXPECT_EQ(m.Payload.view(), want);
  }
  // Neither a topic nor an alias.
  ASSERT_OK(pub->Send(PublishOf("", "3")));
  ASSIGN_OK(noTopic, pub->ExpectClosed());
  ASSERT_TRUE(noTopic.has_value());
  EXPECT_EQ(noTopic->ReasonCode, 0x90);

  // The refusal above closed the first publisher's connection, so a new client is needed. Aliases
  // belong to one connection, and this one has never bound 7.
  ASSIGN_OK(pub2, f.Connect(mqtt::Level5, "ali-pub2"));
  mqtt::Publish unknown = PublishOf("", "4");
  unknown.Props.emplace();
  unknown.Props->TopicAlias = 7;
  ASSERT_OK(pub2->Send(unknown));
  ASSIGN_OK(disc, pub2->ExpectClosed());
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(disc->ReasonCode, 0x94);
  EXPECT_EQ(ReasonString(*disc), "unknown topic alias");

  // Aliases above the broker's maximum are refused.
  broker::Options o = BrokerFixture::TestOptions();
  o.TopicAliasMaximum = 0;
  BrokerFixture g(o);
  ASSIGN_OK(pub3, g.Connect(mqtt::Level5, "ali-pub3"));
  mqtt::Publish tooHigh = PublishOf("al/x", "5");
  // The topic is given in full, so the alias is the only ground for refusal: 5 is above the
  // maximum of 0.
  tooHigh.Props = alias5;
  ASSERT_OK(pub3->Send(tooHigh));
  ASSIGN_OK(disc3, pub3->ExpectClosed());
  ASSERT_TRUE(disc3.has_value());
  EXPECT_EQ(disc3->ReasonCode, 0x94);
  EXPECT_EQ(ReasonString(*disc3), "topic alias exceeds server maximum");
}

TEST(TopicAlias, OutgoingAliasesWithinTheClientsMaximum) {
  BrokerFixture f;
  mqtt::Connect c = TestClient::MakeConnect("alo-sub");
  c.Props.emplace();
  // A client that announces no maximum accepts no aliases, since the protocol's default is 0; 1
  // leaves room for exactly one topic.
  c.Props->TopicAliasMaximum = 1;
  ASSIGN_OK(sub, f.Connect(mqtt::Level5, c));
  ASSERT_OK(sub->Subscribe("out/#", 0));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "alo-pub"));
  // The payload repeats the topic, so a message can be matched to its topic even when an alias
  // leaves the Topic field empty.
  for (const char* t : {"out/a", "out/a", "out/b"}) ASSERT_OK(pub->Publish(t, t, 0));

  ASSIGN_OK(first, sub->ExpectPublish());
  EXPECT_EQ(first.Topic, "out/a");
  ASSERT_TRUE(first.Props && first.Props->TopicAlias);
  const std::uint16_t alias = *first.Props->TopicAlias;
  EXPECT_EQ(alias, 1);
  ASSIGN_OK(second, sub->ExpectPublish());
  // The first out/a carried both its name and alias 1, so the repeat carries the alias alone.
  // out/b then finds the one alias taken and travels under its full name.
  EXPECT_EQ(second.Topic, "");
  ASSERT_TRUE(second.Props && second.Props->TopicAlias);
  EXPECT_EQ(*second.Props->TopicAlias, alias);
  EXPECT_EQ(second.Payload.view(), "out/a");
  ASSIGN_OK(third, sub->ExpectPublish());
  EXPECT_EQ(third.Topic, "out/b");
  EXPECT_FALSE(third.Props && third.Props->TopicAlias) << "a second topic got an alias beyond the maximum of 1";
}

// The in-flight window: level 5 through the client's Receive Maximum, level 4 through MaxInflight.
class Window : public ByLevel {};

TEST_P(Window, ThirdMessageWaitsForTheFirstAcknowledgementQoS0GoesAtOnce) {
  broker::Options o = BrokerFixture::TestOptions();
  if (!v5()) o.MaxInflight = 2;
  BrokerFixture f(o);
  mqtt::Connect c = TestClient::MakeConnect("win-sub");
  if (v5()) {
    c.Props.emplace();
    c.Props->ReceiveMaximum = 2;
  }
  ASSIGN_OK(sub, f.Connect(level(), c));
  // Messages hold their window slots only while the client stays silent; automatic PUBACKs would
  // let m3 through at once.
  sub->SetAutoAck(false);
  ASSERT_OK(sub->Subscribe("win/t", 1));
  ASSERT_OK(sub->Subscribe("win/zero", 0));
  ASSIGN_OK(pub, f.Connect(level(), "win-pub"));
  for (const char* p : {"m1", "m2", "m3"}) ASSERT_OK(pub->Publish("win/t", p, 1));

  ASSIGN_OK(m1, sub->ExpectPublish());
  ASSIGN_OK(m2, sub->ExpectPublish());
  EXPECT_EQ(m1.Payload.view(), "m1");
  EXPECT_EQ(m2.Payload.view(), "m2");
  EXPECT_OK(sub->ExpectNothing(200ms));
  // QoS 0 is not acknowledged and takes no slot, so z overtakes m3 although the window is full.
  ASSERT_OK(pub->Publish("win/zero", "z", 0));
  ASSIGN_OK(z, sub->ExpectPublish());
  EXPECT_EQ(z.Payload.view(), "z");
  // One PUBACK frees one slot: m2 still holds the other, and m3 brings the count back to 2.
  ASSERT_OK(sub->Send(AckOf(mqtt::PUBACK, m1.PacketID)));
  ASSIGN_OK(m3, sub->ExpectPublish());
  EXPECT_EQ(m3.Payload.view(), "m3");
  EXPECT_OK(sub->ExpectNothing(100ms));
}
INSTANTIATE_BY_LEVEL(Window);

TEST_P(Window, FullOfflineQueueDropsTheNewestAndReportsIt) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxQueue = 2;
  BrokerFixture f(o);
  {
    // The session must outlive the connection, because the queue under test belongs to it.
    ASSIGN_OK(sub, f.Connect(level(), PersistentConnect(level(), "mq-sub")));
    ASSERT_OK(sub->Subscribe("mq/t", 1));
    ASSERT_OK(sub->Disconnect());
    ASSERT_OK(sub->ExpectClosed());
  }
  // The socket closes before the broker unbinds the session; publish only once it is offline.
  ASSERT_TRUE(BrokerFixture::Eventually([&] {
    auto s = f.B().GetSession("mq-sub");
    return s && !s->Online();
  }));
  ASSIGN_OK(pub, f.Connect(level(), "mq-pub"));
  // q1 and q2 fill the queue of 2; q3 and q4 find it full and are dropped, so the older messages
  // survive.
  for (const char* p : {"q1", "q2", "q3", "q4"}) ASSERT_OK(pub->Publish("mq/t", p, 1));
  auto ev = f.WaitEvent("dropped", "mq-sub");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Detail, "offline queue full");
  EXPECT_EQ(ev->Topic, "mq/t");

  mqtt::Connack ack;
  ASSIGN_OK(back, f.Connect(level(), PersistentConnect(level(), "mq-sub"), &ack));
  // SessionPresent shows that the stored session was resumed. No new subscribe is sent, so what
  // follows comes from its queue.
  EXPECT_TRUE(ack.SessionPresent);
  for (const char* want : {"q1", "q2"}) {
    ASSIGN_OK(m, back->ExpectPublish());
    EXPECT_EQ(m.Payload.view(), want);
  }
  EXPECT_OK(back->ExpectNothing(200ms));
}

TEST(Expiry, QueuedMessageExpiresAndTheRestCarryTheRemainingInterval) {
  BrokerFixture f;
  {
    ASSIGN_OK(sub, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, "exp-sub")));
    ASSERT_OK(sub->Subscribe("exp/t", 1));
    ASSERT_OK(sub->Disconnect());
    ASSERT_OK(sub->ExpectClosed());
  }
  ASSERT_TRUE(BrokerFixture::Eventually([&] {
    auto s = f.B().GetSession("exp-sub");
    return s && !s->Online();
  }));
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "exp-pub"));
  mqtt::Properties shortLived, longLived;
  shortLived.MessageExpiry = 1;
  longLived.MessageExpiry = 60;
  // The counter is read before the publishes, so the expiry cannot already be part of the
  // baseline.
  const auto before = f.B().stats().MessagesDropped.load();
  ASSERT_OK(pub->Publish("exp/t", "short", 1, false, shortLived));
  ASSERT_OK(pub->Publish("exp/t", "long", 1, false, longLived));
  // The maintenance tick removes the expired message from the offline queue and counts it.
  ASSERT_TRUE(BrokerFixture::Eventually([&] { return f.B().stats().MessagesDropped.load() > before; }))
      << "the expired queued message was never dropped";

  ASSIGN_OK(back, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, "exp-sub")));
  ASSIGN_OK(m, back->ExpectPublish());
  EXPECT_EQ(m.Payload.view(), "long");
  ASSERT_TRUE(m.Props && m.Props->MessageExpiry);
  // The broker forwards what is left of the 60 s. Waiting for the 1 s message to expire has used
  // at least one second, hence at most 59; the lower bound of 55 leaves room for a slow run.
  EXPECT_LE(*m.Props->MessageExpiry, 59u);
  EXPECT_GE(*m.Props->MessageExpiry, 55u);
  EXPECT_OK(back->ExpectNothing(150ms));
}

}  // namespace
}  // namespace qyl::itest
