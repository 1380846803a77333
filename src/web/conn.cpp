// HTTP/1.1 connections of the dashboard servers. Beast's parser reads the requests; the bytes
// come from the network layer's Conn (plain TCP or TLS alike). Each connection is one coroutine
// on its network thread, with one timer bounding every wait: idle between requests, the header,
// the body and the answer's write.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "net/conn.hpp"
#include "net/listen.hpp"
#include "web/listener.hpp"
#include "web/mail.hpp"
#include "web/server.hpp"

namespace qyl::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class httpConn : public std::enable_shared_from_this<httpConn> {
 public:
  httpConn(Server* srv, std::unique_ptr<net::Conn> conn, bool tls, std::string ip)
      : srv_(srv), conn_(std::move(conn)), exec_(conn_->Executor()), tls_(tls), timer_(exec_), ip_(std::move(ip)) {}

  asio::awaitable<void> run();
  asio::awaitable<void> serve();
  // Closes the connection unless it is answering a request (then it closes after the answer).
  void closeIdle() {
    if (!busy_ && conn_) conn_->Close();
  }
  // On its own thread: closes the connection if it is still idle; a connection that began
  // answering since it was chosen is left alone (and may be chosen again later).
  void evict() {
    if (!busy_ && conn_) conn_->Close();
    else evicting_ = false;
  }
  void close() {
    if (conn_) conn_->Close();
  }
  const std::string& ip() const { return ip_; }

  // What the eviction past the global cap looks at, from the accepting thread.
  enum class Idle { No, NeverServed, BetweenRequests };
  // Idle and not yet chosen: the kind of idleness and since when.
  Idle idle(std::chrono::steady_clock::time_point& since) const {
    if (busy_.load(std::memory_order_acquire) || evicting_.load(std::memory_order_acquire)) return Idle::No;
    since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastActive_.load(std::memory_order_acquire)));
    return completed_.load(std::memory_order_acquire) == 0 ? Idle::NeverServed : Idle::BetweenRequests;
  }
  // Marks the connection chosen; false when another accept chose it first.
  bool choose() { return !evicting_.exchange(true, std::memory_order_acq_rel); }
  // Kept apart from the connection, which a WebSocket may take over.
  net::Conn::Executor_ executor() { return exec_; }

 private:
  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->conn_) self->conn_->Close();
    });
  }
  // Reads more bytes into buf_; false when the connection ended or a deadline passed.
  asio::awaitable<bool> readMore();
  asio::awaitable<void> writeResponse(Response& r, bool head, bool keepAlive);
  Request toRequest(http::request<http::string_body>& m);
  // What the body of the request whose headers just arrived may hold, and its time to arrive.
  void admitBody(http::request_parser<http::string_body>& p, std::size_t& limit);

  Server* srv_;
  std::unique_ptr<net::Conn> conn_;
  net::Conn::Executor_ exec_;
  bool tls_;
  asio::steady_timer timer_;
  std::string buf_;
  const std::string ip_;  // the direct peer, as the per-address cap counts it
  // Written on the connection's thread, read by the accepting one.
  std::atomic<bool> busy_{false};
  std::atomic<bool> evicting_{false};
  std::atomic<std::uint32_t> completed_{0};  // requests answered
  // Since when the connection waits: its accept, then the end of its last answer.
  std::atomic<std::chrono::steady_clock::rep> lastActive_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

asio::awaitable<bool> httpConn::readMore() {
  for (;;) {
    auto ec = co_await net::WaitReadable(*conn_);
    if (ec) co_return false;
    std::uint8_t chunk[16384];
    boost::system::error_code rec;
    std::size_t n = conn_->ReadSome(chunk, rec);
    if (rec == asio::error::would_block) continue;
    if (rec || n == 0) co_return false;
    buf_.append(reinterpret_cast<const char*>(chunk), n);
    co_return true;
  }
}

Request httpConn::toRequest(http::request<http::string_body>& m) {
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : m) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  r.body = std::move(m.body());
  r.remote = conn_->RemoteAddr();
  r.tls = tls_;
  return r;
}

void httpConn::admitBody(http::request_parser<http::string_body>& p, std::size_t& limit) {
  auto& m = p.get();
  Request head;
  head.method = std::string(m.method_string());
  head.target = std::string(m.target());
  head.path = head.target.substr(0, head.target.find('?'));
  for (const auto& f : m) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    head.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  head.remote = conn_->RemoteAddr();
  limit = srv_->bodyLimit(head);
  // A large body gets time in proportion: at least 512 KiB per second after the usual bound.
  const std::uint64_t expected = p.content_length() ? *p.content_length() : 0;
  arm(srv_->opts_.bodyTimeout + std::chrono::milliseconds(std::min<std::uint64_t>(expected, limit) / 512));
}

asio::awaitable<void> httpConn::writeResponse(Response& r, bool head, bool keepAlive) {
  busy_ = true;
  Server::commonHeaders(r);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (r.status != 304) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && r.status != 304) out += r.body;
  arm(srv_->opts_.writeTimeout);
  co_await net::WriteAll(*conn_, asio::buffer(out));
  completed_.fetch_add(1, std::memory_order_acq_rel);
  lastActive_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  busy_ = false;
}

asio::awaitable<void> httpConn::run() {
  auto self = shared_from_this();
  co_await serve();
  if (conn_) conn_->Close();
  timer_.cancel();
}

asio::awaitable<void> httpConn::serve() {
  const auto& o = srv_->opts_;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(32 * 1024);
    // Bounded per request once its headers say where it goes (admitBody).
    p.body_limit(boost::none);
    std::size_t limit = kMaxBody;
    bool tooLarge = false;
    p.eager(true);
    bool started = !buf_.empty(), headerDone = false;
    // A new connection has the header deadline from its accept: one that sends nothing is not
    // kept for the idle time of a connection that has been served.
    const bool first = completed_.load(std::memory_order_relaxed) == 0;
    arm(started || first ? o.headerTimeout : o.idleTimeout);
    boost::system::error_code ec;
    while (!p.is_done()) {
      if (!buf_.empty()) {
        std::size_t n = p.put(asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (ec == http::error::need_more) ec = {};
        if (ec) break;
        if (p.is_header_done() && !headerDone) {
          headerDone = true;
          admitBody(p, limit);
          if (p.content_length() && *p.content_length() > limit) tooLarge = true;
        }
        if (headerDone && p.get().body().size() > limit) tooLarge = true;
        if (tooLarge) break;
        if (p.is_done()) break;
        if (n > 0 && !buf_.empty()) continue;
      }
      if (!co_await readMore()) {
        // End of stream, a closed connection or a passed deadline: a request cut short gets no
        // answer.
        co_return;
      }
      if (!started) {
        started = true;
        if (!first) arm(o.headerTimeout);
      }
    }
    if (ec || tooLarge) {
      Response r;
      if (tooLarge) {
        r = srv_->bodyTooLarge(p.get().target());
      } else {
        r.status = ec == http::error::header_limit ? 431 : 400;
        r.Set("Content-Type", "text/plain; charset=utf-8");
        r.body = std::string(StatusText(r.status)) + "\n";
      }
      co_await writeResponse(r, false, false);
      // The client may still be sending the body it was refused: read and drop a bounded
      // amount, so it gets to read the answer instead of a reset connection.
      arm(std::chrono::seconds(5));
      // A declared length says when the rest has arrived.
      std::size_t budget = 16 * kMaxBody;
      if (tooLarge && p.content_length_remaining()) budget = std::min<std::uint64_t>(budget, *p.content_length_remaining());
      // (g++ 12 runs a co_await behind a false && anyway: the test stays a statement of its own.)
      for (std::size_t dropped = std::exchange(buf_, {}).size(); dropped < budget;) {
        if (!co_await readMore()) break;
        dropped += buf_.size();
        buf_.clear();
      }
      co_return;
    }
    timer_.cancel();
    auto msg = p.release();
    const bool keepAlive = msg.keep_alive() && !srv_->stopping_.load();
    Request req = toRequest(msg);
    if (Server::IsWebSocketRoute(req)) {
      auto refused = srv_->TakeOver(req, conn_, buf_);
      if (!refused) co_return;  // the connection belongs to the WebSocket now
      co_await writeResponse(*refused, false, false);
      co_return;
    }
    busy_ = true;
    Server::Dispatch d = srv_->dispatch(req);
    Response resp;
    try {
      if (d.done) {
        resp = std::move(*d.done);
      } else if (!d.blocking) {
        resp = d.call();
      } else {
        auto& pool = d.outbound ? srv_->outbound_ : srv_->workers_;
        resp = co_await asio::co_spawn(
            pool.get_executor(), [&]() -> asio::awaitable<Response> { co_return d.call(); }, asio::use_awaitable);
      }
    } catch (const std::exception& e) {
      srv_->log_->Error("handling request", {{"path", req.path}, {"err", e.what()}});
      resp = Server::fail(500, "internal", "internal error");
    }
    co_await writeResponse(resp, req.method == "HEAD", keepAlive);
    if (!keepAlive) co_return;
  }
}

Result<std::string> Server::Listen(net::NetPool& pool, const std::string& addr, std::shared_ptr<net::TlsContext> tls) {
  auto acc = net::Listen(pool.At(0), addr);
  if (!acc) return Fail(acc.error());
  auto l = std::make_unique<listener>();
  l->acceptor = std::make_unique<asio::ip::tcp::acceptor>(std::move(*acc));
  l->tls = std::move(tls);
  l->pool = &pool;
  std::string actual = net::FormatEndpoint(l->acceptor->local_endpoint());
  listener* raw = l.get();
  listeners_.push_back(std::move(l));
  accept(raw);
  return actual;
}

namespace {

std::string peerIP(const net::TcpConn::Socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

// Under connsMu_. Of the idle connections, the one that has waited longest without being served
// (an attacker's connections that never send a request go first), else the one idle longest
// between requests; null when every connection is answering.
std::shared_ptr<httpConn> Server::evictionVictimLocked() {
  using tp = std::chrono::steady_clock::time_point;
  std::shared_ptr<httpConn> never, between;
  tp neverSince = tp::max(), betweenSince = tp::max();
  for (const auto& c : conns_) {
    tp since;
    switch (c->idle(since)) {
      case httpConn::Idle::NeverServed:
        if (since < neverSince) neverSince = since, never = c;
        break;
      case httpConn::Idle::BetweenRequests:
        if (since < betweenSince) betweenSince = since, between = c;
        break;
      case httpConn::Idle::No: break;
    }
  }
  return never ? never : between;
}

void Server::accept(listener* l) {
  l->acceptor->async_accept(l->pool->Next(), [this, l](boost::system::error_code ec, net::TcpConn::Socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !l->acceptor->is_open() || stopping_) return;
      log_->Warn("accept failed", {{"listener", "web"}, {"err", ec.message()}});
      auto t = std::make_shared<asio::steady_timer>(l->acceptor->get_executor(), std::chrono::milliseconds(20));
      t->async_wait([this, l, t](boost::system::error_code) { accept(l); });
      return;
    }
    const std::string ip = peerIP(sock);
    // One address holds at most its share (a trusted proxy carries everyone's connections and
    // is held only by the global cap). Past the global cap the longest-idle connection makes
    // room: held-open sockets cannot lock everyone else out.
    bool admit = !stopping_;
    std::shared_ptr<httpConn> victim;
    if (admit) {
      std::lock_guard lk(connsMu_);
      const bool exempt = std::find(opts_.trustedProxies.begin(), opts_.trustedProxies.end(), ip) != opts_.trustedProxies.end();
      auto it = perAddress_.find(ip);
      if (!exempt && opts_.maxConnectionsPerAddress > 0 && it != perAddress_.end() &&
          it->second >= opts_.maxConnectionsPerAddress) {
        admit = false;
      } else if (open_.load() >= opts_.maxConnections) {
        for (int tries = 0; tries < 4 && !victim; ++tries) {
          victim = evictionVictimLocked();
          if (victim && !victim->choose()) victim.reset();
          if (!victim) break;
        }
        admit = victim != nullptr;
      }
      if (admit) {
        ++perAddress_[ip];
        open_.fetch_add(1);
      }
    }
    if (victim) asio::post(victim->executor(), [victim] { victim->evict(); });
    if (!admit) {
      boost::system::error_code cec;
      sock.close(cec);
    } else {
      std::unique_ptr<net::Conn> conn;
      if (!l->tls) {
        conn = std::make_unique<net::TcpConn>(std::move(sock));
      } else if (auto t = net::TlsConn::Accept(*l->tls, std::move(sock))) {
        conn = std::move(*t);
      } else {
        log_->Warn("accept failed", {{"listener", "web"}, {"err", t.error().Text()}});
      }
      if (conn) {
        auto c = std::make_shared<httpConn>(this, std::move(conn), l->tls != nullptr, ip);
        {
          std::lock_guard lk(connsMu_);
          conns_.insert(c);
        }
        asio::co_spawn(c->executor(), c->run(), [this, c](std::exception_ptr) { connEnded(c); });
      } else {
        std::lock_guard lk(connsMu_);
        releaseLocked(ip);
      }
    }
    accept(l);
  });
}

void Server::releaseLocked(const std::string& ip) {
  if (auto it = perAddress_.find(ip); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  open_.fetch_sub(1);
}

void Server::connEnded(const std::shared_ptr<httpConn>& c) {
  std::lock_guard lk(connsMu_);
  conns_.erase(c);
  releaseLocked(c->ip());
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::call_once(shutdownOnce_, [&] {
    stopping_ = true;
    closeLiveFeeds();
    {
      std::lock_guard lk(sweeperMu_);
      if (sweeper_) boost::asio::post(workers_, [t = sweeper_.get()] { t->cancel(); });
    }
    for (auto& l : listeners_) {
      asio::post(l->acceptor->get_executor(), [acc = l->acceptor.get()] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
    auto each = [&](auto fn) {
      std::lock_guard lk(connsMu_);
      for (const auto& c : conns_) asio::post(c->executor(), [c, fn] { fn(*c); });
    };
    each([](httpConn& c) { c.closeIdle(); });
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (open_.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    each([](httpConn& c) { c.close(); });
    // Closed connections end within a turn of their network thread.
    const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (open_.load() > 0 && std::chrono::steady_clock::now() < closeDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    workers_.join();
    mailer_->Stop();
    outbound_.join();
  });
}

}  // namespace qyl::web
