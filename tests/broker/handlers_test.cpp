// The handshake and the packet handlers: their pure pieces, and whole exchanges driven through
// an in-memory connection on a single-threaded event loop, with a scriptable authenticator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "broker/auth.hpp"
#include "broker/broker.hpp"
#include "broker/client.hpp"
#include "broker/options.hpp"
#include "mqtt/codec.hpp"
#include "net/conn.hpp"

namespace qyl::broker {
namespace {

using namespace std::chrono_literals;

// ================================================================ pure pieces

TEST(ConnackFor, Level4CarriesNoProperties) {
  // The assigned identifier is set although level 3.1.1 has no property block to report it in, so
  // an absent Props shows that the version decides, not a lack of anything to announce.
  ConnackFacts f;
  f.version = mqtt::Level311;
  f.sessionPresent = true;
  f.assignedID = true;
  f.clientID = "qyl-x";
  const mqtt::Connack a = connackFor(DefaultOptions(), f);
  EXPECT_TRUE(a.SessionPresent);
  EXPECT_EQ(a.ReasonCode, 0);
  EXPECT_FALSE(a.Props.has_value());
}

TEST(ConnackFor, Level5AnnouncesLimitsAndWhatWasNegotiated) {
  Options o = DefaultOptions();
  ConnackFacts f;
  f.version = mqtt::Level5;
  f.clientID = "dev1";

  // Defaults: the always-present properties; no Maximum QoS at 2; nothing client-specific.
  mqtt::Connack a = connackFor(o, f);
  ASSERT_TRUE(a.Props);
  // One expected set serves the first two steps: it is compared whole, then edited field by field,
  // so a property added to the answer without being expected here fails the test as surely as a
  // missing one.
  mqtt::Properties want;
  want.ReceiveMaximum = 256;
  want.TopicAliasMaximum = 32;
  want.RetainAvailable = 1;
  want.WildcardSubAvail = 1;
  want.SubscriptionIDAvail = 1;
  want.SharedSubAvail = 1;
  want.MaximumPacketSize = 1048576;
  EXPECT_EQ(*a.Props, want);

  // Every optional property.
  o.MaxQoS = 1;
  // A limit of 0 means that no limit is announced: the property disappears, which is why the
  // expected value is reset below instead of being set to 0.
  o.MaxPacketSize = 0;
  o.ServerKeepAlive = 30;
  o.RetainAvailable = false;
  o.SharedSubAvailable = false;
  f.assignedID = true;
  // The request (4294967295) and the grant (86400) differ, and this difference is what makes the
  // CONNACK carry a Session Expiry. The next step makes them equal and the property goes away.
  f.requestedExpiry = 4294967295u;
  f.grantedExpiry = 86400;
  f.responseInfo = true;
  f.authMethod = "SCRAM";
  f.authData = "final";
  a = connackFor(o, f);
  want.MaximumPacketSize.reset();
  want.MaximumQoS = 1;
  want.RetainAvailable = 0;
  want.SharedSubAvail = 0;
  want.AssignedClientID = "dev1";
  want.ServerKeepAlive = 30;
  want.SessionExpiry = 86400;
  want.ResponseInfo = "qyl/response/dev1";
  want.AuthMethod = "SCRAM";
  want.AuthData = mqtt::Bytes::Copy("final");
  EXPECT_EQ(*a.Props, want);

  // A granted expiry equal to the request is not repeated; no data without a method.
  f.requestedExpiry = 100;
  f.grantedExpiry = 100;
  // Only the method is cleared. The authentication data is still "final", so its absence from the
  // answer shows that it depends on the method.
  f.authMethod.clear();
  a = connackFor(o, f);
  EXPECT_FALSE(a.Props->SessionExpiry);
  EXPECT_FALSE(a.Props->AuthMethod);
  EXPECT_FALSE(a.Props->AuthData);
}

TEST(Negotiation, SessionExpiryAndInflightWindow) {
  Options o = DefaultOptions();
  struct ExpiryCase {
    std::uint8_t version;
    bool clean;
    std::optional<std::uint32_t> requested;
    std::uint32_t max;
    std::uint32_t want;
  };
  // At level 5 the grant is the smaller of request and maximum, and no request means 0, whatever
  // the clean flag says. At level 4 the flag decides alone: clean gives 0, otherwise the session
  // gets the full maximum, for example 86400.
  const ExpiryCase expiries[] = {
      {5, true, std::nullopt, 86400, 0},       {5, true, 4294967295u, 86400, 86400},
      {5, false, 100, 86400, 100},             {5, false, 4294967295u, 4294967295u, 4294967295u},
      {4, true, std::nullopt, 86400, 0},       {4, false, std::nullopt, 86400, 86400},
      {4, false, std::nullopt, 4294967295u, 4294967295u},
  };
  for (const auto& c : expiries) {
    o.MaxSessionExpiry = c.max;
    EXPECT_EQ(grantedExpiry(o, c.version, c.clean, c.requested), c.want)
        << "v" << int(c.version) << " clean=" << c.clean << " max=" << c.max;
  }

  struct WindowCase {
    std::uint16_t maxInflight;
    std::optional<std::uint16_t> client;
    std::uint16_t want;
  };
  // The window is the smaller of the server's and the client's limit, so 64 against 10 gives 10
  // and 64 against 1000 gives 64. A server limit of 0 sets no bound of its own: the client's 1000
  // passes unchanged, and without a client value the result stays 0, not some default.
  const WindowCase windows[] = {
      {64, std::nullopt, 64}, {64, 10, 10}, {64, 1000, 64}, {0, 1000, 1000}, {0, std::nullopt, 0},
  };
  for (const auto& c : windows) {
    o.MaxInflight = c.maxInflight;
    EXPECT_EQ(inflightWindow(o, c.client), c.want) << "MaxInflight=" << c.maxInflight;
  }
}

TEST(CheckSubscription, OptionChecksInOrder) {
  struct Case {
    const char* filter;
    bool noLocal;
    std::function<void(Options&)> set;
    std::uint8_t want;
  };
  const auto none = [](Options&) {};
  // Each row trips one check, except where the order itself is tested. The wildcard and $SYS
  // checks look behind a share prefix: "$share/g/#" is refused with 0xA2 and "$share/g/$SYS/x"
  // with 0x87, just like the bare filters. No Local on a shared filter gives 0x82, although the
  // same filter without it is accepted.
  const Case cases[] = {
      {"a/#", false, none, 0},
      {"a/#/b", false, none, 0x8F},
      {"", false, none, 0x8F},
      {"$share/g", false, none, 0x8F},
      {"$share/g/x", false, [](Options& o) { o.SharedSubAvailable = false; }, 0x9E},
      {"$share/g/x", true, none, 0x82},
      {"$share/g/x", false, none, 0},
      {"a/+", false, [](Options& o) { o.WildcardSubAvailable = false; }, 0xA2},
      {"$share/g/#", false, [](Options& o) { o.WildcardSubAvailable = false; }, 0xA2},
      {"a/b", false, [](Options& o) { o.WildcardSubAvailable = false; }, 0},
      {"$SYS/broker/uptime", false, [](Options& o) { o.SysAvailable = false; }, 0x87},
      {"$share/g/$SYS/x", false, [](Options& o) { o.SysAvailable = false; }, 0x87},
      {"$SYS/#", false, none, 0},
      // The shared check comes first: an invalid shared filter is 0x8F even with shares off.
      {"$share//a", false, [](Options& o) { o.SharedSubAvailable = false; }, 0x8F},
  };
  for (const auto& c : cases) {
    // Options start afresh for each row, so that a feature switched off by one setter cannot
    // decide the result of a later row.
    Options o = DefaultOptions();
    c.set(o);
    mqtt::Subscription s;
    s.Filter = c.filter;
    s.NoLocal = c.noLocal;
    EXPECT_EQ(checkSubscription(s, o), c.want) << c.filter;
  }
}

TEST(ForwardedProperties, KeepsOnlyWhatAPublishMayCarry) {
  mqtt::Properties in;
  in.PayloadFormat = 1;
  in.MessageExpiry = 60;
  in.ContentType = "text/plain";
  in.ResponseTopic = "r/t";
  in.CorrelationData = mqtt::Bytes::Copy("c");
  in.User = {{"k", "v"}};
  // From here on the properties concern one connection, one subscription or the will itself, and
  // none of them may appear in the result. The five above and the user properties must come
  // through unchanged.
  in.TopicAlias = 3;
  in.SubscriptionIDs = {7};
  in.WillDelay = 30;
  in.SessionExpiry = 10;
  auto out = forwardedProperties(std::optional<mqtt::Properties>(in));
  ASSERT_TRUE(out);
  mqtt::Properties want;
  want.PayloadFormat = 1;
  want.MessageExpiry = 60;
  want.ContentType = "text/plain";
  want.ResponseTopic = "r/t";
  want.CorrelationData = mqtt::Bytes::Copy("c");
  want.User = {{"k", "v"}};
  EXPECT_EQ(*out, want);

  // When nothing is left to forward the result is absent rather than an empty property set, the
  // same as for a message that had no properties at all.
  mqtt::Properties hopOnly;
  hopOnly.TopicAlias = 1;
  hopOnly.WillDelay = 5;
  EXPECT_FALSE(forwardedProperties(std::optional<mqtt::Properties>(hopOnly)));
  EXPECT_FALSE(forwardedProperties(std::nullopt));
}

// ================================================================ whole exchanges

// The two directions of one in-memory connection, touched only on the test's own thread (the
// event loop runs there too).
struct Pipe {
  std::vector<std::uint8_t> in;  // to the broker
  // Bytes before this position have been read by the broker. They stay in the buffer, so a test
  // can append more input at any time without disturbing the position.
  std::size_t inPos = 0;
  std::vector<std::uint8_t> out;  // from the broker
  // Says that no more input will follow. Bytes not yet read are still delivered first, because
  // ReadSome looks at this flag only when it has nothing to copy.
  bool eof = false;
  bool closed = false;
  // Tells a wake-up made by kick() from other ends of the timer wait, since both reach the handler
  // as the same cancellation error.
  bool kicked = false;
  // Empty until a PipeConn is built on the pipe, because the timer needs that connection's
  // executor. kick() dereferences it unchecked, so the connection must exist first; dial() sees to
  // that.
  std::optional<asio::steady_timer> wake;

  // The flag is set before the cancel so that the wait's handler, which the loop runs later, finds
  // it true. With no wait pending the kick has no lasting effect, and nothing is lost: the next
  // AsyncWaitReadable looks at the buffers before it waits.
  void kick() {
    kicked = true;
    wake->cancel();
  }
};

// The broker's end of a Pipe. The connection object is handed over to the broker while the test
// keeps the shared Pipe, so the written bytes and the closed flag can still be examined after the
// connection is gone.
class PipeConn final : public net::Conn {
 public:
  PipeConn(Executor_ ex, std::shared_ptr<Pipe> p) : ex_(ex), p_(std::move(p)) {
    p_->wake.emplace(ex_);
  }
  Executor_ Executor() override { return ex_; }
  void AsyncWaitReadable(net::Done done) override {
    // Closed is tested before pending data, so a wait on a closed connection fails even if unread
    // input remains.
    if (p_->closed) return complete(std::move(done), asio::error::bad_descriptor);
    if (p_->inPos < p_->in.size() || p_->eof) return complete(std::move(done), {});
    // Clears the mark of any earlier kick, which would otherwise make an unrelated cancellation of
    // this new wait look like a wake-up.
    p_->kicked = false;
    // The timer is never meant to expire by itself; it serves as a condition variable that only a
    // cancellation ends. Setting the expiry also cancels a wait still pending on it, so the pipe
    // supports one waiting reader at a time.
    p_->wake->expires_at(asio::steady_timer::time_point::max());
    // The callback sits in shared storage so that the timer handler can either call it or move it
    // on into a renewed wait.
    auto d = std::make_shared<net::Done>(std::move(done));
    p_->wake->async_wait([this, d](net::error_code ec) mutable {
      if (ec && !p_->kicked) return (*d)(asio::error::operation_aborted);
      // A kick says only that something changed. Starting over picks the outcome from the current
      // state: closed gives an error, new bytes or end of input give success, and if neither holds
      // the wait is armed again.
      AsyncWaitReadable(std::move(*d));
    });
  }
  size_t ReadSome(std::span<std::uint8_t> buf, net::error_code& ec) override {
    const std::size_t n = std::min(buf.size(), p_->in.size() - p_->inPos);
    // Nothing was copied: end of input if the peer has finished, otherwise would_block, which
    // tells the reader to wait and try again. An empty buffer takes this path too.
    if (n == 0) {
      ec = p_->eof ? net::error_code(asio::error::eof) : net::error_code(asio::error::would_block);
      return 0;
    }
    std::copy_n(p_->in.begin() + std::ptrdiff_t(p_->inPos), n, buf.begin());
    p_->inPos += n;
    ec = {};
    return n;
  }
  // The whole buffer is copied before the completion is posted, so there are no partial writes,
  // and the packets of consecutive writes lie in `out` in the order of the calls.
  void AsyncWrite(asio::const_buffer buf, net::Done done) override {
    if (p_->closed) return complete(std::move(done), asio::error::broken_pipe);
    const auto* d = static_cast<const std::uint8_t*>(buf.data());
    p_->out.insert(p_->out.end(), d, d + buf.size());
    complete(std::move(done), {});
  }
  void Cancel() override { p_->kick(); }
  void Close() override {
    // The flag comes before the kick so that a woken wait finds the connection closed. Bytes
    // already written stay in `out`, which lets a test read a final DISCONNECT after the close.
    p_->closed = true;
    p_->kick();
  }
  // The peer ends its side in turn, as a client does once it has our DISCONNECT.
  void ShutdownSend() override {
    p_->eof = true;
    p_->kick();
  }
  std::string RemoteAddr() const override { return "127.0.0.1:5555"; }

 private:
  // Completions never run inside the call that started the operation, as with a socket.
  void complete(net::Done done, net::error_code ec) {
    asio::post(ex_, [d = std::move(done), ec]() mutable { d(ec); });
  }

  Executor_ ex_;
  std::shared_ptr<Pipe> p_;
};

// An authenticator whose answers each test scripts; it records the threads it was called on.
class ScriptAuth final : public Authenticator {
 public:
  // By default everyone is accepted and the user name becomes the identity, so a test scripts only
  // the answer it is about.
  std::function<AuthResult(const AuthRequest&)> onAuthenticate = [](const AuthRequest& r) {
    AuthResult res;
    res.Identity = r.Username;
    return res;
  };
  std::function<AuthResult(const AuthRequest&)> onContinue = [](const AuthRequest&) { return AuthResult{}; };
  std::function<bool(std::string_view topic, bool publish)> allow = [](std::string_view, bool) { return true; };
  // Reported through Blocking(). When true, the broker makes its calls from a thread other than
  // the one running the loop.
  bool blocking = false;
  std::vector<std::thread::id> threads;
  std::vector<std::string> continued;  // AuthData of every Continue call
  std::vector<std::string> askedFor;   // the identity of every Authorize call
  // Guards the three recording vectors, which another thread may fill when `blocking` is set. The
  // scripted functions are read without it, so they must be set while no call is under way. Tests
  // read the vectors without it too, after the broker's answer has arrived.
  std::mutex mu;

  AuthResult Authenticate(const AuthRequest& req) override {
    note();
    return onAuthenticate(req);
  }
  bool Authorize(std::string_view identity, std::string_view, std::string_view topic, bool publish) override {
    note();
    {
      // note() has released the mutex by now; it is not recursive, so holding it across that call
      // would deadlock. The script then runs outside the lock.
      std::lock_guard lk(mu);
      askedFor.emplace_back(identity);
    }
    return allow(topic, publish);
  }
  AuthResult Continue(const AuthRequest& req) override {
    note();
    {
      std::lock_guard lk(mu);
      continued.push_back(req.AuthData);
    }
    return onContinue(req);
  }
  bool Blocking() const override { return blocking; }

 private:
  void note() {
    std::lock_guard lk(mu);
    threads.push_back(std::this_thread::get_id());
  }
};

// The test's side of one connection. The protocol level is kept here because both encoding and
// decoding depend on it.
struct Peer {
  std::shared_ptr<Pipe> pipe;
  std::uint8_t level = mqtt::Level5;
  // How far recv() has read in the broker's output. The output is never trimmed, so comparing this
  // with its size shows whether anything is left unread.
  std::size_t outPos = 0;
  // Set by the callback given to HandleConn. It is shared so that the callback has its own hold on
  // the flag and does not depend on the Peer still being there.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

class Exchange : public testing::Test {
 protected:
  // connectOf() sends no user name, so most tests need anonymous access; those about its refusal
  // switch it off again.
  void SetUp() override { opts.AllowAnonymous = true; }

  // Ends the input of every connection and runs the loop until each has reported its end, and only
  // then closes the broker, so the handlers finish while broker and loop still exist. With no
  // peers and no broker it does nothing, which allows a test to call it between cases and the
  // framework to call it again afterwards.
  void TearDown() override {
    for (auto& p : peers) {
      p->pipe->eof = true;
      p->pipe->kick();
    }
    pump([&] {
      for (auto& p : peers)
        if (!*p->ended) return false;
      return true;
    });
    if (b) b->Close();
    b.reset();
  }

  // Created on first use, so a test can edit `opts` and script `auth` before the first dial. Tests
  // that change options after that hand them over through SetOptions.
  Broker& broker() {
    if (!b) b = Broker::New(opts, auth);
    return *b;
  }

  // Runs the loop until `done` holds or the time is up; returns `done()`.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 2s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the loop runs and before the clock is read, so a condition
    // that already holds succeeds without handling any event, and one met just at the deadline
    // still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // The short limit makes the loop return even when no event is due, so that the deadline and
      // conditions changed outside the loop are looked at again about every 2 ms.
      io.run_one_for(2ms);
    }
    return true;
  }

  // Opens a connection without sending anything. The returned reference stays valid while later
  // dials grow `peers`, because the vector holds pointers and only those are moved.
  Peer& dial(std::uint8_t level = mqtt::Level5) {
    broker();
    auto p = std::make_unique<Peer>();
    p->pipe = std::make_shared<Pipe>();
    p->level = level;
    auto conn = std::make_unique<PipeConn>(io.get_executor(), p->pipe);
    b->HandleConn(std::move(conn), "tcp", [ended = p->ended] { *ended = true; });
    peers.push_back(std::move(p));
    return *peers.back();
  }

  static mqtt::Connect connectOf(std::string id, bool clean = true) {
    mqtt::Connect c;
    c.ClientID = std::move(id);
    c.CleanStart = clean;
    c.KeepAlive = 30;
    return c;
  }

  void send(Peer& p, const mqtt::Packet& pkt) {
    // A CONNECT carries its protocol version in its own body, and connectOf() does not set it. It
    // is therefore filled in on a copy from the peer's level; for the other packets the level is
    // just a parameter of the encoding.
    if (auto* c = std::get_if<mqtt::Connect>(&pkt)) {
      mqtt::Connect copy = *c;
      copy.Version = p.level;
      copy.Encode(p.level, p.pipe->in);
    } else {
      mqtt::EncodePacket(pkt, p.level, p.pipe->in);
    }
    p.pipe->kick();
  }

  // The next packet the broker wrote, or nothing when none came in time.
  std::optional<mqtt::Packet> recv(Peer& p, std::chrono::milliseconds timeout = 1s) {
    std::optional<mqtt::Packet> got;
    pump(
        [&] {
          std::span<const std::uint8_t> avail(p.pipe->out.data() + p.outPos, p.pipe->out.size() - p.outPos);
          auto fh = mqtt::ParseFixedHeader(avail);
          // An incomplete fixed header or body is no failure: the position stays where it is and
          // the loop runs on until the rest has been written.
          if (!fh || !fh->has_value() || avail.size() < (*fh)->total()) return false;
          const mqtt::FixedHeader h = **fh;
          // The body is copied because `out` may be reallocated by the broker's next write, while
          // the decoded packet can outlive this call.
          auto pkt = mqtt::DecodePacket(h.type, h.flags, mqtt::Bytes::Copy(avail.subspan(h.headerLen, h.remaining)),
                                        p.level);
          // Moves past the packet before the decoding result is checked. A packet that cannot be
          // decoded is thus reported once and skipped, and the caller gets nothing for it.
          p.outPos += h.total();
          EXPECT_TRUE(pkt.has_value()) << pkt.error().Text();
          if (pkt) got = std::move(*pkt);
          return true;
        },
        timeout);
    return got;
  }

  // Takes the next packet and requires it to be a T. A miss is recorded as a failure and a default
  // T is returned, so the test goes on to its remaining checks. A packet of another type is used
  // up all the same.
  template <class T>
  T expect(Peer& p, std::chrono::milliseconds timeout = 1s) {
    auto pkt = recv(p, timeout);
    if (!pkt) {
      ADD_FAILURE() << "nothing received";
      return T{};
    }
    if (!std::holds_alternative<T>(*pkt)) {
      ADD_FAILURE() << "received " << mqtt::PacketName(mqtt::PacketType(*pkt));
      return T{};
    }
    return std::get<T>(*pkt);
  }

  // Waits for the close and then requires every written byte to have been read through recv().
  // Packets a test expects before the close must therefore be taken first, or they count as
  // something more.
  bool closedWithNothingMore(Peer& p) {
    const bool closed = pump([&] { return p.pipe->closed; });
    return closed && p.outPos == p.pipe->out.size();
  }

  // A PINGREQ answered by the next packet proves that nothing else was sent and the connection
  // is still up.
  void expectQuietAndUp(Peer& p) {
    send(p, mqtt::Pingreq{});
    auto pkt = recv(p);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(mqtt::PacketType(*pkt), mqtt::PINGRESP);
  }

  Peer& connected(std::string id, std::uint8_t level = mqtt::Level5, mqtt::Connect c = {}) {
    Peer& p = dial(level);
    // A CONNECT passed in with an identifier is sent as it is and `id` is ignored. One without an
    // identifier is replaced entirely, so a test that wants to send an empty identifier has to
    // dial and send for itself.
    if (c.ClientID.empty()) c = connectOf(std::move(id));
    send(p, c);
    auto ack = expect<mqtt::Connack>(p);
    EXPECT_EQ(ack.ReasonCode, 0);
    return p;
  }

  // Looks at the events of the whole broker, not of one connection. In table tests that keep one
  // broker the counts therefore add up over all rows.
  std::vector<Event> events(const std::string& kind) {
    std::vector<Event> out;
    for (auto& e : b->events().Recent(0))
      if (e.Kind == kind) out.push_back(e);
    return out;
  }

  // The identifier stays 0 for QoS 0, where the packet has no identifier field; with QoS 1 or 2
  // the caller has to give one.
  static mqtt::Publish publishOf(std::string topic, std::string payload, std::uint8_t qos, std::uint16_t id = 0) {
    mqtt::Publish p;
    p.Topic = std::move(topic);
    p.Payload = mqtt::Bytes::Copy(payload);
    p.QoS = qos;
    p.PacketID = id;
    return p;
  }

  static mqtt::Ack ackOf(std::uint8_t kind, std::uint16_t id, std::uint8_t code = 0) {
    mqtt::Ack a;
    a.Kind = kind;
    a.PacketID = id;
    a.ReasonCode = code;
    return a;
  }

  static mqtt::Subscribe subscribeOf(std::uint16_t id, std::vector<std::pair<std::string, std::uint8_t>> filters) {
    mqtt::Subscribe s;
    s.PacketID = id;
    for (auto& [f, q] : filters) {
      mqtt::Subscription sub;
      sub.Filter = f;
      sub.QoS = q;
      s.Subscriptions.push_back(sub);
    }
    return s;
  }

  // A missing property block and a missing Reason String both give "", so the tables use an empty
  // text for "none must be sent".
  static std::string reasonString(const std::optional<mqtt::Properties>& p) {
    return p && p->ReasonString ? *p->ReasonString : std::string();
  }

  // Declared first and so destroyed last. The timers in the pipes belong to this loop and must be
  // gone before it is.
  asio::io_context io;
  // Keeps the loop from stopping when it runs out of work. A stopped io_context returns at once
  // from run_one_for without running anything until it is restarted, and pump() does not restart
  // it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  Options opts = DefaultOptions();
  std::shared_ptr<ScriptAuth> auth = std::make_shared<ScriptAuth>();
  std::shared_ptr<Broker> b;
  std::vector<std::unique_ptr<Peer>> peers;
};

// ---------------------------------------------------------------- handshake

TEST_F(Exchange, RefusedConnectsGetTheirCodeAndAreClosed) {
  struct Case {
    const char* name;
    std::uint8_t level;
    std::function<void(mqtt::Connect&)> edit;
    std::function<void(Options&, ScriptAuth&)> setup;
    // The same kind of refusal has two numberings: a refused login with 0x86 reaches a level 4
    // client as 4, and a keep-alive or will QoS beyond the limits as 3.
    std::uint8_t wire;     // reason code, or the level-4 return code
    const char* text;      // Reason String at level 5
  };
  const auto none = [](Options&, ScriptAuth&) {};
  // Builds an edit function for a will. The values are captured by copy, since the parameters are
  // gone when the edit is applied.
  const auto will = [](std::uint8_t qos, bool retain, std::string topic) {
    return [=](mqtt::Connect& c) {
      c.Will.emplace();
      c.Will->Topic = topic;
      c.Will->QoS = qos;
      c.Will->Retain = retain;
    };
  };
  const Case cases[] = {
      {"empty id without clean session", 4, [](mqtt::Connect& c) {
         c.ClientID.clear();
         c.CleanStart = false;
       }, none,
       2, ""},
      {"empty id not allowed", 5, [](mqtt::Connect& c) { c.ClientID.clear(); },
       [](Options& o, ScriptAuth&) { o.AllowZeroLengthClientID = false; }, 0x85,
       "zero-length client identifier not allowed"},
      {"identifier too long", 5, [](mqtt::Connect& c) { c.ClientID = std::string(129, 'x'); }, none, 0x85,
       "client identifier too long"},
      {"keep-alive above maximum", 4, [](mqtt::Connect& c) { c.KeepAlive = 61; },
       [](Options& o, ScriptAuth&) { o.MaxKeepAlive = 60; }, 3, ""},
      {"anonymous refused", 5, [](mqtt::Connect&) {}, [](Options& o, ScriptAuth&) { o.AllowAnonymous = false; }, 0x87,
       "anonymous access is disabled"},
      {"no reason string without problem information", 5,
       [](mqtt::Connect& c) {
         c.Props.emplace();
         // The client declines problem information, so the same refusal as in the row above keeps
         // its code 0x87 but loses its text.
         c.Props->RequestProblemInfo = 0;
       },
       [](Options& o, ScriptAuth&) { o.AllowAnonymous = false; }, 0x87, ""},
      {"authenticator refusal", 4, [](mqtt::Connect&) {},
       [](Options&, ScriptAuth& a) {
         a.onAuthenticate = [](const AuthRequest&) { return AuthResult{0x86, false, {}, {}, false, {}}; };
       },
       4, ""},
      {"will QoS above maximum", 4, will(2, false, "w"), [](Options& o, ScriptAuth&) { o.MaxQoS = 1; }, 3, ""},
      {"retained will while retain is off", 5, will(0, true, "w"),
       [](Options& o, ScriptAuth&) { o.RetainAvailable = false; }, 0x9A, "retained messages are disabled"},
      {"will topic not authorised", 5, will(0, false, "secret"),
       [](Options&, ScriptAuth& a) { a.allow = [](std::string_view t, bool) { return t != "secret"; }; }, 0x87,
       "not authorized to publish the will topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts = DefaultOptions();
    opts.AllowAnonymous = true;
    auth = std::make_shared<ScriptAuth>();
    c.setup(opts, *auth);
    // Dropping the broker makes the next dial build one from the options and authenticator just
    // set. Its counters start at zero, which is why exactly one rejection is expected in every
    // row.
    b.reset();
    Peer& p = dial(c.level);
    mqtt::Connect conn = connectOf("dev");
    c.edit(conn);
    send(p, conn);
    auto ack = expect<mqtt::Connack>(p);
    EXPECT_EQ(ack.ReasonCode, c.wire);
    EXPECT_EQ(reasonString(ack.Props), c.text);
    EXPECT_TRUE(closedWithNothingMore(p));
    EXPECT_EQ(b->stats().ConnectionsRejected.load(), 1u);
    EXPECT_EQ(b->stats().ClientsConnected.load(), 0);
    // Ends this row's connection while its broker still exists. It has to come before the peers
    // are cleared, as it waits for their end flags.
    TearDown();
    peers.clear();
  }
}

TEST_F(Exchange, AuthenticatorRefusalIsOneAuthFailEventWithTheCodesName) {
  auth->onAuthenticate = [](const AuthRequest&) { return AuthResult{0x86, false, {}, {}, false, {}}; };
  Peer& p = dial(mqtt::Level311);
  mqtt::Connect c = connectOf("dev");
  c.HasUsername = true;
  c.Username = "bob";
  send(p, c);
  EXPECT_EQ(expect<mqtt::Connack>(p).ReasonCode, 4);
  auto fails = events("auth_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Detail, "Bad user name or password");
  // The event keeps the authenticator's own code, although the level 4 client was sent its
  // translation, 4.
  EXPECT_EQ(fails[0].Reason, 0x86);
  EXPECT_EQ(fails[0].Username, "bob");
}

TEST_F(Exchange, AcceptedConnectAssignsIdentifierAndNegotiates) {
  Peer& p = dial(mqtt::Level5);
  // The empty identifier is why this test does not use connected(), which would put a CONNECT of
  // its own in place of this one.
  mqtt::Connect c = connectOf("");
  c.Props.emplace();
  c.Props->SessionExpiry = 4294967295u;
  c.Props->RequestResponseInfo = 1;
  c.Props->ReceiveMaximum = 5;
  send(p, c);
  auto ack = expect<mqtt::Connack>(p);
  EXPECT_EQ(ack.ReasonCode, 0);
  ASSERT_TRUE(ack.Props && ack.Props->AssignedClientID);
  const std::string id = *ack.Props->AssignedClientID;
  // "qyl-" and 24 hexadecimal digits make 28 characters; the search for other characters starts
  // behind the prefix, at index 4.
  EXPECT_EQ(id.size(), 28u);
  EXPECT_TRUE(id.starts_with("qyl-") && id.find_first_not_of("0123456789abcdef", 4) == std::string::npos) << id;
  // The client asked for 4294967295 and was granted the default maximum, so the reduced value must
  // be told to the client and also be the one stored in the session below.
  EXPECT_EQ(ack.Props->SessionExpiry, 86400u);
  EXPECT_EQ(ack.Props->ResponseInfo, "qyl/response/" + id);

  auto s = b->GetSession(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Expiry(), 86400u);
  // The client's own Receive Maximum of 5 is below the server's limit and becomes the session's
  // window.
  EXPECT_EQ(s->ReceiveMax(), 5);
  EXPECT_TRUE(s->Online());
  EXPECT_EQ(b->stats().ClientsConnected.load(), 1);
  auto conns = events("connect");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].Detail, "clean=true session_present=false keepalive=30");
  EXPECT_EQ(conns[0].Version, 5);
}

TEST_F(Exchange, WillKeepsOnlyPublishPropertiesAndItsDelay) {
  mqtt::Connect c = connectOf("dev");
  c.Will.emplace();
  c.Will->Topic = "last/words";
  c.Will->Payload = mqtt::Bytes::Copy("bye");
  c.Will->QoS = 1;
  c.Will->Props.emplace();
  c.Will->Props->WillDelay = 30;
  c.Will->Props->ContentType = "text/plain";
  connected("dev", mqtt::Level5, c);
  auto s = b->GetSession("dev");
  ASSERT_TRUE(s && s->Will());
  // The delay moves from the will's properties to the session. It must be missing from the
  // properties kept for publication, while the content type stays there.
  EXPECT_EQ(s->WillDelay(), 30u);
  EXPECT_EQ(s->Will()->Topic, "last/words");
  EXPECT_EQ(s->Will()->Origin, "dev");
  ASSERT_TRUE(s->Will()->Props);
  EXPECT_FALSE(s->Will()->Props->WillDelay);
  EXPECT_EQ(s->Will()->Props->ContentType, "text/plain");
}

TEST_F(Exchange, EnhancedAuthenticationCarriesTheChallengeAndReauthenticates) {
  auth->onAuthenticate = [](const AuthRequest& r) {
    AuthResult res;
    // Only method "X" leads to a challenge, so the answer shows that the method from the CONNECT
    // properties reached the authenticator.
    res.Continue = r.AuthMethod == "X";
    res.AuthData = "challenge";
    return res;
  };
  auth->onContinue = [](const AuthRequest& r) {
    AuthResult res;
    res.Identity = "alice";
    res.AuthData = "welcome:" + r.AuthData;
    return res;
  };
  Peer& p = dial();
  mqtt::Connect c = connectOf("dev");
  c.Props.emplace();
  c.Props->AuthMethod = "X";
  send(p, c);

  auto challenge = expect<mqtt::Auth>(p);
  EXPECT_EQ(challenge.ReasonCode, 0x18);
  ASSERT_TRUE(challenge.Props);
  EXPECT_EQ(challenge.Props->AuthMethod, "X");
  ASSERT_TRUE(challenge.Props->AuthData);
  EXPECT_EQ(challenge.Props->AuthData->view(), "challenge");

  mqtt::Auth answer;
  answer.ReasonCode = 0x18;
  answer.Props.emplace();
  answer.Props->AuthMethod = "X";
  answer.Props->AuthData = mqtt::Bytes::Copy("answer");
  send(p, answer);
  auto ack = expect<mqtt::Connack>(p);
  EXPECT_EQ(ack.ReasonCode, 0);
  ASSERT_TRUE(ack.Props && ack.Props->AuthData);
  EXPECT_EQ(ack.Props->AuthMethod, "X");
  EXPECT_EQ(ack.Props->AuthData->view(), "welcome:answer");

  // Re-authentication with the same method succeeds with AUTH 0x00.
  mqtt::Auth again = answer;
  again.ReasonCode = 0x19;
  again.Props->AuthData = mqtt::Bytes::Copy("again");
  send(p, again);
  auto done = expect<mqtt::Auth>(p);
  EXPECT_EQ(done.ReasonCode, 0x00);
  EXPECT_EQ(done.Props->AuthData->view(), "welcome:again");
  // Both the answer to the challenge and the re-authentication went through Continue. The initial
  // CONNECT is missing from the list because it was handled by Authenticate.
  EXPECT_EQ(auth->continued, (std::vector<std::string>{"answer", "again"}));

  // Another method ends the connection.
  again.Props->AuthMethod = "Y";
  send(p, again);
  auto d = expect<mqtt::Disconnect>(p);
  EXPECT_EQ(d.ReasonCode, 0x8C);
  EXPECT_EQ(reasonString(d.Props), "authentication method mismatch");
  EXPECT_TRUE(closedWithNothingMore(p));
}

TEST_F(Exchange, EnhancedAuthenticationFailures) {
  auth->onAuthenticate = [](const AuthRequest&) {
    AuthResult res;
    res.Continue = true;
    return res;
  };
  // Each answer asks for another round, so only the broker's own limit can end the exchange.
  auth->onContinue = auth->onAuthenticate;  // never converges
  // Sends the CONNECT and returns before reading anything, since the first answer differs between
  // the blocks: an AUTH when a method was given, a CONNACK when not.
  auto start = [&](std::string method) -> Peer& {
    Peer& p = dial();
    mqtt::Connect c = connectOf("dev");
    if (!method.empty()) {
      c.Props.emplace();
      c.Props->AuthMethod = method;
    }
    send(p, c);
    return p;
  };
  auto authOf = [](std::string method) {
    mqtt::Auth a;
    a.ReasonCode = 0x18;
    a.Props.emplace();
    a.Props->AuthMethod = method;
    return a;
  };

  {  // Ten rounds without a result.
    Peer& p = start("X");
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(expect<mqtt::Auth>(p).ReasonCode, 0x18) << "round " << i;
      send(p, authOf("X"));
    }
    // The tenth answer is still passed on, hence ten Continue calls. When that too asks to go on,
    // the broker sends no eleventh challenge but refuses with 0x87.
    auto ack = expect<mqtt::Connack>(p);
    EXPECT_EQ(ack.ReasonCode, 0x87);
    EXPECT_EQ(reasonString(ack.Props), "authentication exchange did not converge");
    EXPECT_EQ(auth->continued.size(), 10u);
  }
  {  // The method changes.
    Peer& p = start("X");
    expect<mqtt::Auth>(p);
    send(p, authOf("Z"));
    EXPECT_EQ(expect<mqtt::Connack>(p).ReasonCode, 0x8C);
  }
  {  // Something else than AUTH.
    Peer& p = start("X");
    expect<mqtt::Auth>(p);
    send(p, mqtt::Pingreq{});
    auto ack = expect<mqtt::Connack>(p);
    EXPECT_EQ(ack.ReasonCode, 0x82);
    EXPECT_EQ(reasonString(ack.Props), "expected AUTH packet");
  }
  {  // An exchange asked for on a connection that negotiated no method: no AUTH is sent.
    // The authenticator asks to continue here as well, but without a method from the client the
    // first packet back is already the refusing CONNACK.
    Peer& p = start("");
    EXPECT_EQ(expect<mqtt::Connack>(p).ReasonCode, 0x8C);
  }
}

TEST_F(Exchange, ReauthenticationRefusals) {
  // An ordinary login without an authentication method. The later request is therefore a protocol
  // error (0x82), not the method mismatch (0x8C) that a connection with a method would get.
  Peer& p = connected("dev");
  mqtt::Auth a;
  a.ReasonCode = 0x19;
  a.Props.emplace();
  a.Props->AuthMethod = "X";
  send(p, a);
  auto d = expect<mqtt::Disconnect>(p);
  EXPECT_EQ(d.ReasonCode, 0x82);
  EXPECT_EQ(reasonString(d.Props), "no authentication method was negotiated");
  EXPECT_TRUE(closedWithNothingMore(p));
}

TEST_F(Exchange, BlockingAuthenticatorRunsOffTheNetworkThread) {
  auth->blocking = true;
  auth->allow = [](std::string_view t, bool) { return t != "no"; };
  Peer& p = connected("dev");
  send(p, subscribeOf(1, {{"t", 1}, {"no", 0}}));
  auto suback = expect<mqtt::Suback>(p);
  EXPECT_EQ(suback.ReasonCodes, (std::vector<std::uint8_t>{1, 0x87}));
  send(p, publishOf("t", "x", 1, 2));
  // The client subscribes to the topic it publishes to. Its own copy arrives before the
  // acknowledgement of the publication, so the two must be read in this order.
  auto got = expect<mqtt::Publish>(p);
  EXPECT_EQ(got.Topic, "t");
  EXPECT_EQ(expect<mqtt::Ack>(p).ReasonCode, 0);
  ASSERT_EQ(auth->threads.size(), 4u);  // Authenticate, two subscriptions, one publication
  // This thread runs the event loop, so an authenticator call with this thread's id would have
  // held up the whole loop.
  for (auto id : auth->threads) EXPECT_NE(id, std::this_thread::get_id());
}

// The identity the authenticator names is what authorisation is asked about, whatever the user
// name; a hidden user name is replaced by it everywhere the client shows.
TEST_F(Exchange, AuthorizationAsksAboutTheLoginsIdentity) {
  struct Case {
    const char* username;
    const char* identity;  // as the authenticator answers
    bool hide;
    const char* wantAsked;
    const char* wantSessionUser;
  };
  // An empty identity falls back to the user name. When both exist, authorisation goes by the
  // identity, while the session goes on showing "token" unless the name is hidden.
  const Case cases[] = {
      {"u", "", false, "u", "u"},
      {"u", "u", false, "u", "u"},
      {"token", "alice", false, "alice", "token"},
      {"token", "alice", true, "alice", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username) + " as " + c.identity + (c.hide ? " hidden" : ""));
    auth->onAuthenticate = [c](const AuthRequest&) {
      AuthResult res;
      res.Identity = c.identity;
      res.HideUsername = c.hide;
      return res;
    };
    // One authenticator serves all rows, so the identities recorded by the row before have to be
    // removed.
    auth->askedFor.clear();
    // A new identifier for every row; the connections of earlier rows are still open, and a reused
    // one would take over their session.
    const std::string id = "dev-" + std::to_string(peers.size());
    mqtt::Connect conn = connectOf(id);
    conn.HasUsername = true;
    conn.Username = c.username;
    Peer& p = connected(id, mqtt::Level5, conn);
    send(p, subscribeOf(1, {{"t", 0}}));
    EXPECT_EQ(expect<mqtt::Suback>(p).ReasonCodes, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(auth->askedFor, std::vector<std::string>{c.wantAsked});
    auto s = b->GetSession(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Username(), c.wantSessionUser);
  }
}

// ---------------------------------------------------------------- PUBLISH

TEST_F(Exchange, DeniedPublishFollowsTheDenyAction) {
  enum Want { Nothing, Ack0, Ack87, Disconnect87, Closed };
  struct Case {
    const char* action;
    std::uint8_t level;
    std::uint8_t qos;
    Want want;
  };
  // What can be said to the client depends on the packet. At level 5 with QoS 1 or 2 the
  // acknowledgement itself carries 0x87, so even "disconnect" leaves the connection up. Level 4
  // acknowledgements have no reason code: "ignore" answers as if all were well, "disconnect"
  // closes without a packet. QoS 0 has no acknowledgement, so only level 5 can be told, by a
  // DISCONNECT.
  const Case cases[] = {
      {"ignore", 5, 0, Nothing},       {"ignore", 5, 1, Ack87},     {"ignore", 5, 2, Ack87},
      {"ignore", 4, 0, Nothing},       {"ignore", 4, 1, Ack0},      {"ignore", 4, 2, Ack0},
      {"disconnect", 5, 0, Disconnect87}, {"disconnect", 5, 1, Ack87}, {"disconnect", 5, 2, Ack87},
      {"disconnect", 4, 0, Nothing},   {"disconnect", 4, 1, Closed}, {"disconnect", 4, 2, Closed},
  };
  // Subscriptions always pass; only publishing to "locked" is denied.
  auth->allow = [](std::string_view t, bool publish) { return !publish || t != "locked"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " v" + std::to_string(c.level) + " qos" + std::to_string(c.qos));
    opts.ACLDenyAction = c.action;
    broker().SetOptions(opts);
    Peer& p = connected("dev-" + std::to_string(peers.size()), c.level);
    send(p, publishOf("locked", "x", c.qos, c.qos ? 9 : 0));
    switch (c.want) {
      case Nothing:
        expectQuietAndUp(p);
        break;
      case Ack0:
      case Ack87: {
        auto a = expect<mqtt::Ack>(p);
        EXPECT_EQ(a.Kind, c.qos == 1 ? mqtt::PUBACK : mqtt::PUBREC);
        EXPECT_EQ(a.PacketID, 9);
        EXPECT_EQ(a.ReasonCode, c.want == Ack87 ? 0x87 : 0);
        EXPECT_EQ(reasonString(a.Props), c.want == Ack87 ? "not authorized to publish to this topic" : "");
        expectQuietAndUp(p);
        break;
      }
      case Disconnect87:
        EXPECT_EQ(expect<mqtt::Disconnect>(p).ReasonCode, 0x87);
        EXPECT_TRUE(closedWithNothingMore(p));
        break;
      case Closed:
        EXPECT_TRUE(closedWithNothingMore(p));
        break;
    }
  }
  auto fails = events("auth_fail");
  // All rows run against one broker, so there must be one event for each row, including those
  // where the client notices nothing.
  EXPECT_EQ(fails.size(), std::size(cases));
  for (auto& e : fails) EXPECT_EQ(e.Detail, "publish denied by ACL");
  // Denied messages are not counted as received, not even those acknowledged with success at level
  // 4.
  EXPECT_EQ(b->stats().MessagesRecv.load(), 0u);
}

TEST_F(Exchange, RefusedPublications) {
  enum Want { Ack, Disconnect, Closed, Nothing };
  struct Case {
    const char* topic;
    std::uint8_t level;
    std::uint8_t qos;
    std::function<void(mqtt::Publish&)> edit;
    Want want;
    std::uint8_t code;
    const char* text;
  };
  const auto none = [](mqtt::Publish&) {};
  // Intervals are checked before the feature switch: "0" and "4294968" are malformed, while 10 and
  // 4294967 get as far as "disabled". Times 1000, the last two accepted and refused values lie on
  // either side of 2^32. An excessive QoS, a forbidden retain flag or an empty topic ends the
  // connection even where an acknowledgement could have carried the code.
  const Case cases[] = {
      {"$SYS/x", 5, 1, none, Ack, 0x90, "clients may not publish to $ topics"},
      {"$SYS/x", 5, 0, none, Disconnect, 0x90, "clients may not publish to $ topics"},
      {"$SYS/x", 4, 1, none, Closed, 0, ""},
      {"$SYS/x", 4, 0, none, Nothing, 0, ""},
      {"$delayed/abc/t", 5, 1, none, Ack, 0x90, "malformed $delayed interval"},
      {"$delayed/0/t", 5, 2, none, Ack, 0x90, "malformed $delayed interval"},
      {"$delayed/4294968/t", 5, 1, none, Ack, 0x90, "malformed $delayed interval"},
      {"$delayed/5/", 5, 1, none, Ack, 0x90, "malformed $delayed interval"},
      {"$delayed/10/t", 5, 1, none, Ack, 0x90, "delayed publishing is disabled"},
      {"$delayed/4294967/t", 5, 1, none, Ack, 0x90, "delayed publishing is disabled"},
      {"u", 5, 2,
       [](mqtt::Publish& p) {
         p.Props.emplace();
         // Declaring the payload to be text is what has it checked. 0xC3 opens a two-byte UTF-8
         // sequence and 0x28 is no continuation byte, so the payload is invalid.
         p.Props->PayloadFormat = 1;
         p.Payload = mqtt::Bytes::Copy("\xC3\x28");
       },
       Ack, 0x99, "payload is not valid UTF-8"},
      {"a/b", 5, 1, none, Ack, 0x10, ""},  // accepted, nobody subscribed
      {"a/b", 4, 1, none, Ack, 0, ""},
      {"q2", 5, 2, [](mqtt::Publish&) {}, Disconnect, 0x9B, "QoS exceeds server maximum"},
      {"r", 5, 1, [](mqtt::Publish& p) { p.Retain = true; }, Disconnect, 0x9A, "retained messages are disabled"},
      {"", 5, 1, none, Disconnect, 0x90, "empty topic name without a topic alias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " v" + std::to_string(c.level) + " qos" + std::to_string(c.qos));
    // Each row starts from the defaults and switches off just what its topic or expected text
    // calls for. SetOptions applies this to the running broker before the row's client connects.
    opts = DefaultOptions();
    opts.AllowAnonymous = true;
    if (std::string_view(c.topic) == "q2") opts.MaxQoS = 1;
    if (std::string_view(c.topic) == "r") opts.RetainAvailable = false;
    if (std::string_view(c.text) == "delayed publishing is disabled") opts.DelayedAvailable = false;
    broker().SetOptions(opts);
    Peer& p = connected("dev-" + std::to_string(peers.size()), c.level);
    mqtt::Publish pub = publishOf(c.topic, "x", c.qos, c.qos ? 4 : 0);
    c.edit(pub);
    send(p, pub);
    switch (c.want) {
      case Ack: {
        auto a = expect<mqtt::Ack>(p);
        EXPECT_EQ(a.Kind, c.qos == 1 ? mqtt::PUBACK : mqtt::PUBREC);
        EXPECT_EQ(a.ReasonCode, c.code);
        EXPECT_EQ(reasonString(a.Props), c.text);
        expectQuietAndUp(p);
        break;
      }
      case Disconnect: {
        auto d = expect<mqtt::Disconnect>(p);
        EXPECT_EQ(d.ReasonCode, c.code);
        EXPECT_EQ(reasonString(d.Props), c.text);
        EXPECT_TRUE(closedWithNothingMore(p));
        break;
      }
      case Closed:
        EXPECT_TRUE(closedWithNothingMore(p));
        break;
      case Nothing:
        expectQuietAndUp(p);
        break;
    }
  }
  EXPECT_EQ(b->stats().MessagesRecv.load(), 2u);  // only the two accepted a/b publications
}

TEST_F(Exchange, IncomingQoS2IsRoutedOnceAndBounded) {
  // Must be set before the first connection, since that creates the broker from these options.
  opts.ReceiveMaximum = 2;
  Peer& sub = connected("sub");
  send(sub, subscribeOf(1, {{"t", 2}}));
  expect<mqtt::Suback>(sub);
  Peer& pub = connected("pub");

  send(pub, publishOf("t", "once", 2, 7));
  EXPECT_EQ(expect<mqtt::Ack>(pub).Kind, mqtt::PUBREC);
  // Identifier 7 has not been released by a PUBREL yet, so the repeat belongs to the same
  // delivery: it is acknowledged again with success but not routed again.
  auto dup = publishOf("t", "once", 2, 7);
  dup.Dup = true;
  send(pub, dup);
  auto again = expect<mqtt::Ack>(pub);
  EXPECT_EQ(again.Kind, mqtt::PUBREC);
  EXPECT_EQ(again.ReasonCode, 0);
  EXPECT_EQ(expect<mqtt::Publish>(sub).Payload.view(), "once");
  send(sub, mqtt::Pingreq{});
  EXPECT_EQ(mqtt::PacketType(*recv(sub)), mqtt::PINGRESP);  // no second copy

  send(pub, ackOf(mqtt::PUBREL, 7));
  EXPECT_EQ(expect<mqtt::Ack>(pub).ReasonCode, 0);
  // The first PUBREL finished the exchange and freed the identifier, so this one finds nothing and
  // is answered with 0x92.
  send(pub, ackOf(mqtt::PUBREL, 7));
  auto unknown = expect<mqtt::Ack>(pub);
  EXPECT_EQ(unknown.Kind, mqtt::PUBCOMP);
  EXPECT_EQ(unknown.ReasonCode, 0x92);

  // The window is empty again after the release of 7. Identifiers 1 and 2 fill it, and 3 would be
  // a third open delivery against a maximum of 2. The first two are still acknowledged before the
  // connection ends with 0x93.
  send(pub, publishOf("t", "a", 2, 1));
  send(pub, publishOf("t", "b", 2, 2));
  send(pub, publishOf("t", "c", 2, 3));
  expect<mqtt::Ack>(pub);
  expect<mqtt::Ack>(pub);
  auto d = expect<mqtt::Disconnect>(pub);
  EXPECT_EQ(d.ReasonCode, 0x93);
  EXPECT_TRUE(closedWithNothingMore(pub));
}

TEST_F(Exchange, BurstFromOnePublisherReachesASubscriberOnTheSameThread) {
  Peer& sub = connected("sub");
  send(sub, subscribeOf(1, {{"t", 0}}));
  expect<mqtt::Suback>(sub);
  Peer& pub = connected("pub");
  constexpr int kBurst = 3000;
  // The packets are put into the input directly and announced by a single kick afterwards, so the
  // broker finds the whole burst waiting when it first reads.
  for (int i = 0; i < kBurst; ++i) mqtt::EncodePacket(publishOf("t", std::to_string(i), 0), pub.level, pub.pipe->in);
  pub.pipe->kick();
  int got = 0;
  while (got < kBurst) {
    auto pkt = recv(sub);
    if (!pkt) break;
    // The payloads are the running numbers, so this catches lost, repeated and reordered messages
    // alike.
    ASSERT_EQ(std::get<mqtt::Publish>(*pkt).Payload.view(), std::to_string(got));
    ++got;
  }
  EXPECT_EQ(got, kBurst);
  EXPECT_FALSE(sub.pipe->closed);
  // The text after << is evaluated only when the check fails, that is, when there is a first event
  // to show.
  EXPECT_TRUE(events("error").empty()) << events("error")[0].Detail;
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(Exchange, AcknowledgementsCompleteInflightAndUnknownOnesAreReported) {
  Peer& sub = connected("sub");
  send(sub, subscribeOf(1, {{"t", 2}}));
  expect<mqtt::Suback>(sub);
  Peer& pub = connected("pub");
  send(pub, publishOf("t", "q1", 1, 1));
  send(pub, publishOf("t", "q2", 2, 2));
  // The identifiers are taken from the received packets because the broker assigns its own towards
  // the subscriber; they need not be the 1 and 2 of the publisher.
  auto m1 = expect<mqtt::Publish>(sub);
  auto m2 = expect<mqtt::Publish>(sub);
  auto s = b->GetSession("sub");
  EXPECT_EQ(s->InflightLen(), 2);

  send(sub, ackOf(mqtt::PUBACK, m2.PacketID));  // a PUBACK for the QoS 2 entry changes nothing
  send(sub, ackOf(mqtt::PUBACK, m1.PacketID));
  send(sub, ackOf(mqtt::PUBREC, m2.PacketID));
  auto rel = expect<mqtt::Ack>(sub);
  EXPECT_EQ(rel.Kind, mqtt::PUBREL);
  EXPECT_EQ(rel.PacketID, m2.PacketID);
  // The first message is done and the second waits for its PUBCOMP. Had the mismatched PUBACK
  // finished the second, this would be 0.
  EXPECT_EQ(s->InflightLen(), 1);
  send(sub, ackOf(mqtt::PUBCOMP, m2.PacketID));
  send(sub, ackOf(mqtt::PUBACK, 999));
  // Also works as a barrier: packets are handled in order, so once the ping is answered the
  // PUBCOMP and the unknown acknowledgement have been dealt with and the counters can be read.
  expectQuietAndUp(sub);
  EXPECT_EQ(s->InflightLen(), 0);
  EXPECT_EQ(b->stats().Inflight.load(), 0);
  auto errs = events("error");
  // Just one event, for identifier 999. The PUBACK of the wrong kind had an existing entry and is
  // not reported.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Detail, "acknowledgement for unknown packet identifier 999");
  EXPECT_EQ(errs[0].ClientID, "sub");
}

// ---------------------------------------------------------------- SUBSCRIBE / UNSUBSCRIBE

TEST_F(Exchange, SubscribeAnswersEachFilterAndUnsubscribeReportsWhatExisted) {
  opts.SharedSubAvailable = false;
  opts.SysAvailable = false;
  opts.MaxQoS = 1;
  auth->allow = [](std::string_view t, bool) { return t != "private/#"; };
  Peer& p = connected("dev");
  send(p, subscribeOf(3, {{"a/#", 2}, {"a/#/b", 0}, {"$share/g/x", 0}, {"$SYS/#", 0}, {"private/#", 0}, {"b", 0}}));
  auto suback = expect<mqtt::Suback>(p);
  EXPECT_EQ(suback.PacketID, 3);
  // One code for each filter in the order asked; a refused filter does not stop the later ones.
  // "a/#" asked for QoS 2 and is granted the maximum of 1.
  EXPECT_EQ(suback.ReasonCodes, (std::vector<std::uint8_t>{1, 0x8F, 0x9E, 0x87, 0x87, 0}));
  auto fails = events("auth_fail");
  // Only the $SYS and the ACL refusals count as authorisation failures. The invalid filter and the
  // disabled share are answered without such an event.
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0].Detail, "$SYS topics are disabled");
  EXPECT_EQ(fails[1].Detail, "subscribe denied by ACL");
  EXPECT_EQ(fails[1].Topic, "private/#");
  EXPECT_EQ(events("subscribe").size(), 2u);
  EXPECT_EQ(b->stats().Subscriptions.load(), 2);
  EXPECT_EQ(b->GetSession("dev")->SubFilters().size(), 2u);

  mqtt::Unsubscribe u;
  u.PacketID = 4;
  u.Filters = {"a/#", "nope", "a/#/b"};
  send(p, u);
  auto unsuback = expect<mqtt::Unsuback>(p);
  // The first filter existed, the second is valid but was never subscribed (0x11), and the third
  // is no valid filter (0x8F). Only the first changes the count and produces an event.
  EXPECT_EQ(unsuback.ReasonCodes, (std::vector<std::uint8_t>{0, 0x11, 0x8F}));
  EXPECT_EQ(b->stats().Subscriptions.load(), 1);
  EXPECT_EQ(events("unsubscribe").size(), 1u);
}

TEST_F(Exchange, SubscriptionIdentifiersWhileDisabledEndTheConnection) {
  opts.SubIDAvailable = false;
  Peer& p = connected("dev");
  mqtt::Subscribe s = subscribeOf(1, {{"a", 0}});
  s.Props.emplace();
  s.Props->SubscriptionIDs = {5};
  s.Subscriptions[0].Identifier = 5;
  send(p, s);
  auto d = expect<mqtt::Disconnect>(p);
  EXPECT_EQ(d.ReasonCode, 0xA1);
  EXPECT_EQ(reasonString(d.Props), "subscription identifiers are disabled");
  // The refusal comes before any filter of the packet is stored.
  EXPECT_EQ(b->subs().Count(), 0);
}

// ---------------------------------------------------------------- DISCONNECT

TEST_F(Exchange, DisconnectMayChangeTheExpiryOfPersistentSessionsOnly) {
  // Connected without a Session Expiry, which at level 5 means 0. Such a session may not be given
  // a lifetime at the end.
  Peer& p = connected("temp");
  mqtt::Disconnect d;
  d.Props.emplace();
  d.Props->SessionExpiry = 3600;
  send(p, d);
  auto answer = expect<mqtt::Disconnect>(p);
  EXPECT_EQ(answer.ReasonCode, 0x82);
  EXPECT_EQ(reasonString(answer.Props), "cannot set session expiry on a non-persistent session");

  mqtt::Connect c = connectOf("kept");
  c.Props.emplace();
  c.Props->SessionExpiry = 60;
  Peer& q = connected("kept", mqtt::Level5, c);
  d.ReasonCode = 0x04;
  send(q, d);
  EXPECT_TRUE(closedWithNothingMore(q));
  // The close alone is not enough to wait for: the checks below need the connection's handling to
  // have finished, which the end flag tells.
  pump([&] { return *q.ended; });
  auto s = b->GetSession("kept");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Expiry(), 3600u);
  auto disc = events("disconnect");
  ASSERT_FALSE(disc.empty());
  // The connection of "temp" has ended as well and may have left its own event, so the matching
  // one is searched for instead of being taken by position.
  EXPECT_TRUE(std::any_of(disc.begin(), disc.end(), [](const Event& e) {
    return e.ClientID == "kept" && e.Reason == 0x04 && e.Detail == "Disconnect with Will Message";
  }));
}

// The thread's deadline sweep keeps its list straight while connections come and go: after
// several end, a silent client is still cut for keep-alive and a pinging one stays.
TEST_F(Exchange, KeepAliveHoldsWhileOtherConnectionsEnd) {
  auto connectWithKeepAlive1 = [&](const std::string& id) -> Peer& {
    mqtt::Connect c = connectOf(id);
    c.KeepAlive = 1;
    // The identifier comes from the prepared CONNECT, so the empty argument is not used.
    return connected("", mqtt::Level5, c);
  };
  // Ended out of order, so that one moved to an earlier place in the list ends later.
  Peer& gone0 = connectWithKeepAlive1("gone0");
  Peer& gone1 = connectWithKeepAlive1("gone1");
  Peer& silent = connectWithKeepAlive1("silent");
  const auto silentSince = std::chrono::steady_clock::now();
  Peer& pinger = connectWithKeepAlive1("pinger");
  Peer& gone2 = connectWithKeepAlive1("gone2");
  // If removal fills a gap with the last entry, ending gone0 moves gone2 to the front. Ending
  // gone2 next tests that its place was updated; a stale one would remove or skip another
  // connection.
  for (Peer* p : {&gone0, &gone2, &gone1}) {
    p->pipe->eof = true;
    p->pipe->kick();
    ASSERT_TRUE(pump([&] { return *p->ended; }));
  }

  const auto start = std::chrono::steady_clock::now();
  while (!silent.pipe->closed && std::chrono::steady_clock::now() - start < 3s) expectQuietAndUp(pinger);
  ASSERT_TRUE(silent.pipe->closed) << "a client silent for 3 s with keep-alive 1 is still connected";
  EXPECT_GE(std::chrono::steady_clock::now() - silentSince, 900ms);  // 1.5 × 1 s, in whole seconds
  // The DISCONNECT was written before the close and is still in the output, so it can be read now.
  auto d = expect<mqtt::Disconnect>(silent);
  EXPECT_EQ(d.ReasonCode, 0x8D);
  expectQuietAndUp(pinger);
}

}  // namespace
}  // namespace qyl::broker
