/*
 * Checks the event bus, which carries two separate streams, events and message log entries. An
 * item goes into a ring of bounded size, read back oldest first, and into the queue of each
 * subscriber whose filter accepts it. Publishing does not wait for readers: a full queue misses
 * new items while the ring moves on. The tests number their items through Bytes, Size or the
 * topic, so that loss, order and leftovers can be seen from the numbers. The last ones cover
 * cancelling, also after the bus is gone, and the JSON text of both item types.
 */
#include "broker/events.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qyl::broker {
namespace {

// Bytes is the event's running number, by which the tests recognise it. The time is set, so the
// bus does not stamp its own.
Event ev(int i) {
  Event e;
  e.Kind = "publish";
  e.Bytes = i;
  e.At = Time{} + std::chrono::seconds(1000 + i);
  return e;
}

TEST(EventBus, RingKeepsNewestOldestFirst) {
  struct Case {
    std::int64_t size;
    int published;
    std::int64_t ask;
    int wantFirst;  // Bytes of the first returned event
    int wantCount;
  };
  // After 600 events a ring of 500 holds 100 to 599, so asking for 10 gives 590 to 599. Zero, a
  // negative number or more than is held returns everything held. A ring of size 0 keeps nothing.
  const Case cases[] = {
      {500, 600, 0, 100, 500},  {500, 600, 10, 590, 10}, {500, 600, -3, 100, 500},
      {500, 600, 501, 100, 500}, {5, 3, 2, 1, 2},         {5, 3, 0, 0, 3},
      {5, 5, 5, 0, 5},          {5, 6, 1, 5, 1},          {0, 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size=" << c.size << " published=" << c.published << " ask=" << c.ask);
    EventBus bus(c.size, 1);
    for (int i = 0; i < c.published; ++i) bus.Publish(ev(i));
    auto got = bus.Recent(c.ask);
    ASSERT_EQ(static_cast<int>(got.size()), c.wantCount);
    for (int k = 0; k < c.wantCount; ++k) EXPECT_EQ(got[static_cast<std::size_t>(k)].Bytes, c.wantFirst + k);
  }
}

TEST(EventBus, MessageLogRingAndSubscribers) {
  // Five entries into a log of three leave t/2 to t/4, while the subscriber gets all five: its
  // queue does not depend on the ring's size.
  EventBus bus(1, 3);
  auto sub = bus.SubscribeMessages();
  for (int i = 0; i < 5; ++i) {
    MessageLogEntry m;
    m.Topic = std::string("t/").append(std::to_string(i));
    bus.LogMessage(m);
  }
  auto got = bus.RecentMessages(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front().Topic, "t/2");
  EXPECT_EQ(got.back().Topic, "t/4");
  EXPECT_EQ(sub.Queue->Drain().size(), 5u);
  EXPECT_TRUE(bus.Recent(0).empty());  // the two streams are separate
}

// Items written into the ring's places must not keep anything of the older items there, and
// subscribers get their own copies, filtered, whichever way an item came in.
TEST(EventBus, InPlaceItemsReplaceOlderOnesWhole) {
  // Seven items pass through three places. The odd ones carry a long detail and a user name, so an
  // even one written after them would show leftovers if its place were not cleared.
  EventBus bus(3, 0);
  auto all = bus.SubscribeEvents();
  // The filter runs before queuing, so this subscriber's 64 places are used only by events with an
  // even number.
  auto even = bus.SubscribeEvents(64, [](const Event& e) { return e.Bytes % 2 == 0; });
  auto log = bus.SubscribeMessages();
  for (int i = 0; i < 7; ++i) {
    if (i % 2) {
      Event e = ev(i);
      e.Detail = "an older item's detail, longer than any short text";
      e.Username = "someone";
      bus.Publish(e);
    } else {
      bus.PublishInPlace([&](Event& e) {
        // The callback gets a place that may still hold an older event. It must reset the fields
        // it does not set itself, or they would show up in the new event.
        ClearKeepingMemory(e);
        e.Kind.assign("publish");
        e.Bytes = i;
      });
    }
    bus.LogMessageInPlace([&](MessageLogEntry& m) { m.Topic.assign("t/").append(std::to_string(i)); });
  }
  auto got = bus.Recent(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Bytes, 4);
  EXPECT_EQ(got[0].Detail, "");
  EXPECT_EQ(got[0].Username, "");
  EXPECT_FALSE(IsZero(got[0].At)) << "an unset time is stamped";
  EXPECT_EQ(got[1].Bytes, 5);
  EXPECT_EQ(got[1].Username, "someone");
  EXPECT_EQ(got[2].Bytes, 6);
  EXPECT_EQ(got[2].Detail, "");
  EXPECT_EQ(all.Queue->Drain().size(), 7u);
  std::vector<std::int64_t> evens;
  for (const Event& e : even.Queue->Drain()) evens.push_back(e.Bytes);
  EXPECT_EQ(evens, (std::vector<std::int64_t>{0, 2, 4, 6}));
  // A message log of size 0 keeps nothing but still feeds its subscribers.
  EXPECT_TRUE(bus.RecentMessages(0).empty());
  const auto msgs = log.Queue->Drain();
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs.back().Topic, "t/6");
}

TEST(EventBus, AtIsKeptOrStamped) {
  EventBus bus(10, 1);
  Event preset = ev(1);
  bus.Publish(preset);
  // The event without a time must be stamped during Publish, so its time lies between the two
  // readings.
  auto before = Clock::now();
  bus.Publish(Event{.Kind = "connect"});
  auto after = Clock::now();
  auto got = bus.Recent(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].At, preset.At);
  EXPECT_GE(got[1].At, before);
  EXPECT_LE(got[1].At, after);
}

// Threads recording at once must not lose the stream's newest items or its bound: a read gives
// exactly the newest entries by time, each thread's own in its order, for both streams.
TEST(EventBus, ThreadsRecordingTogetherReadBackAsOneStreamByTime) {
  constexpr int perThread = 300;
  EventBus bus(100, 100);
  auto at = [](int tick) { return Time{} + std::chrono::seconds(1000 + tick); };
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Thread 0 takes the even ticks and thread 1 the odd ones, together 0 to 599 without gaps
        // or duplicates.
        const int tick = 2 * i + t;  // the two threads' times interleave
        bus.Publish(Event{.Kind = "publish", .At = at(tick), .Bytes = tick});
        bus.LogMessage(MessageLogEntry{.At = at(tick), .Size = tick});
      }
    });
  for (auto& th : ts) th.join();

  // 0 asks for everything and 500 is more than the bound, so both give 100 entries; 7 gives just
  // the newest seven.
  for (std::int64_t ask : {0, 100, 500, 7}) {
    SCOPED_TRACE(ask);
    const auto events = bus.Recent(ask);
    const auto msgs = bus.RecentMessages(ask);
    const int want = ask == 7 ? 7 : 100;
    ASSERT_EQ(static_cast<int>(events.size()), want);
    ASSERT_EQ(static_cast<int>(msgs.size()), want);
    for (int k = 0; k < want; ++k) {
      // The newest entries end at tick 599: with 100 wanted they start at 600 - 100 = 500, with 7
      // at 593.
      const int tick = 2 * perThread - want + k;
      EXPECT_EQ(events[static_cast<std::size_t>(k)].Bytes, tick);
      EXPECT_EQ(msgs[static_cast<std::size_t>(k)].Size, tick);
    }
  }
}

TEST(EventBus, SlowSubscriberMissesEventsOthersGetAll) {
  EventBus bus(500, 1);
  // This queue is not read until the end, so it fills up while publishing goes on.
  auto slow = bus.SubscribeEvents();
  auto fast = bus.SubscribeEvents();
  constexpr int total = 1000;
  std::atomic<int> received{0};
  std::thread reader([&] {
    int next = 0;
    while (next < total) {
      // The timeout ends the reader if an event is lost; received then stays below the total and
      // the test fails instead of hanging.
      auto e = fast.Queue->PopFor(std::chrono::seconds(5));
      if (!e) break;
      EXPECT_EQ(e->Bytes, next);  // in order, nothing skipped
      ++next;
    }
    received = next;
  });
  // Only this thread adds to the queues, so once the fast queue has a free place it still has one
  // at the next Publish.
  for (int i = 0; i < total; ++i) {
    bus.Publish(ev(i));
    // Keep the fast reader within its 64 places: publishing itself never waits.
    while (fast.Queue->Size() >= EventBus::SubscriberCapacity) std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(received.load(), total);
  auto missed = slow.Queue->Drain();
  // A full queue refuses new events and keeps the old ones, so the slow subscriber is left with
  // the first 64, numbered 0 to 63.
  ASSERT_EQ(missed.size(), EventBus::SubscriberCapacity);
  EXPECT_EQ(missed.front().Bytes, 0);
  EXPECT_EQ(missed.back().Bytes, 63);
}

TEST(EventBus, CancelClosesOnceAndIsSafeAfterBus) {
  // Held by pointer so that the bus can be destroyed while a subscription still exists.
  auto bus = std::make_unique<EventBus>(10, 10);
  auto a = bus->SubscribeEvents();
  auto b = bus->SubscribeEvents();
  int notified = 0;
  // The notifier runs once for the queued event and once for the closing. A second Cancel must not
  // run it again.
  a.Queue->SetNotifier([&] { ++notified; });
  bus->Publish(ev(1));
  EXPECT_EQ(notified, 1);
  a.Cancel();
  EXPECT_TRUE(a.Queue->Closed());
  EXPECT_EQ(notified, 2);  // closing wakes the consumer too
  a.Cancel();
  EXPECT_EQ(notified, 2);
  bus->Publish(ev(2));
  EXPECT_EQ(a.Queue->Size(), 1u);  // what was queued before the cancel stays readable
  EXPECT_EQ(a.Queue->TryPop()->Bytes, 1);
  auto t0 = std::chrono::steady_clock::now();
  // The 5 s limit would apply to an open queue; the time check after it shows that a closed one
  // does not wait.
  EXPECT_FALSE(a.Queue->PopFor(std::chrono::seconds(5)));  // closed and empty: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Cancelling one subscription leaves the other alone: b received both events.
  EXPECT_EQ(b.Queue->Size(), 2u);
  bus.reset();
  // Cancel must not need the bus, since a subscriber may outlive it.
  b.Cancel();
  EXPECT_TRUE(b.Queue->Closed());
}

TEST(EventBus, JSONForms) {
  // With all fields set this fixes the key order, which is why ordered_json is used. The half
  // second is written as ".5" without trailing zeros, and reason 0x87 as decimal 135.
  Event full{.Kind = "connect",
             .At = Time{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(500),
             .ClientID = "c1",
             .Username = "u",
             .Topic = "a/b",
             .Detail = "d",
             .Remote = "1.2.3.4:5",
             .Listener = "tcp",
             .QoS = 1,
             .Version = 5,
             .Reason = 0x87,
             .Bytes = 12};
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"kind":"connect","at":"2023-11-14T22:13:20.5Z","clientId":"c1","username":"u","topic":"a/b",)"
            R"("detail":"d","remote":"1.2.3.4:5","listener":"tcp","qos":1,"version":5,"reason":135,"bytes":12})");
  // Empty texts and zero numbers are left out of an event, but "at" is written even when unset, as
  // the zero time of year 1.
  Event bare{.Kind = "expired"};
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(), R"({"kind":"expired","at":"0001-01-01T00:00:00Z"})");

  // A message log entry, unlike an event, keeps its empty and zero fields in the text.
  MessageLogEntry m{.At = Time{} + std::chrono::seconds(1700000000), .Topic = "t", .Payload = "", .Size = 0,
                    .QoS = 0, .Retain = false, .ClientID = "(broker)", .Matched = 0, .Truncated = false};
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"J({"at":"2023-11-14T22:13:20Z","topic":"t","payload":"","size":0,"qos":0,"retain":false,)J"
            R"J("clientId":"(broker)","matched":0,"truncated":false})J");
}

}  // namespace
}  // namespace qyl::broker
