// The handlers of a connected client's packets: PUBLISH, the four acknowledgements, SUBSCRIBE,
// UNSUBSCRIBE and DISCONNECT, with authorisation and the subscription checks they share with
// the automatic subscriptions.
#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/auth.hpp"
#include "broker/broker.hpp"
#include "broker/client.hpp"
#include "broker/persist.hpp"
#include "broker/route.hpp"
#include "mqtt/topic.hpp"
#include "net/conn.hpp"

namespace qyl::broker {

namespace {

// Takes a connected client's decoded packets and turns them into changes on the session and the
// broker, then answers them. A PUBLISH passes limit checks, alias lookup, rewriting and
// authorisation before it becomes a Message that is scheduled, held back or routed. Its
// acknowledgement goes through sendAck, which queues it in held_ while an earlier one waits for
// storage; durableDone and releaseAcks empty that queue again on the connection's executor.
// SUBSCRIBE and UNSUBSCRIBE apply the same rewrite rules, so both work on the same stored filter.
// A failed Status accompanies the paths that end the connection.
constexpr std::uint32_t kPublishesPerYield = 16;
// Acknowledgements one connection may have waiting for the storage before its reading pauses.
constexpr std::size_t kMaxHeldAcks = 4096;

// Applies the rewrite rules to a topic name or a filter in place. False when the rewrite produced
// something the client could not have sent itself (invalid, or a "$" topic): refused like an
// invalid topic. Without rules this is one atomic load.
bool rewriteTopic(Broker& b, std::string& topic, std::string_view action, bool filter, const std::string& identity,
                  const std::string& id) {
  if (b.rewriter().Empty()) return true;
  // No result and an unchanged result both count as success and leave the topic alone. An
  // unacceptable rewrite is caught before the assignment, so the caller still holds the original
  // name after a false.
  std::optional<std::string> out = b.rewriter().Apply(topic, action, identity, id);
  if (!out || *out == topic) return true;
  if (!acceptableRewrite(topic, *out, filter)) return false;
  topic = std::move(*out);
  return true;
}

// A coroutine function rather than a capturing lambda: its arguments live in its own frame.
asio::awaitable<bool> authorizeOnWorker(std::shared_ptr<Authenticator> a, std::string identity, std::string id,
                                        std::string topic, bool publish) {
  co_return a->Authorize(identity, id, topic, publish);
}

mqtt::Ack ack(std::uint8_t kind, std::uint16_t id, std::uint8_t code = 0) {
  mqtt::Ack a;
  a.Kind = kind;
  a.PacketID = id;
  a.ReasonCode = code;
  return a;
}

// PUBACK for QoS 1, PUBREC for QoS 2, nothing for QoS 0. Level-4 acknowledgements carry no code.
Status ackPublish(Client& c, const mqtt::Publish& p, std::uint8_t code, const std::string& reason = {}) {
  if (p.QoS == 0) return {};
  mqtt::Ack a = ack(p.QoS == 1 ? mqtt::PUBACK : mqtt::PUBREC, p.PacketID, code);
  // The text goes only to a level-5 client whose problemInfo is set; the code is passed on either
  // way.
  if (c.Version == mqtt::Level5 && c.problemInfo && !reason.empty()) {
    a.Props.emplace();
    a.Props->ReasonString = reason;
  }
  return c.sendAck(std::move(a));
}

// Picks the strongest refusal the protocol level can express. Level 5 puts the code in the
// acknowledgement, but QoS 0 has none, so there the connection is ended with the code instead.
// Level 4 cannot carry a code: QoS 0 is dropped silently and anything higher closes the
// connection. Code 0x90 at QoS 1 thus gives a PUBACK with 0x90 on level 5 and a close on level 4.
Status rejectPublish(Client& c, const mqtt::Publish& p, std::uint8_t code, const std::string& text) {
  if (c.Version == mqtt::Level5) {
    if (p.QoS == 0) {
      c.Disconnect(code, text);
      return Fail(text);
    }
    return ackPublish(c, p, code, text);
  }
  if (p.QoS == 0) return {};
  c.close();
  return Fail(text);
}

// With "disconnect" configured, rejectPublish decides by level and QoS. Otherwise the connection
// stays up: level 5 is told 0x87, while level 4 gets an ordinary acknowledgement and cannot tell
// that the message was refused. QoS 0 gets no answer here, since ackPublish returns early for it.
Status denyPublish(Client& c, const mqtt::Publish& p, const std::string& text, const Options& o) {
  if (o.ACLDenyAction == "disconnect") return rejectPublish(c, p, 0x87, text);
  if (c.Version == mqtt::Level5) return ackPublish(c, p, 0x87, text);
  return ackPublish(c, p, 0);
}

}  // namespace

// ---------------------------------------------------------------- held acknowledgements

struct Client::HeldAcks {
  explicit HeldAcks(const asio::any_io_executor& ex) : room(ex) {}
  struct Item {
    mqtt::Ack ack;
    // True when the acknowledgement must wait for the storage; false when it is queued only to
    // keep its place.
    bool durable = false;
    // Set by durableDone, and only meaningful together with durable; outcome holds no result
    // before that.
    bool done = false;
    DurableOutcome outcome{};
  };
  // Oldest at the front. Entries are added at the back by sendAck and leave from the front in
  // releaseAcks.
  std::deque<Item> items;
  asio::steady_timer room;  // the publish handler waits on it while too many are held
};

// Defined after HeldAcks is complete, so that the delete runs its destructor.
void Client::HeldAcksDeleter::operator()(HeldAcks* h) const { delete h; }

// ---------------------------------------------------------------- pure pieces

std::uint8_t checkSubscription(const mqtt::Subscription& s, const Options& o) {
  // Validity comes first because the later checks read the parsed filter. Zero means acceptable,
  // and each refusal is 0x80 or above, which handleSubscribe relies on to tell a refusal from a
  // granted QoS.
  if (!mqtt::ValidTopicFilter(s.Filter)) return 0x8F;
  const mqtt::SharedFilter sh = mqtt::ParseShared(s.Filter);
  if (sh.shared) {
    if (!o.SharedSubAvailable) return 0x9E;
    if (s.NoLocal) return 0x82;
  }
  // Tests the part behind the share prefix, so "$share/g/a/+" is judged by "a/+". This check
  // precedes the $SYS one: with both features off, "$SYS/#" yields 0xA2, not 0x87.
  if (!o.WildcardSubAvailable && sh.filter.find_first_of("+#") != std::string_view::npos) return 0xA2;
  if (!o.SysAvailable && sh.filter.starts_with("$SYS/")) return 0x87;
  return 0;
}

// Keeps only the properties meant for the receivers. Those that belong to the publisher's own
// connection, such as the topic alias, are left behind. If nothing else was set the result is
// nullopt, so a PUBLISH carrying only an alias is forwarded without properties. Strings are moved
// out, and the argument must not be read for them afterwards.
std::optional<mqtt::Properties> forwardedProperties(std::optional<mqtt::Properties>&& in) {
  if (!in) return std::nullopt;
  mqtt::Properties& p = *in;
  if (!p.PayloadFormat && !p.MessageExpiry && !p.ContentType && !p.ResponseTopic && !p.CorrelationData &&
      p.User.empty())
    return std::nullopt;
  mqtt::Properties out;
  out.PayloadFormat = p.PayloadFormat;
  out.MessageExpiry = p.MessageExpiry;
  out.ContentType = std::move(p.ContentType);
  out.ResponseTopic = std::move(p.ResponseTopic);
  out.CorrelationData = std::move(p.CorrelationData);
  out.User = std::move(p.User);
  return out;
}

// ---------------------------------------------------------------- authorisation

asio::awaitable<bool> Client::authorize(const std::string& topic, bool publish) {
  // The order matters: a superuser skips all checks, and a grant, when present, decides alone
  // without asking the authenticator. handlePublish repeats this order inline, so a change here
  // belongs there too.
  if (Superuser) co_return true;
  if (grant_) co_return grant_->Allows(topic, publish, ID());
  auto a = b_->authenticator();
  if (!a->Blocking()) co_return a->Authorize(Identity(), ID(), topic, publish);
  // A blocking authenticator runs on the worker pool so that it does not stall this connection's
  // thread. The shared pointer and the strings are passed by value and stay valid while the worker
  // uses them.
  co_return co_await asio::co_spawn(b_->workers(), authorizeOnWorker(std::move(a), Identity(), ID(), topic, publish),
                                    asio::use_awaitable);
}

asio::awaitable<std::uint8_t> Client::evaluateSubscription(const mqtt::Subscription& s, const Options& o) {
  auto authFail = [&](const char* detail) {
    Event e;
    e.Kind = "auth_fail";
    e.ClientID = ID();
    e.Username = Username;
    e.Topic = s.Filter;
    e.Detail = detail;
    b_->events().Publish(std::move(e));
  };
  // Only 0x87 is reported as an authorisation failure; the other codes mean a malformed or
  // unsupported request and go back to the client without an event.
  if (const std::uint8_t code = checkSubscription(s, o); code != 0) {
    if (code == 0x87) authFail("$SYS topics are disabled");
    co_return code;
  }
  if (!co_await authorize(s.Filter, false)) {
    authFail("subscribe denied by ACL");
    co_return 0x87;
  }
  co_return 0;
}

// ---------------------------------------------------------------- PUBLISH

asio::awaitable<Status> Client::handlePublish(mqtt::Publish& p) {
  // One copy of the options serves the whole packet, so a change of configuration during a
  // suspension cannot mix two sets of limits.
  const Broker::PublishOptions o = b_->publishOptions();
  const std::shared_ptr<Session> s = session();

  if (p.QoS > o.MaxQoS) {
    Disconnect(0x9B, "QoS exceeds server maximum");
    co_return Fail("qos not supported");
  }
  if (p.Retain && !o.RetainAvailable) {
    Disconnect(0x9A, "retained messages are disabled");
    co_return Fail("retain not supported");
  }
  // Subscription identifiers are the broker's to send; a client may not send one.
  if (Version == mqtt::Level5 && p.Props && !p.Props->SubscriptionIDs.empty()) {
    Disconnect(0x82, "subscription identifier in a client PUBLISH");
    co_return Fail("subscription identifier not allowed");
  }
  if (Version == mqtt::Level5 && p.Props && p.Props->TopicAlias) {
    const std::uint16_t alias = *p.Props->TopicAlias;
    if (alias > o.TopicAliasMaximum) {
      Disconnect(0x94, "topic alias exceeds server maximum");
      co_return Fail("topic alias invalid");
    }
    // The session is consulted even when the packet names a topic, since alias and name may come
    // together. Its answer replaces the name only when the packet left it empty.
    auto topic = s->resolveInAlias(alias, p.Topic);
    if (!topic) {
      Disconnect(0x94, "unknown topic alias");
      co_return Fail("unknown topic alias");
    }
    if (p.Topic.empty()) p.Topic = std::move(*topic);
  }
  if (p.Topic.empty()) {
    Disconnect(0x90, "empty topic name without a topic alias");
    co_return Fail("empty topic");
  }

  std::chrono::seconds delay{0};
  std::string source;  // the topic as published, for a delayed publication
  if (p.Topic.starts_with(kDelayedPrefix)) {
    const auto parsed = ParseDelayed(p.Topic);
    if (!parsed) co_return rejectPublish(*this, p, 0x90, "malformed $delayed interval");
    if (!o.DelayedAvailable) co_return rejectPublish(*this, p, 0x90, "delayed publishing is disabled");
    delay = parsed->delay;
    // The real topic is copied into a string of its own before p.Topic is overwritten, so the
    // result does not depend on where parsed->topic points. The full published name survives in
    // source for the scheduler.
    std::string real(parsed->topic);
    source = std::exchange(p.Topic, std::move(real));
  }
  // Checked after the delay prefix is stripped, so a delayed publication cannot reach a "$" topic
  // through its inner name.
  if (p.Topic.front() == '$') co_return rejectPublish(*this, p, 0x90, "clients may not publish to $ topics");

  // Rewriting precedes authorisation: the access rules see the topic the message will really be
  // routed to, not the one the client wrote.
  if (!rewriteTopic(*b_, p.Topic, "publish", false, Identity(), ID()))
    co_return rejectPublish(*this, p, 0x90, "rewritten topic name is invalid");

  bool allowed = Superuser;
  if (!allowed && grant_) {
    allowed = grant_->Allows(p.Topic, true, ID());
  } else if (!allowed) {
    // Answered in place unless the authenticator may block: no coroutine frame per message.
    auto a = b_->authenticator();
    if (a->Blocking()) {
      allowed = co_await authorize(p.Topic, true);
    } else {
      allowed = a->Authorize(Identity(), ID(), p.Topic, true);
    }
  }
  if (!allowed) {
    Event e;
    e.Kind = "auth_fail";
    e.ClientID = ID();
    e.Username = Username;
    e.Topic = p.Topic;
    e.Detail = "publish denied by ACL";
    b_->events().Publish(std::move(e));
    co_return denyPublish(*this, p, "not authorized to publish to this topic", b_->GetOptions());
  }

  if (Version == mqtt::Level5 && p.Props && p.Props->PayloadFormat == 1 && !validUTF8(p.Payload.view()))
    co_return rejectPublish(*this, p, 0x99, "payload is not valid UTF-8");

  // Registered only after the checks above, so a publish they refuse leaves no identifier behind.
  // A duplicate is a retransmission: it gets its PUBREC again but is not routed a second time.
  if (p.QoS == 2) {
    switch (s->addIncomingQoS2(p.PacketID, o.ReceiveMaximum)) {
      case Session::IncomingQoS2::Duplicate:
        co_return Write(ack(mqtt::PUBREC, p.PacketID));
      case Session::IncomingQoS2::Full:
        Disconnect(0x93, "too many unacknowledged QoS 2 messages");
        co_return Fail("receive maximum exceeded");
      case Session::IncomingQoS2::Added:
        break;
    }
  }

  Message m;
  // Topic, payload and properties move out of p here. From this point p is good only for its QoS
  // and packet identifier, which is what the acknowledgements below need.
  m.Topic = std::move(p.Topic);
  m.Payload = std::move(p.Payload);
  m.QoS = p.QoS;
  m.Retain = p.Retain;
  m.Props = forwardedProperties(std::move(p.Props));
  m.Created = Clock::now();
  // Turns the relative lifetime into a fixed moment: an expiry of 60 means Created plus 60
  // seconds. Without the property Expires keeps its default.
  if (m.Props && m.Props->MessageExpiry) m.Expires = m.Created + std::chrono::seconds(*m.Props->MessageExpiry);
  m.Origin = ID();

  Stats& st = b_->stats();
  st.MessagesRecv.fetch_add(1, std::memory_order_relaxed);
  st.PublishRecv.fetch_add(1, std::memory_order_relaxed);
  s->addMsgsReceived();

  // A delay of 0 falls through and is routed at once under the stripped topic. A real delay
  // returns here, before the publish event and the topic limiter.
  if (delay.count() > 0) {
    if (!b_->ScheduleDelayed(m, source, delay)) {
      // Refused: the identifier must not stay in the incoming set, or its next use would be
      // taken for a retransmission and never routed.
      if (p.QoS == 2) s->releaseIncomingQoS2(p.PacketID);
      co_return rejectPublish(*this, p, 0x97, "delayed message store is full");
    }
    co_return ackPublish(*this, p, 0);
  }

  // Fills the event in place with assign, so string memory kept by ClearKeepingMemory can be
  // reused per message. It comes before the limiter, so held and dropped messages are reported as
  // well.
  b_->events().PublishInPlace([&](Event& e) {
    ClearKeepingMemory(e);
    e.Kind.assign("publish");
    e.At = m.Created;
    e.ClientID.assign(ID());
    e.Topic.assign(m.Topic);
    e.QoS = m.QoS;
    e.Bytes = std::int64_t(m.Payload.size());
  });

  switch (b_->topicLimits().Admit(m, ID(), m.Created)) {
    case TopicLimiter::Decision::Held:
      // A held message is not routed now, but its retained copy is still stored. The mark left by
      // earlier writes is discarded first, so the second call tells whether this store made one
      // that the acknowledgement must wait for.
      if (m.Retain && o.RetainAvailable) {
        (void)Broker::takeDurableWrites();
        b_->StoreRetained(m);
        if (Broker::takeDurableWrites() && p.QoS > 0)
          co_return sendAck(ack(p.QoS == 1 ? mqtt::PUBACK : mqtt::PUBREC, p.PacketID), true);
      }
      co_return ackPublish(*this, p, 0);
    case TopicLimiter::Decision::Dropped:
      st.MessagesDropped.fetch_add(1, std::memory_order_relaxed);
      co_return ackPublish(*this, p, 0);
    case TopicLimiter::Decision::Pass:
      break;
  }
  const bool durable = b_->DurableAcks();
  if (durable) (void)Broker::takeDurableWrites();  // left by routing that waited for nobody
  const int reached = b_->Route(m, s.get());
  // The acknowledgement waits only if this routing made a durable write; otherwise it takes the
  // ordinary path, still behind any held ones. Code 0x10 tells the publisher that nobody matched:
  // reached 0 gives 0x10, reached 3 gives 0.
  Status acked = durable && Broker::takeDurableWrites() && p.QoS > 0
                     ? sendAck(ack(p.QoS == 1 ? mqtt::PUBACK : mqtt::PUBREC, p.PacketID, reached == 0 ? 0x10 : 0), true)
                     : ackPublish(*this, p, reached == 0 ? 0x10 : 0);
  // A connection whose acknowledgements pile up behind a slow disk stops reading until they go.
  while (held_ && held_->items.size() >= kMaxHeldAcks && !Closed()) {
    // The timer never expires by itself; durableDone cancels it to wake this wait. as_tuple turns
    // the cancellation into a returned error instead of an exception, and the loop then checks the
    // queue length again.
    held_->room.expires_at(asio::steady_timer::time_point::max());
    (void)co_await held_->room.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Packets already buffered are handled without suspending; recipients on this thread would
  // never get to flush, and a burst would overflow their queues. Let their writers run.
  if (++publishesSinceYield_ >= kPublishesPerYield) {
    // The sixteenth publish to get this far resets the count and posts, which puts this coroutine
    // behind the work already queued on the executor.
    publishesSinceYield_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return acked;
}

// ---------------------------------------------------------------- durable acknowledgements

// Acknowledgements leave in the order their PUBLISH packets came: one that needs no storage
// waits behind one that does, so a client never sees a later packet acknowledged first.
Status Client::sendAck(mqtt::Ack a, bool durable) {
  // With nothing held, an acknowledgement that needs no storage is written at once. Otherwise it
  // joins the queue: if packet 1 waits for the disk and packet 2 does not, 2 stays behind 1 and
  // both leave when 1 is done.
  if (!durable && (!held_ || held_->items.empty())) return Write(a);
  if (!held_) held_.reset(new HeldAcks(conn_->Executor()));
  held_->items.push_back(HeldAcks::Item{std::move(a), durable});
  // Only a durable entry asks for a completion, one each, because durableDone matches completions
  // to entries by order alone. The callback holds the client alive until it has run.
  if (!durable || Closed()) return {};
  Persistence* p = b_->persistence();
  // Posted back to this connection's thread, which alone touches the held acknowledgements.
  p->WhenDurable([self = shared_from_this(), ex = conn_->Executor()](DurableOutcome out) {
    asio::post(ex, [self, out] { self->durableDone(out); });
  });
  return {};
}

void Client::durableDone(DurableOutcome outcome) {
  if (!held_) return;
  // Commits complete in the order they were asked for: this one is the oldest still waiting.
  for (auto& it : held_->items)
    if (it.durable && !it.done) {
      // Marks exactly one entry per completion. With durable A, plain B and durable C queued, the
      // first completion releases A and B, and the second releases C.
      it.done = true;
      it.outcome = outcome;
      break;
    }
  releaseAcks();
  // Cancelled after the release, so a waiting publish handler finds the shortened queue when it
  // wakes.
  held_->room.cancel();
}

void Client::releaseAcks() {
  auto& items = held_->items;
  // Stops at the first entry still waiting for the storage, even if later ones are ready; this is
  // what keeps the order.
  while (!items.empty() && (!items.front().durable || items.front().done)) {
    HeldAcks::Item it = std::move(items.front());
    items.pop_front();
    // Tested for each entry because the loop itself may close the connection. The remaining ready
    // entries are then removed without being written.
    if (Closed()) continue;
    if (it.durable && it.outcome != DurableOutcome::Stored) {
      // Not stored: the publisher must not take it for accepted. Level 4 has no code to say so.
      if (Version != mqtt::Level5) {
        close();
        continue;
      }
      // Replaces whatever code the entry was queued with, including 0x10: a full store becomes
      // 0x97, any other failure 0x80.
      it.ack.ReasonCode = it.outcome == DurableOutcome::Full ? 0x97 : 0x80;
      if (problemInfo) {
        it.ack.Props.emplace();
        it.ack.Props->ReasonString = "the message could not be stored";
      }
    }
    (void)Write(it.ack);
  }
}

// ---------------------------------------------------------------- acknowledgements

Status Client::handleAck(const mqtt::Ack& a) {
  const std::shared_ptr<Session> s = session();
  // A finished outgoing message frees its place in the in-flight window, so the count drops and
  // the session's queue is drained into the gap.
  auto completed = [&] {
    b_->stats().Inflight.fetch_sub(1, std::memory_order_relaxed);
    b_->drainQueue(s);
  };
  // An unknown identifier is counted and reported, but the connection stays open.
  auto unknown = [&] {
    b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
    Event e;
    e.Kind = "error";
    e.ClientID = ID();
    e.Detail = "acknowledgement for unknown packet identifier " + std::to_string(a.PacketID);
    b_->events().Publish(std::move(e));
  };
  switch (a.Kind) {
    case mqtt::PUBACK:
      switch (s->ackPuback(a.PacketID)) {
        case Session::Ack::Completed:
          completed();
          break;
        case Session::Ack::Unknown:
          unknown();
          break;
        default:
          // A PUBACK for a QoS 2 entry: the entry waits for its own flow to finish.
          break;
      }
      return {};
    case mqtt::PUBREC:
      // The session looks at the reason code to decide whether the flow goes on. Completed ends it
      // here with no PUBREL, Unknown sends nothing, and in the remaining case PUBREL asks the
      // client for the PUBCOMP that finishes it.
      switch (s->ackPubrec(a.PacketID, a.ReasonCode)) {
        case Session::Ack::Unknown:
          unknown();
          return {};
        case Session::Ack::Completed:
          completed();
          return {};
        default:
          return Write(ack(mqtt::PUBREL, a.PacketID));
      }
    case mqtt::PUBREL:
      // The receiving side of QoS 2. Releasing the identifier lets the client use it for a new
      // message. PUBCOMP is sent even when it was not in the set, with 0x92, so a repeated PUBREL
      // still gets an answer.
      return Write(ack(mqtt::PUBCOMP, a.PacketID, s->releaseIncomingQoS2(a.PacketID) ? 0 : 0x92));
    case mqtt::PUBCOMP:
      if (s->completeInflight(a.PacketID)) {
        completed();
      } else {
        unknown();
      }
      return {};
    default:
      return {};
  }
}

// ---------------------------------------------------------------- SUBSCRIBE / UNSUBSCRIBE

asio::awaitable<Status> Client::handleSubscribe(const mqtt::Subscribe& pkt) {
  const Options o = b_->GetOptions();
  const std::shared_ptr<Session> s = session();
  mqtt::Suback suback;
  suback.PacketID = pkt.PacketID;

  if (Version == mqtt::Level5 && pkt.Props && !pkt.Props->SubscriptionIDs.empty() && !o.SubIDAvailable) {
    Disconnect(0xA1, "subscription identifiers are disabled");
    co_return Fail("subscription identifiers not supported");
  }

  // Accepted subscriptions are remembered with their replaced flag, because retained messages are
  // sent only after the SUBACK.
  std::vector<std::pair<SubPtr, bool>> accepted;
  accepted.reserve(pkt.Subscriptions.size());
  suback.ReasonCodes.reserve(pkt.Subscriptions.size());
  for (const mqtt::Subscription& asked : pkt.Subscriptions) {
    // A copy, since the rewrite changes the filter while the client's own spelling is still needed
    // for Display.
    mqtt::Subscription req = asked;
    if (!rewriteTopic(*b_, req.Filter, "subscribe", true, Identity(), ID())) {
      suback.ReasonCodes.push_back(0x8F);
      continue;
    }
    const std::uint8_t code = co_await evaluateSubscription(req, o);
    if (code >= 0x80) {
      suback.ReasonCodes.push_back(code);
      continue;
    }
    // The grant is capped by the server: asking for QoS 2 where MaxQoS is 1 gives 1. The same
    // number goes into the SUBACK, which holds one code per filter in the order of the request.
    const std::uint8_t qos = std::min(req.QoS, o.MaxQoS);
    Sub rec = NewSub(ID(), req.Filter, qos, req.NoLocal, req.RetainAsPublished, req.RetainHandling, req.Identifier);
    rec.Display = asked.Filter;
    auto sub = std::make_shared<const Sub>(std::move(rec));
    // The broker's index and the session share one immutable record. Both must be updated
    // together, as handleUnsubscribe removes from both.
    const bool replaced = b_->subs().Insert(sub);
    s->AddSub(sub);
    suback.ReasonCodes.push_back(qos);

    Event e;
    e.Kind = "subscribe";
    e.ClientID = ID();
    e.Username = Username;
    e.Topic = req.Filter;
    e.QoS = qos;
    b_->events().Publish(std::move(e));
    accepted.emplace_back(std::move(sub), replaced);
  }
  // Stores the index's own count instead of adding per filter, so a replaced subscription is not
  // counted twice.
  b_->stats().Subscriptions.store(b_->subs().Count(), std::memory_order_relaxed);

  // If the SUBACK cannot be written, no retained messages follow.
  if (auto st = Write(suback); !st) co_return st;
  for (const auto& [sub, replaced] : accepted) b_->sendRetained(s, *sub, replaced);
  co_return Status{};
}

Status Client::handleUnsubscribe(const mqtt::Unsubscribe& pkt) {
  const std::shared_ptr<Session> s = session();
  mqtt::Unsuback unsuback;
  unsuback.PacketID = pkt.PacketID;
  unsuback.ReasonCodes.reserve(pkt.Filters.size());
  for (const std::string& asked : pkt.Filters) {
    if (!mqtt::ValidTopicFilter(asked)) {
      unsuback.ReasonCodes.push_back(0x8F);
      continue;
    }
    std::string filter = asked;
    // Uses the "subscribe" action on purpose: the subscription was stored under its rewritten
    // filter, and only the same rewrite finds it again.
    if (!rewriteTopic(*b_, filter, "subscribe", true, Identity(), ID())) {
      unsuback.ReasonCodes.push_back(0x8F);
      continue;
    }
    const bool had = b_->subs().Remove(ID(), filter);
    s->RemoveSub(filter);
    // A filter that was not subscribed is no error; it is answered with 0x11 and causes no event.
    if (!had) {
      unsuback.ReasonCodes.push_back(0x11);
      continue;
    }
    unsuback.ReasonCodes.push_back(0x00);
    Event e;
    e.Kind = "unsubscribe";
    e.ClientID = ID();
    e.Topic = std::move(filter);
    b_->events().Publish(std::move(e));
  }
  b_->stats().Subscriptions.store(b_->subs().Count(), std::memory_order_relaxed);
  return Write(unsuback);
}

// ---------------------------------------------------------------- DISCONNECT

Status Client::handleDisconnect(const mqtt::Disconnect& d) {
  // Code 0x04 is the client's request to have its will published although it disconnects, so it
  // does not count as a clean end.
  cleanDisconnect = d.ReasonCode != 0x04;
  if (Version == mqtt::Level5 && d.Props && d.Props->SessionExpiry) {
    // Must come before the close, while the session can still refuse the new expiry; a refusal
    // answers 0x82 and skips the ordinary disconnect event.
    if (!session()->updateExpiry(*d.Props->SessionExpiry)) {
      Disconnect(0x82, "cannot set session expiry on a non-persistent session");
      return Fail("invalid session expiry");
    }
  }
  Event e;
  e.Kind = "disconnect";
  e.ClientID = ID();
  e.Username = Username;
  e.Reason = d.ReasonCode;
  e.Detail = std::string(mqtt::ReasonName(d.ReasonCode));
  b_->events().Publish(std::move(e));
  close();
  // Fails even after an orderly goodbye, as the other paths that end the connection do.
  return Fail("client disconnected");
}

}  // namespace qyl::broker
