/*
 * Keeps one client's state across connections: subscriptions, queued messages, unacknowledged
 * sends, QoS 2 identifiers, topic aliases and the will. An outgoing message either reserves a
 * packet identifier in the flight window, to be filled in and later acknowledged, or waits in the
 * queue until takeForDrain() moves it on. State sits behind mu_, and helpers ending in Locked
 * expect the caller to hold it already. Two parts, Extras and Traffic, are allocated on demand and
 * freed when empty, so references into them must not outlive a trim. Capture() and Restore() carry
 * the lasting part to and from a saved record.
 */
#include "broker/session.hpp"

#include <algorithm>
#include <unordered_set>

namespace qyl::broker {

using Lock = std::lock_guard<SmallMutex>;

// The rarely needed state: extrasLocked() creates it on first use and trimExtrasLocked() frees it
// once unused() holds.
struct Session::Extras {
  // Alias numbers are handed out 1, 2, … in order, so the next one is outAliases.size() + 1.
  std::unordered_map<std::string, std::uint16_t> outAliases;
  // Topics by alias number, as set by the peer. Aliases are valid for one network connection, so
  // Bind() clears both alias maps.
  std::unordered_map<std::uint16_t, std::string> inAliases;
  // Identifiers of received QoS 2 messages not yet released. They survive Bind(), so a resend
  // after a reconnect is still recognised as a duplicate.
  std::unordered_set<std::uint16_t> incomingQoS2;
  std::function<void()> willCancel;
  // Bytes charged for the queued messages (kept here: most sessions never queue anything).
  std::int64_t queueBytes = 0;
  // Retained messages waiting to be sent for one subscription, with `next` the first unsent one.
  // While a feed is in the list, next < msgs.size(): empty feeds are not added, and a finished one
  // is removed at once.
  struct Feed {
    std::vector<MessagePtr> msgs;
    std::size_t next = 0;
    SubPtr sub;
  };
  Fifo<Feed> feeds;

  // Must test every field of Extras: one left out would be lost when a trim frees the record. A
  // nonzero queueBytes keeps it alive because that sum is still owed to the budget.
  bool unused() const {
    return outAliases.empty() && inAliases.empty() && incomingQoS2.empty() && !willCancel && queueBytes == 0 &&
           feeds.empty();
  }
};

// What a session holds while it has subscriptions or messages under way. inflight finds an entry
// by identifier, inflightOrder remembers the sending order, and both must hold the same
// identifiers.
struct Session::Traffic {
  std::unordered_map<std::string, SubPtr> subs;
  std::unordered_map<std::uint16_t, std::shared_ptr<Inflight>> inflight;
  Fifo<std::uint16_t> inflightOrder;
  Fifo<MessagePtr> queue;

  // inflightOrder needs no test of its own, as its identifiers come and go with those of inflight.
  bool unused() const { return subs.empty() && inflight.empty() && queue.empty(); }
};

// `limits` is kept as a pointer, not copied, so it must outlive the session; even the destructor
// may reach its Budget.
Session::Session(std::string clientID, std::uint8_t version, const QueueLimits* limits, Time now)
    : ClientID(std::move(clientID)), limits_(limits), created_(now), version_(version) {}

// Messages still queued are counted in the broker-wide budget, and without this refund their bytes
// would stay taken for good.
Session::~Session() {
  std::lock_guard lk(mu_);
  refundAllLocked();
}

// Charges without asking whether there is room, for messages that were accepted earlier. New ones
// go through enqueueLocked(), where the budget can refuse.
void Session::chargeLocked(const Message& m) {
  const auto n = queuedBytes(m.Payload.size(), m.Topic.size());
  extrasLocked().queueBytes += n;
  if (limits_->Budget) limits_->Budget->Take(n);
}

// The size is worked out again rather than stored, so payload and topic must not change while a
// message is queued, or charge and refund would differ.
void Session::refundLocked(const Message& m) {
  const auto n = queuedBytes(m.Payload.size(), m.Topic.size());
  if (extras_) extras_->queueBytes -= n;
  if (limits_->Budget) limits_->Budget->Give(n);
}

// Returns the whole sum at once but leaves the queue alone; the caller must drop or refill it
// under the same lock.
void Session::refundAllLocked() {
  if (!extras_ || extras_->queueBytes == 0) return;
  if (limits_->Budget) limits_->Budget->Give(extras_->queueBytes);
  extras_->queueBytes = 0;
}

Session::Extras& Session::extrasLocked() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

void Session::trimExtrasLocked() {
  if (extras_ && extras_->unused()) extras_.reset();
}

Session::Traffic& Session::trafficLocked() {
  if (!traffic_) traffic_ = std::make_unique<Traffic>();
  return *traffic_;
}

void Session::trimTrafficLocked() {
  if (traffic_ && traffic_->unused()) traffic_.reset();
}

std::string Session::Username() const {
  Lock lk(mu_);
  return username_;
}
void Session::SetUsername(std::string u) {
  Lock lk(mu_);
  // Marks the session as changed so that the next save writes it. Changes to state that is never
  // saved, such as aliases and retained feeds, do without it.
  touchLocked();
  username_ = std::move(u);
}
std::uint8_t Session::Version() const {
  Lock lk(mu_);
  return version_;
}
void Session::SetVersion(std::uint8_t v) {
  Lock lk(mu_);
  touchLocked();
  version_ = v;
}
std::uint32_t Session::Expiry() const {
  Lock lk(mu_);
  return expiry_;
}
void Session::SetExpiry(std::uint32_t e) {
  Lock lk(mu_);
  touchLocked();
  expiry_ = e;
}
// A session that began with expiry 0 cannot be given a longer life: 0 to 60 is refused and leaves
// 0, while 60 to 0 or 60 to 120 is accepted.
bool Session::updateExpiry(std::uint32_t e) {
  Lock lk(mu_);
  touchLocked();
  if (expiry_ == 0 && e != 0) return false;
  expiry_ = e;
  return true;
}
Time Session::Created() const {
  Lock lk(mu_);
  return created_;
}
Time Session::LastConnect() const {
  Lock lk(mu_);
  return lastConnect_;
}
Time Session::LastDisconnect() const {
  Lock lk(mu_);
  return lastDisconnect_;
}
Time Session::ExpiresAt() const {
  Lock lk(mu_);
  return expiresAt_;
}
std::uint16_t Session::ReceiveMax() const {
  Lock lk(mu_);
  return receiveMax_;
}

// Drops subscriptions, queue, inflight entries, feeds, QoS 2 identifiers and aliases. Username,
// expiry, will, its timer and the counters stay.
void Session::Reset() {
  Lock lk(mu_);
  touchLocked();
  // Comes before the trim below, since an outstanding queueBytes would keep Extras allocated.
  refundAllLocked();
  traffic_.reset();
  if (extras_) {
    extras_->feeds.clear();
    extras_->incomingQoS2.clear();
    extras_->outAliases.clear();
    extras_->inAliases.clear();
    trimExtrasLocked();
  }
  // allocIDLocked() steps before it returns, so the first identifier after this is 1.
  nextID_ = 0;
}

void Session::Bind(std::shared_ptr<broker::Client> conn, Time now) {
  Lock lk(mu_);
  touchLocked();
  client_ = std::move(conn);
  lastConnect_ = now;
  // A connected session has no deadline; Unbind() sets one again.
  expiresAt_ = Time{};
  // A will that was already taken becomes available again for the new connection.
  if (will_) will_->fired = false;
  if (extras_) {
    extras_->inAliases.clear();
    extras_->outAliases.clear();
    trimExtrasLocked();
  }
}

bool Session::Unbind(const std::shared_ptr<broker::Client>& conn, Time now) {
  Lock lk(mu_);
  touchLocked();
  // A connection that ends late, after another has taken over the session, must not detach its
  // successor. A null `conn` detaches whichever is bound.
  if (conn && client_ != conn) return false;
  client_.reset();
  lastDisconnect_ = now;
  // With expiry 60 the deadline is a minute from now, with 0 it is now. For ExpiryNever it keeps
  // the empty time that Bind() left.
  if (expiry_ != ExpiryNever) expiresAt_ = now + std::chrono::seconds(expiry_);
  return true;
}

std::shared_ptr<Client> Session::Client() const {
  Lock lk(mu_);
  return client_;
}
bool Session::Online() const {
  Lock lk(mu_);
  return client_ != nullptr;
}

void Session::SetReceiveMax(std::uint16_t n) {
  Lock lk(mu_);
  touchLocked();
  // Zero is ignored, because a window of 0 would stop reserveLocked() from ever granting a slot.
  if (n != 0) receiveMax_ = n;
}
void Session::SetOutAliasMax(std::uint16_t n) {
  Lock lk(mu_);
  outAliasMax_ = n;
}

bool Session::enqueueLocked(MessagePtr m) {
  const auto n = queuedBytes(m->Payload.size(), m->Topic.size());
  // The byte bound lets one message in however large (it passed the packet size limit), so an
  // empty queue always takes the next message; the broker-wide budget has no such exception.
  const std::int64_t held = extras_ ? extras_->queueBytes : 0;
  const std::size_t queued = traffic_ ? traffic_->queue.size() : 0;
  // With MaxBytes 1000 and 900 held, a message of 200 is refused, yet an empty queue would take
  // it. This bound refuses and does not evict; a MaxBytes of 0 switches it off.
  if (limits_->MaxBytes > 0 && queued > 0 && held + n > limits_->MaxBytes) return false;
  if (static_cast<std::int64_t>(queued) >= limits_->MaxCount) {
    // Full: make room by losing the oldest QoS 0 message, if there is one.
    if (queued == 0) return false;  // a bound of 0 takes nothing
    // Safe to dereference: queued > 0 here, so traffic_ exists.
    auto& queue = traffic_->queue;
    // Searches from the front, so the first match is the oldest. If all waiting messages are QoS 1
    // or 2, the new one is refused instead.
    auto it = std::find_if(queue.begin(), queue.end(), [](const MessagePtr& q) { return q->QoS == 0; });
    if (it == queue.end()) return false;
    refundLocked(**it);
    queue.erase(it);
  }
  // The last test, so nothing has to be given back on refusal. The two lines after it must follow,
  // to keep queueBytes equal to what the budget was charged.
  if (limits_->Budget && !limits_->Budget->TryTake(n)) return false;
  extrasLocked().queueBytes += n;
  trafficLocked().queue.push_back(std::move(m));
  return true;
}

bool Session::Enqueue(MessagePtr m) {
  Lock lk(mu_);
  touchLocked();
  return enqueueLocked(std::move(m));
}

std::int64_t Session::QueueBytes() const {
  Lock lk(mu_);
  return extras_ ? extras_->queueBytes : 0;
}

int Session::QueueLen() const {
  Lock lk(mu_);
  return traffic_ ? static_cast<int>(traffic_->queue.size()) : 0;
}

int Session::ExpireQueued(Time now) {
  Lock lk(mu_);
  if (!traffic_ || traffic_->queue.empty()) return 0;
  auto& queue = traffic_->queue;
  auto before = queue.size();
  queue.erase_if([&](const MessagePtr& m) {
    if (!m->Expired(now)) return false;
    refundLocked(*m);
    return true;
  });
  const auto expired = before - queue.size();
  // Runs over every session each second: a session it leaves as it was must not look changed, or
  // every save would rewrite every persistent session.
  if (expired != 0) {
    touchLocked();
    trimTrafficLocked();
  }
  return static_cast<int>(expired);
}

// Includes reservations not yet filled, so it can exceed the number PendingRedelivery() returns.
int Session::InflightLen() const {
  Lock lk(mu_);
  return traffic_ ? static_cast<int>(traffic_->inflight.size()) : 0;
}

// Only a hint, since the window may change once the lock is released; reserveForSend() both tests
// and takes the slot.
bool Session::canSend() const {
  Lock lk(mu_);
  return (traffic_ ? traffic_->inflight.size() : 0) < receiveMax_;
}

// Lists entries in sending order, for resending after a reconnect. Reserved but unfilled ones are
// skipped, as they have no packet yet. The entries are shared with the session, not copied.
std::vector<std::shared_ptr<Inflight>> Session::PendingRedelivery() const {
  Lock lk(mu_);
  std::vector<std::shared_ptr<Inflight>> out;
  if (!traffic_) return out;
  out.reserve(traffic_->inflightOrder.size());
  for (auto id : traffic_->inflightOrder)
    if (auto it = traffic_->inflight.find(id); it != traffic_->inflight.end() && it->second->Filled)
      out.push_back(it->second);
  return out;
}

// Called with traffic_ present; may free it.
void Session::eraseOrderLocked(std::uint16_t id) {
  // Acknowledgements mostly arrive in sending order, so the identifier is usually near the front.
  auto& order = traffic_->inflightOrder;
  if (auto it = std::find(order.begin(), order.end(), id); it != order.end()) order.erase(it);
  trimTrafficLocked();
}

// Frees the identifier and its place in the window whatever state the entry is in, unlike
// ackPuback(). False means it was not in flight.
bool Session::completeInflight(std::uint16_t id) {
  Lock lk(mu_);
  touchLocked();
  if (!traffic_ || traffic_->inflight.erase(id) == 0) return false;
  eraseOrderLocked(id);
  return true;
}

// Identifiers run 1 … 65535 and wrap to 1; 0 is never handed out.
std::optional<std::uint16_t> Session::allocIDLocked() {
  // 65535 steps visit each identifier once, so running out of the loop means all are in flight.
  for (int i = 0; i < 65535; ++i) {
    // nextID_ holds the identifier last tried, not the one to come: at 6, with 7 still in flight,
    // the loop passes 7 and returns 8.
    std::uint16_t taken = nextID_;
    nextID_ = taken == 65535 ? 1 : static_cast<std::uint16_t>(taken + 1);
    if (!traffic_ || !traffic_->inflight.contains(nextID_)) return nextID_;
  }
  return std::nullopt;
}

// Puts an empty entry in flight, which holds both the identifier and the window slot until
// fillInflight() supplies the packet. The connection is returned too, so the caller sends on the
// one that was bound when the slot was taken.
Session::Reservation Session::reserveLocked() {
  if (!client_) return {Slot::Offline, 0, nullptr};
  if (traffic_ && traffic_->inflight.size() >= receiveMax_) return {Slot::WindowFull, 0, nullptr};
  auto id = allocIDLocked();
  if (!id) return {Slot::NoID, 0, nullptr};
  auto& t = trafficLocked();
  t.inflight.emplace(*id, std::make_shared<Inflight>());
  t.inflightOrder.push_back(*id);
  return {Slot::Reserved, *id, client_};
}

// After Slot::Reserved the caller must fill the entry or give it up with completeInflight();
// otherwise the slot stays occupied.
Session::Reservation Session::reserveForSend() {
  Lock lk(mu_);
  touchLocked();
  return reserveLocked();
}

// One counter for all sessions. Marks are drawn and captured under the session's lock, so a
// message whose mark is not above a captured QueueMark was queued before that capture.
std::atomic<std::uint64_t>& QueueMarks() {
  static std::atomic<std::uint64_t> marks{0};
  return marks;
}

// Reserving and queueing share one lock. Otherwise the window could open and the queue be drained
// in between, leaving the message waiting with nothing to set it moving. If neither works, Queued
// is false and the session does not hold the message.
Session::Placement Session::reserveOrEnqueue(const MessagePtr& m, bool marked) {
  Lock lk(mu_);
  touchLocked();
  Placement p{reserveLocked(), false};
  if (p.Place.Status != Slot::Reserved) p.Queued = enqueueLocked(m);
  // Only messages kept for an offline session that outlives its connection get a mark. fetch_add
  // returns the old count, so adding 1 makes the first mark 1.
  if (marked && p.Queued && p.Place.Status == Slot::Offline && expiry_ != 0)
    p.Mark = QueueMarks().fetch_add(1, std::memory_order_relaxed) + 1;
  return p;
}

// Completes a reservation, or creates the entry if the identifier has none. An entry already
// filled is left untouched and gives false, so a packet in flight is never overwritten.
bool Session::fillInflight(std::uint16_t id, const mqtt::Publish& packet, int state, Time now) {
  Lock lk(mu_);
  touchLocked();
  auto& t = trafficLocked();
  auto [it, added] = t.inflight.try_emplace(id);
  if (added) {
    it->second = std::make_shared<Inflight>();
    t.inflightOrder.push_back(id);
  } else if (it->second->Filled) {
    return false;
  }
  Inflight& e = *it->second;
  e.Packet = packet;
  e.Packet.PacketID = id;
  // The stored packet may be resent on a later connection, where this alias would mean nothing.
  if (e.Packet.Props) e.Packet.Props->TopicAlias.reset();
  e.State.store(state, std::memory_order_relaxed);
  e.Sent = now;
  e.Filled = true;
  return true;
}

// Removes the head of the queue for sending. QoS 0 needs no identifier and keeps PacketID 0; for
// higher levels an inflight slot is reserved first, and if that fails the message stays queued.
std::optional<Session::DrainItem> Session::takeForDrain() {
  Lock lk(mu_);
  touchLocked();
  if (!client_ || !traffic_ || traffic_->queue.empty()) return std::nullopt;
  DrainItem item{traffic_->queue.front(), 0, client_};
  if (item.Msg->QoS > 0) {
    // The head blocks the queue: nothing behind it overtakes it.
    auto r = reserveLocked();
    if (r.Status != Slot::Reserved) return std::nullopt;
    item.PacketID = r.PacketID;
  }
  refundLocked(*item.Msg);
  traffic_->queue.pop_front();
  trimTrafficLocked();
  return item;
}

// Puts back a message taken by takeForDrain(), ahead of the rest to keep the order. It was
// accepted before, so no bound is checked and the queue may exceed its limits. An identifier
// reserved with it is not released here.
void Session::requeueFront(MessagePtr m) {
  Lock lk(mu_);
  touchLocked();
  chargeLocked(*m);
  trafficLocked().queue.push_front(std::move(m));
}

void Session::addRetainedFeed(std::vector<MessagePtr> msgs, SubPtr sub) {
  // peekRetained() indexes the front feed without a check, so an empty one must never get in.
  if (msgs.empty()) return;
  Lock lk(mu_);
  extrasLocked().feeds.push_back(Extras::Feed{std::move(msgs), 0, std::move(sub)});
}

// Shows the next retained message without removing it; popRetained() then confirms it with the
// same pointer.
std::optional<Session::RetainedNext> Session::peekRetained() const {
  Lock lk(mu_);
  if (!extras_ || extras_->feeds.empty()) return std::nullopt;
  const auto& f = extras_->feeds.front();
  return RetainedNext{f.msgs[f.next], f.sub};
}

void Session::popRetained(const MessagePtr& expected) {
  Lock lk(mu_);
  if (!extras_ || extras_->feeds.empty()) return;
  auto& f = extras_->feeds.front();
  // The lock was free since the peek, and RemoveSub() or Reset() may have dropped that feed.
  // Comparing pointers avoids skipping a message of another feed.
  if (f.msgs[f.next] != expected) return;
  f.msgs[f.next].reset();  // the record may go as soon as it is sent
  // With three messages `next` runs 0, 1, 2, and on reaching 3 the feed is removed.
  if (++f.next == f.msgs.size()) {
    extras_->feeds.pop_front();
    trimExtrasLocked();
  }
}

bool Session::hasRetainedFeed() const {
  Lock lk(mu_);
  return extras_ && !extras_->feeds.empty();
}

// Completes only an entry in state 0. In another state the entry stays in flight and the caller
// learns of the mismatch.
Session::Ack Session::ackPuback(std::uint16_t id) {
  Lock lk(mu_);
  touchLocked();
  if (!traffic_) return Ack::Unknown;
  auto it = traffic_->inflight.find(id);
  if (it == traffic_->inflight.end()) return Ack::Unknown;
  if (it->second->State.load(std::memory_order_relaxed) != 0) return Ack::WrongState;
  traffic_->inflight.erase(it);
  eraseOrderLocked(id);
  return Ack::Completed;
}

Session::Ack Session::ackPubrec(std::uint16_t id, std::uint8_t reason) {
  Lock lk(mu_);
  touchLocked();
  if (!traffic_) return Ack::Unknown;
  auto it = traffic_->inflight.find(id);
  if (it == traffic_->inflight.end()) return Ack::Unknown;
  // MQTT 5 reason codes from 0x80 up are failures and end the exchange here. A lower one, such as
  // 0x10, moves the entry to state 2, and it keeps its window slot until completeInflight().
  if (reason >= 0x80) {
    traffic_->inflight.erase(it);
    eraseOrderLocked(id);
    return Ack::Completed;
  }
  it->second->State.store(2, std::memory_order_relaxed);
  return Ack::Advanced;
}

Session::IncomingQoS2 Session::addIncomingQoS2(std::uint16_t id, std::size_t limit) {
  Lock lk(mu_);
  touchLocked();
  const std::size_t held = extras_ ? extras_->incomingQoS2.size() : 0;
  // Tested before the limit, so a resend is recognised even when the set is full: with limit 10
  // and 10 held, a known identifier gives Duplicate and a new one Full.
  if (held > 0 && extras_->incomingQoS2.contains(id)) return IncomingQoS2::Duplicate;
  if (held >= limit) return IncomingQoS2::Full;
  extrasLocked().incomingQoS2.insert(id);
  return IncomingQoS2::Added;
}

bool Session::releaseIncomingQoS2(std::uint16_t id) {
  Lock lk(mu_);
  touchLocked();
  if (!extras_ || extras_->incomingQoS2.erase(id) == 0) return false;
  trimExtrasLocked();
  return true;
}

// A topic together with an alias sets or replaces the mapping; an empty topic looks it up. No
// value means the alias was never set on this connection.
std::optional<std::string> Session::resolveInAlias(std::uint16_t alias, std::string_view topic) {
  Lock lk(mu_);
  if (!topic.empty()) {
    extrasLocked().inAliases[alias] = std::string(topic);
    return std::string(topic);
  }
  if (!extras_) return std::nullopt;
  auto it = extras_->inAliases.find(alias);
  if (it == extras_->inAliases.end()) return std::nullopt;
  return it->second;
}

// Gives the alias and whether the topic must still be sent. With a maximum of 2, topic a gives {1,
// true}, a again {1, false}, b {2, true} and c {0, true}, where 0 means no alias. Numbers are not
// reassigned while the connection lasts.
Session::OutAlias Session::assignOutAlias(std::string_view topic) {
  Lock lk(mu_);
  if (outAliasMax_ == 0) return {0, true};
  auto& aliases = extrasLocked().outAliases;
  std::string key(topic);
  if (auto it = aliases.find(key); it != aliases.end()) return {it->second, false};
  if (aliases.size() < outAliasMax_) {
    const auto alias = static_cast<std::uint16_t>(aliases.size() + 1);
    aliases.emplace(std::move(key), alias);
    return {alias, true};
  }
  return {0, true};
}

std::vector<std::string> Session::SubFilters() const {
  Lock lk(mu_);
  std::vector<std::string> out;
  if (!traffic_) return out;
  out.reserve(traffic_->subs.size());
  for (auto& [f, s] : traffic_->subs) out.push_back(f);
  return out;
}

std::vector<SubPtr> Session::SubList() const {
  Lock lk(mu_);
  std::vector<SubPtr> out;
  if (!traffic_) return out;
  out.reserve(traffic_->subs.size());
  for (auto& [f, s] : traffic_->subs) out.push_back(s);
  return out;
}

void Session::AddSub(SubPtr s) {
  Lock lk(mu_);
  touchLocked();
  // A subscription with the same filter replaces the old one, so there is one entry per filter.
  trafficLocked().subs.insert_or_assign(s->Filter, s);
}

bool Session::RemoveSub(std::string_view filter) {
  Lock lk(mu_);
  touchLocked();
  // Retained messages still waiting for this filter must not go out after it is removed. This
  // reads f.sub, so feeds need a non-null subscription.
  if (extras_ && !extras_->feeds.empty()) {
    extras_->feeds.erase_if([&](const Extras::Feed& f) { return f.sub->Filter == filter; });
    trimExtrasLocked();
  }
  if (!traffic_ || traffic_->subs.erase(std::string(filter)) == 0) return false;
  trimTrafficLocked();
  return true;
}

MessagePtr Session::Will() const {
  Lock lk(mu_);
  return will_ ? will_->msg : nullptr;
}
std::uint32_t Session::WillDelay() const {
  Lock lk(mu_);
  return will_ ? will_->delay : 0;
}
void Session::SetWill(MessagePtr will, std::uint32_t delay) {
  Lock lk(mu_);
  touchLocked();
  setWillLocked(std::move(will), delay);
}
void Session::ClearWill() {
  Lock lk(mu_);
  touchLocked();
  will_.reset();
}

void Session::setWillLocked(MessagePtr will, std::uint32_t delay) {
  if (!will) {
    will_.reset();
    return;
  }
  // A reused slot keeps its `fired` flag; Bind() is what clears it.
  if (!will_) will_ = std::make_unique<WillSlot>();
  will_->msg = std::move(will);
  will_->delay = delay;
}

// The will is due after its delay or at session expiry, whichever is sooner: delay 300 with expiry
// 60 gives 60, with ExpiryNever 300. No value means there is no will or it was already taken.
std::optional<std::uint32_t> Session::willDue() const {
  Lock lk(mu_);
  if (!will_ || will_->fired) return std::nullopt;
  std::uint32_t d = will_->delay;
  if (expiry_ != ExpiryNever && expiry_ < d) d = expiry_;
  return d;
}

// Tests and sets `fired` under one lock, so of several callers only one gets the message. The will
// itself stays stored.
MessagePtr Session::takeWill() {
  Lock lk(mu_);
  if (!will_ || will_->fired) return nullptr;
  will_->fired = true;
  return will_->msg;
}

void Session::armWillTimer(std::function<void()> cancel) {
  Lock lk(mu_);
  // Clearing a timer that cannot exist should not allocate Extras. A previous callback is replaced
  // without being called.
  if (!cancel && !extras_) return;
  extrasLocked().willCancel = std::move(cancel);
  trimExtrasLocked();
}

void Session::cancelWill() {
  std::function<void()> cancel;
  {
    Lock lk(mu_);
    if (extras_) {
      cancel.swap(extras_->willCancel);
      trimExtrasLocked();
    }
  }
  // Called after the lock is released, so the callback may use this session without deadlock. The
  // swap emptied the slot, so a second cancelWill() does not call it again.
  if (cancel) cancel();
}

void Session::addMsgsSent(std::uint64_t n) {
  Lock lk(mu_);
  touchLocked();
  msgsSent_ += n;
}
void Session::addMsgsReceived(std::uint64_t n) {
  Lock lk(mu_);
  touchLocked();
  msgsReceived_ += n;
}
void Session::addBytesSent(std::uint64_t n) {
  Lock lk(mu_);
  touchLocked();
  bytesSent_ += n;
}
void Session::addBytesRecv(std::uint64_t n) {
  Lock lk(mu_);
  touchLocked();
  bytesRecv_ += n;
}

SessionInfo Session::Info() const {
  Lock lk(mu_);
  SessionInfo i;
  i.Expiry = expiry_;
  i.Created = created_;
  i.LastConnect = lastConnect_;
  i.LastDisconnect = lastDisconnect_;
  i.ExpiresAt = expiresAt_;
  i.MsgsSent = msgsSent_;
  i.MsgsReceived = msgsReceived_;
  i.BytesSent = bytesSent_;
  i.BytesRecv = bytesRecv_;
  i.Online = client_ != nullptr;
  if (traffic_) {
    i.Subscriptions = static_cast<int>(traffic_->subs.size());
    i.Queued = static_cast<int>(traffic_->queue.size());
    i.Inflight = static_cast<int>(traffic_->inflight.size());
  }
  return i;
}

// Takes a consistent snapshot under one lock, sharing messages and inflight entries rather than
// copying them. Aliases, retained feeds and the will timer are left out.
SessionState Session::Capture() const {
  Lock lk(mu_);
  SessionState st;
  // Read under the same lock as the rest, so the number matches the state copied with it.
  st.Changes = changes_.load(std::memory_order_relaxed);
  st.QueueMark = QueueMarks().load(std::memory_order_relaxed);
  st.Username = username_;
  st.Version = version_;
  st.Expiry = expiry_;
  st.Created = created_;
  st.LastConnect = lastConnect_;
  st.LastDisconnect = lastDisconnect_;
  st.ExpiresAt = expiresAt_;
  if (traffic_) {
    const Traffic& t = *traffic_;
    st.Subs.reserve(t.subs.size());
    for (auto& [f, s] : t.subs) st.Subs.push_back(s);
    st.Queue.assign(t.queue.begin(), t.queue.end());
    // Keeps sending order, which Restore() rebuilds from the sequence alone. Unfilled reservations
    // have no packet to save.
    for (auto id : t.inflightOrder)
      if (auto it = t.inflight.find(id); it != t.inflight.end() && it->second->Filled) st.Inflight.push_back(it->second);
  }
  if (extras_) st.IncomingQoS2.assign(extras_->incomingQoS2.begin(), extras_->incomingQoS2.end());
  if (will_) {
    st.Will = will_->msg;
    st.WillDelay = will_->delay;
  }
  st.NextPacketID = nextID_;
  st.ReceiveMax = receiveMax_;
  st.MsgsSent = msgsSent_;
  st.MsgsReceived = msgsReceived_;
  st.BytesSent = bytesSent_;
  st.BytesRecv = bytesRecv_;
  return st;
}

// Meant for a session that is not yet in use: the queue is replaced, but subscriptions and
// inflight entries are added to those present.
void Session::Restore(const SessionState& st) {
  Lock lk(mu_);
  touchLocked();
  username_ = st.Username;
  version_ = st.Version;
  expiry_ = st.Expiry;
  created_ = st.Created;
  lastConnect_ = st.LastConnect;
  lastDisconnect_ = st.LastDisconnect;
  expiresAt_ = st.ExpiresAt;
  setWillLocked(st.Will, st.WillDelay);
  nextID_ = st.NextPacketID;
  if (st.ReceiveMax) receiveMax_ = st.ReceiveMax;
  msgsSent_ = st.MsgsSent;
  msgsReceived_ = st.MsgsReceived;
  bytesSent_ = st.BytesSent;
  bytesRecv_ = st.BytesRecv;
  auto& t = trafficLocked();
  for (auto& s : st.Subs)
    if (s) t.subs.insert_or_assign(s->Filter, s);
  // Must precede the new charges, while queueBytes still stands for the old queue alone.
  refundAllLocked();
  t.queue.assign(st.Queue.begin(), st.Queue.end());
  // Null entries go first, as the charging loop dereferences each message.
  t.queue.erase_if([](const MessagePtr& m) { return m == nullptr; });
  for (const auto& m : t.queue) chargeLocked(*m);
  if (!st.IncomingQoS2.empty()) extrasLocked().incomingQoS2.insert(st.IncomingQoS2.begin(), st.IncomingQoS2.end());
  for (auto& e : st.Inflight) {
    if (!e) continue;
    auto id = e->Packet.PacketID;
    // 0 is no valid identifier, and a repeated one would enter inflightOrder twice but the map
    // once.
    if (id == 0 || t.inflight.contains(id)) continue;
    // Without this flag PendingRedelivery() and Capture() would pass over the restored packet.
    if (!e->Filled) e->Filled = true;
    t.inflight.emplace(id, e);
    t.inflightOrder.push_back(id);
  }
  // Has to stay last, because it may free the record `t` refers to.
  trimTrafficLocked();
}

}  // namespace qyl::broker
