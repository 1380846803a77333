// The CONNECT handshake: identifier and keep-alive checks, authentication (with the MQTT 5.0
// AUTH exchange), session take-over and negotiation, the will, the CONNACK; refusals of
// undecodable and refused CONNECTs; re-authentication after the handshake.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/auth.hpp"
#include "broker/broker.hpp"
#include "broker/client.hpp"
#include "broker/ratelimit.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "net/conn.hpp"

namespace qyl::broker {

namespace {

constexpr std::uint8_t kContinueAuth = 0x18;
constexpr std::uint8_t kReauthenticate = 0x19;

// An absent property and an empty one both come out as an empty string, so callers cannot tell
// them apart.
std::string bytesText(const std::optional<mqtt::Bytes>& b) { return b ? std::string(b->view()) : std::string(); }

// Every AUTH names the method, because the client matches it against the one in its CONNECT. The
// data property is left out when there is nothing to send.
mqtt::Auth authPacket(std::uint8_t reason, const std::string& method, const std::string& data) {
  mqtt::Auth a;
  a.ReasonCode = reason;
  a.Props.emplace();
  a.Props->AuthMethod = method;
  if (!data.empty()) a.Props->AuthData = mqtt::Bytes::Copy(data);
  return a;
}

// A coroutine function rather than a capturing lambda: its arguments live in its own frame.
asio::awaitable<AuthResult> authenticateOnWorker(std::shared_ptr<Authenticator> a, AuthRequest req, bool cont) {
  // Runs on the worker pool when called through callAuthenticate. The request is this frame's own
  // copy, so nothing here refers to the connection's memory.
  co_return cont ? a->Continue(req) : a->Authenticate(req);
}

// The automatic subscriptions that apply to a client, placeholders filled in.
std::vector<mqtt::Subscription> autoSubscriptionsFor(Broker& b, const std::string& identity, const std::string& id) {
  std::vector<mqtt::Subscription> out;
  if (b.autoSubs().Empty()) return out;
  for (AutoSubRule& r : b.autoSubs().For(identity, id)) {
    // The rule's QoS is taken as configured here; applyAutoSubs lowers it to the broker's maximum.
    mqtt::Subscription sub;
    sub.Filter = std::move(r.Topic);
    sub.QoS = r.QoS;
    sub.NoLocal = r.NoLocal;
    sub.RetainAsPublished = r.RetainAsPublished;
    sub.RetainHandling = r.RetainHandling;
    out.push_back(std::move(sub));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- pure pieces

mqtt::Connack connackFor(const Options& o, const ConnackFacts& f) {
  mqtt::Connack ack;
  ack.SessionPresent = f.sessionPresent;
  ack.ReasonCode = 0;
  // A CONNACK below level 5 has no property section, so the session flag and the code are all it
  // can carry.
  if (f.version != mqtt::Level5) return ack;
  mqtt::Properties& p = ack.Props.emplace();
  p.ReceiveMaximum = o.ReceiveMaximum;
  p.TopicAliasMaximum = o.TopicAliasMaximum;
  p.RetainAvailable = o.RetainAvailable ? 1 : 0;
  p.WildcardSubAvail = o.WildcardSubAvailable ? 1 : 0;
  p.SubscriptionIDAvail = o.SubIDAvailable ? 1 : 0;
  p.SharedSubAvail = o.SharedSubAvailable ? 1 : 0;
  // MQTT 5.0 allows only 0 or 1 in Maximum QoS, and its absence means 2. Sending 2 would be a
  // protocol error.
  if (o.MaxQoS != 2) p.MaximumQoS = o.MaxQoS;
  // A Maximum Packet Size of 0 is not a legal value on the wire, so "no bound" is expressed by
  // leaving the property out.
  if (o.MaxPacketSize != 0) p.MaximumPacketSize = o.MaxPacketSize;
  if (f.assignedID) p.AssignedClientID = f.clientID;
  if (o.ServerKeepAlive != 0) p.ServerKeepAlive = o.ServerKeepAlive;
  // Sent only when the broker changed the client's wish. With 7200 requested and 3600 granted the
  // property says 3600; with 600 requested and granted it is omitted, which tells the client its
  // own value stands.
  if (f.requestedExpiry && *f.requestedExpiry != f.grantedExpiry) p.SessionExpiry = f.grantedExpiry;
  if (f.responseInfo) p.ResponseInfo = "qyl/response/" + f.clientID;
  // Authentication data is nested under the method because MQTT 5.0 forbids data without a method.
  if (!f.authMethod.empty()) {
    p.AuthMethod = f.authMethod;
    if (!f.authData.empty()) p.AuthData = mqtt::Bytes::Copy(f.authData);
  }
  return ack;
}

// Zero means unbounded in both options, so it has to be sorted out before the minimum: min(0,
// 1000) would give 0, and so no bound, where 1000 is meant.
std::uint32_t preLoginMaxSize(const Options& o) {
  if (o.MaxConnectBytes == 0) return o.MaxPacketSize;
  if (o.MaxPacketSize == 0) return o.MaxConnectBytes;
  return std::min(o.MaxConnectBytes, o.MaxPacketSize);
}

// Below level 5 there is no interval to ask for: a clean session gets 0 and any other the broker's
// maximum. At level 5 cleanStart plays no part and an absent property counts as 0. With a maximum
// of 3600, a request for 7200 yields 3600 and one for 600 stays 600; a maximum of ExpiryNever caps
// nothing.
std::uint32_t grantedExpiry(const Options& o, std::uint8_t version, bool cleanStart,
                            std::optional<std::uint32_t> requested) {
  if (version != mqtt::Level5) return cleanStart ? 0 : o.MaxSessionExpiry;
  std::uint32_t e = requested.value_or(0);
  if (o.MaxSessionExpiry != Session::ExpiryNever && e > o.MaxSessionExpiry) e = o.MaxSessionExpiry;
  return e;
}

// The smaller of the two limits wins, with a MaxInflight of 0 setting none. For MaxInflight 20, a
// client value of 100 gives 20, 5 gives 5 and an absent one gives 20. For MaxInflight 0, a client
// value of 50 gives 50 and an absent one gives 0.
std::uint16_t inflightWindow(const Options& o, std::optional<std::uint16_t> clientReceiveMax) {
  std::uint16_t n = clientReceiveMax.value_or(o.MaxInflight);
  if (o.MaxInflight != 0 && o.MaxInflight < n) n = o.MaxInflight;
  return n;
}

// ---------------------------------------------------------------- authentication calls

asio::awaitable<AuthResult> Client::callAuthenticate(const AuthRequest& req, bool cont) {
  // There are three ways to the answer: a deferred authenticator calls back, a quick one runs
  // right here, and a blocking one runs on the worker pool. Only the first step of a login can be
  // deferred; a continuation takes one of the other two.
  auto a = b_->authenticator();
  if (!cont && a->Deferred()) {
    // The answer may come from the authenticator's own pool: it is posted back to this
    // connection's executor.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(AuthResult)>(
        [&a, &req](auto handler) {
          // The handler's executor is the one this coroutine runs on. It is taken before the
          // handler is moved into the callback, which may run on a foreign thread and so must not
          // resume the coroutine directly.
          auto ex = asio::get_associated_executor(handler);
          a->AuthenticateAsync(req, [h = std::move(handler), ex](AuthResult r) mutable {
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          });
        },
        asio::use_awaitable);
  }
  if (!a->Blocking()) co_return cont ? a->Continue(req) : a->Authenticate(req);
  // The request is copied into the worker's coroutine frame. This coroutine stays suspended
  // meanwhile and resumes on its own executor, so the caller needs no locking around the result.
  co_return co_await asio::co_spawn(b_->workers(), authenticateOnWorker(std::move(a), req, cont), asio::use_awaitable);
}

// ---------------------------------------------------------------- refusals

asio::awaitable<Error> Client::failConnect(std::uint8_t code, const std::string& text) {
  // Sends the refusal, closes, counts the rejection and hands back the Error that callers wrap in
  // Fail. The client is therefore already closed when the caller returns, and must not be answered
  // a second time.
  mqtt::Connack ack;
  ack.ReasonCode = code;
  // Properties exist only at level 5, and a client that turned problem information off gets the
  // bare code. handleConnect reads that wish before its first check, so it holds for every refusal
  // there.
  if (Version == mqtt::Level5 && problemInfo && !text.empty()) {
    ack.Props.emplace();
    ack.Props->ReasonString = text;
  }
  (void)Write(ack);
  // Write only queues the packet. The pause gives the writer time to send it before the connection
  // is closed.
  co_await sleep(std::chrono::milliseconds(20));
  close();
  b_->stats().ConnectionsRejected.fetch_add(1, std::memory_order_relaxed);
  co_return Error("connect rejected: " + text);
}

// Maps the decoding error to a CONNACK reason code, first match first. Both counters go up before
// the mapping, so a connection closed without an answer is counted too.
asio::awaitable<void> Client::rejectConnect(const Error& err) {
  b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
  b_->stats().ConnectionsRejected.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t code = 0;
  if (err.Is(mqtt::ErrUnsupportedVersion())) {
    code = 0x84;
  } else if (err.Is(mqtt::ErrPacketTooLarge())) {
    code = 0x95;
  } else if (err.Is(mqtt::ErrProtocolError())) {
    code = 0x82;
  } else if (err.Is(mqtt::ErrMalformedPacket())) {
    code = 0x81;
  } else {
    // Any other error gets no CONNACK and no event, just the close.
    close();
    co_return;
  }
  Event e;
  e.Kind = "error";
  e.Remote = Remote;
  e.Listener = Listener;
  e.Reason = code;
  e.Detail = err.Text();
  b_->events().Publish(std::move(e));

  // Written directly, with its own 2-second limit: nothing else is queued before a CONNECT has
  // been accepted.
  mqtt::Connack ack;
  ack.ReasonCode = code;
  // A CONNECT that could not be taken still names its level in its first bytes: a level-5 client
  // gets a CONNACK it can decode, with the reason code itself. An unsupported level gets the
  // 3.1.1 form, which any client reads.
  const std::uint8_t level = code == 0x84 ? mqtt::Level311 : bufferedConnectLevel();
  const std::vector<std::uint8_t> bytes = ack.Encode(level);
  // The timer's handler holds the client, and with it conn_, until it has run, even when the timer
  // is cancelled.
  auto self = shared_from_this();
  asio::steady_timer deadline(conn_->Executor(), std::chrono::seconds(2));
  deadline.async_wait([self](boost::system::error_code ec) {
    // An error code here means the timer was cancelled because the write finished in time. Without
    // one the two seconds are over, and cancelling the connection's operations ends a write the
    // peer is not reading.
    if (!ec) self->conn_->Cancel();
  });
  co_await net::WriteAll(*conn_, asio::buffer(bytes));
  // Otherwise the pending timer would keep the client alive for the rest of the two seconds.
  deadline.cancel();
  close();
}

// ---------------------------------------------------------------- handshake

void Client::setIdentity(std::string id) {
  // Identity() falls back to Username, so an equal name is not stored and needs no allocation.
  // Username must have its final value before this call, as the comparison is made only once.
  if (id == Username) {
    if (rare_) rare_->identity.reset();
  } else {
    rare().identity = std::move(id);
  }
}

const std::string& Client::authMethod() const {
  // Returned by reference, so the empty answer needs an object that outlives the call.
  static const std::string none;
  return rare_ ? rare_->authMethod : none;
}

// The order matters: checks that need only the packet come first, then authentication, then the
// session is opened, the will is set, the CONNACK is queued and the session is bound. Stored
// messages go out last. A refusal leaves through failConnect, which has closed the connection by
// the time this returns.
asio::awaitable<Status> Client::handleConnect(mqtt::Connect& pkt) {
  // One copy serves the whole handshake, so that the limits checked and the limits announced in
  // the CONNACK agree across the suspensions in between.
  const Options o = b_->GetOptions();
  Version = pkt.Version;
  KeepAlive = pkt.KeepAlive;
  Username = pkt.Username;
  const bool v5 = Version == mqtt::Level5;
  // Null below level 5 or without properties; each use below tests it. It points into pkt, which
  // therefore has to outlive the handshake.
  const mqtt::Properties* cp = v5 && pkt.Props ? &*pkt.Props : nullptr;
  if (cp) {
    if (cp->MaximumPacketSize) maxPacketSize = *cp->MaximumPacketSize;
    if (cp->TopicAliasMaximum) topicAliasMax = *cp->TopicAliasMaximum;
    if (cp->RequestProblemInfo) problemInfo = *cp->RequestProblemInfo == 1;
    if (cp->RequestResponseInfo) responseInfo = *cp->RequestResponseInfo == 1;
    if (cp->AuthMethod) rare().authMethod = *cp->AuthMethod;
  }

  SetID(std::move(pkt.ClientID));  // its buffer fits; a copy would double it
  // Has to be noted before the generated identifier replaces the empty one, since the CONNACK must
  // tell a level-5 client which name it was given.
  const bool assignedID = ID().empty();
  if (assignedID) {
    if (!o.AllowZeroLengthClientID)
      co_return Fail(co_await failConnect(0x85, "zero-length client identifier not allowed"));
    // A level-4 client has no way to learn a generated identifier, so it could never come back to
    // a session kept under it.
    if (!v5 && !pkt.CleanStart)
      co_return Fail(co_await failConnect(0x85, "empty client id requires clean session"));
    SetID(Broker::randomClientID());
  }
  if (o.MaxClientIDLen > 0 && std::int64_t(ID().size()) > o.MaxClientIDLen)
    co_return Fail(co_await failConnect(0x85, "client identifier too long"));
  // Tests the client's own value, before a server keep-alive replaces it: with a maximum of 300, a
  // request for 600 is refused even if the server would have set 60.
  if (o.MaxKeepAlive != 0 && pkt.KeepAlive > o.MaxKeepAlive)
    co_return Fail(co_await failConnect(0x82, "keep alive exceeds server maximum"));
  // Only a level-5 client is told the server's value (in CONNACK); a level-4 one keeps its own.
  if (o.ServerKeepAlive != 0 && v5) KeepAlive = o.ServerKeepAlive;

  // The peer exactly as the network reports it, for the access guard: Remote folds every loopback
  // address into 127.0.0.1 for display, and the guard must count the address it checks.
  std::string peer = rare_ && !rare_->peer.empty() ? std::exchange(rare_->peer, {}) : Remote;
  // The same request serves a whole AUTH exchange: enhancedAuth replaces only its AuthData from
  // round to round.
  AuthRequest req;
  req.ClientID = ID();
  req.Username = pkt.Username;
  req.Password = std::string(pkt.Password.view());
  req.Remote = Remote;
  req.Listener = Listener;
  req.Version = pkt.Version;
  req.AuthMethod = authMethod();
  if (cp) req.AuthData = bytesText(cp->AuthData);

  // Decided without asking the authenticator, yet still reported as a failed login.
  if (!pkt.HasUsername && !o.AllowAnonymous) {
    Event e;
    e.Kind = "auth_fail";
    e.ClientID = ID();
    e.Remote = Remote;
    e.Listener = Listener;
    e.Detail = "anonymous access disabled";
    b_->events().Publish(std::move(e));
    b_->reportLogin({peer, Listener, pkt.Username, false});
    co_return Fail(co_await failConnect(0x87, "anonymous access is disabled"));
  }

  AuthResult res = co_await callAuthenticate(req, false);
  if (res.Continue) {
    // An exchange needs a method both sides agreed on, and AUTH packets exist only at level 5.
    if (!v5 || authMethod().empty()) {
      // A fresh result drops everything the authenticator had filled in; the code then takes the
      // common refusal path below.
      res = AuthResult{};
      res.Reason = 0x8C;
    } else {
      auto r = co_await enhancedAuth(req, std::move(res));
      // enhancedAuth has already sent its refusal, or the connection failed, so only the error is
      // passed up and no second CONNACK is written.
      if (!r) co_return Fail(r.error());
      res = std::move(*r);
    }
  }
  if (res.Reason != 0) {
    const std::string name(mqtt::ReasonName(res.Reason));
    Event e;
    // Server unavailable or busy is no failed login: it must not count towards a ban.
    const bool outage = res.Reason == 0x88 || res.Reason == 0x89;
    e.Kind = outage ? "error" : "auth_fail";
    e.ClientID = ID();
    if (!res.HideUsername) e.Username = pkt.Username;
    e.Remote = Remote;
    e.Listener = Listener;
    e.Reason = res.Reason;
    e.Detail = name;
    b_->events().Publish(std::move(e));
    if (!outage) b_->reportLogin({peer, Listener, pkt.Username, false});
    co_return Fail(co_await failConnect(res.Reason, name));
  }
  b_->reportLogin({peer, Listener, pkt.Username, true});
  std::string identity = res.Identity.empty() ? pkt.Username : res.Identity;
  // Must come before setIdentity, which compares with Username. From here on events show the
  // identity in place of the name the client sent.
  if (res.HideUsername) Username = identity;
  setIdentity(std::move(identity));
  Superuser = res.Superuser;
  grant_ = std::move(res.Access);

  auto opened = co_await b_->newSession(shared_from_this(), pkt.CleanStart);
  std::shared_ptr<Session> s = opened.session;
  // Other threads read the pointer through session(), hence the atomic store. ID() answers from
  // the session from this point on.
  std::atomic_store(&sess_, s);
  // The session's copy serves from now on; the rest of what rare() holds was set above.
  rare_->ownID.reset();
  trimRare();

  const std::optional<std::uint32_t> requestedExpiry = cp ? cp->SessionExpiry : std::nullopt;
  const std::uint32_t expiry = grantedExpiry(o, Version, pkt.CleanStart, requestedExpiry);
  s->SetExpiry(expiry);
  s->SetReceiveMax(inflightWindow(o, cp ? cp->ReceiveMaximum : std::nullopt));
  s->SetOutAliasMax(topicAliasMax);

  if (pkt.Will) {
    mqtt::Will& w = *pkt.Will;
    if (!o.RetainAvailable && w.Retain)
      co_return Fail(co_await failConnect(0x9A, "retained messages are disabled"));
    if (w.QoS > o.MaxQoS) co_return Fail(co_await failConnect(0x9B, "will QoS exceeds server maximum"));
    if (!co_await authorize(w.Topic, true))
      co_return Fail(co_await failConnect(0x87, "not authorized to publish the will topic"));
    // Without the property the delay is 0.
    const std::uint32_t delay = w.Props && w.Props->WillDelay ? *w.Props->WillDelay : 0;
    auto will = std::make_shared<Message>();
    // The topic may be moved out only now, after authorize has looked at it.
    will->Topic = std::move(w.Topic);
    will->Payload = std::move(w.Payload);
    will->QoS = w.QoS;
    will->Retain = w.Retain;
    will->Props = forwardedProperties(std::move(w.Props));
    will->Origin = ID();
    s->SetWill(std::move(will), delay);
  } else {
    // A resumed session may still hold the will of an earlier connection, which must not outlive a
    // CONNECT that brings none.
    s->ClearWill();
  }

  // The CONNACK is queued before the session is bound, so that no message routed by another
  // task to the newly bound session can reach the client ahead of it.
  ConnackFacts facts;
  facts.version = Version;
  facts.sessionPresent = opened.resumed;
  facts.assignedID = assignedID;
  facts.clientID = ID();
  facts.requestedExpiry = requestedExpiry;
  facts.grantedExpiry = expiry;
  facts.responseInfo = responseInfo;
  facts.authMethod = authMethod();
  facts.authData = res.AuthData;
  // A failure here returns before the session is bound and before the client is counted, so
  // ClientsConnected stays untouched.
  if (auto st = Write(connackFor(o, facts)); !st) co_return st;
  if (auto l = newConnLimiter(o, std::chrono::steady_clock::now())) rare().limiter = std::move(l);
  s->Bind(shared_from_this());

  Stats& st = b_->stats();
  // fetch_add returns the value before the addition, so one is added to include this client: from
  // 41 connected, NoteConnected gets 42.
  const std::int64_t connected = st.ClientsConnected.fetch_add(1, std::memory_order_relaxed) + 1;
  counted = true;
  st.ConnectionsAccepted.fetch_add(1, std::memory_order_relaxed);
  st.NoteConnected(connected);

  Event e;
  e.Kind = "connect";
  e.ClientID = ID();
  e.Username = Username;
  e.Remote = Remote;
  e.Listener = Listener;
  e.Version = Version;
  e.Detail = std::string("clean=") + (pkt.CleanStart ? "true" : "false") +
             " session_present=" + (opened.resumed ? "true" : "false") + " keepalive=" + std::to_string(KeepAlive);
  b_->events().Publish(std::move(e));

  co_await applyAutoSubs(s, o);
  // Unacknowledged packets of a resumed session are sent again before drainQueue below releases
  // queued messages, so the older ones keep their place ahead.
  if (opened.resumed) {
    resend();
    // Retained messages an earlier connection had not yet been sent.
    if (s->hasRetainedFeed()) feeding_.store(true, std::memory_order_relaxed);
  }
  b_->drainQueue(s);
  co_return Status{};
}

// Each round sends the authenticator's data in an AUTH packet, reads the client's AUTH and passes
// its data on. The result returned may be a refusal as well as a success, and handleConnect judges
// its Reason; an error means the exchange itself broke off.
asio::awaitable<Result<AuthResult>> Client::enhancedAuth(AuthRequest& req, AuthResult first) {
  const Options o = b_->GetOptions();
  AuthResult cur = std::move(first);
  for (int rounds = 0;; ++rounds) {
    // Rounds 0 to 9 each send a challenge, so a client gets at most ten. If the tenth answer still
    // asks for more, the login is refused.
    if (rounds >= 10) co_return Fail(co_await failConnect(0x87, "authentication exchange did not converge"));
    if (auto st = Write(authPacket(kContinueAuth, authMethod(), cur.AuthData)); !st) co_return Fail(st.error());

    // The timeout starts anew with each round, so it bounds the wait for one answer and not the
    // whole exchange. Zero removes any deadline set earlier.
    if (o.ConnectTimeout.count() > 0) {
      setDeadline(std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.ConnectTimeout));
    } else {
      clearDeadline();
    }
    // The client is not logged in yet, so the tighter bound for the CONNECT applies to these
    // packets too.
    ReadResult r = co_await readPacket(mqtt::Level5, preLoginMaxSize(o));
    b_->stats().BytesReceived.fetch_add(r.size, std::memory_order_relaxed);
    // No CONNACK is sent when nothing could be read; a result without an error is reported as a
    // timeout.
    if (!r.packet) co_return Fail(r.err ? *r.err : Error("i/o timeout"));
    const auto* a = std::get_if<mqtt::Auth>(&*r.packet);
    if (!a) co_return Fail(co_await failConnect(0x82, "expected AUTH packet"));
    if (!a->Props || !a->Props->AuthMethod || *a->Props->AuthMethod != authMethod())
      co_return Fail(co_await failConnect(0x8C, "authentication method changed mid-exchange"));

    req.AuthData = bytesText(a->Props->AuthData);
    cur = co_await callAuthenticate(req, true);
    if (!cur.Continue) co_return cur;
  }
}

// Handles one step for each AUTH packet and does not wait for the next one. If the authenticator
// wants more, a challenge goes out and the client's answer, with reason 0x18, arrives here as a
// new call; this is why both codes are accepted.
asio::awaitable<Status> Client::handleReAuth(const mqtt::Auth& pkt) {
  if (Version != mqtt::Level5) {
    // A server cannot send DISCONNECT below level 5, so the connection is just closed.
    close();
    co_return Fail("AUTH on a v3 connection");
  }
  if (pkt.ReasonCode != kReauthenticate && pkt.ReasonCode != kContinueAuth) {
    Disconnect(0x82, "unexpected AUTH reason code");
    co_return Fail("bad auth reason");
  }
  if (authMethod().empty()) {
    Disconnect(0x82, "no authentication method was negotiated");
    co_return Fail("no auth method");
  }
  if (!pkt.Props || !pkt.Props->AuthMethod || *pkt.Props->AuthMethod != authMethod()) {
    Disconnect(0x8C, "authentication method mismatch");
    co_return Fail("auth method mismatch");
  }
  AuthRequest req;
  req.ClientID = ID();
  req.Username = Username;
  req.Remote = Remote;
  req.Listener = Listener;
  req.Version = Version;
  req.AuthMethod = authMethod();
  req.AuthData = bytesText(pkt.Props->AuthData);
  AuthResult res = co_await callAuthenticate(req, true);
  if (res.Continue) co_return Write(authPacket(kContinueAuth, authMethod(), res.AuthData));
  if (res.Reason != 0) {
    // The client gets the general 0x87, not the authenticator's own code.
    Disconnect(0x87, "re-authentication failed");
    co_return Fail("reauth failed");
  }
  co_return Write(authPacket(0x00, authMethod(), res.AuthData));
}

asio::awaitable<void> Client::applyAutoSubs(const std::shared_ptr<Session>& s, const Options& o) {
  const auto rules = autoSubscriptionsFor(*b_, Identity(), ID());
  if (rules.empty()) co_return;
  // Each rule is copied because its QoS and identifier are adjusted before use.
  for (mqtt::Subscription rule : rules) {
    // Lowered first, so a rule with QoS 2 on a broker limited to 1 is applied at QoS 1.
    rule.QoS = std::min(rule.QoS, o.MaxQoS);
    rule.Identifier = 0;
    const std::uint8_t code = co_await evaluateSubscription(rule, o);
    // Codes from 0x80 up are refusals. Such a rule is skipped and the others still apply; the
    // login does not fail over it.
    if (code >= 0x80) {
      b_->log().Debug("auto-subscribe rule skipped", {{"client", ID()}, {"filter", rule.Filter}, {"reason", int(code)}});
      continue;
    }
    Sub rec = NewSub(ID(), rule.Filter, rule.QoS, rule.NoLocal, rule.RetainAsPublished, rule.RetainHandling, 0);
    rec.Display = rule.Filter;
    // The broker's table and the session share this one immutable object.
    auto sub = std::make_shared<const Sub>(std::move(rec));
    // Retain handling 1 sends retained messages only for a new subscription, so sendRetained is
    // told whether one was replaced.
    const bool replaced = b_->subs().Insert(sub);
    s->AddSub(sub);
    Event e;
    e.Kind = "subscribe";
    e.ClientID = ID();
    e.Username = Username;
    e.Topic = rule.Filter;
    e.QoS = rule.QoS;
    e.Detail = "auto-subscribe";
    b_->events().Publish(std::move(e));
    b_->sendRetained(s, *sub, replaced);
  }
  // Stored as the table's total and not added up, because a replaced subscription does not raise
  // the count.
  b_->stats().Subscriptions.store(b_->subs().Count(), std::memory_order_relaxed);
}

}  // namespace qyl::broker
