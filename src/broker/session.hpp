// What the broker keeps for one client identifier beyond a single connection: subscriptions,
// the outgoing in-flight window, the offline queue, incoming QoS 2 identifiers, topic aliases,
// the will, times and counters. Every operation holds the session's own lock for its own
// duration only and calls nothing outside the session while holding it.
// See docs/perf/idle-connection.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/limits.hpp"
#include "broker/message.hpp"
#include "broker/trie.hpp"
#include "mqtt/packets.hpp"
#include "util/fifo.hpp"
#include "util/smallmutex.hpp"
#include "util/timefmt.hpp"

namespace qyl::broker {

class Client;

// One outgoing QoS 1/2 message. Entries are shared with the reconnect logic; Packet and Sent are
// written once, when the entry is filled under the session lock, before anyone else can see
// it. State and Resends change later and are therefore atomic.
struct Inflight {
  Inflight() = default;
  Inflight(mqtt::Publish packet, int state, Time sent, int resends)
      : Packet(std::move(packet)), State(state), Sent(sent), Resends(resends), Filled(true) {}

  mqtt::Publish Packet;        // as first sent: full topic, no Topic Alias
  std::atomic<int> State{0};   // 0 = waiting for PUBACK, 1 = for PUBREC, 2 = PUBREL sent, waiting for PUBCOMP
  Time Sent{};
  std::atomic<int> Resends{0};
  bool Filled = false;         // false while only reserved; read and written under the session lock
};

struct SessionInfo {
  std::uint32_t Expiry = 0;
  Time Created{};
  Time LastConnect{};
  Time LastDisconnect{};
  Time ExpiresAt{};
  std::uint64_t MsgsSent = 0;
  std::uint64_t MsgsReceived = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  bool Online = false;
  int Subscriptions = 0;
  int Queued = 0;
  int Inflight = 0;
};

// Everything a save needs, copied in one hold of the lock (records shared, not copied), and
// what a restore puts back.
struct SessionState {
  std::string Username;
  std::uint8_t Version = 0;
  std::uint32_t Expiry = 0;
  Time Created{};
  Time LastConnect{};
  Time LastDisconnect{};
  Time ExpiresAt{};
  std::vector<SubPtr> Subs;
  std::vector<MessagePtr> Queue;                     // oldest first
  std::vector<std::shared_ptr<broker::Inflight>> Inflight;  // filled entries, in the order first sent
  std::vector<std::uint16_t> IncomingQoS2;
  MessagePtr Will;
  std::uint32_t WillDelay = 0;
  std::uint16_t NextPacketID = 0;
  std::uint16_t ReceiveMax = 0;
  std::uint64_t MsgsSent = 0;
  std::uint64_t MsgsReceived = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t Changes = 0;  // the session's change version when captured
  std::uint64_t QueueMark = 0;  // the queue-mark counter when captured (see reserveOrEnqueue)
};

// The process-wide counter of queue marks: messages queued with durable acknowledgements get
// the next value in the same hold of the session lock, and a capture reads it in its hold.
std::atomic<std::uint64_t>& QueueMarks();

class Session {
 public:
  static constexpr std::uint32_t ExpiryNever = 4294967295u;

  // Why no place in the in-flight window was reserved.
  enum class Slot { Reserved, Offline, WindowFull, NoID };
  struct Reservation {
    Slot Status = Slot::Offline;
    std::uint16_t PacketID = 0;
    std::shared_ptr<broker::Client> Conn;  // the connection bound when the place was reserved
  };
  // Result of reserveOrEnqueue: either a reserved place, or the message went to the queue
  // (Queued) or was lost because the queue is full (!Queued); Status says why.
  struct Placement {
    Reservation Place;
    bool Queued = false;
    std::uint64_t Mark = 0;  // queued offline by a persistent session with marks asked for
  };
  struct DrainItem {
    MessagePtr Msg;
    std::uint16_t PacketID = 0;  // 0 for QoS 0
    std::shared_ptr<broker::Client> Conn;
  };
  enum class Ack { Unknown, Completed, Advanced, WrongState };
  enum class IncomingQoS2 { Added, Duplicate, Full };
  struct OutAlias {
    std::uint16_t Alias = 0;  // 0: no alias
    bool New = true;          // the topic must be sent (with the alias when there is one)
  };

  Session(std::string clientID, std::uint8_t version, const QueueLimits* limits, Time now = Clock::now());
  // Count-only queue bounds, not charged to any broker's budget.
  Session(std::string clientID, std::uint8_t version, std::int64_t maxQueue, Time now = Clock::now())
      : Session(std::move(clientID), version, QueueLimits::CountOnly(maxQueue), now) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::string ClientID;

  // Fields of the record.
  std::string Username() const;
  void SetUsername(std::string u);
  std::uint8_t Version() const;
  void SetVersion(std::uint8_t v);
  std::uint32_t Expiry() const;
  void SetExpiry(std::uint32_t e);
  // A DISCONNECT's new expiry: refused (false) when the session was non-persistent (0) and the
  // new value is not 0; otherwise stored.
  bool updateExpiry(std::uint32_t e);
  Time Created() const;
  Time LastConnect() const;
  Time LastDisconnect() const;
  Time ExpiresAt() const;
  std::uint16_t ReceiveMax() const;
  std::int64_t MaxQueue() const { return limits_->MaxCount; }
  const QueueLimits* Limits() const { return limits_; }

  // Clean Start on an existing session: forgets subscriptions, in-flight and queued messages,
  // incoming QoS 2 identifiers and aliases. Keeps expiry, will, times, counters and windows.
  void Reset();

  // Connection binding. Aliases never survive a reconnect.
  void Bind(std::shared_ptr<broker::Client> conn, Time now = Clock::now());
  // Unbinds `conn`; with a connection given, does nothing (false) when a different one is bound,
  // so a taken-over connection ending late cannot unbind its successor. Null unbinds whatever
  // is bound.
  bool Unbind(const std::shared_ptr<broker::Client>& conn = nullptr, Time now = Clock::now());
  std::shared_ptr<broker::Client> Client() const;
  bool Online() const;

  void SetReceiveMax(std::uint16_t n);  // 0 is ignored
  void SetOutAliasMax(std::uint16_t n);

  // Offline queue.
  bool Enqueue(MessagePtr m);
  bool Enqueue(Message m) { return Enqueue(std::make_shared<const Message>(std::move(m))); }
  int QueueLen() const;
  // Bytes charged for the queued messages.
  std::int64_t QueueBytes() const;
  // Removes every queued message expired at `now`; returns how many.
  int ExpireQueued(Time now);

  // In-flight window.
  int InflightLen() const;
  bool canSend() const;
  // Filled entries in the order first sent (entries still only reserved are being sent now).
  std::vector<std::shared_ptr<Inflight>> PendingRedelivery() const;
  bool completeInflight(std::uint16_t id);
  // Checks the window, picks a packet identifier and reserves it with an empty entry.
  Reservation reserveForSend();
  // The same, but a QoS 1/2 message that finds no place is queued in the same hold of the lock,
  // so an acknowledgement that drains the queue in between cannot strand it.
  // With `marked`, a message queued while offline by a persistent session gets a queue mark.
  Placement reserveOrEnqueue(const MessagePtr& m, bool marked = false);
  // Fills the entry reserved under `id` (registering it when none is reserved). False, and
  // nothing changed, when `id` already holds another, filled entry.
  bool fillInflight(std::uint16_t id, const mqtt::Publish& packet, int state, Time now = Clock::now());
  // The next queued message to send, with a reserved identifier for QoS 1/2; nullopt when
  // offline, the queue is empty, or the head waits for the window or an identifier.
  std::optional<DrainItem> takeForDrain();
  // Puts a message back at the head of the queue (ignores the capacity).
  void requeueFront(MessagePtr m);
  // PUBACK: completes a state-0 entry. PUBREC: a refusal (reason >= 0x80) completes the entry,
  // otherwise it advances to state 2.
  Ack ackPuback(std::uint16_t id);
  Ack ackPubrec(std::uint16_t id, std::uint8_t reason);

  // Retained messages owed to new subscriptions, handed out at the client's pace: the feed holds
  // the shared records, and the delivery code takes them one by one as the connection can take
  // them. Dropped with the subscription, on a clean start, and with the session.
  struct RetainedNext {
    MessagePtr Msg;
    SubPtr Sub;
  };
  void addRetainedFeed(std::vector<MessagePtr> msgs, SubPtr sub);
  std::optional<RetainedNext> peekRetained() const;
  // Removes the head of the feed if it is still `expected` (a clean start may have cleared it).
  void popRetained(const MessagePtr& expected);
  bool hasRetainedFeed() const;

  // Incoming QoS 2 identifiers (received, PUBREL not yet seen).
  IncomingQoS2 addIncomingQoS2(std::uint16_t id, std::size_t limit);
  bool releaseIncomingQoS2(std::uint16_t id);

  // Topic aliases.
  std::optional<std::string> resolveInAlias(std::uint16_t alias, std::string_view topic);
  OutAlias assignOutAlias(std::string_view topic);

  // Subscriptions, keyed by their Filter.
  std::vector<std::string> SubFilters() const;
  std::vector<SubPtr> SubList() const;
  void AddSub(SubPtr s);
  bool RemoveSub(std::string_view filter);

  // Will.
  MessagePtr Will() const;
  std::uint32_t WillDelay() const;
  void SetWill(MessagePtr will, std::uint32_t delay);
  void ClearWill();
  // fireWill's first steps: nullopt when there is no will or it already fired since the last
  // bind; otherwise the delay, no later than the session's own end.
  std::optional<std::uint32_t> willDue() const;
  // publishWill's first step: marks the will fired and returns it, once per binding.
  MessagePtr takeWill();
  // Keeps the cancel operation of a pending delayed will; cancelWill runs it (outside the
  // lock) and forgets it.
  void armWillTimer(std::function<void()> cancel);
  void cancelWill();

  // Counters.
  void addMsgsSent(std::uint64_t n = 1);
  void addMsgsReceived(std::uint64_t n = 1);
  void addBytesSent(std::uint64_t n);
  void addBytesRecv(std::uint64_t n);

  SessionInfo Info() const;
  // Grows with every change of what a save keeps, so a save can skip the sessions it has
  // already written. Read without the lock.
  std::uint64_t ChangeVersion() const { return changes_.load(std::memory_order_relaxed); }
  SessionState Capture() const;
  // Whether the storage holds a record of this session object (written or queued to be written
  // before anything queued from now on), for durable acknowledgements.
  enum class Stored : std::uint8_t { No, Writing, Yes, Removed };
  Stored StoredState() const { return stored_.load(std::memory_order_acquire); }
  bool MarkStored(Stored from, Stored to) { return stored_.compare_exchange_strong(from, to, std::memory_order_acq_rel); }
  void SetStored(Stored to) { stored_.store(to, std::memory_order_release); }
  // Puts a saved state into a fresh session (the queue is taken as saved, even beyond its
  // capacity; entries with packet identifier 0 are skipped).
  void Restore(const SessionState& st);

 private:
  // State most sessions never need (topic aliases, incoming QoS 2 identifiers, a pending
  // delayed will), kept apart so that an idle session stays small. Allocated on first use and
  // freed again once it holds nothing; guarded by mu_ like the rest.
  struct Extras;
  // Subscriptions, the in-flight window and the offline queue: empty for a connection that only
  // publishes or idles, so they too live apart, allocated on first use and freed once all are
  // empty. A subscriber keeps them for as long as it has a subscription, so deliveries to it
  // do not allocate them again and again.
  struct Traffic;

  std::optional<std::uint16_t> allocIDLocked();
  Reservation reserveLocked();
  bool enqueueLocked(MessagePtr m);
  // Queue bookkeeping of bytes (the session's own count and the broker's budget).
  void chargeLocked(const Message& m);
  void refundLocked(const Message& m);
  void refundAllLocked();
  void eraseOrderLocked(std::uint16_t id);
  Extras& extrasLocked();
  void trimExtrasLocked();
  void setWillLocked(MessagePtr will, std::uint32_t delay);
  Traffic& trafficLocked();
  void trimTrafficLocked();
  void touchLocked() { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

  mutable SmallMutex mu_;
  std::uint32_t expiry_ = 0;  // beside the lock, in what would be padding
  std::string username_;
  std::unique_ptr<Traffic> traffic_;
  const QueueLimits* const limits_;
  std::shared_ptr<broker::Client> client_;
  Time created_;
  Time lastConnect_{};
  Time lastDisconnect_{};
  Time expiresAt_{};
  // The will with its delay, and whether it has fired since the last bind; allocated only while
  // the session has a will, which many never do.
  struct WillSlot {
    MessagePtr msg;
    std::uint32_t delay = 0;
    bool fired = false;
  };
  std::unique_ptr<WillSlot> will_;
  std::uint64_t msgsSent_ = 0;
  std::uint64_t msgsReceived_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t bytesRecv_ = 0;
  std::unique_ptr<Extras> extras_;
  std::atomic<std::uint64_t> changes_{0};
  // The small fields last, packed together.
  std::uint16_t nextID_ = 0;
  std::uint16_t receiveMax_ = 65535;
  std::uint16_t outAliasMax_ = 0;
  std::uint8_t version_;
  std::atomic<Stored> stored_{Stored::No};
};

using SessionPtr = std::shared_ptr<Session>;

inline SessionPtr NewSession(std::string clientID, std::uint8_t version, std::int64_t maxQueue,
                             Time now = Clock::now()) {
  return std::make_shared<Session>(std::move(clientID), version, maxQueue, now);
}
inline SessionPtr NewSession(std::string clientID, std::uint8_t version, const QueueLimits* limits,
                             Time now = Clock::now()) {
  return std::make_shared<Session>(std::move(clientID), version, limits, now);
}

}  // namespace qyl::broker
