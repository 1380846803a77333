// The session table's life cycle around connections: opening, taking over and removing
// sessions, will messages (now or after their delay), and the once-a-second maintenance pass.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/broker.hpp"
#include "broker/client.hpp"

namespace qyl::broker {

namespace {

constexpr int kTakeOverChecks = 100;
constexpr auto kTakeOverStep = std::chrono::milliseconds(2);
// A pending will wakes at least this often to notice that the broker is stopping, so no timer
// keeps the broker's thread pool busy after Close.
constexpr auto kWillSlice = std::chrono::seconds(1);

}  // namespace

asio::awaitable<Broker::NewSessionResult> Broker::newSession(std::shared_ptr<Client> c, bool cleanStart) {
  const QueueLimits* limits;
  SessionPtr s;
  bool existed = false;
  {
    std::unique_lock lk(mu_);
    limits = limits_;
    auto it = sessions_.find(std::string_view(c->ID()));
    if (it != sessions_.end()) {
      s = *it;
      existed = true;
    } else {
      // Entered at once, so two connections racing with one new identifier meet in one session
      // (the later one takes over) instead of each getting its own.
      s = NewSession(c->ID(), c->Version, limits);
      putSessionLocked(s);
    }
  }

  bool present = false;
  if (existed) {
    if (auto old = s->Client(); old && old != c) {
      old->takenOver.store(true, std::memory_order_release);
      old->Disconnect(0x8E, "another connection used this client id");
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < kTakeOverChecks && s->Online(); ++i) {
        t.expires_after(kTakeOverStep);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    // A reconnect within the will delay suppresses the will.
    cancelWill(s);
    if (cleanStart) {
      subs_.RemoveClient(s->ClientID, s->SubFilters());
      s->Reset();
    } else {
      present = true;
    }
  }
  s->SetVersion(c->Version);
  s->SetUsername(c->Username);

  std::size_t total;
  {
    std::unique_lock lk(mu_);
    putSessionLocked(s);
    total = sessions_.size();
  }
  stats_->ClientsTotal.store(static_cast<std::int64_t>(total), std::memory_order_relaxed);
  stats_->Subscriptions.store(subs_.Count(), std::memory_order_relaxed);
  co_return NewSessionResult{std::move(s), present};
}

void Broker::removeSession(const std::shared_ptr<Session>& s) {
  subs_.RemoveClient(s->ClientID, s->SubFilters());
  stats_->Subscriptions.store(subs_.Count(), std::memory_order_relaxed);
  std::size_t total;
  {
    std::unique_lock lk(mu_);
    // A newer session under the same identifier is left alone.
    if (auto it = sessions_.find(std::string_view(s->ClientID)); it != sessions_.end() && *it == s)
      sessions_.erase(it);
    total = sessions_.size();
  }
  stats_->ClientsTotal.store(static_cast<std::int64_t>(total), std::memory_order_relaxed);
  unpersistSession(s);
}

// ---------------------------------------------------------------- wills

void Broker::fireWill(const std::shared_ptr<Session>& s) {
  const auto due = s->willDue();
  if (!due) return;
  if (*due == 0) {
    publishWill(s);
    return;
  }
  // A stopping broker delivers nothing later; a timer now would only hold up its shutdown.
  if (Done()) return;

  struct pending {
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
    std::chrono::steady_clock::time_point deadline;
    explicit pending(const asio::strand<asio::thread_pool::executor_type>& ex) : timer(ex) {}
  };
  auto p = std::make_shared<pending>(timerStrand_);
  p->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*due);

  cancelWill(s);  // at most one pending will per session
  // The session keeps only a weak hold: a timer (or an executor) outliving its wait could
  // outlive the broker's thread pool too.
  std::weak_ptr<pending> weakPending = p;
  s->armWillTimer([weakPending] {
    if (auto p = weakPending.lock()) {
      p->cancelled.store(true, std::memory_order_release);
      asio::post(p->timer.get_executor(), [p] { p->timer.cancel(); });
    }
  });

  // The broker's destructor joins the pool this runs on, after Done() turns true, so `this`
  // outlives the wait.
  asio::co_spawn(
      timerStrand_,
      [this, p, s]() -> asio::awaitable<void> {
        for (;;) {
          p->timer.expires_at(std::min(p->deadline, std::chrono::steady_clock::now() + kWillSlice));
          auto [ec] = co_await p->timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || p->cancelled.load(std::memory_order_acquire) || Done()) co_return;
          if (std::chrono::steady_clock::now() >= p->deadline) break;
        }
        // A client that came back in time keeps its will to itself.
        if (!s->Online()) publishWill(s);
      },
      asio::detached);
}

void Broker::publishWill(const std::shared_ptr<Session>& s) {
  MessagePtr will = s->takeWill();
  if (!will) return;
  Message m = *will;
  m.Created = Clock::now();
  if (m.Props && m.Props->MessageExpiry) m.Expires = m.Created + std::chrono::seconds(*m.Props->MessageExpiry);

  Event e;
  e.Kind = "will";
  e.ClientID = s->ClientID;
  e.Topic = m.Topic;
  e.QoS = m.QoS;
  e.Detail = "last will published";
  events_->Publish(std::move(e));

  Route(m, s.get());
}

void Broker::cancelWill(const std::shared_ptr<Session>& s) { s->cancelWill(); }

// ---------------------------------------------------------------- maintenance

void Broker::maintenanceTick() {
  const Time now = Clock::now();
  reapSessions(now);

  if (auto topics = retained_.Expire(now); !topics.empty()) {
    stats_->Retained.store(retained_.Count(), std::memory_order_relaxed);
    for (const auto& t : topics) unpersistRetained(t);
  }

  expireQueued(now);
  releaseDelayed(now);
  releaseHeld(now);
  warnStorage(now);
  stats_->Sample();
  if (auto t = trimmer_.Tick(budget_->Used(), std::chrono::steady_clock::now())) {
    log_->Debug("memory returned to the system",
                {{"freed", t->freed}, {"rss_before", t->rssBefore}, {"rss", t->rssAfter},
                 {"took_us", static_cast<std::int64_t>(t->took.count())}});
  }
}

void Broker::reapSessions(Time now) {
  std::vector<SessionPtr> due;
  {
    std::shared_lock lk(mu_);
    for (const SessionPtr& s : sessions_) {
      // A bound session has no deadline, so one look at ExpiresAt covers most of them.
      const Time at = s->ExpiresAt();
      if (!IsZero(at) && now > at && !s->Online()) due.push_back(s);
    }
  }
  for (const auto& s : due) {
    // The client may have come back since the sweep looked.
    const Time at = s->ExpiresAt();
    if (IsZero(at) || !(now > at) || s->Online()) continue;
    removeSession(s);
    stats_->ClientsExpired.fetch_add(1, std::memory_order_relaxed);
    Event e;
    e.Kind = "expired";
    e.ClientID = s->ClientID;
    e.Detail = "session expired";
    events_->Publish(std::move(e));
  }
}

void Broker::expireQueued(Time now) {
  std::vector<SessionPtr> all;
  {
    std::shared_lock lk(mu_);
    all.reserve(sessions_.size());
    for (const SessionPtr& s : sessions_) all.push_back(s);
  }
  std::uint64_t dropped = 0;
  for (const auto& s : all) dropped += static_cast<std::uint64_t>(s->ExpireQueued(now));
  if (dropped) stats_->MessagesDropped.fetch_add(dropped, std::memory_order_relaxed);
}

}  // namespace qyl::broker
