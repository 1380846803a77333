// Sessions across connections: wills (immediate, delayed, cancelled by a reconnect), session
// expiry, resuming with queued and unacknowledged messages, and clean start.
#include <map>

#include "integration/common.hpp"

namespace qyl::itest {
namespace {

using Clock = std::chrono::steady_clock;

class Wills : public ByLevel {};

// All cases share one broker and one watcher, so each must consume the will it causes; a leftover
// would be taken for the next case's message or break its silence check.
TEST_P(Wills, PublishedOnLossOfConnectionOnlyWithoutNormalDisconnect) {
  struct Case {
    const char* name;
    bool abrupt;
    std::uint8_t reason;  // of the DISCONNECT when not abrupt
    bool published;
  };
  std::vector<Case> cases = {{"abrupt", true, 0, true}, {"disconnect", false, 0x00, false}};
  // Only a level-5 DISCONNECT carries a reason code; 0x04 asks the server to publish the will
  // although the client leaves in an orderly way.
  if (v5()) cases.push_back({"disconnect with will", false, 0x04, true});

  BrokerFixture f;
  ASSIGN_OK(watcher, f.Connect(level(), "will-watch"));
  ASSERT_OK(watcher->Subscribe("will/#", 1));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The index comes from the element's address, giving will-0, will-1 and so on. It relies on
    // `tc` being a reference into the vector; a copy would make the subtraction meaningless.
    const std::string id = std::string("will-") + std::to_string(&tc - cases.data());
    mqtt::Connect c = TestClient::MakeConnect(id);
    c.Will = MakeWill("will/" + id, "gone");
    ASSIGN_OK(cl, f.Connect(level(), c));
    if (tc.abrupt) {
      cl->CloseAbruptly();
    } else {
      ASSERT_OK(cl->Disconnect(tc.reason));
      ASSERT_OK(cl->ExpectClosed());
    }
    if (tc.published) {
      ASSIGN_OK(m, watcher->ExpectPublish());
      EXPECT_EQ(m.Topic, "will/" + id);
      EXPECT_EQ(m.Payload.view(), "gone");
      // Delivery uses the lower of the will's QoS and the subscription's, so the watcher has to
      // subscribe with at least 1 for this to hold.
      EXPECT_EQ(m.QoS, 1);
      EXPECT_TRUE(f.WaitEvent("will", id).has_value());
    } else {
      // Absence can only be shown by waiting; the will event is not looked for in this branch.
      EXPECT_OK(watcher->ExpectNothing(300ms));
    }
  }
}
INSTANTIATE_BY_LEVEL(Wills);

// Will delay, capped by the session expiry: each client drops at the same moment and the watcher
// notes when each will arrives.
TEST(WillsV5, DelayIsTheSmallerOfWillDelayAndSessionExpiry) {
  struct Case {
    const char* id;
    std::uint32_t willDelay, expiry;
    Millis earliest, latest;
  };
  // The expected delays are min(0, 0) = 0 s, min(1, 10) = 1 s and min(30, 1) = 1 s. The windows
  // open 100 ms early for the delayed ones and leave room for slow timers at the far end; without
  // the cap, the last will would miss its window by far.
  const std::vector<Case> cases = {
      {"wd-none", 0, 0, 0ms, 600ms},
      {"wd-delay", 1, 10, 900ms, 2600ms},
      {"wd-capped", 30, 1, 900ms, 2600ms},
  };
  BrokerFixture f;
  ASSIGN_OK(watcher, f.Connect(mqtt::Level5, "wd-watch"));
  ASSERT_OK(watcher->Subscribe("wd/#", 0));
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const auto& tc : cases) {
    mqtt::Connect c = PersistentConnect(mqtt::Level5, tc.id, tc.expiry);
    c.Will = MakeWill(std::string("wd/") + tc.id, "late", 0);
    c.Will->Props.emplace();
    c.Will->Props->WillDelay = tc.willDelay;
    ASSIGN_OK(cl, f.Connect(mqtt::Level5, c));
    clients.push_back(std::move(cl));
  }
  // Taken once before the first close, so all arrivals are measured from the same start.
  const auto dropped = Clock::now();
  for (auto& c : clients) c->CloseAbruptly();
  std::map<std::string, Millis> arrived;
  // Runs until each will has arrived or 4 s have passed, which is beyond the latest window. The
  // short wait in Next lets the loop look at the clock again when nothing comes.
  while (arrived.size() < cases.size() && Clock::now() - dropped < 4s) {
    Received r = watcher->Next(100ms);
    if (auto* p = r.as<mqtt::Publish>())
      arrived[p->Topic] = std::chrono::duration_cast<Millis>(Clock::now() - dropped);
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto it = arrived.find(std::string("wd/") + tc.id);
    ASSERT_NE(it, arrived.end()) << "will never published";
    EXPECT_GE(it->second, tc.earliest);
    EXPECT_LE(it->second, tc.latest);
  }
}

TEST(WillsV5, ReconnectWithinTheDelayCancelsIt) {
  BrokerFixture f;
  ASSIGN_OK(watcher, f.Connect(mqtt::Level5, "wc-watch"));
  ASSERT_OK(watcher->Subscribe("wc/#", 0));
  mqtt::Connect c = PersistentConnect(mqtt::Level5, "wc", 60);
  c.Will = MakeWill("wc/t", "never", 0);
  c.Will->Props.emplace();
  c.Will->Props->WillDelay = 1;
  ASSIGN_OK(first, f.Connect(mqtt::Level5, c));
  first->CloseAbruptly();
  // Wait until the broker has noticed the loss; otherwise the next CONNECT could take over a
  // connection still held to be online, and no pending will delay would be tested.
  ASSERT_TRUE(BrokerFixture::Eventually([&] {
    auto s = f.B().GetSession("wc");
    return s && !s->Online();
  }));
  mqtt::Connack ack;
  ASSIGN_OK(second, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, "wc", 60), &ack));
  EXPECT_TRUE(ack.SessionPresent);
  // The delay is 1 s and the session expiry of 60 s does not shorten it, so 1.8 s of silence
  // covers the moment at which an uncancelled will would have come.
  EXPECT_OK(watcher->ExpectNothing(1800ms));
}

class Sessions : public ByLevel {};

// Resuming: unacknowledged messages are sent again with DUP, then what was queued meanwhile.
TEST_P(Sessions, ResumeResendsUnacknowledgedThenQueuedMessages) {
  BrokerFixture f;
  ASSIGN_OK(pub, f.Connect(level(), "res-pub"));
  {
    ASSIGN_OK(sub, f.Connect(level(), PersistentConnect(level(), "res-sub")));
    // Has to be set before the publish: an automatic PUBACK for m1 would leave nothing to resend.
    sub->SetAutoAck(false);
    ASSERT_OK(sub->Subscribe("res/t", 1));
    ASSERT_OK(pub->Publish("res/t", "m1", 1));
    ASSIGN_OK(m1, sub->ExpectPublish());
    EXPECT_FALSE(m1.Dup);
    sub->CloseAbruptly();  // m1 stays unacknowledged
  }
  // m2 and m3 must find the session offline. Sent earlier, they could go out on the dying
  // connection and later return with DUP set, which the loop below rejects.
  ASSERT_TRUE(BrokerFixture::Eventually([&] {
    auto s = f.B().GetSession("res-sub");
    return s && !s->Online();
  }));
  ASSERT_OK(pub->Publish("res/t", "m2", 1));
  ASSERT_OK(pub->Publish("res/t", "m3", 1));
  ASSERT_OK(pub->Publish("res/t", "lost", 0));  // offline sessions get no QoS 0

  mqtt::Connack ack;
  ASSIGN_OK(back, f.Connect(level(), PersistentConnect(level(), "res-sub"), &ack));
  EXPECT_TRUE(ack.SessionPresent);
  ASSIGN_OK(again, back->ExpectPublish());
  EXPECT_EQ(again.Payload.view(), "m1");
  EXPECT_TRUE(again.Dup);
  // These were queued and never sent before, so unlike m1 they arrive without DUP.
  for (const char* want : {"m2", "m3"}) {
    ASSIGN_OK(m, back->ExpectPublish());
    EXPECT_EQ(m.Payload.view(), want);
    EXPECT_FALSE(m.Dup);
  }
  EXPECT_OK(back->ExpectNothing(200ms));

  // Clean start throws the session away: no subscription, nothing present.
  ASSERT_OK(back->Disconnect());
  ASSERT_OK(back->ExpectClosed());
  // The session is offline but still exists, so m4 is queued for it. The final silence thus covers
  // two things: the queue with m4 is gone, and m5 finds no subscription.
  ASSERT_OK(pub->Publish("res/t", "m4", 1));
  mqtt::Connect clean = PersistentConnect(level(), "res-sub");
  clean.CleanStart = true;
  ASSIGN_OK(fresh, f.Connect(level(), clean, &ack));
  EXPECT_FALSE(ack.SessionPresent);
  ASSERT_OK(pub->Publish("res/t", "m5", 1));
  EXPECT_OK(fresh->ExpectNothing(200ms));
}

// The plain Connect asks for a clean start and no lasting session, so nothing may be left to
// resume after the DISCONNECT.
TEST_P(Sessions, NonPersistentSessionEndsWithItsConnection) {
  BrokerFixture f;
  {
    ASSIGN_OK(c, f.Connect(level(), "np"));
    ASSERT_OK(c->Subscribe("np/t", 1));
    ASSERT_OK(c->Disconnect());
    ASSERT_OK(c->ExpectClosed());
  }
  // The client can see the close before the broker has dropped the session, hence the polling.
  ASSERT_TRUE(BrokerFixture::Eventually([&] { return f.B().GetSession("np") == nullptr; }));
  // Asking to resume finds nothing.
  mqtt::Connack ack;
  ASSIGN_OK(again, f.Connect(level(), PersistentConnect(level(), "np"), &ack));
  EXPECT_FALSE(ack.SessionPresent);
}
INSTANTIATE_BY_LEVEL(Sessions);

// Two sessions differ only in their expiry, 1 s and 60 s. The long one is the control: it shows
// that maintenance removes a session for its age and not just for being offline.
TEST(SessionsV5, ExpiredSessionIsRemovedByMaintenance) {
  BrokerFixture f;
  for (const auto& [id, expiry] : {std::pair{"se-short", 1u}, std::pair{"se-long", 60u}}) {
    ASSIGN_OK(c, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, id, expiry)));
    ASSERT_OK(c->Subscribe("se/t", 1));
    ASSERT_OK(c->Disconnect());
    // Expiry runs from the end of the connection, so each client must be fully gone before the
    // wait for the event starts.
    ASSERT_OK(c->ExpectClosed());
  }
  auto ev = f.WaitEvent("expired", "se-short");
  ASSERT_TRUE(ev.has_value()) << "a session with expiry 1 s was not reaped";
  EXPECT_EQ(ev->Detail, "session expired");
  EXPECT_EQ(f.B().GetSession("se-short"), nullptr);
  ASSERT_NE(f.B().GetSession("se-long"), nullptr);
  EXPECT_GE(f.B().stats().ClientsExpired.load(), 1u);

  mqtt::Connack ack;
  // The same outcome as a client sees it: the reaped id starts afresh, while the other one is
  // resumed.
  ASSIGN_OK(s1, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, "se-short"), &ack));
  EXPECT_FALSE(ack.SessionPresent);
  ASSIGN_OK(s2, f.Connect(mqtt::Level5, PersistentConnect(mqtt::Level5, "se-long"), &ack));
  EXPECT_TRUE(ack.SessionPresent);
}

}  // namespace
}  // namespace qyl::itest
