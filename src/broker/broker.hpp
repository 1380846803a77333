// The Broker: the one object holding the broker's state — options, session table, subscription
// tree, retained store, delayed store, rule sets, statistics, event bus, authenticator, observers
// and listener registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "broker/auth.hpp"
#include "broker/build.hpp"
#include "broker/delayed.hpp"
#include "broker/events.hpp"
#include "broker/message.hpp"
#include "broker/options.hpp"
#include "broker/persist.hpp"
#include "broker/retained.hpp"
#include "broker/rewrite.hpp"
#include "broker/session.hpp"
#include "broker/stats.hpp"
#include "broker/topiclimit.hpp"
#include "broker/trie.hpp"
#include "util/logger.hpp"
#include "util/texthash.hpp"

namespace qyl::net {
class Conn;
}

namespace qyl::broker {

namespace asio = boost::asio;

class Client;

struct ListenerInfo {
  std::string Name;
  std::string Address;
  std::string Kind;  // "mqtt" or "ws"
  bool TLS = false;
  std::int64_t Clients = 0;
};

using Observer = std::function<void(const Message&)>;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // A null authenticator admits everyone; a null logger takes the process default.
  static std::shared_ptr<Broker> New(Options opts, std::shared_ptr<Authenticator> auth = nullptr,
                                     std::shared_ptr<Logger> log = nullptr);
  ~Broker();

  Options GetOptions() const;
  // The two options every packet needs, without the lock and the copy of GetOptions.
  std::uint32_t MaxPacketSize() const { return maxPacketSize_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds WriteTimeout() const {
    return std::chrono::nanoseconds(writeTimeoutNs_.load(std::memory_order_relaxed));
  }
  std::int64_t MaxOutgoingBytes() const { return maxOutgoingBytes_.load(std::memory_order_relaxed); }
  // The options every publication reads, as one lock-free value: no shared lock per message.
  struct PublishOptions {
    std::uint16_t ReceiveMaximum = 0;
    std::uint16_t TopicAliasMaximum = 0;
    std::uint8_t MaxQoS = 0;
    bool RetainAvailable = false;
    bool SubIDAvailable = false;
    bool DelayedAvailable = false;
  };
  PublishOptions publishOptions() const { return publishOpts_.load(std::memory_order_relaxed); }
  // Asked by the authenticator at every decision about an anonymous client.
  bool AllowAnonymous() const { return allowAnonymous_.load(std::memory_order_relaxed); }
  // Bytes held by every session queue and every connection's outgoing queue.
  QueueBudget& queueBudget() { return *budget_; }
  // Bytes held by connections that have not logged in yet, waiting for the rest of a CONNECT.
  QueueBudget& preLoginBudget() { return *preLogin_; }
  // The queue bounds for a session made now.
  const QueueLimits* sessionLimits() const;
  void SetOptions(const Options& o);
  void SetAuthenticator(std::shared_ptr<Authenticator> a);
  std::shared_ptr<Authenticator> authenticator() const;
  // Receives every login's outcome straight from the handshake, not through the event bus, whose
  // bounded subscriber queues drop entries under publish load.
  void SetLoginHook(LoginHook h);
  void reportLogin(const LoginReport& r) const;

  // Returns a remover that deletes exactly this observer (calling it twice is harmless).
  std::function<void()> AddObserver(Observer o);
  void notifyObservers(const Message& m);

  void Start();
  // Stop, then the final session save and the closing of the storage.
  void Close();
  // Fires the stop signal, disconnects every client and ends the background tasks; storage is
  // left open, so that what the ending connections still do can be saved by Close.
  void Stop();
  // True once Close has begun.
  bool Done() const { return stopped_.load(std::memory_order_acquire); }

  void RegisterListener(std::string name, std::string address, std::string kind, bool tls);
  std::vector<ListenerInfo> Listeners() const;

  std::shared_ptr<Session> GetSession(const std::string& clientID) const;
  std::vector<std::shared_ptr<Session>> Sessions() const;

  // Serves one network connection on its executor; returns at once. `onEnd` (optional) runs on
  // that executor once the connection has ended and been torn down.
  // `remote`: the peer when the caller knows it already (empty: asked of the connection).
  void HandleConn(std::unique_ptr<net::Conn> conn, std::string listener, std::function<void()> onEnd = {},
                  std::string remote = {});

  bool KickClient(const std::string& clientID, std::uint8_t reason, const std::string& text);
  bool DropSession(const std::string& clientID);

  // ---- routing and delivery ----
  int Route(const Message& msg, const Session* origin);
  int Inject(Message msg);
  void StoreRetained(const Message& msg);
  void deliver(const std::shared_ptr<Session>& s, Message msg);
  void sendPublish(const std::shared_ptr<Client>& c, const std::shared_ptr<Session>& s, const Message& msg,
                   std::uint16_t packetID);
  // The same, taking the recipient's own copy apart instead of copying it again.
  void sendPublish(const std::shared_ptr<Client>& c, const std::shared_ptr<Session>& s, Message&& msg,
                   std::uint16_t packetID);
  void drainQueue(const std::shared_ptr<Session>& s);
  void sendRetained(const std::shared_ptr<Session>& s, const Sub& sub, bool replaced);
  // Sends retained messages owed to new subscriptions while the connection can take them: the
  // outgoing queue below half its bounds, and a place in the in-flight window for QoS 1/2. Called
  // again when the writer finishes a batch and when the window frees up.
  void pumpRetained(const std::shared_ptr<Session>& s);
  void logMessage(const Message& msg, const Session* origin, int count);

  // ---- sessions, wills, expiry ----
  struct NewSessionResult {
    std::shared_ptr<Session> session;
    bool resumed = false;
  };
  // Opens or resumes the session for a connecting client (taking it over from an older
  // connection); awaits the old connection's release for up to 200 ms.
  asio::awaitable<NewSessionResult> newSession(std::shared_ptr<Client> c, bool cleanStart);
  void removeSession(const std::shared_ptr<Session>& s);
  void fireWill(const std::shared_ptr<Session>& s);
  void publishWill(const std::shared_ptr<Session>& s);
  void cancelWill(const std::shared_ptr<Session>& s);
  // One pass of the one-second maintenance work.
  void maintenanceTick();
  // One pass of the $SYS publisher: routes the broker's statistics topics while SysAvailable is
  // on, and clears the retained ones once after it was switched off.
  void publishSys();
  void purgeSys();

  // ---- delayed publication (delayed.cpp) ----
  // Keeps a publication for `delay`; nullopt when delayed publishing is off or the store is full
  // (counted and reported as dropped).
  std::optional<DelayedMessage> ScheduleDelayed(const Message& msg, const std::string& source,
                                                std::chrono::seconds delay);
  bool CancelDelayed(std::uint64_t id);
  std::size_t ClearDelayed();
  // Maintenance steps: routes the due delayed messages and the held rate-limited ones.
  void releaseDelayed(Time now);
  void releaseHeld(Time now);

  // ---- parts other modules reach ----
  Stats& stats() { return *stats_; }
  EventBus& events() { return *events_; }
  Trie& subs() { return subs_; }
  RetainStore& retained() { return retained_; }
  DelayedStore& delayed() { return delayed_; }
  Rewriter& rewriter() { return rewriter_; }
  AutoSubs& autoSubs() { return autoSubs_; }
  TopicLimiter& topicLimits() { return topicLimits_; }
  Logger& log() const { return *log_; }
  std::shared_ptr<Logger> logger() const { return log_; }
  // Where blocking work (authentication back-ends, hashing, files) runs.
  asio::thread_pool& workers() { return workers_; }
  // The executor of the broker's own timers.
  asio::strand<asio::thread_pool::executor_type>& timers() { return timerStrand_; }

  // Generates a client identifier: "qyl-" and 24 lower-case hexadecimal digits.
  static std::string randomClientID();

 private:
  Broker(Options opts, std::shared_ptr<Authenticator> auth, std::shared_ptr<Logger> log);
  void startLoop(std::chrono::nanoseconds period, std::function<void()> tick);
  bool admitConnection(net::Conn& conn, const std::string& listener, const std::string& remote);
  // Copies the options read per packet into their atomic mirrors; called wherever opts_ is set.
  void mirrorOptions();
  // Delivery steps that expect the connection's send lock to be held.
  void sendPublishLocked(const std::shared_ptr<Client>& c, const std::shared_ptr<Session>& s, Message&& msg,
                         std::uint16_t packetID);
  void drainLocked(const std::shared_ptr<Session>& s);
  void reapSessions(Time now);
  void expireQueued(Time now);
  // Enters `s` under its identifier, replacing another session there; mu_ held for writing.
  void putSessionLocked(SessionPtr s);
  // ---- persistence (persist.cpp) ----
 public:
  // Installs the storage and restores the retained messages, sessions and delayed messages it
  // holds; called once, before Start. A load error is returned.
  Status SetPersistence(std::shared_ptr<Persistence> p);
  Persistence* persistence() const { return persist_.get(); }
  // Saves the sessions changed since the last successful save and forgets the removed ones.
  // Returns at once unless `final`, which first waits for a save still being written.
  void persistSessions(bool final = false);
  // Rebuilds one saved session, offline, into the session table and the subscription tree.
  SessionPtr restoreSession(const SessionSnapshot& snap, Time now);

  // Durable acknowledgements (off by default; set before Start): a PUBACK or PUBREC for a
  // message that had to be stored (retained, queued for an offline persistent session, delayed)
  // is sent once the storage has committed it.
  void SetDurableAcks(bool on) { durableAcks_ = on && persist_ != nullptr; }
  bool DurableAcks() const { return durableAcks_; }
  // Whether the storage currently fails to write (full disk, I/O error), with what failed.
  struct StorageStatus {
    bool Failing = false;
    bool Full = false;
    std::string Text;
    Time Since{};
  };
  StorageStatus Storage() const;

 private:
  // `m` null: the topic's retained message was deleted.
  void persistRetained(const std::string& topic, MessagePtr m);
  // A message the delivery just queued for an offline persistent session, with its mark.
  void persistQueued(const std::shared_ptr<Session>& s, const MessagePtr& m, std::uint64_t mark);
  // Durable writes handed to the storage by this thread since the last take: the publish
  // handler asks after routing whether its acknowledgement must wait for a commit.
  static void noteDurableWrite();
  static bool takeDurableWrites();
  void onStorageHealth(const StorageHealth& h);
  void warnStorage(Time now);
  void unpersistRetained(const std::string& topic);
  void unpersistSession(const std::shared_ptr<Session>& s);
  void unpersistDelayed(std::uint64_t id);
  void closePersistence();

  mutable std::shared_mutex mu_;  // guards opts_ and sessions_
  Options opts_;
  std::atomic<std::uint32_t> maxPacketSize_{0};  // mirrors of opts_, written with it
  std::atomic<std::int64_t> writeTimeoutNs_{0};
  std::atomic<std::int64_t> maxOutgoingBytes_{0};
  std::atomic<bool> allowAnonymous_{false};
  std::atomic<PublishOptions> publishOpts_{};
  static_assert(std::atomic<PublishOptions>::is_always_lock_free);
  QueueBudget* const budget_ = NewQueueBudget();
  QueueBudget* const preLogin_ = NewQueueBudget();
  MemoryTrimmer trimmer_;  // the maintenance pass only
  const QueueLimits* limits_ = nullptr;  // for sessions made now (records live for the process)
  std::shared_ptr<Logger> log_;
  // Each session is its own key, found by its identifier: one copy of the text per session, and
  // an entry is a node of one pointer with no cached hash. Entries change only through
  // putSessionLocked and the erasures that check they remove the same session.
  struct sessionHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return TextHash{}(id); }
    std::size_t operator()(const SessionPtr& s) const noexcept { return TextHash{}(s->ClientID); }
  };
  struct sessionEq {
    using is_transparent = void;
    static std::string_view id(std::string_view v) noexcept { return v; }
    static std::string_view id(const SessionPtr& s) noexcept { return s->ClientID; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return id(a) == id(b);
    }
  };
  std::unordered_set<SessionPtr, sessionHash, sessionEq> sessions_;
  Trie subs_;
  RetainStore retained_;
  DelayedStore delayed_;
  Rewriter rewriter_;
  AutoSubs autoSubs_;
  TopicLimiter topicLimits_;
  std::unique_ptr<Stats> stats_;
  std::unique_ptr<EventBus> events_;

  mutable std::shared_mutex authMu_;
  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<const LoginHook> loginHook_;  // guarded by authMu_

  mutable std::shared_mutex obsMu_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t obsSeq_ = 0;

  std::atomic<bool> stopped_{false};
  std::once_flag closeOnce_;
  std::once_flag persistCloseOnce_;
  std::shared_ptr<Persistence> persist_;
  bool durableAcks_ = false;
  mutable std::mutex storageMu_;
  StorageStatus storage_;            // guarded by storageMu_
  Time storageWarned_{};             // the last warning logged; guarded by storageMu_
  struct PersistState;
  std::shared_ptr<PersistState> persistState_;

  mutable std::shared_mutex listenersMu_;
  std::map<std::string, ListenerInfo> listeners_;

  static constexpr unsigned kWorkerThreads = 2;
  asio::thread_pool workers_{kWorkerThreads};
  asio::strand<asio::thread_pool::executor_type> timerStrand_;
  std::vector<std::shared_ptr<asio::steady_timer>> loops_;
  std::vector<std::shared_ptr<std::function<void()>>> loopSteps_;
  std::atomic<int> runningLoops_{0};
  // SysAvailable at the previous $SYS pass: -1 before the first.
  int sysWasOn_ = -1;

  friend class Client;
};

}  // namespace qyl::broker
