// What the broker holds for clients is bounded and paced: retained messages for a new subscription
// go out as the client takes them (never as a slow-consumer cut, never dropped), queued bytes are
// bounded per session, per connection and broker-wide, and the bounds' accounting returns to zero.
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

class RetainedFlood : public ByLevel {};

// Built in steps: g++ 12 misreports "lit" + to_string() (-Wrestrict).
std::string numbered(std::string_view prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// n retained messages on prefix0, prefix1, …; the payload is "v<i>" unless one is given.
void seedRetained(broker::Broker& b, const std::string& prefix, int n, std::uint8_t qos,
                  const std::string& payload = "") {
  for (int i = 0; i < n; ++i) {
    broker::Message m;
    m.Topic = numbered(prefix, i);
    m.Payload = mqtt::Bytes::Copy(payload.empty() ? numbered("v", i) : payload);
    m.QoS = qos;
    m.Retain = true;
    b.Inject(std::move(m));
  }
}

// Subscribes with a raw SUBSCRIBE so that the first packet back can be checked: the SUBACK
// must come before any retained message.
void subscribeExpectingSubackFirst(TestClient& c, const std::string& filter, std::uint8_t qos) {
  mqtt::Subscribe s;
  s.PacketID = c.NextPacketID();
  s.Subscriptions.push_back(SubOf(filter, qos));
  ASSERT_OK(c.Send(s));
  auto first = c.Next();
  ASSERT_NE(first.as<mqtt::Suback>(), nullptr) << "first packet: " << first.describe();
  EXPECT_EQ(first.as<mqtt::Suback>()->ReasonCodes, std::vector<std::uint8_t>{qos});
}

// Reads PUBLISH packets until `want` distinct topics arrived; fails on anything else.
std::set<std::string> receiveTopics(TestClient& c, std::size_t want, std::uint8_t qos) {
  std::set<std::string> got;
  while (got.size() < want) {
    auto r = c.Next();
    const auto* p = r.as<mqtt::Publish>();
    if (!p) {
      ADD_FAILURE() << "after " << got.size() << " messages: " << r.describe();
      break;
    }
    EXPECT_TRUE(p->Retain);
    EXPECT_EQ(p->QoS, qos);
    got.insert(p->Topic);
  }
  return got;
}

TEST_P(RetainedFlood, FiveThousandQoS0MessagesAllArriveAfterTheSuback) {
  BrokerFixture f;
  seedRetained(f.B(), "flood/", 5000, 0);
  ASSIGN_OK(sub, f.Connect(level(), "victim"));
  subscribeExpectingSubackFirst(*sub, "flood/#", 0);
  EXPECT_EQ(receiveTopics(*sub, 5000, 0).size(), 5000u);
  EXPECT_OK(sub->Ping());
  EXPECT_TRUE(f.Events([](const broker::Event& e) { return e.Kind == "error"; }).empty());
}

TEST_P(RetainedFlood, SixThousandQoS1MessagesBeyondWindowAndQueueAllArrive) {
  BrokerFixture f;  // window 64, queue 4096: the old path dropped everything past 4 160
  seedRetained(f.B(), "rq1/", 6000, 1);
  ASSIGN_OK(sub, f.Connect(level(), "reader"));
  subscribeExpectingSubackFirst(*sub, "rq1/#", 1);
  EXPECT_EQ(receiveTopics(*sub, 6000, 1).size(), 6000u);
  EXPECT_EQ(f.B().stats().MessagesDropped.load(), 0);
  EXPECT_OK(sub->ExpectNothing(200ms));
}
INSTANTIATE_BY_LEVEL(RetainedFlood);

// A client that stops reading while retained messages are owed: the feed pauses instead of
// cutting it; once it reads again the rest arrives, and a topic replaced meanwhile arrives only
// with its new value.
TEST(RetainedFeed, PausesForAClientThatStopsReadingAndSkipsReplacedRecords) {
  BrokerFixture f;
  seedRetained(f.B(), "slow/", 3000, 0, std::string(4000, 'x'));
  auto sub = f.Dial(mqtt::Level5, 4096);
  ASSERT_OK(sub->Connect(TestClient::MakeConnect("slow-reader")));
  subscribeExpectingSubackFirst(*sub, "slow/#", 0);
  // Not reading: the broker's socket buffers fill and the feed waits for the writer.
  std::this_thread::sleep_for(300ms);
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "replacer"));
  ASSERT_OK(pub->Publish("slow/2999", "new", 1, true));
  ASSERT_OK(pub->Publish("slow/2998", "", 1, true));  // deleted

  // The live copies of the replacement and the deletion reach the subscription; the old records
  // must not follow them.
  std::map<std::string, std::vector<std::string>> seen;
  while (true) {
    auto r = sub->Next(1s);
    const auto* p = r.as<mqtt::Publish>();
    if (!p) {
      EXPECT_TRUE(r.timedOut) << r.describe();
      break;
    }
    seen[p->Topic].emplace_back(p->Payload.view());
  }
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_EQ(seen["slow/2999"], std::vector<std::string>{"new"});
  EXPECT_EQ(seen["slow/2998"], std::vector<std::string>{""});
  EXPECT_EQ(seen["slow/0"].size(), 1u);
  EXPECT_TRUE(f.Events([](const broker::Event& e) { return e.Kind == "error"; }).empty());
}

std::int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// An offline persistent session that subscribes to big messages and never returns: its queue
// stops at the byte bound, the rest is dropped, counted and reported, and the process stays
// small.
TEST(QueueBytes, OfflineHoarderStaysWithinItsByteBound) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxQueuedBytes = 32ll << 20;
  BrokerFixture f(o);
  {
    ASSIGN_OK(h, f.Connect(mqtt::Level311, PersistentConnect(mqtt::Level311, "hoarder")));
    ASSERT_OK(h->Subscribe("big/#", 1));
    ASSERT_OK(h->Disconnect());
    ASSERT_OK(h->ExpectClosed());
  }
  ASSERT_TRUE(BrokerFixture::Eventually([&] { return !f.B().GetSession("hoarder")->Online(); }));
  const std::int64_t before = residentBytes();
  ASSIGN_OK(pub, f.Connect(mqtt::Level311, "bigpub"));
  std::string payload(1000000, 'b');
  std::int64_t peak = 0;
  for (int i = 0; i < 1500; ++i) {
    payload[0] = static_cast<char>(i);
    ASSERT_OK(pub->Publish(numbered("big/", i), payload, 1, false, std::nullopt, kWait));
    if (i % 50 == 0) peak = std::max(peak, residentBytes() - before);
  }
  auto s = f.B().GetSession("hoarder");
  const std::int64_t queued = s->QueueBytes();
  EXPECT_LE(queued, o.MaxQueuedBytes);
  EXPECT_EQ(s->QueueLen(), 33);  // 33 messages of 1 000 000 payload bytes and a short topic
  EXPECT_EQ(f.B().stats().MessagesDropped.load(), 1500 - 33);
  auto ev = f.WaitEvent("dropped", "hoarder");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Detail, "offline queue full");
  // The queue itself plus working room for a few packets in flight; unbounded it was 1.5 GB.
  // AddressSanitizer keeps freed blocks resident in its quarantine (256 MB by default), so the
  // process size says nothing there; the queue and budget checks still hold.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak, o.MaxQueuedBytes + (48ll << 20)) << "resident growth " << peak;
#else
  (void)peak;
#endif
  // The publisher's connection gives its share back once its writer is idle.
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return f.B().queueBudget().Used() == queued; }))
      << "charged " << f.B().queueBudget().Used() << ", queued " << queued;
}

// The broker-wide budget caps what many sessions hold together, whatever their own bounds.
TEST(QueueBytes, BrokerBudgetCapsAllSessionsTogetherAndIsReturned) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MemoryBudget = 1 << 20;
  BrokerFixture f(o);
  for (const char* id : {"h1", "h2", "h3"}) {
    ASSIGN_OK(h, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, id)));
    ASSERT_OK(h->Subscribe("b/#", 1));
    ASSERT_OK(h->Disconnect());
    ASSERT_OK(h->ExpectClosed());
    ASSERT_TRUE(BrokerFixture::Eventually([&] { return !f.B().GetSession(id)->Online(); }));
  }
  ASSIGN_OK(pub, f.Connect(mqtt::Level5, "bpub"));
  std::string payload(100000, 'p');
  for (int i = 0; i < 30; ++i) ASSERT_OK(pub->Publish("b/t", payload, 1));
  EXPECT_LE(f.B().queueBudget().Used(), 1 << 20);
  std::int64_t sum = 0;
  for (const char* id : {"h1", "h2", "h3"}) sum += f.B().GetSession(id)->QueueBytes();
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return f.B().queueBudget().Used() == sum; }))
      << "charged " << f.B().queueBudget().Used() << ", queued " << sum;
  EXPECT_GT(f.B().stats().MessagesDropped.load(), 0);

  // Resuming drains the queue and the bytes come back to the budget.
  for (const char* id : {"h1", "h2", "h3"}) {
    ASSIGN_OK(back, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, id)));
    while (back->Next(300ms).as<mqtt::Publish>()) {
    }
    ASSERT_OK(back->Disconnect());
    ASSERT_OK(back->ExpectClosed());
  }
  ASSERT_OK(pub->Disconnect());
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return f.B().queueBudget().Used() == 0; }))
      << "still charged: " << f.B().queueBudget().Used();
}

// An online client that stops reading is cut once its unsent bytes pass the connection's bound,
// long before the 1 024-packet limit, and the bytes are returned to the budget.
TEST(QueueBytes, SlowConsumerIsCutAtTheOutgoingByteBound) {
  broker::Options o = BrokerFixture::TestOptions();
  o.MaxOutgoingBytes = 4 << 20;
  BrokerFixture f(o);
  auto slow = f.Dial(mqtt::Level311, 4096);
  ASSERT_OK(slow->Connect(TestClient::MakeConnect("slowpoke")));
  ASSERT_OK(slow->Subscribe("s/#", 0));
  ASSIGN_OK(pub, f.Connect(mqtt::Level311, "spub"));
  std::string payload(200000, 's');
  for (int i = 0; i < 200 && !f.WaitEvent("error", "slowpoke", 1ms); ++i) ASSERT_OK(pub->Publish("s/t", payload, 0));
  auto ev = f.WaitEvent("error", "slowpoke");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Detail, "write backlog full, closing slow consumer");
  ASSERT_OK(pub->Disconnect());
  EXPECT_TRUE(BrokerFixture::Eventually([&] { return f.B().queueBudget().Used() == 0; }))
      << "still charged: " << f.B().queueBudget().Used();
}

TEST(ProtocolChecks, ClientPublishWithASubscriptionIdentifierIsAProtocolError) {
  BrokerFixture f;
  ASSIGN_OK(c, f.Connect(mqtt::Level5, "subid-pub"));
  mqtt::Publish p = PublishOf("t/x", "x", 0);
  p.Props.emplace();
  p.Props->SubscriptionIDs = {7};
  ASSERT_OK(c->Send(p));
  ASSIGN_OK(d, c->ExpectClosed());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ReasonCode, 0x82);
}

}  // namespace
}  // namespace qyl::itest
