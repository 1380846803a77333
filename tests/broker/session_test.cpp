/*
 * Drives a single session directly, with no broker or socket, through the state it keeps for a
 * client. An outgoing message reserves a packet identifier and a window place or joins the queue;
 * fillInflight then records the sent packet, and an acknowledgement frees the place for the next
 * takeForDrain. Bind and Unbind mark the connection's span: reservations need a bound connection,
 * topic aliases end with it, and Unbind fixes the expiry deadline. Capture and Restore carry the
 * lasting part over to a new session. Many tests pass their own times, so deadlines can be
 * compared exactly.
 */
#include "broker/session.hpp"

#include <gtest/gtest.h>

namespace qyl::broker {
namespace {

// A stand-in connection: sessions only store and compare the pointer, never dereference it.
std::shared_ptr<Client> conn(std::uintptr_t tag = 1) {
  // The aliasing constructor makes a pointer that owns a small integer but reports the tag as its
  // address, so releasing it frees the integer and never touches a Client. Equal tags compare
  // equal and different tags stand for different connections. A tag of 0 would look like no
  // connection.
  return std::shared_ptr<Client>(std::make_shared<int>(0), reinterpret_cast<Client*>(tag));
}

MessagePtr msg(std::string topic, std::uint8_t qos) {
  Message m;
  m.Topic = std::move(topic);
  m.QoS = qos;
  return std::make_shared<const Message>(std::move(m));
}

// PacketID is left at 0; fillInflight writes the reserved identifier into the packet it stores.
mqtt::Publish pub(std::string topic, std::uint8_t qos) {
  mqtt::Publish p;
  p.Topic = std::move(topic);
  p.QoS = qos;
  return p;
}

// Reads the queue through a capture, which leaves the messages where they are, so a test can look
// at the order and carry on.
std::vector<std::string> queueTopics(Session& s) {
  std::vector<std::string> out;
  for (auto& m : s.Capture().Queue) out.push_back(m->Topic);
  return out;
}

// Lists entries whose packet is filled in, in the order a reconnect would send them again.
std::vector<std::uint16_t> pendingIDs(Session& s) {
  std::vector<std::uint16_t> out;
  for (auto& e : s.PendingRedelivery()) out.push_back(e->Packet.PacketID);
  return out;
}

TEST(Session, FreshSessionDefaults) {
  Time now = Time{} + std::chrono::seconds(1700000000);
  auto s = NewSession("c", 5, 10, now);
  EXPECT_EQ(s->ClientID, "c");
  EXPECT_EQ(s->Version(), 5);
  EXPECT_EQ(s->Created(), now);
  EXPECT_EQ(s->ReceiveMax(), 65535);
  EXPECT_FALSE(s->Online());
  // MQTT does not allow a receive maximum of 0, so the call is ignored and the value before it
  // stays: first the default of 65535, then the 10.
  s->SetReceiveMax(0);
  EXPECT_EQ(s->ReceiveMax(), 65535);
  s->SetReceiveMax(10);
  s->SetReceiveMax(0);
  EXPECT_EQ(s->ReceiveMax(), 10);
}

TEST(Session, PacketIdentifiersWrapAndSkipThoseInUse) {
  struct Case {
    // Holds the identifier handed out last, despite its name: from 0 the first reservation is 1.
    std::uint16_t next;
    std::vector<std::uint16_t> inUse;
    std::vector<std::uint16_t> want;  // successive reservations
  };
  const Case cases[] = {
      {0, {}, {1, 2, 3}},
      {65534, {}, {65535, 1, 2}},
      {65535, {}, {1, 2}},
      {65535, {1, 2}, {3, 4}},
      {3, {4, 6}, {5, 7}},
  };
  // The search goes upwards from the last identifier, wraps from 65535 to 1 because 0 is not a
  // valid identifier, and passes over those in flight. Starting at 3 with 4 and 6 taken, it gives
  // 5 and then 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "next=" << c.next);
    auto s = NewSession("c", 5, 10);
    SessionState st;
    st.NextPacketID = c.next;
    for (auto id : c.inUse) {
      auto p = pub("t", 1);
      p.PacketID = id;
      st.Inflight.push_back(std::make_shared<Inflight>(p, 0, Time{}, 0));
    }
    s->Restore(st);
    // Binding comes after restoring because a session without a connection answers Offline and
    // hands out no identifiers.
    s->Bind(conn());
    for (auto want : c.want) {
      auto r = s->reserveForSend();
      ASSERT_EQ(r.Status, Session::Slot::Reserved);
      EXPECT_EQ(r.PacketID, want);
    }
  }
}

// A reservation occupies the window at once, before any packet is stored, so two senders cannot
// share the last place. The second completion of the same identifier reports false, which lets a
// caller tell a repeated acknowledgement from a real one.
TEST(Session, WindowLimitsReservations) {
  auto s = NewSession("c", 5, 10);
  EXPECT_EQ(s->reserveForSend().Status, Session::Slot::Offline);
  auto c = conn();
  s->Bind(c);
  s->SetReceiveMax(2);
  auto r1 = s->reserveForSend();
  auto r2 = s->reserveForSend();
  ASSERT_EQ(r1.Status, Session::Slot::Reserved);
  ASSERT_EQ(r2.Status, Session::Slot::Reserved);
  // The connection comes back together with the identifier, so the sender writes to the one the
  // place was reserved for.
  EXPECT_EQ(r1.Conn, c);
  EXPECT_NE(r1.PacketID, r2.PacketID);
  EXPECT_FALSE(s->canSend());
  EXPECT_EQ(s->reserveForSend().Status, Session::Slot::WindowFull);
  EXPECT_EQ(s->InflightLen(), 2);
  EXPECT_TRUE(s->completeInflight(r1.PacketID));
  EXPECT_FALSE(s->completeInflight(r1.PacketID));
  EXPECT_TRUE(s->canSend());
}

TEST(Session, FullIdentifierSpaceKeepsMessagesQueued) {
  auto s = NewSession("c", 5, 10);
  s->Bind(conn());
  // The default window equals the number of usable identifiers, 1 to 65535, so this loop exhausts
  // both at once. The check below therefore accepts any status other than Reserved.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(s->reserveForSend().Status, Session::Slot::Reserved);
  auto p = s->reserveOrEnqueue(msg("t", 1));
  EXPECT_NE(p.Place.Status, Session::Slot::Reserved);
  EXPECT_TRUE(p.Queued);
  EXPECT_EQ(s->QueueLen(), 1);
  EXPECT_FALSE(s->takeForDrain());
  // Frees a single identifier in the middle of the range. The last one given out was 65535, so the
  // search has to wrap and pass 776 used ones to reach 777.
  EXPECT_TRUE(s->completeInflight(777));
  auto d = s->takeForDrain();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->PacketID, 777);
}

// With a queue of one, an offline session keeps the first message and refuses the second. Status
// and Queued are separate answers, so a caller can tell why a message was not sent and whether it
// was kept.
TEST(Session, ReserveOrEnqueue) {
  auto s = NewSession("c", 5, 1);
  auto p = s->reserveOrEnqueue(msg("a", 1));
  EXPECT_EQ(p.Place.Status, Session::Slot::Offline);
  EXPECT_TRUE(p.Queued);
  p = s->reserveOrEnqueue(msg("b", 1));
  EXPECT_EQ(p.Place.Status, Session::Slot::Offline);
  EXPECT_FALSE(p.Queued);  // full of QoS 1: the new message is the one lost
  s->Bind(conn());
  s->SetReceiveMax(1);
  // The free place is given out although "a" is still queued: this call does not compare with the
  // queue, so keeping the order is up to its caller.
  p = s->reserveOrEnqueue(msg("c", 1));
  EXPECT_EQ(p.Place.Status, Session::Slot::Reserved);
  EXPECT_FALSE(p.Queued);
  // "c" holds the one window place and "a" the one queue place, so the message is neither sent nor
  // kept.
  p = s->reserveOrEnqueue(msg("d", 1));
  EXPECT_EQ(p.Place.Status, Session::Slot::WindowFull);
  EXPECT_FALSE(p.Queued);
  EXPECT_EQ(queueTopics(*s), (std::vector<std::string>{"a"}));
}

// A full queue makes room by dropping its oldest QoS 0 message. If there is none, the new message
// is refused, so an accepted QoS 1 or 2 message is not pushed out by a later one. With QoS 0, 1, 0
// queued, just q0 goes.
TEST(Session, EnqueueWhenFull) {
  struct Case {
    std::vector<std::uint8_t> queued;  // QoS of the messages q0, q1, ...
    std::uint8_t incoming;
    bool want;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{1, 2, 1}, 1, false, {"q0", "q1", "q2"}},
      {{1, 0, 2}, 1, true, {"q0", "q2", "new"}},
      {{0, 1, 0}, 2, true, {"q1", "q2", "new"}},
      {{1, 2, 0}, 0, true, {"q0", "q1", "new"}},
      {{1}, 1, true, {"q0", "new"}},  // not full yet (capacity 3)
  };
  for (const auto& c : cases) {
    auto s = NewSession("c", 5, 3);
    for (std::size_t i = 0; i < c.queued.size(); ++i) ASSERT_TRUE(s->Enqueue(msg(std::string("q").append(std::to_string(i)), c.queued[i])));
    EXPECT_EQ(s->Enqueue(msg("new", c.incoming)), c.want);
    EXPECT_EQ(queueTopics(*s), c.after);
  }
}

TEST(Session, DrainRespectsWindowAndOrder) {
  auto s = NewSession("c", 5, 10);
  // Queued while offline, with a different QoS each, so that the head of the queue needs a window
  // place, the next needs none, and the last needs one again.
  for (auto [t, q] : {std::pair{"a", 1}, {"b", 0}, {"c", 2}}) s->Enqueue(msg(t, static_cast<std::uint8_t>(q)));
  EXPECT_FALSE(s->takeForDrain());  // offline
  auto c = conn();
  s->Bind(c);
  s->SetReceiveMax(1);
  auto r = s->reserveForSend();  // the window is now full
  auto d = s->takeForDrain();
  EXPECT_FALSE(d);  // QoS 1 head blocks, and the QoS 0 behind it does not overtake
  s->completeInflight(r.PacketID);
  d = s->takeForDrain();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Msg->Topic, "a");
  EXPECT_NE(d->PacketID, 0);
  EXPECT_EQ(d->Conn, c);
  d = s->takeForDrain();
  ASSERT_TRUE(d);  // QoS 0 needs no place in the window
  EXPECT_EQ(d->Msg->Topic, "b");
  EXPECT_EQ(d->PacketID, 0);
  // "a" still holds the single window place, so the QoS 2 message at the head has to wait.
  EXPECT_FALSE(s->takeForDrain());
  EXPECT_EQ(s->QueueLen(), 1);
  // Returns a message that was taken to the head of the queue, so that it keeps its turn before
  // "c".
  s->requeueFront(msg("z", 1));
  EXPECT_EQ(queueTopics(*s), (std::vector<std::string>{"z", "c"}));
}

TEST(Session, FillAndRedeliveryOrder) {
  auto s = NewSession("c", 5, 10);
  s->Bind(conn());
  auto r1 = s->reserveForSend();
  auto r2 = s->reserveForSend();
  auto r3 = s->reserveForSend();
  EXPECT_TRUE(pendingIDs(*s).empty());  // reserved only: being sent right now

  Time sent = Time{} + std::chrono::seconds(5);
  auto p = pub("t/2", 2);
  p.Props.emplace();
  p.Props->TopicAlias = 3;
  p.Props->ContentType = "x";
  // Filled before the first reservation on purpose: the order of redelivery follows the
  // reservations, not the moment each packet was stored.
  EXPECT_TRUE(s->fillInflight(r2.PacketID, p, 1, sent));
  EXPECT_TRUE(s->fillInflight(r1.PacketID, pub("t/1", 1), 0, sent));
  EXPECT_EQ(pendingIDs(*s), (std::vector<std::uint16_t>{r1.PacketID, r2.PacketID}));
  auto e = s->PendingRedelivery()[1];
  EXPECT_EQ(e->State.load(), 1);
  EXPECT_EQ(e->Sent, sent);
  EXPECT_EQ(e->Packet.Topic, "t/2");
  ASSERT_TRUE(e->Packet.Props);
  // A topic alias is valid for one connection, and a redelivery may happen on the next one, so the
  // stored packet drops the alias and keeps the other properties.
  EXPECT_FALSE(e->Packet.Props->TopicAlias);
  EXPECT_EQ(e->Packet.Props->ContentType, "x");

  // A filled entry is never overwritten by another message.
  EXPECT_FALSE(s->fillInflight(r1.PacketID, pub("other", 1), 0));
  EXPECT_EQ(s->PendingRedelivery()[0]->Packet.Topic, "t/1");
  // An identifier nobody reserved is registered at the end of the order.
  EXPECT_TRUE(s->fillInflight(900, pub("t/9", 1), 0));
  // The third reservation is filled after 900 was registered and still comes before it, since its
  // position was fixed when it was reserved.
  EXPECT_TRUE(s->fillInflight(r3.PacketID, pub("t/3", 1), 0));
  EXPECT_EQ(pendingIDs(*s), (std::vector<std::uint16_t>{r1.PacketID, r2.PacketID, r3.PacketID, 900}));
  EXPECT_TRUE(s->completeInflight(r2.PacketID));
  EXPECT_EQ(pendingIDs(*s), (std::vector<std::uint16_t>{r1.PacketID, r3.PacketID, 900}));
  // Entries are shared: the reconnect logic's count is what a save sees.
  s->PendingRedelivery()[0]->Resends += 1;
  EXPECT_EQ(s->Capture().Inflight[0]->Resends.load(), 1);
}

TEST(Session, Acknowledgements) {
  using A = Session::Ack;
  struct Case {
    const char* name;
    std::uint8_t qos;
    std::function<A(Session&, std::uint16_t)> ack;
    A want;
    int inflightAfter;
    // State 0 waits for the PUBACK of QoS 1, 1 waits for the PUBREC of QoS 2, and 2 means the
    // PUBREC has arrived and the PUBCOMP is outstanding.
    int stateAfter;  // when still in flight
  };
  const Case cases[] = {
      {"puback on QoS 1", 1, [](Session& s, std::uint16_t id) { return s.ackPuback(id); }, A::Completed, 0, 0},
      {"puback on QoS 2", 2, [](Session& s, std::uint16_t id) { return s.ackPuback(id); }, A::WrongState, 1, 1},
      {"puback unknown", 1, [](Session& s, std::uint16_t id) { return s.ackPuback(id + 1); }, A::Unknown, 1, 0},
      {"pubrec accepts", 2, [](Session& s, std::uint16_t id) { return s.ackPubrec(id, 0x10); }, A::Advanced, 1, 2},
      {"pubrec refuses", 2, [](Session& s, std::uint16_t id) { return s.ackPubrec(id, 0x80); }, A::Completed, 0, 0},
      {"pubrec unknown", 2, [](Session& s, std::uint16_t id) { return s.ackPubrec(id + 1, 0); }, A::Unknown, 1, 1},
  };
  // A PUBACK for a QoS 2 message must leave the entry untouched. In MQTT 5 reason codes from 0x80
  // are failures, so a PUBREC with 0x80 ends the exchange and frees the place, while 0x10 is a
  // success and moves it on to state 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession("c", 5, 10);
    s->Bind(conn());
    auto r = s->reserveForSend();
    s->fillInflight(r.PacketID, pub("t", c.qos), c.qos == 2 ? 1 : 0);
    EXPECT_EQ(c.ack(*s, r.PacketID), c.want);
    EXPECT_EQ(s->InflightLen(), c.inflightAfter);
    // An entry that was completed is gone, so there is no first element to read in those cases.
    if (c.inflightAfter) {
      EXPECT_EQ(s->PendingRedelivery()[0]->State.load(), c.stateAfter);
    }
  }
}

// The second argument limits how many identifiers may be open at once. The duplicate check comes
// before the limit: a sender repeating a packet must get its answer even when the table is full,
// or it could never finish and free the place.
TEST(Session, IncomingQoS2) {
  using R = Session::IncomingQoS2;
  auto s = NewSession("c", 5, 10);
  EXPECT_EQ(s->addIncomingQoS2(1, 2), R::Added);
  EXPECT_EQ(s->addIncomingQoS2(1, 2), R::Duplicate);
  EXPECT_EQ(s->addIncomingQoS2(2, 2), R::Added);
  EXPECT_EQ(s->addIncomingQoS2(3, 2), R::Full);
  EXPECT_EQ(s->addIncomingQoS2(2, 2), R::Duplicate);  // a retransmission is recognised even when full
  EXPECT_TRUE(s->releaseIncomingQoS2(1));
  EXPECT_FALSE(s->releaseIncomingQoS2(1));
  EXPECT_EQ(s->addIncomingQoS2(3, 2), R::Added);
}

TEST(Session, OutgoingAliases) {
  auto s = NewSession("c", 5, 10);
  s->SetOutAliasMax(2);
  s->Bind(conn());
  struct Step {
    const char* topic;
    std::uint16_t alias;
    bool isNew;
  };
  auto run = [&](std::initializer_list<Step> steps) {
    for (auto st : steps) {
      auto a = s->assignOutAlias(st.topic);
      EXPECT_EQ(a.Alias, st.alias) << st.topic;
      EXPECT_EQ(a.New, st.isNew) << st.topic;
    }
  };
  // With two aliases allowed, a and b take 1 and 2. Topic c gets 0, meaning no alias, and New
  // stays true because its name must be sent in full each time. No alias is taken away again, so b
  // still has 2 afterwards.
  run({{"a", 1, true}, {"b", 2, true}, {"a", 1, false}, {"c", 0, true}, {"b", 2, false}, {"c", 0, true}});
  s->Unbind();
  s->Bind(conn());
  // A new connection starts with an empty table, so c now gets 1 and has to be announced again.
  // The maximum set before is still 2.
  run({{"c", 1, true}, {"a", 2, true}, {"c", 1, false}});
  s->SetOutAliasMax(0);
  run({{"c", 0, true}});
}

// A topic sent with an alias defines or redefines it, and an empty topic looks it up. An alias
// that was never defined gives no value, which is different from an empty topic.
TEST(Session, IncomingAliases) {
  auto s = NewSession("c", 5, 10);
  EXPECT_EQ(s->resolveInAlias(3, "a/b"), "a/b");
  EXPECT_EQ(s->resolveInAlias(3, ""), "a/b");
  EXPECT_EQ(s->resolveInAlias(4, ""), std::nullopt);
  EXPECT_EQ(s->resolveInAlias(3, "c"), "c");
  EXPECT_EQ(s->resolveInAlias(3, ""), "c");
  s->Bind(conn());
  EXPECT_EQ(s->resolveInAlias(3, ""), std::nullopt);  // never survive a reconnect
}

TEST(Session, UnbindSetsExpiryDeadline) {
  Time t = Time{} + std::chrono::seconds(1700000000);
  struct Case {
    std::uint32_t expiry;
    Time want;
  };
  for (auto c : {Case{Session::ExpiryNever, Time{}}, Case{0, t}, Case{60, t + std::chrono::seconds(60)},
                 Case{4294967294u, t + std::chrono::seconds(4294967294LL)}}) {
    auto s = NewSession("c", 5, 10);
    s->SetExpiry(c.expiry);
    s->Bind(conn(), t - std::chrono::seconds(5));
    EXPECT_TRUE(s->Unbind(nullptr, t));
    EXPECT_EQ(s->LastDisconnect(), t);
    EXPECT_EQ(s->LastConnect(), t - std::chrono::seconds(5));
    EXPECT_EQ(s->ExpiresAt(), c.want) << c.expiry;
    // A session in use has no deadline, so binding clears the one set at the disconnect.
    s->Bind(conn());
    EXPECT_EQ(s->ExpiresAt(), Time{});
  }
}

TEST(Session, LateUnbindOfReplacedConnectionIsIgnored) {
  auto s = NewSession("c", 5, 10);
  auto oldConn = conn(1), newConn = conn(2);
  s->Bind(oldConn);
  s->Bind(newConn);
  // After a take-over the old connection's clean-up can arrive late. Unbind compares the
  // connection it is given with the current one, so the newer connection stays bound and no
  // disconnect time is recorded.
  EXPECT_FALSE(s->Unbind(oldConn));
  EXPECT_EQ(s->Client(), newConn);
  EXPECT_EQ(s->LastDisconnect(), Time{});
  EXPECT_TRUE(s->Unbind(newConn));
  EXPECT_FALSE(s->Online());
}

TEST(Session, ResetForgetsStateButKeepsIdentityWillAndCounters) {
  auto s = NewSession("c", 5, 10);
  s->SetExpiry(300);
  s->SetWill(msg("will", 1), 30);
  s->SetReceiveMax(5);
  s->SetOutAliasMax(3);
  s->Bind(conn());
  s->AddSub(std::make_shared<const Sub>(NewSub("c", "a/#", 1, false, false, 0, 0)));
  // A place that is reserved but never filled counts as in flight, and Reset has to let it go as
  // well.
  s->reserveForSend();
  s->Enqueue(msg("q", 1));
  s->addIncomingQoS2(9, 10);
  s->assignOutAlias("x");
  s->resolveInAlias(1, "y");
  s->addMsgsSent(2);
  s->addBytesRecv(100);
  s->Reset();

  auto i = s->Info();
  EXPECT_EQ(i.Subscriptions, 0);
  EXPECT_EQ(i.Inflight, 0);
  EXPECT_EQ(i.Queued, 0);
  EXPECT_EQ(i.Expiry, 300u);
  EXPECT_EQ(i.MsgsSent, 2u);
  EXPECT_EQ(i.BytesRecv, 100u);
  EXPECT_TRUE(i.Online);
  EXPECT_EQ(s->Will()->Topic, "will");
  EXPECT_EQ(s->WillDelay(), 30u);
  EXPECT_EQ(s->ReceiveMax(), 5);
  // Added instead of Duplicate shows that the set of received QoS 2 identifiers was emptied.
  // Otherwise the first new message using 9 would be taken for a repeat and lost.
  EXPECT_EQ(s->addIncomingQoS2(9, 10), Session::IncomingQoS2::Added);
  EXPECT_EQ(s->resolveInAlias(1, ""), std::nullopt);
  EXPECT_EQ(s->assignOutAlias("z").Alias, 1);  // alias numbering restarts, the maximum is kept
  // Numbering starts again at 1, and the reservation succeeds at all because the connection stays
  // bound through the reset.
  EXPECT_EQ(s->reserveForSend().PacketID, 1);
}

TEST(Session, WillDelayAndOncePerBinding) {
  struct Case {
    std::uint32_t expiry, delay;
    std::optional<std::uint32_t> want;
  };
  // The will is due after the shorter of delay and expiry, since it may not come later than the
  // end of the session: 60 and 300 give 60, while a session that never expires leaves 300 as it
  // is.
  for (auto c : {Case{60, 300, 60}, Case{0, 30, 0}, Case{Session::ExpiryNever, 300, 300}, Case{600, 30, 30}}) {
    auto s = NewSession("c", 5, 10);
    s->SetExpiry(c.expiry);
    s->SetWill(msg("w", 0), c.delay);
    EXPECT_EQ(s->willDue(), c.want) << c.expiry << "/" << c.delay;
  }
  auto s = NewSession("c", 5, 10);
  EXPECT_EQ(s->willDue(), std::nullopt);
  EXPECT_EQ(s->takeWill(), nullptr);
  s->SetWill(msg("w", 0), 0);
  s->Bind(conn());
  ASSERT_NE(s->takeWill(), nullptr);
  EXPECT_EQ(s->takeWill(), nullptr);
  EXPECT_EQ(s->willDue(), std::nullopt);
  // Taking the will marks it as used for this binding but keeps the message. The next Bind makes
  // it available again, until ClearWill removes it for good.
  s->Bind(conn());
  EXPECT_NE(s->takeWill(), nullptr);
  s->ClearWill();
  s->Bind(conn());
  EXPECT_EQ(s->takeWill(), nullptr);

  int cancelled = 0;
  // The session keeps just the function that stops the timer. cancelWill calls it and forgets it,
  // so a second cancel does nothing.
  s->armWillTimer([&] { ++cancelled; });
  s->cancelWill();
  s->cancelWill();
  EXPECT_EQ(cancelled, 1);
}

// MQTT 5 forbids a client that connected with expiry 0 to ask for a longer life when it
// disconnects. The refused change leaves 0 in place; the other directions, including 10 down to 0,
// are accepted.
TEST(Session, UpdateExpiryRefusesMakingATransientSessionPersistent) {
  struct Case {
    std::uint32_t from, to;
    bool ok;
    std::uint32_t after;
  };
  for (auto c : {Case{0, 10, false, 0}, Case{0, 0, true, 0}, Case{10, 0, true, 0}, Case{10, 99, true, 99}}) {
    auto s = NewSession("c", 5, 10);
    s->SetExpiry(c.from);
    EXPECT_EQ(s->updateExpiry(c.to), c.ok);
    EXPECT_EQ(s->Expiry(), c.after);
  }
}

TEST(Session, ExpireQueued) {
  Time now = Time{} + std::chrono::seconds(1700000000);
  auto s = NewSession("c", 5, 10);
  auto m = [&](const char* topic, Time expires) {
    Message x;
    x.Topic = topic;
    x.QoS = 1;
    x.Expires = expires;
    return x;
  };
  s->Enqueue(m("keep-never", Time{}));
  s->Enqueue(m("gone", now - std::chrono::seconds(1)));
  s->Enqueue(m("keep-exact", now));  // expired only strictly after
  s->Enqueue(m("gone2", now - std::chrono::nanoseconds(1)));
  s->Enqueue(m("keep-later", now + std::chrono::seconds(1)));
  // Read after the messages are queued, so a difference later on comes from the expiry pass and
  // not from the setup.
  auto version = s->ChangeVersion();
  EXPECT_EQ(s->ExpireQueued(now), 2);
  EXPECT_EQ(queueTopics(*s), (std::vector<std::string>{"keep-never", "keep-exact", "keep-later"}));
  EXPECT_NE(s->ChangeVersion(), version);
  // Nothing left to expire: the session is unchanged, so a save skips it.
  version = s->ChangeVersion();
  EXPECT_EQ(s->ExpireQueued(now), 0);
  EXPECT_EQ(s->ChangeVersion(), version);
}

// Subscriptions, window and queue are let go once all are empty and made again on next use: a
// session emptied every way must go on as one that never was, with its identifiers continuing
// and its queue bounds and byte count intact.
TEST(Session, EmptiedStateWorksAgain) {
  Time now = Time{} + std::chrono::seconds(1700000000);
  struct Case {
    const char* name;
    std::function<void(Session&)> empty;  // fills one part, then empties it again
    // One identifier, 1, is used up before each case. A case that takes none leaves 2 as the next,
    // the in-flight case uses 2 itself and leaves 3, and the reset goes back to 1.
    std::uint16_t nextID;                // identifiers go on; a clean start begins at 1 again
  };
  const Case cases[] = {
      {"last subscription removed",
       [](Session& s) {
         s.AddSub(std::make_shared<const Sub>(NewSub("c", "a/#", 1, false, false, 0, 0)));
         EXPECT_TRUE(s.RemoveSub("a/#"));
         EXPECT_FALSE(s.RemoveSub("a/#"));
       },
       2},
      {"last in-flight message acknowledged",
       [](Session& s) {
         auto r = s.reserveForSend();
         ASSERT_EQ(r.Status, Session::Slot::Reserved);
         s.fillInflight(r.PacketID, pub("t", 1), 0);
         EXPECT_EQ(s.ackPuback(r.PacketID), Session::Ack::Completed);
         EXPECT_EQ(s.ackPuback(r.PacketID), Session::Ack::Unknown);
       },
       3},
      {"last queued message sent",
       [](Session& s) {
         // With QoS 0 the message is drained without taking an identifier, so the next one is
         // still 2.
         ASSERT_TRUE(s.Enqueue(msg("q", 0)));
         auto d = s.takeForDrain();
         ASSERT_TRUE(d);
         EXPECT_EQ(d->Msg->Topic, "q");
       },
       2},
      {"last queued message expired",
       [now](Session& s) {
         Message m;
         m.Topic = "old";
         m.Expires = now - std::chrono::seconds(1);
         ASSERT_TRUE(s.Enqueue(std::move(m)));
         EXPECT_EQ(s.ExpireQueued(now), 1);
       },
       2},
      {"clean start", [](Session& s) {
         s.AddSub(std::make_shared<const Sub>(NewSub("c", "b", 0, false, false, 0, 0)));
         ASSERT_TRUE(s.Enqueue(msg("q", 1)));
         s.Reset();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession("c", 5, 2);
    s->Bind(conn());
    const auto first = s->reserveForSend().PacketID;
    s->completeInflight(first);
    c.empty(*s);
    // A failed ASSERT inside the lambda leaves just the lambda, so the test has to stop here
    // itself before checking a half-prepared session.
    if (testing::Test::HasFatalFailure()) return;
    auto info = s->Info();
    EXPECT_EQ(info.Subscriptions, 0);
    EXPECT_EQ(info.Queued, 0);
    EXPECT_EQ(info.Inflight, 0);
    EXPECT_EQ(s->QueueBytes(), 0);
    EXPECT_TRUE(s->SubFilters().empty());
    EXPECT_TRUE(s->PendingRedelivery().empty());

    // Used again: identifiers, window and queue bounds as if nothing had been let go.
    s->SetReceiveMax(1);
    auto r = s->reserveForSend();
    ASSERT_EQ(r.Status, Session::Slot::Reserved);
    EXPECT_EQ(r.PacketID, c.nextID);
    EXPECT_EQ(s->reserveForSend().Status, Session::Slot::WindowFull);
    EXPECT_TRUE(s->Enqueue(msg("x", 1)));
    EXPECT_TRUE(s->Enqueue(msg("y", 1)));
    // The capacity of 2 from the start still holds after the queue was let go. All messages are
    // QoS 1, so none can be dropped to make room for "z".
    EXPECT_FALSE(s->Enqueue(msg("z", 1)));
    EXPECT_EQ(queueTopics(*s), (std::vector<std::string>{"x", "y"}));
    EXPECT_GT(s->QueueBytes(), 0);
    s->AddSub(std::make_shared<const Sub>(NewSub("c", "s", 1, false, false, 0, 0)));
    EXPECT_EQ(s->SubFilters(), std::vector<std::string>{"s"});
    EXPECT_EQ(s->Info().Inflight, 1);
  }
}

TEST(Session, CaptureAndRestore) {
  Time t = Time{} + std::chrono::seconds(1700000000);
  auto s = NewSession("c", 4, 2, t);
  s->SetUsername("u");
  s->SetExpiry(100);
  s->SetWill(msg("w", 1), 7);
  s->AddSub(std::make_shared<const Sub>(NewSub("c", "a", 1, false, false, 0, 0)));
  s->AddSub(std::make_shared<const Sub>(NewSub("c", "b", 0, false, false, 0, 0)));
  EXPECT_TRUE(s->RemoveSub("b"));
  EXPECT_FALSE(s->RemoveSub("b"));
  s->Bind(conn(), t);
  s->SetReceiveMax(9);
  auto r = s->reserveForSend();
  s->fillInflight(r.PacketID, pub("f", 1), 0, t);
  // This reservation uses up identifier 2, which is why the capture below shows one in-flight
  // entry but 2 as the last identifier.
  s->reserveForSend();  // reserved, never filled: not part of a save
  s->addIncomingQoS2(5, 10);
  s->addMsgsReceived(3);
  s->addBytesSent(4);
  s->Unbind(nullptr, t);
  s->Enqueue(msg("q1", 1));

  auto st = s->Capture();
  EXPECT_EQ(st.Inflight.size(), 1u);
  EXPECT_EQ(st.NextPacketID, 2);

  // A restored queue may exceed the capacity of its new session.
  st.Queue.push_back(msg("q2", 1));
  st.Queue.push_back(msg("q3", 1));
  // The new session has capacity 2 and is given three messages. Restore keeps them all, because
  // dropping saved messages would lose what the broker had already accepted.
  auto r2 = NewSession("c", 4, 2);
  r2->Restore(st);
  auto back = r2->Capture();
  EXPECT_EQ(back.Username, "u");
  EXPECT_EQ(back.Expiry, 100u);
  EXPECT_EQ(back.Created, t);
  // The deadline is the disconnect time t plus 100 s, carried over as an absolute time, so a
  // restart does not extend the session's life.
  EXPECT_EQ(back.ExpiresAt, t + std::chrono::seconds(100));
  EXPECT_EQ(back.Will, st.Will);
  EXPECT_EQ(back.WillDelay, 7u);
  EXPECT_EQ(back.NextPacketID, 2);
  EXPECT_EQ(back.ReceiveMax, 9);
  EXPECT_EQ(back.MsgsReceived, 3u);
  EXPECT_EQ(back.BytesSent, 4u);
  EXPECT_EQ(back.IncomingQoS2, std::vector<std::uint16_t>{5});
  ASSERT_EQ(back.Subs.size(), 1u);
  EXPECT_EQ(back.Subs[0]->Filter, "a");
  EXPECT_EQ(queueTopics(*r2), (std::vector<std::string>{"q1", "q2", "q3"}));
  ASSERT_EQ(back.Inflight.size(), 1u);
  EXPECT_EQ(back.Inflight[0]->Packet.Topic, "f");
  EXPECT_FALSE(r2->Online());
  // Numbering continues after the identifier handed out last.
  r2->Bind(conn());
  // Identifier 2 was handed out and never saved as in flight, yet it is not given out again right
  // away, since numbering goes on from the saved counter.
  EXPECT_EQ(r2->reserveForSend().PacketID, 3);
}

}  // namespace
}  // namespace qyl::broker
