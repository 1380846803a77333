// Routing and delivery: from one published message to the PUBLISH packets of every interested
// session, plus the retained-message path and the $SYS publication that feeds it.
#include "broker/route.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "broker/broker.hpp"
#include "broker/client.hpp"
#include "broker/sys.hpp"

namespace qyl::broker {

// ---------------------------------------------------------------- pure helpers

Message recipientCopy(const Message& m, std::uint8_t targetQoS, bool rap, const std::vector<std::uint32_t>& ids,
                      std::uint8_t maxQoS) {
  Message c = m;  // the payload bytes are shared, the properties copied
  c.QoS = std::min({m.QoS, targetQoS, maxQoS});
  c.Retain = m.Retain && rap;
  if (!ids.empty()) {
    if (!c.Props) c.Props.emplace();
    c.Props->SubscriptionIDs = ids;
  }
  return c;
}

Message retainedCopy(const Message& m, const Sub& sub, std::uint8_t maxQoS, bool subIDAvailable) {
  Message c = m;
  c.QoS = std::min({m.QoS, sub.QoS, maxQoS});
  c.Retain = true;
  if (sub.Identifier != 0 && subIDAvailable) {
    if (!c.Props) c.Props.emplace();
    c.Props->SubscriptionIDs.assign(1, sub.Identifier);
  }
  return c;
}

bool retainHandlingSends(std::uint8_t handling, bool replaced) {
  if (handling == 2) return false;
  if (handling == 1) return !replaced;
  return true;
}

mqtt::Publish buildPublish(Message&& m, std::uint16_t packetID, std::uint8_t version, Time now) {
  mqtt::Publish p;
  p.QoS = m.QoS;
  p.Retain = m.Retain;
  p.Topic = std::move(m.Topic);
  p.PacketID = packetID;
  p.Payload = std::move(m.Payload);
  if (version == mqtt::Level5) {
    p.Props = m.Props ? std::move(m.Props) : std::optional<mqtt::Properties>(std::in_place);
    if (auto left = m.RemainingExpiry(now)) p.Props->MessageExpiry = *left;
    // An alias belongs to one connection: whatever the message arrived with means nothing here.
    p.Props->TopicAlias.reset();
  }
  return p;
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

void fillMessageLogEntry(MessageLogEntry& e, const Message& m, std::string_view publisher, int matched, Time now) {
  e.At = now;
  e.Topic.assign(m.Topic);
  const std::string_view body = m.Payload.view();
  const std::string_view head = body.substr(0, std::min(body.size(), kLogPreviewBytes));
  if (validUTF8(head)) {
    e.Payload.assign(head);
  } else {
    e.Payload.clear();
  }
  e.Size = static_cast<std::int64_t>(body.size());
  e.QoS = m.QoS;
  e.Retain = m.Retain;
  e.ClientID.assign(publisher.empty() ? std::string_view("(broker)") : publisher);
  e.Matched = matched;
  e.Truncated = body.size() > kLogPreviewBytes;
}

MessageLogEntry messageLogEntry(const Message& m, std::string_view publisher, int matched, Time now) {
  MessageLogEntry e;
  fillMessageLogEntry(e, m, publisher, matched, now);
  return e;
}

// ---------------------------------------------------------------- routing

namespace {

struct target {
  SessionPtr session;
  std::uint8_t qos = 0;
  bool rap = false;
  std::vector<std::uint32_t> ids;
};

// Per-thread working buffers for Route, so a publication allocates nothing but the recipients'
// copies. A nested Route on the same thread (an observer publishing, say) gets fresh ones.
struct routeScratch {
  std::vector<SubPtr> subs;
  std::vector<target> targets;
  std::unordered_map<const Session*, std::size_t> index;
  bool busy = false;
};

class scratchLease {
 public:
  scratchLease() {
    thread_local routeScratch shared;
    if (!shared.busy) {
      s_ = &shared;
    } else {
      own_ = std::make_unique<routeScratch>();
      s_ = own_.get();
    }
    s_->busy = true;
  }
  ~scratchLease() { release(); }
  scratchLease(const scratchLease&) = delete;
  scratchLease& operator=(const scratchLease&) = delete;

  routeScratch& operator*() { return *s_; }
  routeScratch* operator->() { return s_; }

  // Drops the references (sessions, subscriptions) but keeps the capacity.
  void release() {
    if (!s_ || !s_->busy) return;
    s_->subs.clear();
    s_->targets.clear();
    s_->index.clear();
    s_->busy = false;
  }

 private:
  routeScratch* s_ = nullptr;
  std::unique_ptr<routeScratch> own_;
};

// Beyond this many recipients a hash index replaces the linear search for a client's target.
constexpr std::size_t kLinearTargets = 16;

target& targetFor(routeScratch& sc, const SessionPtr& s) {
  auto& ts = sc.targets;
  if (ts.size() < kLinearTargets) {
    for (auto& t : ts)
      if (t.session.get() == s.get()) return t;
  } else {
    if (sc.index.empty())
      for (std::size_t i = 0; i < ts.size(); ++i) sc.index.emplace(ts[i].session.get(), i);
    if (auto it = sc.index.find(s.get()); it != sc.index.end()) return ts[it->second];
    sc.index.emplace(s.get(), ts.size());
  }
  ts.push_back(target{s, 0, false, {}});
  return ts.back();
}

}  // namespace

int Broker::Route(const Message& msg, const Session* origin) {
  const PublishOptions po = publishOptions();
  const bool subIDAvailable = po.SubIDAvailable;
  const std::uint8_t maxQoS = po.MaxQoS;
  if (msg.Retain && po.RetainAvailable) StoreRetained(msg);

  scratchLease sc;
  subs_.MatchInto(msg.Topic, sc->subs);
  if (!sc->subs.empty()) {
    // One hold of the table's read lock for every look-up; no session lock is taken under it.
    std::shared_lock lk(mu_);
    for (const SubPtr& sp : sc->subs) {
      const Sub& sub = *sp;
      if (sub.NoLocal && origin && sub.ClientID == origin->ClientID) continue;
      auto it = sessions_.find(std::string_view(sub.ClientID));
      if (it == sessions_.end()) continue;
      target& t = targetFor(*sc, *it);
      t.qos = std::max(t.qos, sub.QoS);
      if (sub.RetainAsPublished) t.rap = true;
      if (sub.Identifier != 0 && subIDAvailable) t.ids.push_back(sub.Identifier);
    }
  }
  const int count = static_cast<int>(sc->targets.size());
  for (auto& t : sc->targets) deliver(t.session, recipientCopy(msg, t.qos, t.rap, t.ids, maxQoS));
  sc.release();

  logMessage(msg, origin, count);
  notifyObservers(msg);
  return count;
}

int Broker::Inject(Message msg) {
  msg.Created = Clock::now();
  if (msg.Props && msg.Props->MessageExpiry) msg.Expires = msg.Created + std::chrono::seconds(*msg.Props->MessageExpiry);
  stats_->MessagesRecv.fetch_add(1, std::memory_order_relaxed);
  return Route(msg, nullptr);
}

void Broker::StoreRetained(const Message& msg) {
  // One record, shared by the store and the database's write queue.
  MessagePtr m = msg.Payload.empty() ? nullptr : std::make_shared<const Message>(msg);
  const std::int64_t count = m ? retained_.Store(m) : retained_.Delete(msg.Topic);
  stats_->Retained.store(count, std::memory_order_relaxed);
  persistRetained(msg.Topic, std::move(m));
}


// ---------------------------------------------------------------- delivery

namespace {

Event droppedEvent(const Session& s, const std::string& topic, const char* detail) {
  Event e;
  e.Kind = "dropped";
  e.ClientID = s.ClientID;
  e.Topic = topic;
  e.Detail = detail;
  return e;
}

}  // namespace

void Broker::deliver(const std::shared_ptr<Session>& s, Message msg) {
  auto c = s->Client();
  if (msg.QoS == 0) {
    // Sent whatever the window; an offline session never gets QoS 0.
    if (c) {
      std::lock_guard lk(c->sendMu_);
      sendPublishLocked(c, s, std::move(msg), 0);
    } else {
      stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }

  std::unique_lock<SmallMutex> lk;
  if (c) lk = std::unique_lock(c->sendMu_);
  std::shared_ptr<Message> owned;
  Session::Placement p;
  if (c && s->QueueLen() > 0) {
    // Earlier messages wait in the queue: this one goes behind them, never past them.
    owned = std::make_shared<Message>(std::move(msg));
    p.Place.Status = Session::Slot::WindowFull;
    p.Queued = s->Enqueue(MessagePtr(owned));
    if (p.Queued) drainLocked(s);
  } else {
    // The common case, an open window, needs no shared record.
    if (auto r = s->reserveForSend(); r.Status == Session::Slot::Reserved) {
      sendPublishLocked(r.Conn, s, std::move(msg), r.PacketID);
      return;
    }
    // Reserve again or queue in one hold of the session lock: an acknowledgement that drained
    // the queue in between would otherwise leave this message stranded behind an empty window.
    owned = std::make_shared<Message>(std::move(msg));
    p = s->reserveOrEnqueue(owned, durableAcks_);
    if (p.Place.Status == Session::Slot::Reserved) {
      sendPublishLocked(p.Place.Conn, s, std::move(*owned), p.Place.PacketID);
      return;
    }
  }
  lk = {};
  if (p.Mark != 0) persistQueued(s, owned, p.Mark);
  if (p.Queued) return;
  stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
  if (p.Place.Status == Session::Slot::WindowFull) {
    events_->Publish(droppedEvent(*s, owned->Topic, "receive maximum exceeded and queue full"));
  } else if (p.Place.Status == Session::Slot::Offline) {
    events_->Publish(droppedEvent(*s, owned->Topic, "offline queue full"));
  }
}

void Broker::sendPublish(const std::shared_ptr<Client>& c, const std::shared_ptr<Session>& s, const Message& msg,
                         std::uint16_t packetID) {
  sendPublish(c, s, Message(msg), packetID);
}

void Broker::sendPublish(const std::shared_ptr<Client>& c, const std::shared_ptr<Session>& s, Message&& msg,
                         std::uint16_t packetID) {
  std::lock_guard lk(c->sendMu_);
  sendPublishLocked(c, s, std::move(msg), packetID);
}

void Broker::sendPublishLocked(const std::shared_ptr<Client>& c, const std::shared_ptr<Session>& s, Message&& msg,
                               std::uint16_t packetID) {
  const Time now = Clock::now();
  if (msg.Expired(now)) {
    if (packetID != 0) s->completeInflight(packetID);
    stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint8_t qos = msg.QoS;
  mqtt::Publish pub = buildPublish(std::move(msg), packetID, c->Version, now);
  if (qos > 0) {
    // Recorded before the write, so a message whose write fails is resent on the next resume.
    if (!s->fillInflight(packetID, pub, qos == 2 ? 1 : 0, now)) {
      stats_->MessagesDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    stats_->Inflight.fetch_add(1, std::memory_order_relaxed);
  }
  if (pub.Props) {
    const auto alias = s->assignOutAlias(pub.Topic);
    if (alias.Alias != 0) {
      pub.Props->TopicAlias = alias.Alias;
      if (!alias.New) pub.Topic.clear();
    }
  }
  if (!c->Write(mqtt::Packet(std::in_place_type<mqtt::Publish>, std::move(pub)))) return;
  stats_->MessagesSent.fetch_add(1, std::memory_order_relaxed);
  stats_->PublishSent.fetch_add(1, std::memory_order_relaxed);
  s->addMsgsSent(1);
}

void Broker::drainQueue(const std::shared_ptr<Session>& s) {
  auto c = s->Client();
  if (!c) return;
  {
    std::lock_guard lk(c->sendMu_);
    drainLocked(s);
  }
  // The queue goes first; retained messages owed to new subscriptions take the room left.
  if (c->feeding_.load(std::memory_order_relaxed)) pumpRetained(s);
}

void Broker::drainLocked(const std::shared_ptr<Session>& s) {
  while (auto item = s->takeForDrain()) sendPublishLocked(item->Conn, s, Message(*item->Msg), item->PacketID);
}

void Broker::sendRetained(const std::shared_ptr<Session>& s, const Sub& sub, bool replaced) {
  if (!publishOptions().RetainAvailable || !retainHandlingSends(sub.RetainHandling, replaced)) return;
  auto msgs = retained_.Match(sub.TopicFilter);
  if (msgs.empty()) return;
  // Not pushed all at once: a tree of many retained messages would overflow the outgoing queue
  // or the session's queue. The session keeps the shared records and they go out at the
  // client's pace.
  s->addRetainedFeed(std::move(msgs), std::make_shared<const Sub>(sub));
  if (auto c = s->Client()) c->feeding_.store(true, std::memory_order_relaxed);
  pumpRetained(s);
}

void Broker::pumpRetained(const std::shared_ptr<Session>& s) {
  auto c = s->Client();
  if (!c) return;
  const PublishOptions po = publishOptions();
  const bool subIDAvailable = po.SubIDAvailable;
  const std::uint8_t maxQoS = po.MaxQoS;
  std::lock_guard lk(c->sendMu_);
  while (!c->Closed() && !c->outBacklogged()) {
    auto next = s->peekRetained();
    if (!next) {
      c->feeding_.store(false, std::memory_order_relaxed);
      return;
    }
    // Replaced or deleted since the subscription was made: the newer state has already reached
    // the subscription as a live publication, and the old record must not follow it.
    if (retained_.Get(next->Msg->Topic) != next->Msg) {
      s->popRetained(next->Msg);
      continue;
    }
    Message copy = retainedCopy(*next->Msg, *next->Sub, maxQoS, subIDAvailable);
    if (copy.QoS == 0) {
      s->popRetained(next->Msg);
      sendPublishLocked(c, s, std::move(copy), 0);
      continue;
    }
    // Waits for a place in the window; the acknowledgement that frees one calls again.
    auto r = s->reserveForSend();
    if (r.Status != Session::Slot::Reserved) return;
    s->popRetained(next->Msg);
    sendPublishLocked(r.Conn, s, std::move(copy), r.PacketID);
  }
}

void Broker::logMessage(const Message& msg, const Session* origin, int count) {
  if (IsSysTopic(msg.Topic)) return;
  const std::string_view publisher = origin ? std::string_view(origin->ClientID) : std::string_view();
  const Time now = Clock::now();
  events_->LogMessageInPlace([&](MessageLogEntry& e) { fillMessageLogEntry(e, msg, publisher, count, now); });
}

// ---------------------------------------------------------------- $SYS

void Broker::publishSys() {
  bool on;
  {
    std::shared_lock lk(mu_);
    on = opts_.SysAvailable;
  }
  const bool wasOn = sysWasOn_ < 0 ? on : sysWasOn_ != 0;
  sysWasOn_ = on ? 1 : 0;
  if (!on) {
    if (wasOn) purgeSys();
    return;
  }
  PublishSys(*stats_, Clock::now(), subs_.Count(), retained_.Count(), [this](Message m) { Route(m, nullptr); });
  stats_->Retained.store(retained_.Count(), std::memory_order_relaxed);
}

void Broker::purgeSys() {
  for (const auto& m : retained_.All())
    if (IsSysTopic(m->Topic)) retained_.Delete(m->Topic);
  stats_->Retained.store(retained_.Count(), std::memory_order_relaxed);
  log_->Info("$SYS disabled, retained system topics cleared");
}

}  // namespace qyl::broker
