/*
 * Builds the broker, runs its periodic tasks, and keeps its registries of sessions, listeners,
 * observers and the authenticator. New connections pass the client limit and are then served by a
 * coroutine on their own executor, while periodic work runs on a strand of the worker pool. Each
 * registry has its own shared mutex, and callbacks and client disconnects run after the lock is
 * released, on copies taken under it. Start launches the loops; Stop ends clients and loops, and
 * Close adds the final storage step.
 */
#include "broker/broker.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "broker/client.hpp"
#include "net/conn.hpp"
#include "util/threads.hpp"

namespace qyl::broker {

Broker::Broker(Options opts, std::shared_ptr<Authenticator> auth, std::shared_ptr<Logger> log)
    : opts_(std::move(opts)),
      log_(log ? std::move(log) : DefaultLogger()),
      stats_(std::make_unique<Stats>(opts_.HistorySize)),
      events_(std::make_unique<EventBus>(opts_.EventBuffer, opts_.MessageLogSize)),
      auth_(auth ? std::move(auth) : std::make_shared<AllowAll>()),
      timerStrand_(asio::make_strand(workers_.get_executor())) {
  NamePoolThreads(kWorkerThreads, "worker", [this](std::function<void()> job) { asio::post(workers_, std::move(job)); });
  mirrorOptions();
}

// Apart from the constructor, where nothing else can see the object yet, this runs with mu_ held
// for writing, because limits_ is a plain pointer that sessionLimits reads under the same lock.
void Broker::mirrorOptions() {
  maxPacketSize_.store(opts_.MaxPacketSize, std::memory_order_relaxed);
  writeTimeoutNs_.store(opts_.WriteTimeout.count(), std::memory_order_relaxed);
  maxOutgoingBytes_.store(opts_.MaxOutgoingBytes, std::memory_order_relaxed);
  allowAnonymous_.store(opts_.AllowAnonymous, std::memory_order_relaxed);
  PublishOptions po;
  po.ReceiveMaximum = opts_.ReceiveMaximum;
  po.TopicAliasMaximum = opts_.TopicAliasMaximum;
  po.MaxQoS = opts_.MaxQoS;
  po.RetainAvailable = opts_.RetainAvailable;
  po.SubIDAvailable = opts_.SubIDAvailable;
  po.DelayedAvailable = opts_.DelayedAvailable;
  publishOpts_.store(po, std::memory_order_relaxed);
  budget_->SetLimit(opts_.MemoryBudget);
  preLogin_->SetLimit(opts_.PreLoginBudget);
  // The bounds are clamped: a MaxQueue of 0 or -5 becomes 1, and a negative MaxQueuedBytes becomes
  // 0.
  const std::int64_t maxCount = std::max<std::int64_t>(opts_.MaxQueue, 1);
  const std::int64_t maxBytes = std::max<std::int64_t>(opts_.MaxQueuedBytes, 0);
  limits_ = QueueLimits::Intern(maxCount, maxBytes, budget_);
}

const QueueLimits* Broker::sessionLimits() const {
  std::shared_lock lk(mu_);
  return limits_;
}

std::shared_ptr<Broker> Broker::New(Options opts, std::shared_ptr<Authenticator> auth,
                                    std::shared_ptr<Logger> log) {
  return std::shared_ptr<Broker>(new Broker(std::move(opts), std::move(auth), std::move(log)));
}

Broker::~Broker() {
  Close();
  // Waits for the jobs left on the pool, which may use this object, before the members are
  // destroyed.
  workers_.join();
}

Options Broker::GetOptions() const {
  std::shared_lock lk(mu_);
  return opts_;
}

void Broker::SetOptions(const Options& o) {
  std::unique_lock lk(mu_);
  // These sized structures that already exist.
  const auto sys = opts_.SysInterval;
  // Keeping the old values also means GetOptions goes on reporting the sizes and the interval
  // really in force.
  const auto ev = opts_.EventBuffer, ml = opts_.MessageLogSize, hs = opts_.HistorySize;
  opts_ = o;
  opts_.SysInterval = sys;
  opts_.EventBuffer = ev;
  opts_.MessageLogSize = ml;
  opts_.HistorySize = hs;
  mirrorOptions();
}

void Broker::SetAuthenticator(std::shared_ptr<Authenticator> a) {
  if (!a) a = std::make_shared<AllowAll>();
  std::unique_lock lk(authMu_);
  auth_ = std::move(a);
}

// Returns a shared copy, so a caller in the middle of a check keeps its authenticator alive when
// SetAuthenticator replaces it.
std::shared_ptr<Authenticator> Broker::authenticator() const {
  std::shared_lock lk(authMu_);
  return auth_;
}

void Broker::SetLoginHook(LoginHook h) {
  // An empty hook is stored as null, which turns reporting off.
  auto p = h ? std::make_shared<const LoginHook>(std::move(h)) : nullptr;
  std::unique_lock lk(authMu_);
  loginHook_ = std::move(p);
}

void Broker::reportLogin(const LoginReport& r) const {
  std::shared_ptr<const LoginHook> h;
  {
    std::shared_lock lk(authMu_);
    h = loginHook_;
  }
  // Called without the lock, so a slow hook does not hold up SetAuthenticator; a hook just
  // replaced may still finish a call.
  if (h) (*h)(r);
}

std::function<void()> Broker::AddObserver(Observer o) {
  std::uint64_t id;
  {
    std::unique_lock lk(obsMu_);
    id = obsSeq_++;
    observers_.emplace(id, std::move(o));
  }
  // The remover holds only a weak reference: it does not keep the broker alive and does nothing
  // once the broker is gone. Identifiers are not reused, so a second call finds no entry.
  std::weak_ptr<Broker> weak = weak_from_this();
  return [weak, id] {
    if (auto b = weak.lock()) {
      std::unique_lock lk(b->obsMu_);
      b->observers_.erase(id);
    }
  };
}

void Broker::notifyObservers(const Message& m) {
  std::vector<Observer> copy;
  {
    std::shared_lock lk(obsMu_);
    if (observers_.empty()) return;
    copy.reserve(observers_.size());
    for (const auto& [id, o] : observers_) copy.push_back(o);
  }
  // Observers run in the order they were added and without the lock, so one may add or remove
  // observers from inside its call. One removed meanwhile can still receive this message from the
  // copy.
  for (const auto& o : copy) o(m);
}

// ---------------------------------------------------------------- lifecycle

void Broker::startLoop(std::chrono::nanoseconds period, std::function<void()> tick) {
  // The timer's handlers run on the strand, so the ticks of different loops never overlap.
  auto timer = std::make_shared<asio::steady_timer>(timerStrand_);
  loops_.push_back(timer);
  // Counted before the first step is posted, so Stop cannot read zero while a loop has yet to
  // begin.
  runningLoops_.fetch_add(1);
  auto step = std::make_shared<std::function<void()>>();
  // The step reaches itself through a weak pointer; a strong one would be a cycle that never frees
  // it. The owning reference is in loopSteps_.
  std::weak_ptr<std::function<void()>> weakStep = step;
  *step = [this, timer, period, tick = std::move(tick), weakStep] {
    // The wait begins only after the previous tick has returned: with a period of 1 s and a tick
    // of 0.3 s, ticks start 1.3 s apart. The first tick comes one period after the start.
    timer->expires_after(period);
    timer->async_wait([this, timer, tick, weakStep](boost::system::error_code ec) {
      auto s = weakStep.lock();
      // Done() is needed besides the error code: a wait that had already expired when cancel ran
      // arrives here without an error.
      if (ec || Done() || !s) {
        runningLoops_.fetch_sub(1);
        return;
      }
      try {
        tick();
      } catch (const std::exception& e) {
        log_->Error("background task failed", {{"err", e.what()}});
      }
      (*s)();
    });
  };
  loopSteps_.push_back(step);
  asio::post(timerStrand_, [step] { (*step)(); });
}

void Broker::Start() {
  startLoop(std::chrono::seconds(1), [this] { maintenanceTick(); });
  // The interval is read once, here; zero or less means no $SYS loop. The persistence loop exists
  // only if storage was installed beforehand.
  const auto sys = GetOptions().SysInterval;
  if (sys.count() > 0) startLoop(sys, [this] { publishSys(); });
  if (persist_) startLoop(kPersistInterval, [this] { persistSessions(); });
}

void Broker::Close() {
  Stop();
  closePersistence();
}

void Broker::Stop() {
  // Later calls, such as the one from the destructor after an explicit Close, skip this block; a
  // concurrent caller waits until it is finished.
  std::call_once(closeOnce_, [this] {
    stopped_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Client>> clients;
    {
      std::shared_lock lk(mu_);
      for (const SessionPtr& s : sessions_)
        if (auto c = s->Client()) clients.push_back(std::move(c));
    }
    for (auto& c : clients) c->Disconnect(0x8B, "broker shutting down");
    // A timer must not be used from two threads at once, so the cancelling is done on the strand
    // where the loops arm their timers. The wait that follows gives up after 2000 sleeps of 1 ms,
    // about two seconds.
    asio::post(timerStrand_, [this] {
      for (auto& t : loops_) t->cancel();
    });
    // Background loops end at their next wake-up; bounded wait.
    for (int i = 0; i < 2000 && runningLoops_.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

// ---------------------------------------------------------------- listeners and sessions

void Broker::RegisterListener(std::string name, std::string address, std::string kind, bool tls) {
  std::unique_lock lk(listenersMu_);
  ListenerInfo li{name, std::move(address), std::move(kind), tls, 0};
  // Registering a name again replaces its entry.
  listeners_[std::move(name)] = std::move(li);
}

std::vector<ListenerInfo> Broker::Listeners() const {
  // Connected clients are counted first and mu_ is released before listenersMu_ is taken, so the
  // two locks are never held together. Clients of an unregistered listener name do not show in the
  // result.
  std::map<std::string, std::int64_t> counts;
  {
    std::shared_lock lk(mu_);
    for (const SessionPtr& s : sessions_)
      if (auto c = s->Client()) counts[c->Listener]++;
  }
  std::vector<ListenerInfo> out;
  std::shared_lock lk(listenersMu_);
  for (const auto& [name, li] : listeners_) {  // std::map: sorted by name in byte order
    out.push_back(li);
    out.back().Clients = counts.count(name) ? counts[name] : 0;
  }
  return out;
}

std::shared_ptr<Session> Broker::GetSession(const std::string& clientID) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(std::string_view(clientID));
  return it == sessions_.end() ? nullptr : *it;
}

// The set compares sessions by identifier, so an insert would leave an older session with the same
// ClientID in place; that one has to be erased first.
void Broker::putSessionLocked(SessionPtr s) {
  if (auto it = sessions_.find(std::string_view(s->ClientID)); it != sessions_.end()) {
    if (*it == s) return;
    sessions_.erase(it);
  }
  sessions_.insert(std::move(s));
}

std::vector<std::shared_ptr<Session>> Broker::Sessions() const {
  std::vector<std::shared_ptr<Session>> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(sessions_.size());
    for (const SessionPtr& s : sessions_) out.push_back(s);
  }
  // Sorting works on the copied list, after the lock is released, as the set has no order of its
  // own.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->ClientID < b->ClientID; });
  return out;
}

bool Broker::admitConnection(net::Conn& conn, const std::string& listener, const std::string& remote) {
  const std::int64_t maxClients = GetOptions().MaxClients;
  // A limit of 0 or less means unlimited. With a limit of 100, a newcomer is admitted at 99
  // connected clients and refused at 100.
  if (maxClients <= 0 || stats_->ClientsConnected.load(std::memory_order_relaxed) < maxClients) return true;
  stats_->ConnectionsRejected.fetch_add(1, std::memory_order_relaxed);
  Event e;
  e.Kind = "error";
  e.Remote = remote.empty() ? conn.RemoteAddr() : remote;
  e.Listener = listener;
  e.Detail = "connection limit reached";
  events_->Publish(std::move(e));
  conn.Close();
  return false;
}

void Broker::HandleConn(std::unique_ptr<net::Conn> conn, std::string listener, std::function<void()> onEnd,
                        std::string remote) {
  if (!admitConnection(*conn, listener, remote)) {
    // Posted rather than called, so that a refusal also runs onEnd on the connection's executor
    // and not inside this call.
    if (onEnd) asio::post(conn->Executor(), std::move(onEnd));
    return;
  }
  // Taken before the connection is moved into the client.
  auto exec = conn->Executor();
  auto c = Client::newClient(shared_from_this(), std::move(conn), std::move(listener), std::move(remote));
  Client* raw = c.get();
  // The coroutine receives the shared pointer as its argument and so keeps the client alive while
  // it runs; nothing here waits for it.
  asio::co_spawn(exec, raw->serve(std::move(c), std::move(onEnd)), asio::detached);
}

// Returns false both for an unknown identifier and for a session without a connection.
bool Broker::KickClient(const std::string& clientID, std::uint8_t reason, const std::string& text) {
  auto s = GetSession(clientID);
  if (!s) return false;
  auto c = s->Client();
  if (!c) return false;
  c->Disconnect(reason, text);
  return true;
}

// Unlike KickClient, this also succeeds for an offline session; a connected client is told to
// disconnect before its session is removed.
bool Broker::DropSession(const std::string& clientID) {
  auto s = GetSession(clientID);
  if (!s) return false;
  if (auto c = s->Client()) c->Disconnect(0x98, "session removed by administrator");
  removeSession(s);
  return true;
}

std::string Broker::randomClientID() {
  unsigned char buf[12];
  // Without random bytes the identifier falls back to the clock's nanosecond count in decimal
  // digits.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return "qyl-" + std::to_string(ns);
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "qyl-";
  for (unsigned char b : buf) {
    // High half first: the byte 0xAF becomes "af", so 12 bytes give 24 digits.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace qyl::broker
