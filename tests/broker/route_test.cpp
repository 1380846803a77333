// Routing and delivery, wills, session take-over and the maintenance pass, on a broker whose
// clients are connection objects that are never served: what they were handed shows in their
// sessions (in-flight window, queue) and in the counters and events.
#include "broker/route.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/client.hpp"
#include "net/conn.hpp"

namespace qyl::broker {
namespace {

using namespace std::chrono_literals;

// Created is stamped with the current time and Expires is left unset, so a message made here has
// no deadline until a test gives it one.
Message msg(std::string topic, std::uint8_t qos, std::string payload = "p") {
  Message m;
  m.Topic = std::move(topic);
  m.Payload = mqtt::Bytes::Copy(payload);
  m.QoS = qos;
  m.Created = Clock::now();
  return m;
}

// ---------------------------------------------------------------- pure helpers

TEST(RecipientCopy, QoSRetainAndIdentifiers) {
  struct {
    std::uint8_t msgQoS, subQoS, maxQoS, want;
  } qos[] = {{2, 2, 2, 2}, {2, 1, 2, 1}, {1, 2, 2, 1}, {2, 2, 1, 1}, {0, 2, 2, 0}, {2, 0, 2, 0}};
  // The copy's QoS is the smallest of the message's, the subscription's and the broker's maximum:
  // 2/2/1 gives 1 because of the broker, 2/1/2 gives 1 because of the subscription, and 0/2/2
  // stays 0 because a subscription cannot raise a message.
  for (const auto& c : qos) {
    Message m = msg("t", c.msgQoS);
    EXPECT_EQ(recipientCopy(m, c.subQoS, false, {}, c.maxQoS).QoS, c.want)
        << int(c.msgQoS) << "/" << int(c.subQoS) << "/" << int(c.maxQoS);
  }

  Message m = msg("t", 1, "shared payload");
  // The retain flag survives when both sides agree: the message was published retained and the
  // subscription asked for the flag as published (the third argument). The three checks switch off
  // one condition at a time.
  m.Retain = true;
  EXPECT_FALSE(recipientCopy(m, 1, false, {}, 2).Retain);
  EXPECT_TRUE(recipientCopy(m, 1, true, {}, 2).Retain);
  m.Retain = false;
  EXPECT_FALSE(recipientCopy(m, 1, true, {}, 2).Retain);

  // No identifiers: the properties stay as they were (absent here).
  auto plain = recipientCopy(m, 1, false, {}, 2);
  EXPECT_FALSE(plain.Props.has_value());
  EXPECT_EQ(plain.Payload.data(), m.Payload.data());  // bytes shared, not copied

  // Identifiers replace whatever the message carried, and a record is made when there is none.
  auto withIDs = recipientCopy(m, 1, false, {3, 7}, 2);
  ASSERT_TRUE(withIDs.Props.has_value());
  EXPECT_EQ(withIDs.Props->SubscriptionIDs, (std::vector<std::uint32_t>{3, 7}));
  m.Props.emplace();
  m.Props->SubscriptionIDs = {99};
  m.Props->User = {{"k", "v"}};
  // The record holds identifier 99 and a user property. The copy must swap 99 for 5 and keep the
  // property, and it must do so on its own record, because the same message is copied again for
  // the next recipient.
  auto replaced = recipientCopy(m, 1, false, {5}, 2);
  EXPECT_EQ(replaced.Props->SubscriptionIDs, std::vector<std::uint32_t>{5});
  EXPECT_EQ(replaced.Props->User, m.Props->User);
  EXPECT_EQ(m.Props->SubscriptionIDs, std::vector<std::uint32_t>{99});  // the original is untouched
}

// Unlike recipientCopy, a copy from the retained store keeps the flag whatever the subscription
// asked for. Its QoS is still the minimum: message 2, subscription 1 and maximum 2 give 1.
TEST(RetainedCopy, AlwaysRetainedWithTheSubscriptionsIdentifier) {
  Message m = msg("t", 2);
  m.Retain = true;
  Sub sub = NewSub("c", "t", 1, false, false, 0, 42);
  auto c = retainedCopy(m, sub, 2, true);
  EXPECT_TRUE(c.Retain);
  EXPECT_EQ(c.QoS, 1);
  ASSERT_TRUE(c.Props.has_value());
  EXPECT_EQ(c.Props->SubscriptionIDs, std::vector<std::uint32_t>{42});
  // The last argument says whether identifiers may be sent. With false the 42 is left out, and
  // since the message had no properties, no empty record is made for it.
  EXPECT_FALSE(retainedCopy(m, sub, 2, false).Props.has_value());
  EXPECT_EQ(retainedCopy(m, NewSub("c", "t", 2, false, false, 0, 0), 0, true).QoS, 0);
}

// Handling 0 sends on each subscribe, 1 sends when the subscription is new, and 2 sends nothing.
// The replaced flag therefore changes the answer for handling 1 alone.
TEST(RetainHandling, WhenRetainedMessagesAreSent) {
  struct {
    std::uint8_t handling;
    bool replaced, sends;
  } cases[] = {{0, false, true}, {0, true, true}, {1, false, true}, {1, true, false}, {2, false, false}, {2, true, false}};
  for (const auto& c : cases) EXPECT_EQ(retainHandlingSends(c.handling, c.replaced), c.sends) << int(c.handling);
}

// Building takes the message over, so each call gets a temporary copy and m stays usable for
// comparison. The payload pointer must still match afterwards, because copying a message shares
// its bytes.
TEST(BuildPublish, PropertiesByLevel) {
  const Time now = Clock::now();
  Message m = msg("a/b", 1);
  m.Retain = true;
  m.Props.emplace();
  m.Props->TopicAlias = 4;  // the publisher's alias must not travel on
  m.Props->ContentType = "text/plain";

  // MQTT 3.1.1 packets have no property section, so the record is dropped whole even though the
  // message carries one with a content type.
  auto p4 = buildPublish(Message(m), 9, mqtt::Level311, now);
  EXPECT_FALSE(p4.Props.has_value());
  EXPECT_EQ(p4.Topic, "a/b");
  EXPECT_EQ(p4.PacketID, 9);
  EXPECT_EQ(p4.QoS, 1);
  EXPECT_TRUE(p4.Retain);
  EXPECT_EQ(p4.Payload.data(), m.Payload.data());

  auto p5 = buildPublish(Message(m), 9, mqtt::Level5, now);
  ASSERT_TRUE(p5.Props.has_value());
  EXPECT_FALSE(p5.Props->TopicAlias.has_value());
  EXPECT_EQ(p5.Props->ContentType, "text/plain");
  EXPECT_FALSE(p5.Props->MessageExpiry.has_value());

  // Level 5 always carries a record, and the expiry says what is left in whole seconds.
  Message e = msg("x", 0);
  // Of the 100 s lifetime 40 s have passed, so 60 s remain at now. Half a second later 59.5 s
  // remain and are cut down to 59, so the receiver is never told a longer life than is left.
  e.Created = now - 40s;
  e.Expires = e.Created + 100s;
  auto pe = buildPublish(Message(e), 0, mqtt::Level5, now);
  ASSERT_TRUE(pe.Props.has_value());
  EXPECT_EQ(pe.Props->MessageExpiry, 60u);
  auto pe2 = buildPublish(Message(e), 0, mqtt::Level5, now + 500ms);
  EXPECT_EQ(pe2.Props->MessageExpiry, 59u);
}

TEST(ValidUTF8, Table) {
  struct {
    // Built from C literals, which end at a zero byte. None of the cases holds one, since the
    // overlong NUL is the two bytes C0 80; a case with a real zero would need an explicit length.
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                 // é
      {"\xD0\xBF\xD1\x80\xD0\xB8", true},  // при
      {"\xE2\x82\xAC", true},             // €
      {"\xF0\x9F\x98\x80", true},         // U+1F600
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xC0\x80", false},                // overlong NUL
      {"\xC1\xBF", false},                // overlong
      {"\xE0\x80\x80", false},            // overlong
      {"\xF0\x80\x80\x80", false},        // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                    // stray continuation
      {"\xC3", false},                    // cut short
      {"\xE2\x82", false},
      {"a\xE2\x82" "b", false},
      {"\xFF", false},
  };
  // PrintToString escapes the bytes, so a failing malformed case can still be read in the test
  // output.
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.s), c.ok) << testing::PrintToString(c.s);
}

// The log keeps at most 512 payload bytes for display, while Size reports the full length: 600
// bytes give a preview of 512, Truncated set and Size 600.
TEST(MessageLogEntry, PreviewAndPublisher) {
  const Time now = Clock::now();
  auto e = messageLogEntry(msg("t", 1, std::string(600, 'x')), "pub", 3, now);
  EXPECT_EQ(e.Payload, std::string(512, 'x'));
  EXPECT_TRUE(e.Truncated);
  EXPECT_EQ(e.Size, 600);
  EXPECT_EQ(e.ClientID, "pub");
  EXPECT_EQ(e.Matched, 3);
  EXPECT_EQ(e.QoS, 1);
  EXPECT_EQ(e.At, now);

  // Exactly 512 bytes is still within the limit, so nothing counts as truncated. An empty
  // publisher identifier is shown as the broker itself.
  auto exact = messageLogEntry(msg("t", 0, std::string(512, 'y')), "", 0, now);
  EXPECT_EQ(exact.Payload.size(), 512u);
  EXPECT_FALSE(exact.Truncated);
  EXPECT_EQ(exact.ClientID, "(broker)");

  // The length 3 is given explicitly because the first byte is zero and would end the literal.
  // 0xFF cannot occur in UTF-8, so binary data gets an empty preview instead of garbled text.
  EXPECT_EQ(messageLogEntry(msg("t", 0, std::string("\x00\xFF\x10", 3)), "", 0, now).Payload, "");
  // A two-byte character cut by the 512-byte limit leaves no preview.
  std::string cut = std::string(511, 'a') + "\xC3\xA9";
  // The payload is 511 + 2 = 513 bytes, so the cut keeps 0xC3 without its second byte. Validation
  // runs on the shortened text, and Truncated still tells the reader that there was more.
  auto c = messageLogEntry(msg("t", 0, cut), "", 0, now);
  EXPECT_EQ(c.Payload, "");
  EXPECT_TRUE(c.Truncated);
}

// ---------------------------------------------------------------- on a broker

// A connection that is never served: it accepts everything and delivers nothing.
class idleConn final : public net::Conn {
 public:
  explicit idleConn(Executor_ ex) : ex_(ex) {}
  Executor_ Executor() override { return ex_; }
  void AsyncWaitReadable(net::Done done) override {
    // The handler is posted, not called inside this function, so the caller is never re-entered.
    // It runs when a test next runs the io_context, and the abort error ends the wait for input.
    asio::post(ex_, [d = std::move(done)]() mutable { d(asio::error::operation_aborted); });
  }
  size_t ReadSome(std::span<std::uint8_t>, net::error_code& ec) override {
    // would_block with zero bytes means that nothing has arrived yet, which differs from an end of
    // stream that would look like the peer closing.
    ec = asio::error::would_block;
    return 0;
  }
  void AsyncWrite(asio::const_buffer, net::Done done) override {
    // Reports success without looking at the buffer. The bytes are gone, which is why the tests
    // judge delivery by session state and counters.
    asio::post(ex_, [d = std::move(done)]() mutable { d({}); });
  }
  // There is nothing to cancel: both asynchronous calls have already posted their completion by
  // the time they return.
  void Cancel() override {}
  void Close() override {}
  void ShutdownSend() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:4000"; }

 private:
  Executor_ ex_;
};

// Gives each test a fresh broker, so counters and events start empty and can be compared with
// absolute numbers. The io_context runs on the test's own thread, and just inside open() and
// TearDown; in between, handlers posted to the idle connections wait.
class RouteTest : public testing::Test {
 protected:
  void SetUp() override { b = Broker::New(DefaultOptions()); }
  void TearDown() override {
    // Bound sessions hold their connections, which hold the broker: unbind to let it go.
    for (auto& s : b->Sessions()) s->Unbind();
    b->Close();
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // restart(). This last run completes handlers still posted by the idle connections before the
    // broker is released.
    io.restart();
    io.run();
    b.reset();
  }

  // The client is neither served nor bound to a session; the caller decides about both. The
  // version is set before any session is opened for it.
  std::shared_ptr<Client> client(const std::string& id, std::uint8_t version = mqtt::Level5) {
    auto c = Client::newClient(b, std::make_unique<idleConn>(io.get_executor()), "tcp");
    c->SetID(id);
    c->Version = version;
    return c;
  }

  // newSession is a coroutine, so it is spawned on the io_context and run until no work is left.
  // The result is then ready and get() does not block. Without restart() a second call would run
  // nothing and get() would wait forever.
  Broker::NewSessionResult open(const std::shared_ptr<Client>& c, bool clean) {
    auto f = asio::co_spawn(io, b->newSession(c, clean), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }

  // A connected client with its session bound.
  SessionPtr online(const std::string& id, std::uint16_t receiveMax = 64, std::uint8_t version = mqtt::Level5) {
    // Starts clean, then gives the session an hour's expiry so that it outlives its connection
    // when a test unbinds it. The default window of 64 is wide enough that tests not about flow
    // control do not fill it.
    auto c = client(id, version);
    auto s = open(c, true).session;
    s->SetExpiry(3600);
    s->SetReceiveMax(receiveMax);
    s->Bind(c);
    return s;
  }

  // A persistent session whose client has gone.
  SessionPtr offline(const std::string& id) {
    // The expiry of 3600 set by online() turns into a deadline an hour ahead at Unbind, so the
    // session stays in the broker's table and queues messages.
    auto s = online(id);
    s->Unbind();
    return s;
  }

  // Does by hand the two entries a subscription needs: the broker's table, which Route matches
  // against, and the session's own list, which tells which filters belong to it. Both share one
  // immutable record, so they cannot disagree on options.
  void subscribe(const SessionPtr& s, const std::string& filter, std::uint8_t qos, std::uint32_t id = 0,
                 bool noLocal = false, bool rap = false) {
    auto sub = std::make_shared<const Sub>(NewSub(s->ClientID, filter, qos, noLocal, rap, 0, id));
    b->subs().Insert(sub);
    s->AddSub(sub);
  }

  // Copies the packets sent and not yet acknowledged, in sending order. QoS 0 packets do not show
  // up here, because they are not tracked after being written.
  std::vector<mqtt::Publish> inflight(const SessionPtr& s) {
    std::vector<mqtt::Publish> out;
    for (const auto& e : s->PendingRedelivery()) out.push_back(e->Packet);
    return out;
  }

  std::vector<Event> events(const std::string& kind) {
    std::vector<Event> out;
    for (auto& e : b->events().Recent(0))
      if (e.Kind == kind) out.push_back(e);
    return out;
  }

  std::uint64_t sent() { return b->stats().MessagesSent.load(); }
  std::uint64_t dropped() { return b->stats().MessagesDropped.load(); }

  // Declared before the broker and so destroyed after it, because the connections the broker's
  // clients own keep this context's executor.
  asio::io_context io;
  std::shared_ptr<Broker> b;
};

TEST_F(RouteTest, OneCopyPerClientWithMergedSubscriptions) {
  auto s = online("c1");
  subscribe(s, "a/+", 1, 1);
  subscribe(s, "a/b", 2, 2);
  auto other = online("c2");
  subscribe(other, "a/#", 0);

  // Three subscriptions match but two clients hold them, and the result counts clients. The copy
  // for c1 takes the higher QoS of its two matches, min(2, max(1, 2)) = 2, and carries both
  // identifiers.
  EXPECT_EQ(b->Route(msg("a/b", 2), nullptr), 2);
  auto got = inflight(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].QoS, 2);
  EXPECT_EQ(got[0].Topic, "a/b");
  ASSERT_TRUE(got[0].Props.has_value());
  // Sorted first, because the order in which matches are merged is not part of what is promised.
  auto ids = got[0].Props->SubscriptionIDs;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(inflight(other).empty());  // QoS 0: written, not in flight
  EXPECT_EQ(sent(), 2u);
  EXPECT_EQ(b->stats().Inflight.load(), 1);
  EXPECT_EQ(s->Info().MsgsSent, 1u);

  auto log = b->events().RecentMessages(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Matched, 2);
  EXPECT_EQ(log[0].ClientID, "(broker)");
  EXPECT_EQ(log[0].QoS, 2);
}

// Forty clients with two matching filters each make 80 matches, which must be folded by client
// into 40 copies. This checks that merging still pairs the right identifiers and QoS when there
// are many recipients.
TEST_F(RouteTest, ManyClientsEachGetOneMergedCopy) {
  std::vector<SessionPtr> ss;
  for (int i = 0; i < 40; ++i) {
    ss.push_back(online(std::string("c").append(std::to_string(i))));
    subscribe(ss.back(), "a/+", 1, 1);
    subscribe(ss.back(), "a/#", 2, 2);
  }
  EXPECT_EQ(b->Route(msg("a/b", 2), nullptr), 40);
  for (const auto& s : ss) {
    auto got = inflight(s);
    ASSERT_EQ(got.size(), 1u) << s->ClientID;
    EXPECT_EQ(got[0].QoS, 2);
    auto ids = got[0].Props->SubscriptionIDs;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  }
}

// Message and subscription both ask for QoS 2, so the 1 comes from the broker's maximum. The
// identifier 5 is stored with the subscription but must not reach the packet while the option is
// off.
TEST_F(RouteTest, BrokerMaximumQoSAndSubscriptionIdentifiersOption) {
  auto opts = b->GetOptions();
  opts.MaxQoS = 1;
  opts.SubIDAvailable = false;
  b->SetOptions(opts);
  auto s = online("c1");
  subscribe(s, "t", 2, 5);
  b->Route(msg("t", 2), nullptr);
  auto got = inflight(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].QoS, 1);
  // Props can be read here although it holds nothing of interest: packets for a level 5 client are
  // built with a record, even an empty one.
  EXPECT_TRUE(got[0].Props->SubscriptionIDs.empty());
}

TEST_F(RouteTest, NoLocalSkipsOnlyThePublisher) {
  auto pub = online("pub");
  subscribe(pub, "t", 1, 0, /*noLocal=*/true);
  auto other = online("other");
  subscribe(other, "t", 1);
  // The origin is passed as a session, and no-local is checked against it. The skipped publisher
  // is not counted either, hence 1; the second call has no origin, so the same two subscriptions
  // give 2.
  EXPECT_EQ(b->Route(msg("t", 1), pub.get()), 1);
  EXPECT_TRUE(inflight(pub).empty());
  EXPECT_EQ(inflight(other).size(), 1u);
  EXPECT_EQ(b->events().RecentMessages(1).at(0).ClientID, "pub");
  // Without an origin the rule does not apply.
  EXPECT_EQ(b->Route(msg("t", 1), nullptr), 2);
}

TEST_F(RouteTest, OfflineSessionsQueueQoS1AndDropQoS0) {
  auto s = offline("c1");
  subscribe(s, "t", 2);
  // The result is 1 although the message was lost: Route counts the clients that matched, not the
  // deliveries. Keeping a QoS 0 message for an absent client is not required, so it just raises
  // the dropped counter.
  EXPECT_EQ(b->Route(msg("t", 0), nullptr), 1);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_EQ(s->QueueLen(), 0);
  b->Route(msg("t", 1), nullptr);
  EXPECT_EQ(s->QueueLen(), 1);
  EXPECT_TRUE(events("dropped").empty());  // an offline QoS 0 loss publishes nothing
}

// The option is set before offline() makes the session, since a session is given its queue
// capacity at creation. With room for one, the first message is kept and the second is lost, with
// an event naming client, topic and reason.
TEST_F(RouteTest, FullOfflineQueueDropsWithEvent) {
  auto opts = b->GetOptions();
  opts.MaxQueue = 1;
  b->SetOptions(opts);
  auto s = offline("c1");
  subscribe(s, "t", 1);
  b->Route(msg("t", 1), nullptr);
  b->Route(msg("t", 1), nullptr);
  EXPECT_EQ(s->QueueLen(), 1);
  EXPECT_EQ(dropped(), 1u);
  auto ev = events("dropped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ClientID, "c1");
  EXPECT_EQ(ev[0].Topic, "t");
  EXPECT_EQ(ev[0].Detail, "offline queue full");
}

// With a window of 2, m1 and m2 go out and m3 waits. The QoS 0 message needs no place in the
// window and passes m3, so three packets have been sent: m1, m2 and q0.
TEST_F(RouteTest, ReceiveMaximumQueuesThenDrainsInOrder) {
  auto s = online("c1", /*receiveMax=*/2);
  subscribe(s, "t", 2);
  for (int i = 1; i <= 3; ++i) b->Route(msg("t", 1, std::string("m").append(std::to_string(i))), nullptr);
  EXPECT_EQ(s->InflightLen(), 2);
  EXPECT_EQ(s->QueueLen(), 1);
  b->Route(msg("t", 0, "q0"), nullptr);  // QoS 0 goes out at once
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(s->QueueLen(), 1);

  auto first = inflight(s).at(0);
  EXPECT_EQ(first.Payload.view(), "m1");
  // Completing the entry just frees the place. A served client would drain after an
  // acknowledgement; here the test has to call drainQueue itself, which then sends m3 as the
  // fourth packet.
  ASSERT_TRUE(s->completeInflight(first.PacketID));
  b->drainQueue(s);
  EXPECT_EQ(s->QueueLen(), 0);
  auto now = inflight(s);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].Payload.view(), "m3");
  EXPECT_NE(now[1].PacketID, now[0].PacketID);
  EXPECT_EQ(sent(), 4u);
}

TEST_F(RouteTest, NewMessageNeverOvertakesTheQueue) {
  auto s = online("c1", /*receiveMax=*/2);
  subscribe(s, "t", 1);
  for (int i = 1; i <= 3; ++i) b->Route(msg("t", 1, std::string("m").append(std::to_string(i))), nullptr);
  // An acknowledgement frees a place; a publication arrives before that acknowledgement's drain.
  ASSERT_TRUE(s->completeInflight(inflight(s).at(0).PacketID));
  // One place is free at this moment, yet m3 is still queued. Sending m4 directly would deliver it
  // before m3, so m4 has to join the queue, and the drain then fills the place with m3.
  b->Route(msg("t", 1, "m4"), nullptr);
  b->drainQueue(s);
  std::vector<std::string> order;
  for (const auto& p : inflight(s)) order.emplace_back(p.Payload.view());
  EXPECT_EQ(order, (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(s->QueueLen(), 1);
}

// Window and queue hold one message each: the first is sent, the second queued and the third lost.
// The event's text differs from the offline case, so an operator can tell a slow client from an
// absent one.
TEST_F(RouteTest, FullWindowAndFullQueueDropsWithEvent) {
  auto opts = b->GetOptions();
  opts.MaxQueue = 1;
  b->SetOptions(opts);
  auto s = online("c1", /*receiveMax=*/1);
  subscribe(s, "t", 1);
  for (int i = 0; i < 3; ++i) b->Route(msg("t", 1), nullptr);
  EXPECT_EQ(s->InflightLen(), 1);
  EXPECT_EQ(s->QueueLen(), 1);
  auto ev = events("dropped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Detail, "receive maximum exceeded and queue full");
}

TEST_F(RouteTest, ExpiredQueuedMessageIsDroppedWhenDrained) {
  auto s = offline("c1");
  subscribe(s, "t", 1);
  Message m = msg("t", 1);
  m.Expires = Clock::now() - 1s;
  // Route does not look at the deadline when queueing, so the expired message takes a queue place
  // too and the length is 2. Expiry is checked when the message is about to be sent.
  b->Route(m, nullptr);
  Message live = msg("t", 1, "live");
  b->Route(live, nullptr);
  ASSERT_EQ(s->QueueLen(), 2);

  s->Bind(client("c1"));
  b->drainQueue(s);
  EXPECT_EQ(dropped(), 1u);
  auto got = inflight(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload.view(), "live");
  // InflightLen also counts places that are reserved but not filled, so an identifier kept for the
  // expired message would show here as 2.
  EXPECT_EQ(s->InflightLen(), 1);  // the expired one's reserved identifier was given back
}

TEST_F(RouteTest, RetainedMessagesStoredForwardedAndSentOnSubscribe) {
  auto s = online("c1");
  subscribe(s, "r/#", 1);
  Message m = msg("r/x", 1, "kept");
  m.Retain = true;
  b->Route(m, nullptr);
  EXPECT_EQ(b->retained().Count(), 1);
  EXPECT_EQ(b->stats().Retained.load(), 1);
  ASSERT_EQ(inflight(s).size(), 1u);
  EXPECT_FALSE(inflight(s)[0].Retain);  // forwarded without retain-as-published

  auto late = online("late");
  // This subscription is passed straight to sendRetained and never entered in the broker's table.
  // Its QoS 2 does not raise the stored message's 1, and its handling 1 makes the replaced flag
  // decisive.
  Sub sub = NewSub("late", "r/+", 2, false, false, 1, 0);
  b->sendRetained(late, sub, /*replaced=*/true);  // handling 1, already subscribed
  EXPECT_TRUE(inflight(late).empty());
  b->sendRetained(late, sub, /*replaced=*/false);
  auto got = inflight(late);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Retain);
  EXPECT_EQ(got[0].QoS, 1);

  // An empty retained payload deletes.
  Message del = msg("r/x", 0, "");
  del.Retain = true;
  b->Route(del, nullptr);
  EXPECT_EQ(b->retained().Count(), 0);
  EXPECT_EQ(b->stats().Retained.load(), 0);

  // With retained messages off, nothing is stored.
  auto opts = b->GetOptions();
  opts.RetainAvailable = false;
  b->SetOptions(opts);
  // This is the same message that was stored at the start, so the option alone explains why the
  // count stays 0.
  b->Route(m, nullptr);
  EXPECT_EQ(b->retained().Count(), 0);
}

// Inject is the entry for messages that arrive without times. It stamps Created and turns the 30 s
// expiry property into the absolute deadline Created + 30 s. The subscriber is offline so that the
// message stays in its queue to be looked at.
TEST_F(RouteTest, InjectStampsTimesAndCounts) {
  auto s = offline("c1");
  subscribe(s, "t", 1);
  Message m = msg("t", 1);
  m.Created = {};
  m.Props.emplace();
  m.Props->MessageExpiry = 30;
  const Time before = Clock::now();
  EXPECT_EQ(b->Inject(m), 1);
  EXPECT_EQ(b->stats().MessagesRecv.load(), 1u);
  auto q = s->Capture().Queue;
  ASSERT_EQ(q.size(), 1u);
  EXPECT_GE(q[0]->Created, before);
  EXPECT_EQ(q[0]->Expires, q[0]->Created + 30s);
}

// Each pass publishes retained $SYS messages. The monitor subscribes with QoS 0, so they count as
// sent without filling its window, and they stay out of the message log, which they would
// otherwise crowd.
TEST_F(RouteTest, SysTopicsAreNotLoggedAndSysPassPublishesAndPurges) {
  auto s = online("mon");
  subscribe(s, "$SYS/#", 0);
  b->publishSys();
  // 24 is the number of topics one pass publishes. Adding or removing a $SYS topic changes all the
  // 24s in this test.
  EXPECT_EQ(b->retained().Match("$SYS/#").size(), 24u);
  EXPECT_EQ(b->stats().Retained.load(), 24);
  EXPECT_EQ(sent(), 24u);
  EXPECT_TRUE(b->events().RecentMessages(0).empty());

  auto opts = b->GetOptions();
  opts.SysAvailable = false;
  b->SetOptions(opts);
  // With the option off, the pass removes what earlier passes retained. The sent count stays at
  // 24, so subscribers are not sent anything for the removal.
  b->publishSys();
  EXPECT_EQ(b->retained().Count(), 0);
  EXPECT_EQ(b->stats().Retained.load(), 0);
  b->publishSys();  // still off: nothing more
  EXPECT_EQ(sent(), 24u);
  opts.SysAvailable = true;
  b->SetOptions(opts);
  b->publishSys();
  EXPECT_EQ(b->retained().Count(), 24);
}

TEST_F(RouteTest, TakeOverDisconnectsTheOldConnection) {
  auto first = client("c1");
  auto s = open(first, true).session;
  s->SetExpiry(100);
  s->Bind(first);
  subscribe(s, "t", 1);

  auto second = client("c1");
  const auto t0 = std::chrono::steady_clock::now();
  // Opening under an identifier in use closes the old connection and waits a limited time for it
  // to let the session go. As this start is not clean, the same session comes back with its
  // subscription.
  auto r = open(second, false);
  // The old connection was never served, so nobody unbinds it: the wait runs out.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_TRUE(first->takenOver.load());
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.session, s);
  EXPECT_EQ(b->subs().Count(), 1);

  auto third = client("c1");
  // A clean start reuses the session object but empties it. The subscription must leave both the
  // session and the broker's table, or Route would go on matching it. The client total stays 1,
  // since no session was added.
  auto r3 = open(third, true);
  EXPECT_FALSE(r3.resumed);
  EXPECT_EQ(r3.session, s);
  EXPECT_EQ(b->subs().Count(), 0);
  EXPECT_TRUE(s->SubFilters().empty());
  EXPECT_EQ(b->stats().ClientsTotal.load(), 1);
}

// Removal also takes the session's subscriptions out of the routing table and lowers the client
// total. It goes by the record and not just the identifier, so a late removal of an old record
// cannot delete a newer session of the same name.
TEST_F(RouteTest, RemoveSessionLeavesANewerOneAlone) {
  auto s = offline("c1");
  subscribe(s, "t", 1);
  b->removeSession(s);
  EXPECT_EQ(b->GetSession("c1"), nullptr);
  EXPECT_EQ(b->subs().Count(), 0);
  EXPECT_EQ(b->stats().ClientsTotal.load(), 0);

  auto fresh = offline("c1");
  b->removeSession(s);  // the old record: the table's entry is the newer one
  EXPECT_EQ(b->GetSession("c1"), fresh);
}

// The table finds a session by text the session itself holds: replacing the session under an
// identifier, then letting the replaced one go, must leave the newer one found and routed to.
TEST_F(RouteTest, ReplacedSessionsLeaveTheTableConsistent) {
  const std::string id = "an-identifier-longer-than-inline-strings";  // its text lives on the heap
  SessionSnapshot snap;
  snap.ClientID = id;
  snap.Version = mqtt::Level5;
  snap.Expiry = 3600;
  snap.Created = Clock::now();
  snap.Subs = {std::make_shared<const Sub>(NewSub(id, "t", 1, false, false, 0, 0))};
  SessionPtr cur = offline(id);
  for (int i = 0; i < 3; ++i) {
    // Restoring puts a new session in place of the current one. If the table kept a key pointing
    // into the replaced session's text, the lookups after it is freed would read released memory.
    auto next = b->restoreSession(snap, Clock::now());
    ASSERT_NE(next, cur);
    cur = next;  // the one before is freed here
    EXPECT_EQ(b->GetSession(id), cur);
    ASSERT_EQ(b->Sessions().size(), 1u);
    EXPECT_EQ(b->Sessions()[0], cur);
  }
  // The snapshot's subscription was restored three times, and still one client matches. The
  // restored session has no connection, so the message lands in its queue.
  EXPECT_EQ(b->Route(msg("t", 1), nullptr), 1);
  EXPECT_EQ(cur->QueueLen(), 1);
  b->removeSession(cur);
  EXPECT_EQ(b->GetSession(id), nullptr);
  EXPECT_TRUE(b->Sessions().empty());
}

Message will(const std::string& topic) {
  Message w = msg(topic, 1, "gone");
  // The origin travels with the message, so the log can name the client the will belongs to
  // although no publishing session is passed when it fires.
  w.Origin = "dev";
  return w;
}

TEST_F(RouteTest, ImmediateWillIsPublishedOnce) {
  auto watcher = online("watcher");
  subscribe(watcher, "will/#", 1);
  auto dev = offline("dev");
  dev->SetExpiry(0);
  dev->SetWill(std::make_shared<const Message>(will("will/dev")), 30);  // the expiry 0 wins
  // The delay is limited by the session's expiry, min(0, 30) = 0, so the will is published before
  // this call returns. It is taken from the session in doing so, and the second call finds nothing
  // to publish.
  b->fireWill(dev);
  b->fireWill(dev);
  auto ev = events("will");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ClientID, "dev");
  EXPECT_EQ(ev[0].Topic, "will/dev");
  EXPECT_EQ(ev[0].QoS, 1);
  EXPECT_EQ(ev[0].Detail, "last will published");
  EXPECT_EQ(inflight(watcher).size(), 1u);
  EXPECT_EQ(b->events().RecentMessages(1).at(0).ClientID, "dev");
}

// Three wills are armed with a delay of 1 s. One is left alone, one has its timer cancelled, and
// one finds its session online again when the time comes; just the first may be published.
TEST_F(RouteTest, DelayedWillFiresUnlessCancelledOrBackOnline) {
  auto watcher = online("watcher");
  subscribe(watcher, "will/#", 1);
  auto fires = offline("fires");
  fires->SetWill(std::make_shared<const Message>(will("will/fires")), 1);
  auto cancelled = offline("cancelled");
  cancelled->SetWill(std::make_shared<const Message>(will("will/cancelled")), 1);
  auto back = offline("back");
  back->SetWill(std::make_shared<const Message>(will("will/back")), 1);

  b->fireWill(fires);
  b->fireWill(cancelled);
  b->fireWill(back);
  b->cancelWill(cancelled);
  back->Bind(client("back"));
  EXPECT_TRUE(events("will").empty());

  // Polls for up to 3000 x 10 ms = 30 s, so a slow machine does not fail the test, and leaves as
  // soon as the event shows. The test does not run its io_context here, so the timer must fire on
  // the broker's own threads.
  for (int i = 0; i < 3000 && events("will").empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // room for a wrong second one
  auto ev = events("will");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ClientID, "fires");
  EXPECT_EQ(inflight(watcher).size(), 1u);
}

TEST_F(RouteTest, PendingWillDoesNotHoldUpShutdown) {
  // The session is offline on purpose: a bound one would keep the broker alive through its client,
  // and reset() below would not be the last release.
  auto dev = offline("dev");
  dev->SetWill(std::make_shared<const Message>(will("will/dev")), 3600);
  b->fireWill(dev);
  const auto t0 = std::chrono::steady_clock::now();
  // Close has to cancel the hour-long timer. Otherwise the threads would stay busy with it and
  // joining them would take until it fired.
  b->Close();
  b.reset();  // joins the broker's threads
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  b = Broker::New(DefaultOptions());  // for TearDown
}

TEST_F(RouteTest, MaintenanceReapsSessionsAndExpiresMessages) {
  auto gone = client("gone");
  auto s = open(gone, false).session;
  s->SetExpiry(120);
  s->Bind(gone);
  // A disconnect 121 s ago with an expiry of 120 s puts the deadline one second in the past, so no
  // waiting is needed.
  s->Unbind(nullptr, Clock::now() - 121s);
  auto forever = offline("forever");
  // The deadline is worked out at Unbind, and offline() already set one from 3600 s. Binding and
  // unbinding once more replaces it with none.
  forever->SetExpiry(Session::ExpiryNever);
  forever->Bind(client("forever"));
  forever->Unbind();
  auto live = online("live");

  subscribe(forever, "q", 1);
  Message old = msg("q", 1);
  old.Expires = Clock::now() - 1ms;
  b->Route(old, nullptr);
  b->Route(msg("q", 1), nullptr);
  Message retained = msg("r", 0);
  retained.Retain = true;
  retained.Expires = Clock::now() - 1ms;
  b->Route(retained, nullptr);
  EXPECT_EQ(b->stats().Retained.load(), 1);
  // Taken after routing so that just the tick's own losses count. The tick discards one queued and
  // one retained message, and the counter rises by 1: an expired retained message is not a lost
  // delivery.
  const auto droppedBefore = dropped();

  b->maintenanceTick();
  EXPECT_EQ(b->GetSession("gone"), nullptr);
  EXPECT_NE(b->GetSession("forever"), nullptr);
  EXPECT_NE(b->GetSession("live"), nullptr);
  EXPECT_EQ(b->stats().ClientsExpired.load(), 1u);
  auto ev = events("expired");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ClientID, "gone");
  EXPECT_EQ(ev[0].Detail, "session expired");

  EXPECT_EQ(forever->QueueLen(), 1);
  EXPECT_EQ(dropped(), droppedBefore + 1);
  EXPECT_EQ(b->retained().Count(), 0);
  EXPECT_EQ(b->stats().Retained.load(), 0);
  EXPECT_EQ(b->stats().History().size(), 1u);
}

// Four threads publish 4 x 200 = 800 messages with no acknowledgements. Checking the window and
// taking a place must be one step, or two threads could both take the last place. Exactly 8 go out
// and 792 wait.
TEST_F(RouteTest, ConcurrentPublishersNeverExceedTheWindow) {
  auto s = online("c1", /*receiveMax=*/8);
  subscribe(s, "t/+", 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w)
    ts.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) b->Route(msg(std::string("t/").append(std::to_string(w)), 1), nullptr);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(s->InflightLen(), 8);
  EXPECT_EQ(s->QueueLen(), 800 - 8);
  std::set<std::uint16_t> ids;
  // A set drops duplicates, so a size of 8 proves that no two packets in flight share an
  // identifier.
  for (const auto& p : inflight(s)) ids.insert(p.PacketID);
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(sent(), 8u);
}

}  // namespace
}  // namespace qyl::broker
