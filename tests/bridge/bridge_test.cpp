// Bridges between two in-process instances of this broker (and, in mosquitto_test.cpp, against
// Mosquitto): both directions, TLS with a test CA, reconnection, the remote's limits, refusals,
// loop prevention and reloads.
#include "bridge/manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/testutil.hpp"

namespace qyl::bridge {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// After one case on plain text helpers, the cases drive a bridge manager that joins a local broker
// to a remote, which is a second in-process broker, a raw or scripted socket, or a port where
// nothing listens. Control goes in through Reload, which takes the complete list of bridges.
// Results are read from the local broker's event ring, from GetStatus, from a captured log and
// from test clients on either side. Links come up in the background, so a case waits for an event
// before it relies on a state. The local broker is declared before the manager, which is therefore
// destroyed first.
TEST(BridgeText, AddressesDurationsBackoffAndReasons) {
  struct AddrCase {
    std::string in;
    bool tls;
    std::string want;
  };
  for (const auto& c : {AddrCase{"broker.example", true, "broker.example:8883"},
                        AddrCase{" broker.example ", false, "broker.example:1883"},
                        AddrCase{"2001:db8::10", false, "[2001:db8::10]:1883"},
                        AddrCase{"[::1]", true, "[::1]:8883"},
                        AddrCase{"10.0.0.1:1999", true, "10.0.0.1:1999"}})
    EXPECT_EQ(effectiveAddress(c.in, c.tls), c.want) << c.in;

  struct DurCase {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Durations are cut, not rounded: 59.9 s gives 59 s, 61 s gives one minute without the odd
  // second, and 50 h 59 min gives 2 days 2 h. A negative span shows as 0 s.
  for (const auto& c : {DurCase{-1s, "0 с"}, DurCase{59900ms, "59 с"}, DurCase{61s, "1 мин"},
                        DurCase{3h + 5min + 59s, "3 ч 5 мин"}, DurCase{50h + 59min, "2 сут 2 ч"}})
    EXPECT_EQ(humanDuration(c.d), c.want);

  // The wait doubles from 1 s: attempts 0 to 4 give 1, 2, 4, 8 and 16. Attempt 5 would give 32 but
  // is capped at 30, and so are the later ones.
  std::vector<long> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(backoff(i).count());
  EXPECT_EQ(steps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));

  // A flag on the error decides the text before its own words do: with readDeadline set, "x" does
  // not appear, and the keep alive passed in is quoted beside the 65 s limit.
  LinkError silent{"x"};
  silent.readDeadline = true;
  EXPECT_EQ(describeErr(silent, 30), "удалённый брокер молчит дольше 65 с (keep alive 30 с)");
  EXPECT_EQ(describeErr(LinkError{"x", boost::asio::error::connection_refused}, 30),
            "удалённый брокер не принимает подключения (порт закрыт)");
  EXPECT_EQ(describeErr(LinkError{"x", boost::asio::error::eof}, 30),
            "удалённый брокер закрыл соединение без DISCONNECT");
  // The same text is expected when the remote accepts the connection but never sends a CONNACK,
  // see SilentServerHitsTheConnackTimeout.
  LinkError dial{"x", boost::asio::error::timed_out};
  dial.dialTimeout = true;
  EXPECT_EQ(describeErr(dial, 30), "таймаут подключения к удалённому брокеру");
  // With no flag and no error code set, the error's own text comes through unchanged.
  EXPECT_EQ(describeErr(LinkError{"its own text"}, 30), "its own text");
}

// Both directions, with prefixes, at both levels, over TCP and over TLS verified with a test CA.
TEST_F(BridgePair, BothDirectionsAtBothLevelsOverTcpAndTls) {
  // Each of the four combinations gets new brokers and a new manager, so events and counters start
  // empty and the exact counts below hold.
  for (std::uint8_t level : {mqtt::Level311, mqtt::Level5}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + (tls ? " tls" : " tcp"));
      Remote remote(tls ? Certs().server : nullptr);
      Local local;
      Config c = config("b", remote.Port(), level);
      c.TLS = tls;
      c.Rules = BothRules();
      auto m = local.Manager(Certs().caFile);
      m->Reload({c});
      ASSERT_TRUE(local.WaitEvent("bridge_up", "b")) << local.Describe();

      checkBothDirections(local, remote, level);
      // An ASSERT inside a helper only returns from that helper, so the failure has to be looked
      // up here to end the test.
      if (HasFatalFailure()) return;

      auto st = m->GetStatus();
      ASSERT_EQ(st.size(), 1u);
      EXPECT_TRUE(st[0].Connected);
      // checkBothDirections publishes one message on each side, so each counter ends at exactly 1.
      // A message that looped or was echoed would raise one of them to 2.
      EXPECT_EQ(st[0].MsgsOut, 1u);
      EXPECT_EQ(st[0].MsgsIn, 1u);
      m->Close();
      // Closing a connected bridge reports bridge_down as well, with its own text and the time the
      // link was up. The kind alone therefore does not tell a stop from a failure; the detail
      // does.
      EXPECT_TRUE(local.WaitEvent([](const broker::Event& e) {
        return e.Kind == "bridge_down" && e.Detail.starts_with("мост остановлен (на связи был ");
      }));
    }
  }
}

TEST_F(BridgePair, TlsVerifiesTheCertificateAndHostUnlessSkipped) {
  struct Case {
    const char* what;
    std::shared_ptr<net::TlsContext> server;
    std::string caFile;
    bool skip;
    bool up;
  };
  const Case cases[] = {
      {"test CA, right address", Certs().server, Certs().caFile, false, true},
      {"another CA", Certs().server, Certs().otherCaFile, false, false},
      {"name not in the certificate", Certs().wrongName, Certs().caFile, false, false},
      {"another CA, check skipped", Certs().server, Certs().otherCaFile, true, true},
      {"wrong name, check skipped", Certs().wrongName, Certs().caFile, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Remote remote(c.server);
    Local local;
    Config cfg = config("t", remote.Port(), mqtt::Level5);
    cfg.TLS = true;
    cfg.TLSSkipVerify = c.skip;
    auto m = local.Manager(c.caFile);
    m->Reload({cfg});
    if (c.up) {
      EXPECT_TRUE(local.WaitEvent("bridge_up", "t")) << local.Describe();
    } else {
      auto down = local.WaitEvent("bridge_down", "t");
      ASSERT_TRUE(down) << local.Describe();
      // Only the fixed beginning is compared; the TLS reason that follows is left open and printed
      // if the check fails.
      EXPECT_TRUE(down->Detail.starts_with("не удалось подключиться: TLS-подключение не удалось: ")) << down->Detail;
      EXPECT_FALSE(m->GetStatus()[0].Connected);
    }
  }
}

// The remote goes away and comes back on the same port: one report of the loss, reconnection, and
// every QoS 1 message published meanwhile arrives.
TEST_F(BridgePair, RemoteRestartLosesNoQos1Message) {
  for (std::uint8_t level : {mqtt::Level311, mqtt::Level5}) {
    SCOPED_TRACE(int(level));
    auto remote = std::make_unique<Remote>();
    // The port is remembered because the bridge's address is fixed in its configuration: the
    // second Remote has to listen on the same one to be found again.
    const std::uint16_t port = remote->Port();
    Local local;
    Config c = config("r", port, level);
    c.Rules = {rule("data/#", "out", 1)};
    auto m = local.Manager();
    m->Reload({c});
    ASSERT_TRUE(local.WaitEvent("bridge_up", "r"));
    auto lpub = local.Client("lpub", level);

    auto rsub = remote->Client("rsub", level);
    ASSERT_TRUE(rsub->Subscribe("data/#", 1));
    // The first 100 are received in full before the remote goes, so none of them is still waiting
    // in the bridge when the outage starts.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(lpub->Publish("data/" + std::to_string(i), "x", 1));
    std::set<std::string> seen;
    ASSERT_TRUE(receiveAll(*rsub, 100, seen)) << seen.size();
    rsub.reset();

    remote.reset();
    // Generous: on a loaded machine the remote's shutdown alone can take seconds.
    ASSERT_TRUE(local.WaitEvent(
        [](const broker::Event& e) { return e.Kind == "bridge_down" && e.Detail.starts_with("соединение потеряно: "); },
        20s))
        << local.Describe();
    // The remote is gone by now, so these 200 can arrive later only if the bridge held them in the
    // meantime.
    for (int i = 100; i < 300; ++i) ASSERT_TRUE(lpub->Publish("data/" + std::to_string(i), "x", 1));
    std::this_thread::sleep_for(1500ms);  // a failed attempt at 1 s; the next comes at 3 s
    // The pause ends between two attempts, which leaves about 1.5 s to start the remote and
    // subscribe before the bridge connects. Messages sent to it earlier would meet a broker
    // without a subscriber and never be counted.
    remote = std::make_unique<Remote>(nullptr, port);
    rsub = remote->Client("rsub", level);
    ASSERT_TRUE(rsub->Subscribe("data/#", 1));
    // The bridge_up of the first connection is still in the ring, so the condition also asks for
    // the words about a break in the link, which only the reconnection carries.
    ASSERT_TRUE(local.WaitEvent(
        [](const broker::Event& e) { return e.Kind == "bridge_up" && e.Detail.find("перерыв в связи") != std::string::npos; },
        40s))
        << local.Describe();
    // receiveAll counts what the set already holds. With the 100 earlier topics left in it, it
    // would stop after 100 new ones instead of 200.
    seen.clear();
    ASSERT_TRUE(receiveAll(*rsub, 200, seen)) << seen.size();
    // The loss is reported once, the refused attempts that followed once, not each time.
    auto downs = local.Events([](const broker::Event& e) { return e.Kind == "bridge_down"; });
    EXPECT_EQ(downs.size(), 2u) << local.Describe();
    m->Close();
  }
}

// A QoS 1 message the remote has not acknowledged when the connection drops is sent again, marked
// DUP, on the next connection; an acknowledged one is not. At 5.0 without clean start the CONNECT
// asks the remote to keep the session, and announces the largest packet the bridge takes.
TEST_F(BridgePair, UnacknowledgedMessagesAreResentWithDupAfterReconnect) {
  ScriptedRemote srv;
  Local local;
  Config c = config("d", srv.Port(), mqtt::Level5);
  c.CleanStart = false;
  c.Rules = {rule("d/#", "out", 1)};
  auto m = local.Manager();
  m->Reload({c});

  // Plays the remote's half of a connection: accepts, expects a CONNECT and answers with a
  // CONNACK. It gives the CONNECT back for checking, or nothing when a step fails. The flag tells
  // the bridge whether the remote still has its session: false at first, since there is none yet,
  // and true after the drop.
  auto handshake = [&](bool sessionPresent) -> std::optional<mqtt::Connect> {
    if (!srv.Accept(itest::kWait)) return std::nullopt;
    auto p = srv.Read(mqtt::Level5);
    if (!p || !std::holds_alternative<mqtt::Connect>(*p)) return std::nullopt;
    mqtt::Connack ack;
    ack.SessionPresent = sessionPresent;
    srv.Send(ack, mqtt::Level5);
    return std::get<mqtt::Connect>(*p);
  };
  auto first = handshake(false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->CleanStart);
  ASSERT_TRUE(first->Props);
  // In MQTT 5 this largest value means that the session does not expire, so the remote is asked to
  // keep it however long the bridge stays away.
  EXPECT_EQ(first->Props->SessionExpiry, std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_TRUE(first->Props->MaximumPacketSize.has_value());
  ASSERT_TRUE(local.WaitEvent("bridge_up", "d"));

  auto lpub = local.Client("lpub", mqtt::Level5);
  ASSERT_TRUE(lpub->Publish("d/1", "one", 1));
  ASSERT_TRUE(lpub->Publish("d/2", "two", 1));
  std::vector<mqtt::Publish> got;
  // The only rule is "out", so no SUBSCRIBE comes in between and the next two packets are the
  // publications themselves.
  for (int i = 0; i < 2; ++i) {
    auto p = srv.Read(mqtt::Level5);
    ASSERT_TRUE(p && std::holds_alternative<mqtt::Publish>(*p));
    got.push_back(std::get<mqtt::Publish>(*p));
  }
  EXPECT_EQ(got[0].Topic, "d/1");
  EXPECT_FALSE(got[0].Dup);
  EXPECT_EQ(got[1].QoS, 1);
  srv.Send(mqtt::Ack{mqtt::PUBACK, got[0].PacketID, 0, std::nullopt}, mqtt::Level5);
  // Gives the bridge time to take in the PUBACK for d/1. If it noticed the close first, d/1 would
  // still count as unacknowledged and be sent again too.
  std::this_thread::sleep_for(100ms);
  srv.CloseConn();  // d/2 was never acknowledged

  // The bridge returns by its own retry. Since the CONNACK now says that the session is present,
  // MQTT requires d/2 to come under its old packet identifier with DUP set.
  ASSERT_TRUE(handshake(true));
  auto again = srv.Read(mqtt::Level5);
  ASSERT_TRUE(again && std::holds_alternative<mqtt::Publish>(*again));
  const auto& p = std::get<mqtt::Publish>(*again);
  EXPECT_EQ(p.Topic, "d/2");
  EXPECT_TRUE(p.Dup);
  EXPECT_EQ(p.PacketID, got[1].PacketID);
  srv.Send(mqtt::Ack{mqtt::PUBACK, p.PacketID, 0, std::nullopt}, mqtt::Level5);
  // d/2 has been acknowledged just above, so nothing is left to resend and any packet within these
  // 300 ms would be one too many.
  EXPECT_FALSE(srv.Read(mqtt::Level5, 300ms)) << "d/1 was acknowledged and must not come again";
}

// Reconnection waits grow 1, 2, 4 s, and one failure reason is reported once.
TEST_F(BridgePair, BackoffGrowsAndARepeatedFailureIsReportedOnce) {
  // This server takes the TCP connection and hangs up after the first bytes, so an attempt fails
  // while waiting for the CONNACK, and each accept marks the start of one attempt.
  RawServer srv(RawServer::Mode::CloseAfterFirstBytes);
  Local local;
  auto m = local.Manager();
  m->Reload({config("k", srv.Port(), mqtt::Level311)});
  // Four accepts are needed for three gaps, which add up to 1 + 2 + 4 = 7 s; 12 s leaves room for
  // a slow machine.
  ASSERT_TRUE(srv.WaitAccepts(4, 12s));
  const auto t = srv.AcceptTimes();
  const double gaps[] = {secondsBetween(t[0], t[1]), secondsBetween(t[1], t[2]), secondsBetween(t[2], t[3])};
  EXPECT_NEAR(gaps[0], 1.0, 0.5);
  EXPECT_NEAR(gaps[1], 2.0, 0.5);
  EXPECT_NEAR(gaps[2], 4.0, 0.5);
  auto downs = local.Events([](const broker::Event& e) { return e.Kind == "bridge_down"; });
  // At least three attempts have failed by now, all for the same reason, yet the ring must hold a
  // single report.
  ASSERT_EQ(downs.size(), 1u) << local.Describe();
  EXPECT_EQ(downs[0].Detail, "не удалось подключиться: удалённый брокер закрыл соединение без DISCONNECT");
  EXPECT_EQ(downs[0].Listener, "bridge");
  EXPECT_EQ(downs[0].Remote, "127.0.0.1:" + std::to_string(srv.Port()));
  auto st = m->GetStatus();
  // The status keeps the link's own wording with the bare EOF, while the event above carries the
  // text that describeErr makes of it.
  EXPECT_EQ(st[0].LastError, "ответ на CONNECT не получен: EOF");
}

// While the remote is away the queue keeps what fits; the rest is dropped and counted, and the
// drop is reported once, not once per message.
TEST_F(BridgePair, AFullQueueDropsCountsAndReportsOnce) {
  Local local;
  auto o = bridge::Manager::Options();
  o.queueCapacity = 5;
  // Built directly because Local::Manager has no parameter for the queue's capacity.
  bridge::Manager m(local.B().shared_from_this(), nullptr, o);
  Config c = config("q", testing::FreePort(), mqtt::Level311);  // nothing listens there
  c.Rules = {rule("q/#", "out", 1)};
  m.Reload({c});
  ASSERT_TRUE(local.WaitEvent("bridge_down", "q"));
  auto lpub = local.Client("lpub", mqtt::Level311);
  // Nothing drains the queue, so five of the eight messages fit and 8 - 5 = 3 are dropped, the
  // count waited for next.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(lpub->Publish("q/" + std::to_string(i), "x", 1));
  ASSERT_TRUE(Local::Eventually([&] { return m.GetStatus()[0].Dropped == 3; })) << m.GetStatus()[0].Dropped;
  auto errs = local.Events([](const broker::Event& e) { return e.Kind == "bridge_error"; });
  ASSERT_EQ(errs.size(), 1u);
  // The event is written at the first drop and not updated, so its text says 1 although the
  // counter has reached 3.
  EXPECT_EQ(errs[0].Detail, "очередь на удалённый брокер переполнена, отброшено сообщений: 1");
  m.Close();
}

// The TCP connection succeeds here and then nothing is ever sent, so the timeout has to cover the
// wait for the CONNACK too, not just the dialling. It is cut to 1 s to keep the test short.
TEST_F(BridgePair, SilentServerHitsTheConnackTimeout) {
  RawServer srv(RawServer::Mode::Silent);
  Local local;
  auto m = local.Manager("", 1s);
  m->Reload({config("s", srv.Port(), mqtt::Level5)});
  auto down = local.WaitEvent("bridge_down", "s");
  ASSERT_TRUE(down) << local.Describe();
  EXPECT_EQ(down->Detail, "не удалось подключиться: таймаут подключения к удалённому брокеру");
}

// A remote with a Receive Maximum of 2 never gets a third unacknowledged message (it would cut the
// connection), yet all messages arrive; its Maximum QoS and Retain Available are honoured too.
TEST_F(BridgePair, HonoursTheRemotesConnackLimits) {
  auto o = testing::ServerFixture::Options();
  o.ReceiveMaximum = 2;
  o.MaxQoS = 1;
  o.RetainAvailable = false;
  Remote remote(nullptr, 0, o);
  Local local;
  Config c = config("lim", remote.Port(), mqtt::Level5);
  c.Rules = {rule("q/#", "out", 1)};
  auto m = local.Manager();
  m->Reload({c});
  ASSERT_TRUE(local.WaitEvent("bridge_up", "lim"));
  auto rsub = remote.Client("rsub", mqtt::Level5);
  ASSERT_TRUE(rsub->Subscribe("q/#", 1));
  auto lpub = local.Client("lpub", mqtt::Level5);
  // Pushing 300 messages through a window of two makes the bridge wait for acknowledgements again
  // and again. The first one is published with retain, which MQTT 5 forbids sending to a remote
  // that announced it as unavailable, so the bridge has to clear the flag and still deliver the
  // message.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(lpub->Publish("q/" + std::to_string(i), "v", 1, i == 0));
  std::set<std::string> seen;
  EXPECT_TRUE(receiveAll(*rsub, 300, seen)) << seen.size();
  EXPECT_TRUE(m->GetStatus()[0].Connected);
  // Being connected at the end is not proof enough: after a cut the bridge would have reconnected.
  // Only the absence of bridge_down shows that no limit was exceeded on the way.
  EXPECT_TRUE(local.Events([](const broker::Event& e) { return e.Kind == "bridge_down"; }).empty())
      << local.Describe();
}

// One of two "in" rules is refused. The refusal is reported as an event that names the filter and
// the reason code, while the log line gives the totals for the whole set of subscriptions.
TEST_F(BridgePair, PartlyRefusedSubscriptions) {
  auto o = testing::ServerFixture::Options();
  o.SysAvailable = false;  // "$SYS/#" is refused with 0x87
  Remote remote(nullptr, 0, o);
  // Declared before Local because the logger writes through a pointer to it, so the stream has to
  // outlive the broker and the manager.
  std::ostringstream logs;
  Local local(std::make_shared<Logger>(LogLevel::Info, false, &logs));
  Config c = config("p", remote.Port(), mqtt::Level5);
  c.Rules = {rule("a/#", "in", 1), rule("$SYS/#", "in", 0)};
  auto m = local.Manager();
  m->Reload({c});
  auto err = local.WaitEvent("bridge_error", "p");
  ASSERT_TRUE(err) << local.Describe();
  EXPECT_EQ(err->Detail, "удалённый брокер отказал в подписке на $SYS/#: 0x87 (Not authorized)");
  // The line is polled for, since seeing the event does not prove that the log has been written
  // yet.
  ASSERT_TRUE(Local::Eventually([&] { return logs.str().find("bridge subscriptions partly refused") != std::string::npos; }));
  EXPECT_NE(logs.str().find("granted=1 refused=1"), std::string::npos) << logs.str();
  m->Close();
  EXPECT_EQ(local.Events([](const broker::Event& e) { return e.Kind == "bridge_error"; }).size(), 1u);
}

// A message that came in over bridge A is not sent back over A (even with "both" at 3.1.1, which
// also draws a warning), but goes out over B; at 5.0 No Local keeps the remote from echoing.
TEST_F(BridgePair, LoopPrevention) {
  Remote r1, r2;
  std::ostringstream logs;
  Local local(std::make_shared<Logger>(LogLevel::Info, false, &logs));
  Config a = config("A", r1.Port(), mqtt::Level311);
  // MQTT 3.1.1 has no No Local option, so with a rule in both directions the remote can echo what
  // the bridge publishes. That is the reason for the warning checked below.
  a.Rules = {rule("loop/#", "both", 1)};
  Config b = config("B", r2.Port(), mqtt::Level5);
  b.Rules = {rule("loop/#", "out", 1)};
  auto m = local.Manager();
  m->Reload({a, b});
  ASSERT_TRUE(local.WaitEvent("bridge_up", "A"));
  ASSERT_TRUE(local.WaitEvent("bridge_up", "B"));
  EXPECT_NE(logs.str().find("мост на MQTT 3.1.1 с правилом «в обе стороны»"), std::string::npos) << logs.str();

  auto r1sub = r1.Client("r1sub", mqtt::Level5);
  ASSERT_TRUE(r1sub->Subscribe("loop/#", 1));
  auto r2sub = r2.Client("r2sub", mqtt::Level5);
  ASSERT_TRUE(r2sub->Subscribe("loop/#", 1));
  // The message travels from r1 through bridge A into the local broker, and from there through
  // bridge B to r2.
  auto r1pub = r1.Client("r1pub", mqtt::Level5);
  ASSERT_TRUE(r1pub->Publish("loop/x", "1", 1));
  auto at2 = r2sub->ExpectPublish();
  ASSERT_TRUE(at2) << at2.error().Text();
  EXPECT_EQ(at2->Topic, "loop/x");
  auto first = r1sub->ExpectPublish();  // the original publication
  ASSERT_TRUE(first);
  EXPECT_FALSE(r1sub->ExpectPublish(500ms)) << "bridge A sent the message back where it came from";

  // At 5.0 a "both" rule does not bring our own publication back either.
  Remote r3;
  Config c = config("C", r3.Port(), mqtt::Level5);
  c.Rules = {rule("echo/#", "both", 1)};
  // A and B are listed again, unchanged, because Reload takes the full set: a bridge left out of
  // the list is removed.
  m->Reload({a, b, c});
  ASSERT_TRUE(local.WaitEvent("bridge_up", "C"));
  auto lsub = local.Client("lsub", mqtt::Level5);
  ASSERT_TRUE(lsub->Subscribe("echo/#", 1));
  auto lpub = local.Client("lpub", mqtt::Level5);
  ASSERT_TRUE(lpub->Publish("echo/1", "e", 1));
  // This first copy is the local broker's own delivery to lsub. A second one could only have come
  // back through bridge C.
  ASSERT_TRUE(lsub->ExpectPublish());
  EXPECT_FALSE(lsub->ExpectPublish(500ms)) << "the remote echoed the bridge's publication";
  for (const auto& s : m->GetStatus()) {
    if (s.Name == "C") {
      // Confirms it at the bridge itself: nothing was counted as coming in over C.
      EXPECT_EQ(s.MsgsIn, 0u);
    }
  }
}

// A reload restarts only what changed: the unchanged bridge keeps its connection and its queue.
TEST_F(BridgePair, ReloadRestartsOnlyChangedBridges) {
  Remote r1, r2;
  Local local;
  Config keep = config("keep", r1.Port(), mqtt::Level5);
  keep.Rules = {rule("k/#", "out", 1)};
  Config change = config("change", r2.Port(), mqtt::Level5);
  change.Rules = {rule("c/#", "out", 1)};
  auto m = local.Manager();
  m->Reload({keep, change});
  ASSERT_TRUE(local.WaitEvent("bridge_up", "keep"));
  ASSERT_TRUE(local.WaitEvent("bridge_up", "change"));
  // Looks up when a bridge's current state began. An equal value before and after the reload means
  // that the connection was not replaced; an unknown name gives a default Time.
  auto sinceOf = [&](const std::string& name) {
    for (const auto& s : m->GetStatus())
      if (s.Name == name) return s.Since;
    return Time{};
  };
  const Time keptSince = sinceOf("keep");

  // The keep alive is the only field that differs from the running configuration, and that is
  // enough to restart this bridge.
  change.KeepAlive = 45;
  Config unnamed = config("", r2.Port(), mqtt::Level5);
  // The two entries share a name and are told apart on the remote by client ID: the first runs
  // under the default, qyl-bridge-dup, and the later one sets its own.
  Config dupFirst = config("dup", r2.Port(), mqtt::Level5);
  Config dupLater = config("dup", r2.Port(), mqtt::Level5);
  dupLater.ClientID = "dup-later";
  m->Reload({keep, change, unnamed, dupFirst, dupLater});
  auto st = m->GetStatus();
  // Five entries go in and three come out: "keep", "change" and a single "dup".
  ASSERT_EQ(st.size(), 3u) << "unnamed skipped, one of the duplicates kept";
  EXPECT_EQ(sinceOf("keep"), keptSince);
  ASSERT_TRUE(local.WaitEvent([](const broker::Event& e) { return e.Kind == "bridge_down" && e.ClientID == "change"; }));
  EXPECT_TRUE(local.Events([](const broker::Event& e) { return e.Kind == "bridge_down" && e.ClientID == "keep"; }).empty());
  // The status shows only the shared name, so the remote's sessions are asked which entry runs:
  // the later one must have a session and the earlier one none.
  ASSERT_TRUE(Local::Eventually([&] {
    return r2.B().GetSession("dup-later") != nullptr && r2.B().GetSession("qyl-bridge-dup") == nullptr;
  })) << "the earlier duplicate must not run";

  // An empty list stops every bridge, and the status is already empty when Reload returns.
  m->Reload({});
  EXPECT_TRUE(m->GetStatus().empty());
}

}  // namespace
}  // namespace qyl::bridge
