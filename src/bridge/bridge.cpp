/*
 * Keeps one MQTT connection to a remote broker and copies messages across it in the directions the
 * rules allow. The loop() coroutine dials, shakes hands, subscribes, serves until the Wire fails,
 * then retries after a growing delay. Local messages arrive through a broker observer, wait in a
 * bounded queue under qmu_ and are written by pump(); remote packets go through handlePacket() and
 * are injected locally with the bridge's own origin mark. Connection state belongs to the
 * io_context thread, which other threads reach by posting to it. QoS 1 messages stay in inflight_
 * until acknowledged, so they outlive a reconnect.
 */
#include "bridge/bridge.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "net/conn.hpp"
#include "net/listen.hpp"

namespace qyl::bridge {

namespace {

using namespace std::chrono_literals;
using error_code = boost::system::error_code;
// Makes an awaited operation return its error code as a value instead of throwing, so a cancelled
// timer or failed connect is handled in line.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Limit for one write to finish; flush() starts it afresh for each buffer it hands over.
constexpr auto kWriteTimeout = 15s;
// QoS 1 messages on the wire at once when the remote sets no lower Receive Maximum.
constexpr std::uint16_t kWindow = 1024;
// Bytes handed to the connection before the writer catches up.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Largest packet taken from the remote when the local broker sets no limit.
constexpr std::uint32_t kMaxInDefault = 16u << 20;

std::int64_t nowMilli() { return UnixMilli(Clock::now()); }

}  // namespace

// The ordered JSON type keeps keys in the order they are assigned here. The lastError key is left
// out when there is no error, so readers must treat it as optional.
void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["enabled"] = s.Enabled;
  j["connected"] = s.Connected;
  j["address"] = s.Address;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["since"] = FormatRFC3339(s.Since);
  j["msgsIn"] = s.MsgsIn;
  j["msgsOut"] = s.MsgsOut;
  j["dropped"] = s.Dropped;
}

// Trims the address and adds the default port when none is given: "broker" becomes "broker:1883",
// or "broker:8883" with TLS.
std::string effectiveAddress(const std::string& address, bool tls) {
  std::string a = address;
  a.erase(0, a.find_first_not_of(" \t\r\n"));
  a.erase(a.find_last_not_of(" \t\r\n") + 1);
  std::string host, port;
  if (net::SplitHostPort(a, host, port)) return a;
  const std::string p = tls ? "8883" : "1883";
  // More than one colon without a leading bracket means a bare IPv6 address, which needs brackets
  // before a port can follow: "::1" becomes "[::1]:1883". An address already in brackets only gets
  // the port.
  if (std::count(a.begin(), a.end(), ':') > 1 && (a.empty() || a.front() != '[')) return "[" + a + "]:" + p;
  return a + ":" + p;
}

// Shows at most the two largest units and cuts off the rest: 59 s stays in seconds, 150 s gives 2
// minutes, 3725 s gives 1 hour 2 minutes, and 90000 s gives 1 day 1 hour. Zero and negative
// durations print as 0 seconds.
std::string humanDuration(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s <= 0) return "0 с";
  if (s < 60) return fmt::format("{} с", s);
  if (s < 3600) return fmt::format("{} мин", s / 60);
  if (s < 86400) return fmt::format("{} ч {} мин", s / 3600, s % 3600 / 60);
  return fmt::format("{} сут {} ч", s / 86400, s % 86400 / 3600);
}

// Steps 0 to 4 give 1, 2, 4, 8 and 16 s; from step 5 on the delay stays at 30 s. The early return
// also keeps the shift small. The step must not be negative.
std::chrono::seconds backoff(int step) {
  if (step >= 5) return 30s;
  return std::chrono::seconds(1 << step);
}

// Turns a failure into the text shown to users. The order of the tests matters, because one error
// can match several of them.
std::string describeErr(const LinkError& e, std::uint16_t keepAlive) {
  namespace ae = asio::error;
  const auto& ec = e.ec;
  // Tested first because a read deadline also carries timed_out, which would otherwise be
  // described as a connect timeout further down. The figure repeats the formula of readLoop(): a
  // keep alive of 30 s gives 65 s. Change both together.
  if (e.readDeadline)
    return fmt::format("удалённый брокер молчит дольше {} с (keep alive {} с)", 2 * keepAlive + 5, keepAlive);
  if (ec == ae::eof) return "удалённый брокер закрыл соединение без DISCONNECT";
  if (ec == ae::connection_reset || ec == ae::connection_aborted) return "соединение сброшено удалённой стороной";
  if (ec == ae::connection_refused) return "удалённый брокер не принимает подключения (порт закрыт)";
  if (ec == ae::host_unreachable || ec == ae::network_unreachable) return "нет маршрута до удалённого брокера";
  if (e.resolve) return fmt::format("имя {} не разрешается ({})", e.host, ec.message());
  if (e.dialTimeout || ec == ae::timed_out) return "таймаут подключения к удалённому брокеру";
  return e.text;
}

// ---------------------------------------------------------------- the connection

// One connection to the remote: the stream, its write queue, its read buffer and deadlines. Shared
// by the tasks of the connection, so it lives until the last of them has ended. Bridge thread only.
struct Bridge::Wire : std::enable_shared_from_this<Wire> {
  // endTimer has no real expiry. It serves as an event: connectAndServe() waits on it, and the
  // cancel in fail() wakes it.
  explicit Wire(asio::io_context& ctx) : writeTimer(ctx), readTimer(ctx), pingTimer(ctx), endTimer(ctx) {
    endTimer.expires_at(asio::steady_timer::time_point::max());
  }

  std::unique_ptr<net::Conn> conn;
  std::uint8_t level = mqtt::Level311;
  // Packets collect in out while sending is being written. The connection reads from sending until
  // the write completes, so that buffer must not change in the meantime.
  std::vector<std::uint8_t> out, sending;
  bool writing = false;
  // Set after a DISCONNECT has been queued: flush() ends the connection once everything before it
  // has gone out.
  bool closeWhenFlushed = false;
  std::vector<std::uint8_t> rbuf;
  // Start of the bytes in rbuf not parsed yet. read() moves it past each packet, which saves
  // shifting the buffer for every small one.
  std::size_t rpos = 0;
  std::optional<LinkError> err;  // the first failure; set once, ends the connection
  std::function<void()> abortDial;  // closes what dialling holds
  std::function<void()> onFlushed;  // the writer has room again
  asio::steady_timer writeTimer, readTimer, pingTimer, endTimer;

  // Ends the connection and wakes everything that waits on it: closing the socket and cancelling
  // the timers lets each coroutine resume, see err and leave. Later calls do nothing, so the
  // follow-up errors of the closing do not hide the first cause. A LinkError with empty text
  // stands for an intended end, which connectAndServe() does not report as a failure.
  void fail(LinkError e) {
    if (err) return;
    err = std::move(e);
    if (abortDial) abortDial();
    if (conn) conn->Close();
    writeTimer.cancel();
    readTimer.cancel();
    pingTimer.cancel();
    endTimer.cancel();
  }

  // Only queues the packet if a write is running; the completion handler of that write calls
  // flush() again and picks it up. After a failure the packet is discarded silently, so callers
  // that care must check err.
  void send(const mqtt::Packet& p) {
    if (err) return;
    mqtt::EncodePacket(p, level, out);
    if (!writing) flush();
  }
  void sendBytes(std::span<const std::uint8_t> bytes) {
    if (err) return;
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (!writing) flush();
  }

  // Writes out everything queued as one buffer and runs again from its own completion handler
  // until out is empty. At most one write is under way at a time, which keeps the packets in
  // order.
  void flush() {
    if (err) return;
    if (out.empty()) {
      writing = false;
      if (closeWhenFlushed) fail(LinkError{});
      return;
    }
    writing = true;
    // The swap hands the full buffer to the write and gives new packets the old one, so both
    // allocations are reused.
    sending.swap(out);
    out.clear();
    writeTimer.expires_after(kWriteTimeout);
    // A weak pointer, so a pending timer does not prolong the life of the Wire. The write handler
    // below holds a shared one, because the buffer must exist until the write ends.
    writeTimer.async_wait([w = weak_from_this()](error_code ec) {
      auto self = w.lock();
      if (!ec && self) self->fail(LinkError{"write: i/o timeout", asio::error::timed_out});
    });
    conn->AsyncWrite(asio::buffer(sending), [self = shared_from_this()](error_code ec) {
      self->writeTimer.cancel();
      self->sending.clear();
      if (ec) {
        self->fail(LinkError{"write: " + ec.message(), ec});
        return;
      }
      self->flush();
      // Called after the next write has started, when out has just been emptied, so pump() finds
      // room for more. Without this call a pump() that stopped at kWriteBuffer would not resume by
      // itself.
      if (self->onFlushed && !self->err) self->onFlushed();
    });
  }

  // Reads one packet of at most `maxSize` bytes, waiting at most `deadline` (zero: no limit).
  // Nothing when the connection failed (the reason is in err).
  asio::awaitable<std::optional<mqtt::Packet>> read(std::uint32_t maxSize, std::chrono::milliseconds deadline,
                                                    bool duringDial) {
    // Each round first tries to take a packet from the bytes already buffered and waits for the
    // socket only if that fails. Several packets received in one read are thus returned by
    // successive calls without waiting.
    for (;;) {
      if (err) co_return std::nullopt;
      std::span<const std::uint8_t> view(rbuf.data() + rpos, rbuf.size() - rpos);
      // The result has three cases: an error means a malformed header, an empty value means the
      // header is still incomplete, and otherwise the lengths are known.
      auto fh = mqtt::ParseFixedHeader(view);
      if (!fh) {
        fail(LinkError{fh.error().Text()});
        co_return std::nullopt;
      }
      if (fh->has_value()) {
        const auto& h = **fh;
        // Checked from the header alone, before the body has arrived, so an oversized packet ends
        // the connection without being buffered whole.
        if (auto st = mqtt::CheckPacketSize(h.total(), maxSize); !st) {
          fail(LinkError{st.error().Text()});
          co_return std::nullopt;
        }
        if (view.size() >= h.total()) {
          // The body is copied out because rbuf may be cleared or reallocated while the packet is
          // still in use.
          auto body = mqtt::Bytes::Copy(view.subspan(h.headerLen, h.remaining));
          rpos += h.total();
          if (rpos == rbuf.size()) {
            rbuf.clear();
            rpos = 0;
            // One large packet should not pin its memory for the life of the connection, so
            // capacity above 64 KiB is given back.
            if (rbuf.capacity() > 64 * 1024) rbuf.shrink_to_fit();
          }
          auto pkt = mqtt::DecodePacket(h.type, h.flags, std::move(body), level);
          if (!pkt) {
            fail(LinkError{pkt.error().Text()});
            co_return std::nullopt;
          }
          co_return std::move(*pkt);
        }
      }
      if (deadline.count() > 0) {
        // The timer restarts with every wait, so the deadline limits the silence between arrivals
        // and not the time for a whole packet.
        readTimer.expires_after(deadline);
        readTimer.async_wait([w = weak_from_this(), duringDial](error_code ec) {
          auto self = w.lock();
          if (ec || !self) return;
          LinkError e{"read: i/o timeout", asio::error::timed_out};
          (duringDial ? e.dialTimeout : e.readDeadline) = true;
          self->fail(std::move(e));
        });
      }
      error_code ec = co_await net::WaitReadable(*conn);
      readTimer.cancel();
      // The deadline or a stop may have ended the connection during the wait. That cause is
      // already in err, so the error of the wait itself is not used.
      if (err) co_return std::nullopt;
      if (ec) {
        fail(LinkError{"read: " + ec.message(), ec});
        co_return std::nullopt;
      }
      std::uint8_t chunk[16384];
      // Reads until the socket has no more for now. A short read also ends the round, so what has
      // arrived is parsed before the next read can report the end of the stream.
      for (;;) {
        error_code rec;
        const std::size_t n = conn->ReadSome(std::span<std::uint8_t>(chunk, sizeof chunk), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) break;
        if (rec) {
          fail(LinkError{rec == asio::error::eof ? "EOF" : "read: " + rec.message(), rec});
          break;
        }
        if (rpos > 0 && rpos == rbuf.size()) rbuf.clear(), rpos = 0;
        rbuf.insert(rbuf.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
      }
    }
  }
};

// ---------------------------------------------------------------- life cycle

std::shared_ptr<Bridge> Bridge::New(Config cfg, std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log,
                                    Env env) {
  // The object must be owned by a shared_ptr, since Start(), the observer and the posted handlers
  // use shared_from_this() or weak_from_this().
  return std::shared_ptr<Bridge>(new Bridge(std::move(cfg), std::move(b), std::move(log), std::move(env)));
}

// given_ keeps the configuration as it was passed in, while cfg_ receives the defaults below.
// Nothing connects before Start().
Bridge::Bridge(Config cfg, std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log, Env env)
    : given_(cfg), cfg_(std::move(cfg)), broker_(std::move(b)), log_(log ? std::move(log) : DefaultLogger()),
      env_(std::move(env)) {
  if (cfg_.ClientID.empty()) cfg_.ClientID = "qyl-bridge-" + cfg_.Name;
  if (cfg_.Version != mqtt::Level5) cfg_.Version = mqtt::Level311;
  if (cfg_.KeepAlive == 0) cfg_.KeepAlive = 30;
  level_ = cfg_.Version;
  for (const auto& r : cfg_.Rules) {
    compiledRule c;
    c.rule = r;
    c.localFilter = r.LocalPrefix + r.Pattern;
    c.remoteFilter = r.RemotePrefix + r.Pattern;
    // The bridge works at QoS 0 or 1: a rule asking for 2 is lowered to 1. A rule with LocalPrefix
    // "home/", RemotePrefix "site/" and Pattern "#" gives the filters "home/#" and "site/#".
    c.qos = r.QoS < 2 ? r.QoS : 1;
    rules_.push_back(std::move(c));
  }
  origin_ = "bridge:" + cfg_.Name;
  addr_ = effectiveAddress(cfg_.Address, cfg_.TLS);
  if (!net::SplitHostPort(addr_, host_, port_)) host_ = addr_;
  const std::uint32_t localMax = broker_->MaxPacketSize();
  // A local limit of 0 means none is set. The bridge still needs a bound for its read buffer, so
  // the default takes its place.
  maxIn_ = localMax != 0 ? localMax : kMaxInDefault;
  backoffTimer_ = std::make_unique<asio::steady_timer>(*env_.ctx);
  warnAboutEcho();
}

Bridge::~Bridge() = default;

void Bridge::warnAboutEcho() {
  // MQTT 5.0 needs no warning, because subscribeIn() sets No Local there and the remote does not
  // send our own publications back.
  if (level_ == mqtt::Level5) return;
  for (const auto& r : rules_) {
    if (r.rule.Direction != "both") continue;
    log_->Warn(
        "мост на MQTT 3.1.1 с правилом «в обе стороны»: удалённый брокер вернёт наши же сообщения, и подписчики "
        "получат каждое дважды",
        {{"bridge", cfg_.Name},
         {"rule", r.rule.Pattern},
         {"remedy", "включите MQTT 5.0 или разведите out и in на разные ветки"}});
    // One warning is enough however many rules go both ways.
    return;
  }
}

void Bridge::Start() {
  if (!cfg_.Enabled) {
    log_->Info("bridge disabled", {{"bridge", cfg_.Name}, {"address", cfg_.Address}});
    return;
  }
  log_->Info("bridge starting", {{"bridge", cfg_.Name},
                                 {"address", addr_},
                                 {"clientId", cfg_.ClientID},
                                 {"version", versionName()},
                                 {"tls", cfg_.TLS},
                                 {"rules", rules_.size()},
                                 {"keepAlive", cfg_.KeepAlive}});
  {
    std::lock_guard lk(obsMu_);
    // The broker holds the observer, so a strong pointer here would keep the bridge alive for as
    // long as it stays registered. Registration comes before the first connection, so local
    // messages queue up while the link is still being made.
    std::weak_ptr<Bridge> weak = weak_from_this();
    removeObserver_ = broker_->AddObserver([weak](const broker::Message& m) {
      if (auto self = weak.lock()) self->onLocalMessage(m);
    });
  }
  {
    std::lock_guard lk(doneMu_);
    // Cleared before the coroutine is spawned, so that a waitStopped() following right after does
    // not return early.
    loopDone_ = false;
  }
  started_ = true;
  asio::co_spawn(*env_.ctx, loop(shared_from_this()), asio::detached);
}

// Asks for the stop without waiting for it. The exchange lets the first call alone report the
// stop, and a repeated call does no harm.
void Bridge::beginStop() {
  if (!stopping_.exchange(true) && connected_.load()) {
    const auto up = humanDuration(uptime());
    log_->Info("bridge stopped", {{"bridge", cfg_.Name}, {"address", addr_}, {"uptime", up}});
    emit("bridge_down", "мост остановлен (на связи был " + up + ")");
  }
  std::function<void()> remove;
  {
    std::lock_guard lk(obsMu_);
    // Moved out under the lock but called after it is released, so the removal runs once and the
    // broker is not entered with obsMu_ held.
    remove = std::move(removeObserver_);
    removeObserver_ = nullptr;
  }
  if (remove) remove();
  if (!started_) return;
  // The timer and the Wire may be touched on the bridge thread only, hence the post. Cancelling
  // the backoff timer ends a pause between attempts at once.
  asio::post(*env_.ctx, [self = shared_from_this()] {
    self->backoffTimer_->cancel();
    if (auto w = self->wire_) {
      if (self->connected_.load() && !w->err) {
        // A live connection says goodbye first and closes once the DISCONNECT has been written.
        // One still being dialled has nothing to say and is aborted directly in the other branch.
        w->send(mqtt::Disconnect{});
        w->closeWhenFlushed = true;
        if (!w->writing) w->fail(LinkError{});
      } else {
        w->fail(LinkError{});
      }
    }
  });
}

// Blocks until loop() has ended. The loop runs on the bridge thread, so a call from that thread
// would wait for itself.
void Bridge::waitStopped() {
  std::unique_lock lk(doneMu_);
  doneCv_.wait(lk, [&] { return loopDone_; });
}

void Bridge::Stop() {
  beginStop();
  waitStopped();
}

// May be called from other threads: the values are atomics, are guarded by errMu_ or come from the
// configuration. They are read one after another, so counters can advance between two fields.
// Address is the configured text, not the form with the default port.
Status Bridge::GetStatus() const {
  Status s;
  s.Name = cfg_.Name;
  s.Enabled = cfg_.Enabled;
  s.Connected = connected_.load();
  s.Address = cfg_.Address;
  {
    std::lock_guard lk(errMu_);
    s.LastError = lastErr_;
  }
  // Start of the latest connection, or zero before the first one. loop() does not reset it when
  // the link drops, which lets report() still compute the uptime afterwards.
  const auto since = since_.load();
  s.Since = since ? FromUnixMilli(since) : Time{};
  s.MsgsIn = msgsIn_.load();
  s.MsgsOut = msgsOut_.load();
  s.Dropped = dropped_.load();
  return s;
}

std::chrono::nanoseconds Bridge::uptime() const {
  const auto since = since_.load();
  if (since == 0) return {};
  return std::chrono::milliseconds(nowMilli() - since);
}

void Bridge::emit(const std::string& kind, const std::string& detail) {
  broker::Event e;
  e.Kind = kind;
  e.ClientID = cfg_.Name;
  e.Username = cfg_.Username;
  e.Remote = addr_;
  e.Listener = "bridge";
  e.Detail = detail;
  broker_->events().Publish(std::move(e));
}

// ---------------------------------------------------------------- connection task

// `self` keeps the bridge alive while the task runs.
asio::awaitable<void> Bridge::loop([[maybe_unused]] std::shared_ptr<Bridge> self) {
  int step = 0;
  while (!stopping_.load()) {
    auto err = co_await connectAndServe();
    // Reads and clears the flag in one step. It tells a lost connection from a failed attempt,
    // which decides the report, the retry count and the delay.
    const bool wasUp = connected_.exchange(false);
    if (err && !stopping_.load()) {
      {
        std::lock_guard lk(errMu_);
        lastErr_ = err->text;
      }
      retries_ = wasUp ? 0 : retries_ + 1;
      report(*err, wasUp);
    }
    // Set at the first failure of an outage and kept through further attempts, so
    // connectedDetail() can state the whole length of the break.
    if (downAt_ == std::chrono::steady_clock::time_point{}) downAt_ = std::chrono::steady_clock::now();
    if (stopping_.load()) break;
    // After a link that worked, the delays start over at 1 s; failed attempts in a row wait 1, 2,
    // 4, 8, 16 and then 30 s.
    if (wasUp) step = 0;
    const auto delay = backoff(step);
    log_->Debug("bridge reconnecting",
                {{"bridge", cfg_.Name}, {"in", std::to_string(delay.count()) + "s"}, {"attempt", retries_ + 1}});
    // beginStop() cancels this wait. The result is ignored because the loop condition checks
    // stopping_ next.
    backoffTimer_->expires_after(delay);
    (void)co_await backoffTimer_->async_wait(kAwait);
    // The cap keeps the counter from growing without end; backoff() gives the same 30 s from step
    // 5 on.
    step = std::min(step + 1, 8);
  }
  {
    std::lock_guard lk(doneMu_);
    loopDone_ = true;
  }
  doneCv_.notify_all();
}

void Bridge::report(const LinkError& e, bool wasUp) {
  // Uses the keep alive agreed at the handshake, which may differ from the configured one.
  const std::string reason = describeErr(e, keepAlive_);
  if (wasUp) {
    const auto up = humanDuration(uptime());
    log_->Warn("bridge disconnected", {{"bridge", cfg_.Name},
                                       {"address", addr_},
                                       {"reason", reason},
                                       {"uptime", up},
                                       {"msgsIn", msgsIn_.load()},
                                       {"msgsOut", msgsOut_.load()}});
    emit("bridge_down", "соединение потеряно: " + reason + " (на связи был " + up + ")");
  } else if (reason == lastReason_) {
    // A repeated reason goes to the debug log and raises no event, so a remote that stays away for
    // hours is reported once and not at every attempt. A successful connection clears lastReason_,
    // and the next failure is reported again.
    log_->Debug("bridge connection failed again", {{"bridge", cfg_.Name}, {"reason", reason}, {"attempt", retries_}});
    return;
  } else {
    log_->Warn("bridge connection failed",
               {{"bridge", cfg_.Name}, {"address", addr_}, {"reason", reason}, {"attempt", retries_}});
    emit("bridge_down", "не удалось подключиться: " + reason);
  }
  lastReason_ = reason;
}

// Resolves, connects and, if configured, completes the TLS handshake. Success returns nothing and
// leaves the open connection in w->conn.
asio::awaitable<std::optional<LinkError>> Bridge::dial(std::shared_ptr<Wire>& w) {
  using Socket = net::TcpConn::Socket;
  auto& ctx = *env_.ctx;
  asio::ip::basic_resolver<asio::ip::tcp, asio::io_context::executor_type> resolver(ctx.get_executor());
  Socket sock(ctx.get_executor());
  // Refers to locals of this coroutine, so it must be cleared before they go away. done() does
  // that, which is why the exits below go through it.
  w->abortDial = [&] {
    resolver.cancel();
    error_code ec;
    sock.close(ec);
  };
  // One timer covers lookup, connect and TLS handshake together; the steps do not get a full
  // timeout each.
  asio::steady_timer timer(ctx, env_.dialTimeout);
  bool timedOut = false;
  timer.async_wait([&timedOut, weak = std::weak_ptr<Wire>(w)](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->err) return;
    timedOut = true;
    LinkError e{"i/o timeout", asio::error::timed_out};
    e.dialTimeout = true;
    self->fail(std::move(e));
  });
  auto done = [&](std::optional<LinkError> e) {
    timer.cancel();
    w->abortDial = nullptr;
    return e;
  };
  auto wrap = [&](const std::string& prefix, error_code ec) {
    // When fail() interrupted the step, its own error code merely says it was aborted. The cause
    // stored in err is reported instead, with its flags, so describeErr() still recognises a
    // timeout.
    if (w->err) {
      LinkError e = *w->err;
      e.text = prefix + e.text;
      return e;
    }
    return LinkError{prefix + ec.message(), ec};
  };

  auto [rec, results] = co_await resolver.async_resolve(host_, port_, kAwait);
  // err is checked as well because the timeout or a stop may have ended the connection although
  // the lookup itself succeeded.
  if (rec || w->err) {
    LinkError e = wrap("подключение не удалось: lookup " + host_ + ": ", rec);
    if (!w->err) {
      // Marks a genuine lookup failure, for which describeErr() names the host.
      e.resolve = true;
      e.host = host_;
    }
    co_return done(e);
  }
  auto [cec, ep] = co_await asio::async_connect(sock, results, kAwait);
  if (cec || w->err) co_return done(wrap("подключение не удалось: ", cec));

  if (!cfg_.TLS) {
    w->conn = std::make_unique<net::TcpConn>(std::move(sock));
    co_return done(std::nullopt);
  }
  // Built on first use and kept for later reconnects. If building it fails, the next attempt tries
  // again.
  if (!tlsCtx_) {
    auto t = net::TlsContext::Client(!cfg_.TLSSkipVerify, env_.caFile);
    if (!t) co_return done(LinkError{"TLS-подключение не удалось: " + t.error().Text()});
    tlsCtx_ = std::move(*t);
  }
  auto tc = net::TlsConn::Connect(*tlsCtx_, std::move(sock), host_);
  if (!tc) co_return done(LinkError{"TLS-подключение не удалось: " + tc.error().Text()});
  // Taken before the move; w->conn owns the connection from then on and the pointer stays valid
  // with it.
  net::TlsConn* raw = tc->get();
  w->conn = std::move(*tc);
  w->abortDial = nullptr;  // fail() closes the connection itself from here on
  error_code hec = co_await net::AwaitDone([raw](net::Done d) { raw->AsyncHandshake(std::move(d)); });
  if (hec || w->err) co_return done(wrap("TLS-подключение не удалось: ", hec));
  (void)timedOut;
  co_return done(std::nullopt);
}

// Sends CONNECT, waits for CONNACK and takes over the limits the remote announces. Must finish
// before subscribeIn() and pump(), which depend on those limits.
asio::awaitable<std::optional<LinkError>> Bridge::handshakeMQTT(const std::shared_ptr<Wire>& w) {
  mqtt::Connect c;
  c.Version = level_;
  c.CleanStart = cfg_.CleanStart;
  c.KeepAlive = cfg_.KeepAlive;
  c.ClientID = cfg_.ClientID;
  if (!cfg_.Username.empty()) {
    c.Username = cfg_.Username;
    c.HasUsername = true;
  }
  if (!cfg_.Password.empty()) {
    c.Password = mqtt::Bytes::Copy(cfg_.Password);
    c.HasPassword = true;
  }
  if (level_ == mqtt::Level5) {
    c.Props.emplace();
    // Without an expiry the remote ends a 5.0 session at the disconnect, whatever clean start says.
    if (!cfg_.CleanStart) c.Props->SessionExpiry = 0xFFFFFFFFu;
    // Announces the same limit that read() enforces, so a remote keeping to it does not send
    // packets that would end the connection.
    c.Props->MaximumPacketSize = maxIn_;
  }
  w->send(c);
  if (w->err) co_return LinkError{"sending CONNECT: " + w->err->text, w->err->ec};

  // The last argument marks a timeout here as one of connecting, since no keep alive has been
  // agreed yet.
  auto pkt = co_await w->read(maxIn_, env_.dialTimeout, true);
  if (!pkt) {
    LinkError e = *w->err;
    e.text = "ответ на CONNECT не получен: " + e.text;
    co_return e;
  }
  auto* ack = std::get_if<mqtt::Connack>(&*pkt);
  if (!ack) {
    std::string name(mqtt::PacketName(mqtt::PacketType(*pkt)));
    co_return LinkError{"вместо CONNACK пришёл пакет " + name};
  }
  if (ack->ReasonCode != 0) {
    co_return LinkError{fmt::format("удалённый брокер отказал в подключении: 0x{:02X} ({})", ack->ReasonCode,
                                    mqtt::ReasonName(ack->ReasonCode))};
  }
  // Reset at every connection, so limits of an earlier one do not carry over when the remote
  // leaves a property out.
  window_ = kWindow;
  remoteMaxQoS_ = 2;
  remoteRetain_ = true;
  remoteMaxPacket_ = 0;
  keepAlive_ = cfg_.KeepAlive;
  if (level_ == mqtt::Level5 && ack->Props) {
    const auto& p = *ack->Props;
    // The smaller value counts: a Receive Maximum of 20 gives a window of 20, while 5000 gives
    // 1024.
    if (p.ReceiveMaximum && *p.ReceiveMaximum > 0) window_ = std::min(*p.ReceiveMaximum, kWindow);
    if (p.MaximumQoS) remoteMaxQoS_ = *p.MaximumQoS;
    if (p.RetainAvailable) remoteRetain_ = *p.RetainAvailable != 0;
    if (p.MaximumPacketSize) remoteMaxPacket_ = *p.MaximumPacketSize;
    // The remote's value overrides ours. If it is 0, no ping task starts and readLoop() sets no
    // deadline.
    if (p.ServerKeepAlive) keepAlive_ = *p.ServerKeepAlive;
  }
  sessionPresent_ = ack->SessionPresent;
  co_return std::nullopt;
}

asio::awaitable<std::optional<LinkError>> Bridge::connectAndServe() {
  auto w = std::make_shared<Wire>(*env_.ctx);
  w->level = level_;
  wire_ = w;
  // Clears wire_ on every way out of the coroutine, including the early returns, so pump() and
  // beginStop() do not reach a finished connection.
  struct Clear {
    Bridge* b;
    ~Clear() { b->wire_.reset(); }
  } clear{this};
  if (stopping_.load()) co_return std::nullopt;

  if (auto e = co_await dial(w)) {
    // dial() can return an error with the connection already in place, for instance after a
    // refused TLS handshake, so it is closed here.
    if (w->conn) w->conn->Close();
    if (stopping_.load()) co_return std::nullopt;
    co_return e;
  }
  if (auto e = co_await handshakeMQTT(w)) {
    w->fail(*e);
    if (stopping_.load()) co_return std::nullopt;
    co_return e;
  }
  subscribeIn(w);
  if (w->err) co_return LinkError{"не удалось отправить SUBSCRIBE: " + w->err->text, w->err->ec};

  // Must be set before pump() below, which does nothing while the link is not marked as up.
  connected_.store(true);
  since_.store(nowMilli());
  {
    std::lock_guard lk(errMu_);
    lastErr_.clear();
  }
  log_->Info("bridge connected", {{"bridge", cfg_.Name},
                                  {"address", addr_},
                                  {"clientId", cfg_.ClientID},
                                  {"version", versionName()},
                                  {"sessionPresent", sessionPresent_},
                                  {"subscriptions", subFilters_.size()},
                                  {"afterFailures", retries_}});
  // Comes before the resets below, because the text is built from retries_ and downAt_.
  emit("bridge_up", connectedDetail());
  retries_ = 0;
  lastReason_.clear();
  downAt_ = {};
  // A stop that came while connecting is carried out now that the link is up.
  if (stopping_.load()) {
    w->send(mqtt::Disconnect{});
    w->closeWhenFlushed = true;
  }

  // Captures the bare bridge pointer and is therefore removed below once the connection ends; the
  // ping, read and write tasks may hold the Wire a little longer.
  w->onFlushed = [this] { pump(); };
  asio::co_spawn(*env_.ctx, readLoop(w), asio::detached);
  if (keepAlive_ > 0) asio::co_spawn(*env_.ctx, pingLoop(w), asio::detached);
  // What was in flight when the last connection ended goes first, marked DUP.
  for (auto& [seq, e] : inflight_) e.onWire = false;
  // None of the kept messages is on the new connection yet, so all count as unsent. pump() moves
  // them over to onWire_ one at a time, within the new window.
  onWire_ = 0;
  unsent_ = inflight_.size();
  pump();

  // Sleeps until fail() cancels the timer. If the connection has already failed, that cancel is
  // past and the wait would not end, hence the check.
  if (!w->err) (void)co_await w->endTimer.async_wait(kAwait);
  w->onFlushed = nullptr;
  // An empty text marks an intended close, which is not returned as an error.
  if (stopping_.load() || !w->err || w->err->text.empty()) co_return std::nullopt;
  co_return *w->err;
}

std::string Bridge::connectedDetail() const {
  std::string s = fmt::format("подключён ({}, подписок: {})", versionName(), subFilters_.size());
  if (retries_ >= 1) s += fmt::format(", после {} неудачных попыток", retries_);
  if (downAt_ != std::chrono::steady_clock::time_point{})
    s += ", перерыв в связи " + humanDuration(std::chrono::steady_clock::now() - downAt_);
  return s;
}

// Packet id 0 is not allowed in MQTT, so 65535 is followed by 1. Ids still in flight are skipped;
// since pump() keeps at most 1024 messages in flight, a free one is always found.
std::uint16_t Bridge::allocID() {
  do {
    nextID_ = nextID_ == 65535 ? 1 : nextID_ + 1;
  } while (inflightByID_.contains(nextID_));
  return nextID_;
}

void Bridge::subscribeIn(const std::shared_ptr<Wire>& w) {
  subFilters_.clear();
  mqtt::Subscribe s;
  for (const auto& r : rules_) {
    if (!r.in()) continue;
    mqtt::Subscription sub;
    sub.Filter = r.remoteFilter;
    sub.QoS = r.qos;
    if (level_ == mqtt::Level5) {
      sub.NoLocal = true;  // our own publications do not come back
      // Retained messages keep their flag, so they stay retained here too.
      sub.RetainAsPublished = true;
    }
    s.Subscriptions.push_back(std::move(sub));
    // Kept in the order of the request, because SUBACK answers by position and names no filters.
    subFilters_.push_back(r.remoteFilter);
  }
  if (s.Subscriptions.empty()) {
    // Zero is no valid packet id and tells checkSuback() that no answer is expected.
    subID_ = 0;
    return;
  }
  s.PacketID = allocID();
  if (level_ == mqtt::Level5) s.Props.emplace();
  subID_ = s.PacketID;
  std::string joined;
  for (const auto& f : subFilters_) joined += (joined.empty() ? "" : " ") + f;
  log_->Debug("bridge subscribing", {{"bridge", cfg_.Name}, {"filters", joined}});
  w->send(s);
}

asio::awaitable<void> Bridge::pingLoop(std::shared_ptr<Wire> w) {
  // Three quarters of the keep alive, in milliseconds: 30 s gives a ping every 22.5 s, which
  // leaves a margin before the interval runs out.
  const auto period = std::chrono::milliseconds(std::int64_t(keepAlive_) * 750);
  while (!w->err) {
    w->pingTimer.expires_after(period);
    (void)co_await w->pingTimer.async_wait(kAwait);
    // fail() cancels the timer too, so waking up does not by itself mean that a ping is due.
    if (w->err) break;
    w->send(mqtt::Pingreq{});
    if (w->err) {
      LinkError e = *w->err;
      // fail() keeps the first error and ignores later ones, so it is cleared for the reworded one
      // to be accepted.
      w->err.reset();
      e.text = "не удалось отправить PINGREQ: " + e.text;
      w->fail(std::move(e));
    }
  }
}

asio::awaitable<void> Bridge::readLoop(std::shared_ptr<Wire> w) {
  // With a keep alive of 30 s the remote may be silent for 65 s, enough for two ping intervals and
  // a little more. The answers to our pings count as traffic, so an idle link stays up. Zero turns
  // the deadline off.
  const std::chrono::milliseconds deadline = keepAlive_ > 0 ? std::chrono::seconds(2 * keepAlive_ + 5) : std::chrono::seconds(0);
  while (!w->err) {
    auto p = co_await w->read(maxIn_, deadline, false);
    if (!p) break;
    handlePacket(w, *p);
  }
}

void Bridge::handlePacket(const std::shared_ptr<Wire>& w, mqtt::Packet& p) {
  if (auto* pub = std::get_if<mqtt::Publish>(&p)) return handleRemotePublish(w, *pub);
  if (auto* ack = std::get_if<mqtt::Ack>(&p)) {
    switch (ack->Kind) {
      case mqtt::PUBACK:
      case mqtt::PUBCOMP:
        // An acknowledgement for an unknown id, such as a repeated one, is ignored.
        if (auto it = inflightByID_.find(ack->PacketID); it != inflightByID_.end()) {
          auto e = inflight_.find(it->second);
          if (e != inflight_.end()) {
            // The entry may belong to an earlier connection and not be resent yet. The matching
            // counter has to go down, or the window in pump() would drift.
            if (e->second.onWire) --onWire_;
            else --unsent_;
            inflight_.erase(e);
          }
          inflightByID_.erase(it);
          // A place in the window has become free, so a waiting message may go out.
          pump();
        }
        return;
      case mqtt::PUBREC:
        w->send(mqtt::Ack{mqtt::PUBREL, ack->PacketID, 0, std::nullopt});
        return;
      case mqtt::PUBREL:
        // The end of an incoming QoS 2 exchange; without it the remote keeps resending PUBREL.
        w->send(mqtt::Ack{mqtt::PUBCOMP, ack->PacketID, 0, std::nullopt});
        return;
    }
    return;
  }
  if (auto* s = std::get_if<mqtt::Suback>(&p)) return checkSuback(*s);
  if (auto* d = std::get_if<mqtt::Disconnect>(&p)) {
    if (level_ == mqtt::Level5 && d->ReasonCode != 0) {
      w->fail(LinkError{fmt::format("удалённый брокер разорвал связь: 0x{:02X} ({})", d->ReasonCode,
                                    mqtt::ReasonName(d->ReasonCode))});
    } else {
      w->fail(LinkError{"удалённый брокер разорвал связь (DISCONNECT)"});
    }
  }
}

void Bridge::checkSuback(const mqtt::Suback& s) {
  // Accepts only the answer to the latest SUBSCRIBE.
  if (subID_ == 0 || s.PacketID != subID_) return;
  int granted = 0, refused = 0;
  for (std::size_t i = 0; i < s.ReasonCodes.size(); ++i) {
    const std::uint8_t code = s.ReasonCodes[i];
    const std::string filter = i < subFilters_.size() ? subFilters_[i] : "?";
    // Codes from 0x80 on are refusals; lower ones are the QoS granted. A refused filter raises an
    // event but leaves the connection and the other subscriptions in place.
    if (code >= 0x80) {
      const std::string hex = fmt::format("0x{:02X}", code);
      const std::string name(mqtt::ReasonName(code));
      log_->Warn("remote refused subscription", {{"bridge", cfg_.Name}, {"filter", filter}, {"code", hex}, {"reason", name}});
      emit("bridge_error", "удалённый брокер отказал в подписке на " + filter + ": " + hex + " (" + name + ")");
      ++refused;
      continue;
    }
    std::uint8_t want = 0;
    for (const auto& r : rules_)
      if (r.remoteFilter == filter) {
        want = r.qos;
        break;
      }
    if (code < want) log_->Info("remote lowered subscription QoS", {{"bridge", cfg_.Name}, {"filter", filter}, {"qos", int(code)}});
    ++granted;
  }
  if (refused > 0) {
    log_->Warn("bridge subscriptions partly refused", {{"bridge", cfg_.Name}, {"granted", granted}, {"refused", refused}});
  } else {
    log_->Info("bridge subscriptions confirmed", {{"bridge", cfg_.Name}, {"granted", granted}});
  }
}

// The first matching rule in configured order wins, so a message crosses once even if several
// rules fit. With RemotePrefix "site/" and LocalPrefix "home/", the incoming topic "site/t1"
// becomes "home/t1". Returns null, with mapped untouched, if no rule fits.
const Bridge::compiledRule* Bridge::mapTopic(bool incoming, std::string_view topic, std::string& mapped) const {
  for (const auto& r : rules_) {
    if (!(incoming ? r.in() : r.out()) || !mqtt::TopicMatch(incoming ? r.remoteFilter : r.localFilter, topic))
      continue;
    const std::string& from = incoming ? r.rule.RemotePrefix : r.rule.LocalPrefix;
    const std::string& to = incoming ? r.rule.LocalPrefix : r.rule.RemotePrefix;
    std::string_view rest = topic;
    // A topic that does not begin with the prefix is kept whole behind the new one.
    if (rest.starts_with(from)) rest.remove_prefix(from.size());
    mapped = to + std::string(rest);
    return &r;
  }
  return nullptr;
}

void Bridge::handleRemotePublish(const std::shared_ptr<Wire>& w, mqtt::Publish& p) {
  // Acknowledged before the rules are looked at, so that a message no rule takes does not stay
  // open at the remote and fill its window.
  if (p.QoS == 1) w->send(mqtt::Ack{mqtt::PUBACK, p.PacketID, 0, std::nullopt});
  if (p.QoS == 2) w->send(mqtt::Ack{mqtt::PUBREC, p.PacketID, 0, std::nullopt});
  std::string local;
  const compiledRule* rule = mapTopic(true, p.Topic, local);
  if (!rule || !mqtt::ValidTopicName(local)) return;
  broker::Message m;
  m.Topic = std::move(local);
  m.Payload = std::move(p.Payload);
  m.QoS = std::min(p.QoS, rule->qos);
  m.Retain = p.Retain;
  // The mark by which onLocalMessage() recognises the message when the broker passes it to the
  // observers, so it is not sent back.
  m.Origin = origin_;
  broker_->Inject(std::move(m));
  msgsIn_.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- outgoing

void Bridge::onLocalMessage(const broker::Message& m) {
  if (m.Origin == origin_) return;  // it came in over this bridge
  std::string remote;
  const compiledRule* rule = mapTopic(false, m.Topic, remote);
  if (!rule) return;
  Outgoing o{std::move(remote), m.Payload, std::min(m.QoS, rule->qos), m.Retain};
  bool full = false, wake = false;
  {
    std::lock_guard lk(qmu_);
    // When the queue is full the new message is dropped and the older ones keep their places. The
    // broker's caller is not held up.
    if (queue_.size() >= env_.queueCapacity) {
      full = true;
    } else {
      queue_.push_back(std::move(o));
      // A burst of messages posts a single wake-up; the others find the flag set and rely on the
      // pump() already on its way.
      wake = !wakePosted_;
      wakePosted_ = true;
    }
  }
  if (full) return noteDrop();
  if (wake) {
    asio::post(*env_.ctx, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->qmu_);
        // Cleared before pump() runs, so a message queued while it works posts a new wake-up and
        // is not left lying.
        self->wakePosted_ = false;
      }
      self->pump();
    });
  }
}

void Bridge::noteDrop() {
  const auto total = dropped_.fetch_add(1) + 1;
  const std::int64_t now = nowMilli();
  std::int64_t last = lastDropAt_.load();
  // Counts every drop but reports at most once a minute; the reported figure is the running total.
  if (last != 0 && now - last < 60000) return;
  // Several threads can get here together. The exchange succeeds for one of them, and the others
  // see that lastDropAt_ has changed.
  if (!lastDropAt_.compare_exchange_strong(last, now)) return;  // another thread reports it
  log_->Warn("bridge queue full, dropping messages",
             {{"bridge", cfg_.Name}, {"dropped", total}, {"queue", env_.queueCapacity}});
  emit("bridge_error", "очередь на удалённый брокер переполнена, отброшено сообщений: " + std::to_string(total));
}

// Writes one publication within the remote's limits; false when the remote could not take it.
bool Bridge::writePublish(const std::shared_ptr<Wire>& w, const Outgoing& o, std::uint8_t qos, std::uint16_t id,
                          bool dup) {
  mqtt::Publish p;
  p.Topic = o.topic;
  p.Payload = o.payload;
  p.QoS = qos;
  // A remote without retained messages may treat the flag as a protocol error, so it is taken off
  // and the message goes out as an ordinary one.
  p.Retain = o.retain && remoteRetain_;
  // Packet ids exist only from QoS 1 on, and DUP has no meaning at QoS 0.
  p.PacketID = qos > 0 ? id : 0;
  p.Dup = dup && qos > 0;
  if (level_ == mqtt::Level5) p.Props.emplace();
  // Encoded into a separate buffer first, because the size to compare with the remote's limit is
  // known only afterwards and nothing may be left in the write queue on refusal.
  scratch_.clear();
  mqtt::EncodePacket(p, level_, scratch_);
  if (remoteMaxPacket_ != 0 && scratch_.size() > remoteMaxPacket_) {
    // Sent anyway it would cost the connection; it is dropped and counted instead.
    dropped_.fetch_add(1);
    log_->Warn("bridge message too large for remote",
               {{"bridge", cfg_.Name}, {"topic", o.topic}, {"size", scratch_.size()}, {"max", remoteMaxPacket_}});
    return false;
  }
  w->sendBytes(scratch_);
  // Gives back the memory after an unusually large message; below 1 MiB the buffer is reused.
  if (scratch_.capacity() > 1024 * 1024) scratch_ = {};
  return true;
}

// Moves messages to the connection as long as window and write buffer allow. It is called again
// whenever one of them may have room: on an acknowledgement, after a write, on a new message and
// after connecting.
void Bridge::pump() {
  auto w = wire_;
  if (!w || w->err || !connected_.load()) return;
  // Messages in flight from an earlier connection go first.
  if (unsent_ > 0) {
    for (auto it = inflight_.begin(); it != inflight_.end() && unsent_ > 0;) {
      // Returns instead of going on to the queue, so new messages do not overtake those still to
      // be resent.
      if (onWire_ >= window_ || w->out.size() >= kWriteBuffer || w->err) return;
      auto& e = it->second;
      if (e.onWire) {
        ++it;
        continue;
      }
      --unsent_;
      // The limit of the present connection applies, which may be lower than when the message was
      // first sent.
      const std::uint8_t qos = std::min<std::uint8_t>(e.msg.qos, remoteMaxQoS_);
      // A message that would now go at QoS 0, or is too large for the remote, is taken out of both
      // maps. Otherwise it would wait for an acknowledgement that cannot come.
      if (qos == 0 || !writePublish(w, e.msg, qos, e.id, true)) {
        inflightByID_.erase(e.id);
        it = inflight_.erase(it);
        continue;
      }
      e.onWire = true;
      ++onWire_;
      ++it;
    }
  }
  while (onWire_ < window_ && w->out.size() < kWriteBuffer && !w->err) {
    Outgoing o;
    {
      std::lock_guard lk(qmu_);
      if (queue_.empty()) return;
      // The lock covers just the removal, so threads adding messages do not wait for the encoding.
      o = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::uint8_t qos = std::min<std::uint8_t>(o.qos, remoteMaxQoS_);
    const std::uint16_t id = qos > 0 ? allocID() : 0;
    // A message refused for its size uses up no place in the window; the next one is tried.
    if (!writePublish(w, o, qos, id, false)) continue;
    msgsOut_.fetch_add(1, std::memory_order_relaxed);
    if (qos > 0) {
      // Packet ids are reused after wrapping round, so messages are stored under a growing number
      // instead, and inflightByID_ leads from an acknowledged id to it. The message itself is kept
      // for resending after a reconnect.
      const std::uint64_t seq = ++sendSeq_;
      inflight_.emplace(seq, Inflight{id, std::move(o), true});
      inflightByID_.emplace(id, seq);
      ++onWire_;
    }
  }
}

}  // namespace qyl::bridge
