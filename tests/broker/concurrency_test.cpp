// Several threads using the tree, a session and the event bus at once. Run under
// ThreadSanitizer as well (QYL_TSAN).
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "broker/events.hpp"
#include "broker/session.hpp"
#include "broker/trie.hpp"

namespace qyl::broker {
namespace {

// Writers change the same filters at once, but each under its own client ID. No other thread
// touches that client's subscriptions, so the results of Insert and Remove can be checked exactly
// against the writer's own map.
TEST(Concurrency, TrieSubscribeUnsubscribeAndMatch) {
  Trie t;
  const std::vector<std::string> filters = {"a/b/c", "a/+/c", "a/#",           "+/b/#",         "#",
                                            "x/y",   "$share/g/a/+/c", "$share/h/a/b/c", "a/b/c/d"};
  constexpr int writers = 4, rounds = 3000;
  std::atomic<bool> stop{false};
  // The vector is sized up front and a writer uses only its own element, so the maps need no lock.
  // The main thread reads them after joining the writers.
  std::vector<std::map<std::string, bool>> live(writers);  // per writer: filter -> subscribed
  // Four writers and two matchers wait here, so that they start together; the count must equal the
  // number of threads that arrive.
  std::latch start(writers + 2);

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      // The seed is the writer's index, so the sequence of operations repeats between runs; only
      // the interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(w));
      start.arrive_and_wait();
      std::string client = std::string("c").append(std::to_string(w));
      for (int i = 0; i < rounds; ++i) {
        const auto& f = filters[rng() % filters.size()];
        if (rng() % 2) {
          bool replaced = t.Insert(NewSub(client, f, static_cast<std::uint8_t>(i % 3), false, false, 0, 0));
          // operator[] creates a missing entry as false, which is right for a filter this writer
          // has not used yet.
          EXPECT_EQ(replaced, live[static_cast<std::size_t>(w)][f]);
          live[static_cast<std::size_t>(w)][f] = true;
        } else {
          EXPECT_EQ(t.Remove(client, f), live[static_cast<std::size_t>(w)][f]);
          live[static_cast<std::size_t>(w)][f] = false;
        }
      }
    });
  }
  std::atomic<long> matched{0};
  for (int m = 0; m < 2; ++m) {
    threads.emplace_back([&] {
      const char* topics[] = {"a/b/c", "a/b/c/d", "x/y", "a", "q/b/z"};
      std::vector<SubPtr> buf;
      start.arrive_and_wait();
      // Matching goes on until the writers are done, and for at least 200 rounds even if they
      // finish early.
      for (int loops = 0; !stop.load() || loops < 200; ++loops) {
        for (auto topic : topics) {
          buf.clear();
          t.MatchInto(topic, buf);
          for (auto& s : buf) EXPECT_FALSE(s->ClientID.empty());  // results stay valid after the lock
          matched += static_cast<long>(buf.size());
        }
        // A client holds a filter at most once, so nine filters and four writers allow 36 entries
        // at most.
        EXPECT_LE(t.All().size(), filters.size() * writers);
      }
    });
  }
  // The writers come first in the vector and must be joined before stop is set; the matchers do
  // not end until it is.
  for (int w = 0; w < writers; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t k = writers; k < threads.size(); ++k) threads[k].join();

  std::int64_t want = 0;
  for (auto& l : live)
    for (auto& [f, on] : l) want += on;
  EXPECT_EQ(t.Count(), want);
  EXPECT_EQ(static_cast<std::int64_t>(t.All().size()), want);
  EXPECT_GT(matched.load(), 0);
  // Each client is removed with the full filter list, including filters it may not hold at this
  // point. Afterwards the nodes must be gone too, not just the subscriptions.
  for (int w = 0; w < writers; ++w) t.RemoveClient(std::string("c").append(std::to_string(w)), filters);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.NodeCount(), 0u);
}

// A shared subscription gives each message to one member of the group in turn. If two threads
// could read the same rotation position, a member would be picked twice and the equal split below
// would fail.
TEST(Concurrency, ShareRotationIsExactUnderConcurrentMatching) {
  Trie t;
  constexpr int members = 5, threads = 4, perThread = 1000;
  for (int i = 0; i < members; ++i) t.Insert(NewSub(std::string("m").append(std::to_string(i)), "$share/g/t/#", 0, false, false, 0, 0));
  std::mutex mu;
  std::map<std::string, int> picks;
  std::vector<std::thread> ts;
  for (int k = 0; k < threads; ++k)
    ts.emplace_back([&] {
      // Counting locally and merging once keeps the mutex out of the matching loop, where it would
      // reduce the contention under test.
      std::map<std::string, int> local;
      for (int i = 0; i < perThread; ++i) {
        auto m = t.Match("t/x");
        ASSERT_EQ(m.size(), 1u);
        ++local[m[0]->ClientID];
      }
      std::lock_guard lk(mu);
      for (auto& [c, n] : local) picks[c] += n;
    });
  for (auto& th : ts) th.join();
  ASSERT_EQ(picks.size(), static_cast<std::size_t>(members));
  // 4 threads * 1000 matches / 5 members is exactly 800 picks each. The total must stay divisible
  // by the member count.
  for (auto& [c, n] : picks) EXPECT_EQ(n, threads * perThread / members) << c;
}

// Routers deliver QoS 1 messages to one session while its connection acknowledges and drains.
// The window must never be exceeded, identifiers never collide, and every message is sent once.
TEST(Concurrency, SessionDeliveryWindow) {
  constexpr int routers = 4, perRouter = 2000, window = 8;
  // The limit of 8000 equals the total number of messages, so those that find the window full can
  // all wait in the queue.
  auto s = NewSession("c", 5, routers * perRouter);
  // The aliasing constructor makes a non-null client pointer that owns only an int. The session
  // counts as bound, but the address is not a real object and must not be dereferenced.
  s->Bind(std::shared_ptr<Client>(std::make_shared<int>(0), reinterpret_cast<Client*>(0x1)));
  s->SetReceiveMax(window);

  std::mutex mu;
  std::multiset<std::string> sent;
  std::atomic<bool> collision{false};
  // Called from the routers and from the acknowledging thread. It fills the place reserved under
  // this identifier; a refusal is recorded as a collision. The mutex guards only the record of
  // sent topics.
  auto send = [&](std::uint16_t id, const MessagePtr& m) {
    mqtt::Publish p;
    p.Topic = m->Topic;
    p.QoS = 1;
    if (!s->fillInflight(id, p, 0)) collision = true;
    std::lock_guard lk(mu);
    sent.insert(m->Topic);
  };

  std::atomic<int> routersDone{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < routers; ++r)
    ts.emplace_back([&, r] {
      for (int i = 0; i < perRouter; ++i) {
        Message m;
        m.Topic = std::to_string(r) + std::string("/").append(std::to_string(i));
        m.QoS = 1;
        auto mp = std::make_shared<const Message>(std::move(m));
        auto p = s->reserveOrEnqueue(mp);
        // With room in the window the router sends the message itself. Otherwise it is queued, and
        // the acknowledging thread sends it once a place is free.
        if (p.Place.Status == Session::Slot::Reserved)
          send(p.Place.PacketID, mp);
        else
          ASSERT_TRUE(p.Queued);
      }
      ++routersDone;
    });

  std::atomic<int> maxSeen{0};
  std::thread acker([&] {
    for (;;) {
      int n = s->InflightLen();
      if (n > maxSeen) maxSeen = n;
      // The list of messages awaiting redelivery serves here to find what is in flight. Each
      // acknowledgement frees a place, which is refilled from the queue straight away.
      for (auto& e : s->PendingRedelivery()) {
        ASSERT_EQ(s->ackPuback(e->Packet.PacketID), Session::Ack::Completed);
        while (auto d = s->takeForDrain()) send(d->PacketID, d->Msg);
      }
      (void)s->Capture();  // a save running alongside
      // The order matters: once the routers are done nothing new can be queued, so an empty queue
      // seen after that is final. Checked the other way round, a router could still add a message
      // after the queue was found empty.
      if (routersDone == routers && s->QueueLen() == 0 && s->InflightLen() == 0) break;
      while (auto d = s->takeForDrain()) send(d->PacketID, d->Msg);
    }
  });
  for (auto& th : ts) th.join();
  acker.join();

  EXPECT_FALSE(collision.load());
  EXPECT_LE(maxSeen.load(), window);
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(routers * perRouter));
  // Topics have the form "router/index" and are unique, so equal sizes of set and multiset mean
  // that no message was sent twice.
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
}

TEST(Concurrency, EventBusPublishersSubscribersAndCancels) {
  EventBus bus(500, 10);
  constexpr int publishers = 4, perPublisher = 5000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::atomic<int> outOfOrder{0}, got{0}, subscribed{0};
  for (int r = 0; r < 2; ++r)
    ts.emplace_back([&] {
      auto sub = bus.SubscribeEvents();
      ++subscribed;
      // Holds the last number seen per publisher; -1 lets the first number, 0, pass the check.
      std::vector<std::int64_t> last(publishers, -1);
      while (!stop) {
        // The short timeout lets the reader notice stop when no events arrive.
        auto e = sub.Queue->PopFor(std::chrono::milliseconds(10));
        if (!e) continue;
        // QoS carries the publisher's index and Bytes its running number. A reader that falls
        // behind may miss events, so gaps are accepted and only a number that does not rise counts
        // as an error.
        auto p = static_cast<std::size_t>(e->QoS);
        if (e->Bytes <= last[p]) ++outOfOrder;
        last[p] = e->Bytes;
        ++got;
      }
      sub.Cancel();
    });
  // This thread keeps adding and cancelling subscriptions while events are published, so the
  // subscriber list changes during delivery.
  ts.emplace_back([&] {
    while (!stop) {
      auto sub = bus.SubscribeEvents();
      sub.Queue->TryPop();
      sub.Cancel();
      EXPECT_LE(bus.Recent(0).size(), 500u);
    }
  });
  // Publish only once both readers listen, or a fast run can finish before they subscribe.
  while (subscribed.load() < 2) std::this_thread::yield();
  std::vector<std::thread> pubs;
  for (int p = 0; p < publishers; ++p)
    pubs.emplace_back([&, p] {
      for (int i = 0; i < perPublisher; ++i)
        bus.Publish(Event{.Kind = "publish", .QoS = static_cast<std::uint8_t>(p), .Bytes = i});
    });
  for (auto& th : pubs) th.join();
  stop = true;
  for (auto& th : ts) th.join();
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_GT(got.load(), 0);
  // 20000 events went through a ring of 500, so it must be exactly full.
  EXPECT_EQ(bus.Recent(0).size(), 500u);
}

}  // namespace
}  // namespace qyl::broker
