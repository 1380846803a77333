// The two WebSocket endpoints of the dashboard servers: "/mqtt", where MQTT clients are handed to
// the broker like TCP clients, and "/ws/live", the dashboard's live feed. Both take the
// connection over from the HTTP server after the handshake and stay on its network thread.
// See docs/perf/websocket.md and docs/perf/live-feed.md.
#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/events.hpp"
#include "util/shardedcounter.hpp"
#include "util/timefmt.hpp"
#include "web/server.hpp"
#include "ws/conn.hpp"

namespace qyl::web {

namespace {

constexpr std::string_view kMQTTProtocols[] = {"mqtt", "mqttv3.1"};
// The frame a WebSocket carries on top of the largest MQTT packet, and the bound the frame
// format itself sets.
constexpr std::uint64_t kFraming = 1024;
constexpr std::uint64_t kMaxFrame = 33554432;

ws::Headers headersOf(const Request& req) { return ws::Headers(req.headers.begin(), req.headers.end()); }

// "host:port" of the client for the broker and the guard: the direct peer, or the address a
// trusted proxy named (its port unknown).
std::string clientAddr(const Server& s, const Request& req) {
  const std::string ip = s.clientIP(req);
  if (req.remote.starts_with(ip) || req.remote.starts_with("[" + ip + "]")) return req.remote;
  return ip.find(':') != std::string::npos ? "[" + ip + "]:0" : ip + ":0";
}

}  // namespace

// ---------------------------------------------------------------- the live feed

// Lets at most `limit` items a second through, deciding on any thread, and counts the rest.
// Items carry their own time, so the gate needs no clock and no lock. Once a second's budget is
// spent, an item costs a read of the shared count and an add to its thread's own drop counter,
// so threads publishing at full speed do not fight over one cache line.
class rateGate {
 public:
  explicit rateGate(std::uint64_t limit) : limit_(limit) {}
  bool pass(Time at) {
    const std::int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    std::int64_t cur = window_.load(std::memory_order_relaxed);
    if (sec > cur && window_.compare_exchange_strong(cur, sec, std::memory_order_relaxed))
      count_.store(0, std::memory_order_relaxed);
    if (count_.load(std::memory_order_relaxed) < limit_ && count_.fetch_add(1, std::memory_order_relaxed) < limit_)
      return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::int64_t> window_{0};
  std::atomic<std::uint64_t> count_{0};
  ShardedCounter dropped_;
};

// One open feed: hello, statistics every second, events and logged messages as they come,
// pings every 30 s. It lives on its connection's network thread; the bus queues wake it.
class LiveFeed : public std::enable_shared_from_this<LiveFeed> {
 public:
  LiveFeed(Server* srv, std::unique_ptr<ws::Conn> conn, Request auth)
      : srv_(srv), conn_(std::move(conn)), auth_(std::move(auth)), stats_(conn_->Executor()), pings_(conn_->Executor()) {}

  void Start() {
    auto& bus = srv_->opts_.broker->events();
    // The per-message streams are cut to the rate on the publishing threads, before anything is
    // queued or the feed is woken: a fast stream then costs the broker one atomic add per message.
    auto publishes = publishGate_, messages = messageGate_;
    events_ = bus.SubscribeEvents(broker::EventBus::SubscriberCapacity, [publishes](const broker::Event& e) {
      return e.Kind != "publish" || publishes->pass(e.At);
    });
    messages_ = bus.SubscribeMessages(broker::EventBus::SubscriberCapacity,
                                      [messages](const broker::MessageLogEntry& m) { return messages->pass(m.At); });
    std::weak_ptr<LiveFeed> weak = weak_from_this();
    auto wake = [weak, exec = conn_->Executor()] {
      auto self = weak.lock();
      if (!self || self->wakePosted_.exchange(true)) return;
      boost::asio::post(exec, [self] { self->flush(); });
    };
    events_.Queue->SetNotifier(wake);
    messages_.Queue->SetNotifier(wake);
    send("hello", ojson{{"version", kVersionText}, {"serverTime", FormatRFC3339(Clock::now())}});
    armStats();
    armPing();
    read();
  }

  // From any thread: the broker is stopping.
  void Shutdown() {
    boost::asio::post(conn_->Executor(), [self = shared_from_this()] {
      if (self->ended_) return;
      self->conn_->CloseWith(ws::kGoingAway, "broker shutting down");
      self->closing_ = true;
      self->end();
    });
  }

 private:
  static constexpr std::size_t kMessagesPerSecond = 50;
  // What one feed may have waiting for a browser that does not read: past it, events and
  // messages for that feed are dropped and counted; a feed whose oldest frame has waited past
  // the write deadline is ended. Statistics frames and pings are not held back (one a second).
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
  static constexpr std::size_t kMaxQueuedFrames = 512;
  static constexpr auto kWriteDeadline = std::chrono::seconds(10);

  void send(std::string_view kind, ojson data) {
    ojson frame{{"kind", kind}, {"data", std::move(data)}};
    std::string text;
    try {
      text = frame.dump(-1, ' ', false, ojson::error_handler_t::replace);
    } catch (const std::exception& e) {
      srv_->log_->Error("encoding live frame", {{"kind", std::string(kind)}, {"err", e.what()}});
      return;
    }
    conn_->WriteText(std::move(text));
  }

  // Reads and discards what the browser sends; pings are answered, a close or an error ends.
  void read() {
    conn_->AsyncWaitReadable([self = shared_from_this()](boost::system::error_code ec) {
      if (self->ended_) return;
      if (ec) return self->end();
      std::uint8_t buf[4096];
      for (;;) {
        boost::system::error_code rec;
        self->conn_->ReadSome(buf, rec);
        if (rec == boost::asio::error::would_block) break;
        if (rec) return self->end();
      }
      self->read();
    });
  }

  // Events as they come; logged messages and "publish" events (one of each per message) up to a
  // rate, the rest counted and reported with the statistics, so a fast stream neither floods the
  // browser nor grows the server's queue nor costs the broker a frame per message.
  void flush() {
    wakePosted_ = false;
    if (ended_) return;
    for (auto& e : events_.Queue->Drain()) {
      // Every kind: some ("dropped") come once per message when a subscriber falls behind.
      if (!roomQueued()) continue;
      ojson j;
      broker::to_json(j, e);
      send("event", std::move(j));
    }
    for (auto& m : messages_.Queue->Drain()) {
      if (!roomQueued()) continue;
      ojson j;
      broker::to_json(j, m);
      send("message", std::move(j));
    }
    if (events_.Queue->Closed() || messages_.Queue->Closed()) end();
  }

  // Whether one more per-message frame fits the write queue; counted as dropped when not.
  bool roomQueued() {
    if (conn_->QueuedBytes() < kMaxQueuedBytes && conn_->QueuedFrames() < kMaxQueuedFrames) return true;
    ++dropped_;
    return false;
  }

  void armStats() {
    stats_.expires_after(std::chrono::seconds(1));
    stats_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      self->tick();
      self->armStats();
    });
  }

  void armPing() {
    pings_.expires_after(std::chrono::seconds(30));
    pings_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      self->conn_->Ping();
      self->armPing();
    });
  }

  void tick() {
    // A browser that stopped reading: its oldest frame has waited past the deadline.
    if (conn_->QueuedBytes() > 0 && std::chrono::steady_clock::now() - conn_->OldestQueued() > kWriteDeadline) {
      end();
      return;
    }
    // The sign-in may have ended since the feed opened.
    if (!srv_->currentUser(auth_)) {
      conn_->CloseWith(ws::kPolicyViolation, "signed out");
      closing_ = true;
      end();
      return;
    }
    send("stats", stats());
  }

  ojson stats() {
    auto& b = *srv_->opts_.broker;
    auto& st = b.stats();
    auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
    ojson samples = ojson::array();
    const auto history = st.History();
    for (std::size_t i = history.size() > 2 ? history.size() - 2 : 0; i < history.size(); ++i) {
      ojson j;
      broker::to_json(j, history[i]);
      samples.push_back(std::move(j));
    }
    ojson sys;
    sysinfo::to_json(sys, srv_->system_->Sample());
    const std::uint64_t missed = events_.Queue->Missed() + messages_.Queue->Missed() + dropped_ +
                                 publishGate_->dropped() + messageGate_->dropped();
    return ojson{{"scope", "broker"},
                 {"connected", load(st.ClientsConnected)},
                 {"total", load(st.ClientsTotal)},
                 {"subscriptions", load(st.Subscriptions)},
                 {"retained", load(st.Retained)},
                 {"inflight", load(st.Inflight)},
                 {"messagesIn", load(st.MessagesRecv)},
                 {"messagesOut", load(st.MessagesSent)},
                 {"bytesIn", load(st.BytesReceived)},
                 {"bytesOut", load(st.BytesSent)},
                 {"dropped", load(st.MessagesDropped)},
                 {"errors", load(st.Errors)},
                 {"uptime", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - st.Start).count()},
                 {"feedDropped", missed},
                 {"samples", std::move(samples)},
                 {"system", std::move(sys)}};
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    stats_.cancel();
    pings_.cancel();
    if (events_.Cancel) events_.Cancel();
    if (messages_.Cancel) messages_.Cancel();
    // A close frame of ours still queued goes out first; the adapter closes after it.
    if (!closing_) conn_->Close();
    srv_->liveFeedEnded(this);
  }

  Server* srv_;
  std::unique_ptr<ws::Conn> conn_;
  Request auth_;  // the upgrade request's credentials, checked again every second
  boost::asio::steady_timer stats_, pings_;
  broker::Subscription<broker::Event> events_;
  broker::Subscription<broker::MessageLogEntry> messages_;
  std::atomic<bool> wakePosted_{false};
  std::shared_ptr<rateGate> publishGate_ = std::make_shared<rateGate>(kMessagesPerSecond);
  std::shared_ptr<rateGate> messageGate_ = std::make_shared<rateGate>(kMessagesPerSecond);
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
  bool closing_ = false;
};

void Server::liveFeedEnded(LiveFeed* f) {
  std::lock_guard lk(feedsMu_);
  std::erase_if(feeds_, [f](const std::weak_ptr<LiveFeed>& w) {
    auto p = w.lock();
    return !p || p.get() == f;
  });
}

void Server::closeLiveFeeds() {
  std::vector<std::shared_ptr<LiveFeed>> open;
  {
    std::lock_guard lk(feedsMu_);
    for (auto& w : feeds_)
      if (auto p = w.lock()) open.push_back(std::move(p));
  }
  for (auto& f : open) f->Shutdown();
}

// ---------------------------------------------------------------- take-overs

std::optional<Response> Server::guardRefusal(const std::string& ip, const std::string& remote, std::string_view listener) {
  if (!opts_.guard) return std::nullopt;
  auto d = opts_.guard->Check(ip);
  if (d.allowed) return std::nullopt;
  broker::Event e;
  e.Kind = "blocked";
  e.Remote = remote;
  e.Listener = std::string(listener);
  e.Detail = d.reason;
  opts_.broker->events().Publish(std::move(e));
  return fail(403, "blocked", "this address is blocked");
}

bool Server::IsWebSocketRoute(const Request& req) {
  return req.method == "GET" && (req.path == "/mqtt" || req.path == "/ws/live");
}

std::optional<Response> Server::TakeOver(Request& req, std::unique_ptr<net::Conn>& conn, std::string& early) {
  const bool live = req.path == "/ws/live";
  const std::string remote = clientAddr(*this, req);
  std::span<const std::string_view> protocols;
  if (live) {
    if (!currentUser(req)) return fail(401, "unauthorized", "sign in to continue");
    const std::string_view origin = req.Header("origin");
    if (!origin.empty() && !sameHost(origin, req.Header("host")))
      return fail(403, "bad_origin", "cross-origin websocket rejected");
    std::lock_guard lk(feedsMu_);
    if (feeds_.size() >= kMaxLiveFeeds) return fail(503, "busy", "too many live feeds are open");
  } else {
    if (auto refused = guardRefusal(clientIP(req), remote, "websocket")) return refused;
    if (!opts_.mqttOrigins.empty()) {
      const std::string_view origin = req.Header("origin");
      if (!origin.empty() && std::find(opts_.mqttOrigins.begin(), opts_.mqttOrigins.end(), origin) == opts_.mqttOrigins.end())
        return fail(403, "bad_origin", "this origin may not open MQTT connections");
    }
    protocols = kMQTTProtocols;
  }
  auto hs = ws::CheckUpgrade(headersOf(req), protocols);
  if (!hs) {
    log_->Debug(live ? "live feed upgrade failed" : "mqtt websocket upgrade failed",
                {{"remote", req.remote}, {"err", hs.error().Text()}});
    Response r;
    r.status = 400;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = "expected a websocket upgrade";
    return r;
  }
  const std::uint32_t maxPacket = opts_.broker->GetOptions().MaxPacketSize;
  const std::uint64_t bound = maxPacket == 0 ? kMaxFrame : std::min<std::uint64_t>(kMaxFrame, maxPacket + kFraming);
  auto wsc = std::make_unique<ws::Conn>(std::move(conn), std::move(early), remote, live ? 4096 : bound);
  wsc->SendRaw(ws::SwitchingProtocols(*hs));
  if (live) {
    wsc->AllowText();
    auto feed = std::make_shared<LiveFeed>(this, std::move(wsc), req);
    {
      std::lock_guard lk(feedsMu_);
      feeds_.push_back(feed);
    }
    feed->Start();
    return std::nullopt;
  }
  if (hs->Subprotocol.empty()) {
    // Dropping the adapter leaves the close frame to be written; the connection closes after it.
    wsc->CloseWith(ws::kPolicyViolation, "the mqtt subprotocol is required");
    return std::nullopt;
  }
  opts_.broker->HandleConn(std::move(wsc), "websocket");
  return std::nullopt;
}

}  // namespace qyl::web
