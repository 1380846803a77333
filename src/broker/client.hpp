// One network connection of an MQTT client. The handshake runs as a coroutine; after it, the
// connection is driven by callbacks: a wait for readable bytes spawns a short coroutine that
// handles the packets read, reading again only once none is left and giving the thread back
// after a bounded batch, and the writer sends everything queued with one write per batch and
// stops when the queue is empty. An idle connection therefore holds no coroutine frame and no
// buffer, only its pending wait.
// See docs/perf/read-path.md and docs/perf/idle-connection.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "broker/auth.hpp"
#include "broker/session.hpp"
#include "mqtt/packets.hpp"
#include "util/error.hpp"
#include "util/shortdeadline.hpp"
#include "util/smallmutex.hpp"
#include "util/timefmt.hpp"

namespace qyl::net {
class Conn;
}

namespace qyl::broker {

enum class DurableOutcome;

namespace asio = boost::asio;

class Broker;
class Session;
class connLimiter;
struct Options;
struct Message;
struct Sub;

// What reading one packet produced.
struct ReadResult {
  std::unique_ptr<mqtt::Packet> packet;  // on the heap: a Packet is large and would bloat every frame
  std::size_t size = 0;
  std::optional<Error> err;
  bool timedOut = false;  // the read deadline passed
  bool eof = false;       // end of stream or closed connection
};

class Client : public std::enable_shared_from_this<Client> {
  struct Key {
    explicit Key() = default;
  };

 public:
  static constexpr std::size_t kOutCapacity = 1024;

  // Only newClient makes clients (one allocation with the shared count); Key keeps it so.
  // `remote` empty: asked of the connection.
  Client(Key, std::shared_ptr<Broker> b, std::unique_ptr<net::Conn> conn, std::string listener,
         std::string remote = {});

  static std::shared_ptr<Client> newClient(std::shared_ptr<Broker> b, std::unique_ptr<net::Conn> conn,
                                           std::string listener, std::string remote = {});
  ~Client();

  // Runs the handshake, then hands the connection to the callbacks; `onEnd` (may be empty) runs
  // once the connection has been torn down. `self` is this client: the frame keeps it alive from
  // the spawn on, before the body runs.
  asio::awaitable<void> serve(std::shared_ptr<Client> self, std::function<void()> onEnd);

  // Encodes and queues a packet without waiting. Callable from any thread.
  Status Write(const mqtt::Packet& p);
  // A PUBACK or PUBREC, on the connection's thread: behind any still waiting for the storage,
  // and itself waiting for the storage's next commit when `durable`.
  Status sendAck(mqtt::Ack a, bool durable = false);
  // Ends the connection with a reason (level 5: a DISCONNECT is sent first, then the connection is
  // closed 20 ms later so the writer can send it). Callable from any thread; never waits.
  void Disconnect(std::uint8_t reason, const std::string& text);
  // Closes once; idempotent. Callable from any thread.
  void close();
  void resend();

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The outgoing queue is over half its bounds (or the broker's budget nearly spent): paced
  // senders wait for the writer, which calls them again when a batch is out.
  bool outBacklogged();
  std::shared_ptr<Session> session() const { return std::atomic_load(&sess_); }

  // The client identifier. Once the handshake has opened the session, the session's copy is the
  // only one; before that (and after a handshake that failed first) the client keeps its own.
  // Read on the connection's thread, or after the session was bound.
  const std::string& ID() const {
    // sess_ is set by the handshake on the connection's thread and not changed after.
    if (sess_) return sess_->ClientID;
    return rare_ && rare_->ownID ? *rare_->ownID : noID();
  }
  // Sets the identifier the handshake (or a test) opens the session with.
  void SetID(std::string id);

  // Fields of the connection. Set by the handshake before the client is shared with others.
  std::string Username;
  // The name the login's rights and rules know the client by: the user name unless the
  // authenticator named another.
  const std::string& Identity() const { return rare_ && rare_->identity ? *rare_->identity : Username; }
  bool Superuser = false;
  std::uint8_t Version = 4;
  std::uint16_t KeepAlive = 0;

 private:
  // Publications routed since the reader last gave the thread back to the event loop. Declared
  // here, where it fills the padding before the strings.
  std::uint32_t publishesSinceYield_ = 0;

 public:
  // One shared copy per listener name.
  const std::string& Listener;
  std::string Remote;
  Time Connected;

  std::uint32_t maxPacketSize = 0;
  std::uint16_t topicAliasMax = 0;
  bool problemInfo = true;
  bool responseInfo = false;
  // takenOver, cleanDisconnect and counted are declared with the other flags below, where they
  // fill padding.

 private:

  // ---- connection loop ----
  asio::awaitable<ReadResult> readPacket(std::uint8_t level, std::uint32_t maxSize);
  asio::awaitable<bool> connectPhase();
  void waitForBytes();
  static void onReadable(std::shared_ptr<void>&& obj, boost::system::error_code ec);
  asio::awaitable<void> readBurst(std::shared_ptr<Client> self, boost::system::error_code ec);
  // Handles the packets of the bytes read and reads more, a bounded batch at a time; false when
  // the connection is to end, true when it waits for bytes.
  asio::awaitable<bool> readLoop(boost::system::error_code ec);
  void setKeepAliveDeadline();
  void countRead(const ReadResult& r);
  asio::awaitable<void> finish();
  // The reader's last step: closes, and tears down now or once the writer stops.
  void endReader();
  // After a DISCONNECT: the sending side ends once it is written, and what the client still
  // sends is read and dropped until it ends its side or the linger runs out.
  void lingerAfterDisconnect();
  void drainReadable(boost::system::error_code ec);
  void ended();
  std::uint32_t currentMaxPacketSize() const;
  void refuseFirstPacket();
  void logPanic(const char* what);
  void flush();
  void onWritten(boost::system::error_code ec, std::size_t packets);
  asio::awaitable<Status> dispatch(mqtt::Packet& p);
  void handleReadError(const ReadResult& r);
  void teardown();
  void accountWrite(std::size_t bytes, std::size_t packets);
  void setDeadline(std::chrono::steady_clock::duration d);
  void clearDeadline();
  void setWriteDeadline(std::chrono::steady_clock::duration d);
  // Asked and told by the thread's DeadlineSweep.
  bool deadlinePassed(std::chrono::steady_clock::time_point now) const;
  bool writeLate(std::chrono::steady_clock::time_point now) const;
  bool readLate(std::chrono::steady_clock::time_point now) const;
  void onDeadline(std::chrono::steady_clock::time_point now);
  void readTimedOut();
  bool takePacket(std::uint8_t level, std::uint32_t maxSize, ReadResult& out);
  // What one read of the socket brought.
  enum class Fill : std::uint8_t { Bytes, Empty, Ended };
  Fill fillFromSocket(ReadResult& out, bool preLogin, std::size_t& got);
  // The most the next read may bring: before the login only what the packet in progress lacks.
  std::size_t readWant(bool preLogin) const;
  void ensureRoom(std::size_t need, bool exact);
  // Before a wait for bytes: an emptied buffer goes, one much larger than the packet in progress
  // shrinks. Before the login, what is kept is charged to the broker's pre-login cap; false when
  // the cap refuses it.
  bool settleBuffer(bool preLogin);
  // The handshake is over: what the buffer holds no longer counts against the pre-login cap.
  void endPreLogin();
  void releaseBuffer();
  // Gives back what the buffer was charged; `spare`: the thread may keep it for the next reader.
  void dropBuffer(bool spare);
  // The protocol level a CONNECT still in the buffer names (level 4 when it cannot be seen).
  std::uint8_t bufferedConnectLevel() const;
  asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // Pauses the reader for `wait` with a timer on the connection's thread, in steps of at most
  // 2 s, ending early when the connection closes or the broker stops.
  asio::awaitable<void> throttle(std::chrono::nanoseconds wait);
  void reportThrottle();

  // ---- durable acknowledgements (client_handlers.cpp) ----
  // Acknowledgements wait here, in the order of their PUBLISH packets, while one before them
  // waits for the storage; allocated with the first that has to wait.
  struct HeldAcks;
  struct HeldAcksDeleter {
    void operator()(HeldAcks* h) const;
  };
  std::unique_ptr<HeldAcks, HeldAcksDeleter> held_;
  void durableDone(DurableOutcome outcome);
  void releaseAcks();

  // ---- handshake ----
  asio::awaitable<Status> handleConnect(mqtt::Connect& pkt);
  asio::awaitable<void> rejectConnect(const Error& err);
  asio::awaitable<Error> failConnect(std::uint8_t code, const std::string& text);
  // `first` is the authenticator's answer that asked for the exchange; its data opens it.
  asio::awaitable<Result<struct AuthResult>> enhancedAuth(struct AuthRequest& req, struct AuthResult first);
  asio::awaitable<Status> handleReAuth(const mqtt::Auth& pkt);
  asio::awaitable<void> applyAutoSubs(const std::shared_ptr<Session>& s, const Options& o);
  // Calls the authenticator, off the network thread when it may block.
  asio::awaitable<struct AuthResult> callAuthenticate(const struct AuthRequest& req, bool cont);

  // ---- packet handlers ----
  asio::awaitable<Status> handlePublish(mqtt::Publish& p);
  Status handleAck(const mqtt::Ack& a);
  asio::awaitable<Status> handleSubscribe(const mqtt::Subscribe& s);
  Status handleUnsubscribe(const mqtt::Unsubscribe& u);
  Status handleDisconnect(const mqtt::Disconnect& d);
  asio::awaitable<bool> authorize(const std::string& topic, bool publish);
  // Awaitable because authorisation may run on the worker pool.
  asio::awaitable<std::uint8_t> evaluateSubscription(const mqtt::Subscription& s, const Options& o);

  friend class Broker;
  friend class DeadlineSweep;

  std::shared_ptr<Broker> b_;
  std::unique_ptr<net::Conn> conn_;
  std::shared_ptr<Session> sess_;  // accessed with atomic_load/atomic_store
  std::unique_ptr<Grant> grant_;  // what the login allows; null: ask the authenticator

  // Bytes read but not yet handled; unallocated while the connection is idle. At most the packet
  // in progress plus one read: nothing is read while a complete packet waits. Its offsets live in
  // the allocation, so an idle connection pays one pointer for them.
  struct InBuffer {
    std::size_t cap = 0, pos = 0, end = 0;
    // Bytes of it charged to the broker's pre-login cap.
    std::size_t preLogin = 0;
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    std::size_t size() const { return end - pos; }
    static InBuffer* make(std::size_t cap);
    struct Free {
      void operator()(InBuffer* b) const;
    };
  };
  std::unique_ptr<InBuffer, InBuffer::Free> in_;
  static std::unique_ptr<InBuffer, InBuffer::Free>& spareBuffer();

  // Outgoing queue: encoded packets appended to one buffer, counted against kOutCapacity.
  SmallMutex outMu_;
  // Held by the delivery code from choosing a message's place (queue or window, topic alias)
  // until its packet is queued, so packets leave in the order they were given places: no
  // message overtakes an earlier one of the queue, no alias use overtakes its definition.
  SmallMutex sendMu_;
  std::uint32_t sweepIndex_ = UINT32_MAX;  // place in the thread's DeadlineSweep list
  // The writer's buffers, allocated when it starts and freed when it stops, so that an idle
  // connection holds not even their empty vectors. The pointer is under outMu_; it is set only
  // while the writer runs, and only the connection's thread frees it.
  struct OutBuffers {
    std::vector<std::uint8_t> queued;  // under outMu_
    // The batch being written; the connection's thread only.
    std::vector<std::uint8_t> batch;
  };
  std::unique_ptr<OutBuffers> out_;
  std::uint32_t outCount_ = 0;
  // KiB of the broker's budget this queue holds (under outMu_); in KiB so that both counters
  // fit in the space one size_t took.
  std::uint32_t chargedKiB_ = 0;
  static constexpr std::int64_t kChargeChunkKiB = 16;


  // Deadlines of reading (connect timeout, keep-alive) and writing, watched by the thread's
  // DeadlineSweep: moving one is a field write.
  ShortDeadline readDeadline_, writeDeadline_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> pendingClose_{false};  // a DISCONNECT is on its way; nothing is written or handled after it
  std::atomic<bool> feeding_{false};  // the session has retained messages to pace out
  bool writing_ = false;   // under outMu_: a flush is scheduled or a write is in progress
  // Touched only on the connection's thread, so they may share a byte.
  bool finishing_ : 1 = false;  // the reader has ended; teardown waits for the writer to stop
  bool readDeadlineSet_ : 1 = false;
  bool writeDeadlineSet_ : 1 = false;
  bool timedOut_ : 1 = false;  // the read deadline passed
  bool lingering_ : 1 = false;  // the DISCONNECT is written and the sending side ended
  // What the reader waits for bytes in: the handshake's coroutine or the callback after it.
  enum class Waiting : std::uint8_t { No, Handshake, Packets };
  Waiting waiting_ : 2 = Waiting::No;

 public:
  std::atomic<bool> takenOver{false};
  bool cleanDisconnect = false;
  bool counted = false;  // the handshake counted this client in ClientsConnected

 private:
  // What most connections never have, allocated when the first of it is set. Written by the
  // handshake before the client is shared, then read on the connection's thread.
  struct Rare {
    std::function<void()> onEnd;
    // The connection's throttle; none when no rate is configured.
    std::unique_ptr<connLimiter> limiter;
    // Set only when it is not the user name.
    std::optional<std::string> identity;
    // The level-5 authentication method.
    std::string authMethod;
    // The identifier until the session holds it.
    std::optional<std::string> ownID;
    // The peer as the network gave it, when Remote shows it folded; until the login is reported.
    std::string peer;

    // Nothing set: the part can go. Lists every field above.
    bool empty() const { return !onEnd && !limiter && !identity && authMethod.empty() && !ownID && peer.empty(); }
  };
  std::unique_ptr<Rare> rare_;
  Rare& rare();
  // Frees what rare() allocated once nothing in it is left.
  void trimRare();
  static const std::string& noID();
  connLimiter* limiter() const { return rare_ ? rare_->limiter.get() : nullptr; }
  void setIdentity(std::string id);
  const std::string& authMethod() const;
};

// "[::1]:5000" → "127.0.0.1:5000"; IPv4-mapped IPv6 → dotted IPv4; other texts unchanged.
std::string normalizeAddr(const std::string& hostport);

// "connection closed after 1m5s": whole seconds as hours, minutes and seconds.
std::string formatDuration(std::chrono::nanoseconds d);

// ---- pieces of the handshake and the handlers that depend only on their arguments ----

// What an accepted CONNECT negotiated, for its CONNACK.
struct ConnackFacts {
  std::uint8_t version = 4;
  bool sessionPresent = false;
  bool assignedID = false;  // the client sent an empty identifier
  std::string clientID;
  std::optional<std::uint32_t> requestedExpiry;  // the client's Session Expiry Interval
  std::uint32_t grantedExpiry = 0;
  bool responseInfo = false;
  std::string authMethod;
  std::string authData;
};

// The largest packet read before the login: the CONNECT bound, never above the maximum packet
// size (0: no bound).
std::uint32_t preLoginMaxSize(const Options& o);

// The CONNACK of an accepted connection; at level 5 it announces the broker's limits.
mqtt::Connack connackFor(const Options& o, const ConnackFacts& f);

// The session expiry granted to a CONNECT (`requested` is the level-5 property).
std::uint32_t grantedExpiry(const Options& o, std::uint8_t version, bool cleanStart,
                            std::optional<std::uint32_t> requested);

// The outgoing in-flight window for a client's Receive Maximum (absent at level 4); 0 keeps the
// session's window.
std::uint16_t inflightWindow(const Options& o, std::optional<std::uint16_t> clientReceiveMax);

// The option checks of a subscription that come before authorisation: 0, or the refusal code.
// 0x87 comes only from a $SYS filter while $SYS topics are disabled.
std::uint8_t checkSubscription(const mqtt::Subscription& s, const Options& o);

// The properties a routed message keeps from a received PUBLISH or a will: only those a PUBLISH
// may carry, without topic alias and subscription identifiers (they belong to one hop); none
// when nothing is left.
std::optional<mqtt::Properties> forwardedProperties(std::optional<mqtt::Properties>&& p);

}  // namespace qyl::broker
