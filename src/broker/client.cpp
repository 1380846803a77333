#include "broker/client.hpp"

#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "broker/broker.hpp"
#include "broker/ratelimit.hpp"
#include "broker/sweep.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "net/conn.hpp"
#include "net/listen.hpp"
#include "util/intern.hpp"

namespace qyl::broker {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

const Error& errConnClosed() {
  static const Error e("broker: connection closed");
  return e;
}

std::string packetTypeName(const mqtt::Packet& p) { return std::string(mqtt::PacketName(mqtt::PacketType(p))); }

}  // namespace

// ---------------------------------------------------------------- helpers

std::string normalizeAddr(const std::string& hostport) {
  std::string host, port;
  if (!net::SplitHostPort(hostport, host, port)) return hostport;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    if (ip.is_loopback()) {
      host = "127.0.0.1";
    } else if (ip.is_v4()) {
      host = ip.to_v4().to_string();
    } else if (ip.to_v6().is_v4_mapped()) {
      auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      host = v4.is_loopback() ? "127.0.0.1" : v4.to_string();
    }
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (total < 0) total = 0;
  auto h = total / 3600, m = (total / 60) % 60, s = total % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// ---------------------------------------------------------------- lifecycle

Client::Client(Key, std::shared_ptr<Broker> b, std::unique_ptr<net::Conn> conn, std::string listener,
               std::string remote)
    : Listener(Intern(listener)), b_(std::move(b)), conn_(std::move(conn)) {
  if (remote.empty()) remote = conn_->RemoteAddr();
  Remote = normalizeAddr(remote);
  // Kept apart only when it differs, so the usual handshake asks the socket nothing more.
  if (Remote != remote) rare().peer = std::move(remote);
  Connected = Clock::now();
}

const std::string& Client::noID() {
  static const std::string none;
  return none;
}

void Client::SetID(std::string id) { rare().ownID = std::move(id); }

Client::~Client() {
  if (chargedKiB_ > 0) b_->queueBudget().Give(std::int64_t{chargedKiB_} * 1024);
  dropBuffer(false);
}

std::shared_ptr<Client> Client::newClient(std::shared_ptr<Broker> b, std::unique_ptr<net::Conn> conn,
                                          std::string listener, std::string remote) {
  return std::make_shared<Client>(Key{}, std::move(b), std::move(conn), std::move(listener), std::move(remote));
}

asio::awaitable<void> Client::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(conn_->Executor(), d);
  co_await t.async_wait(kAwait);
}

std::uint32_t Client::currentMaxPacketSize() const { return b_->MaxPacketSize(); }

void Client::logPanic(const char* what) {
  b_->log().Error("client panic", {{"client", ID()}, {"remote", Remote}, {"panic", what}});
  b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
}

void Client::refuseFirstPacket() {
  b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
  Event e;
  e.Kind = "error";
  e.Remote = Remote;
  e.Listener = Listener;
  e.Detail = "first packet was not CONNECT";
  b_->events().Publish(std::move(e));
  close();
}

// Reads the first packet and runs the handshake; true when the client is connected.
asio::awaitable<bool> Client::connectPhase() {
  const Options o = b_->GetOptions();
  if (o.ConnectTimeout.count() > 0) setDeadline(o.ConnectTimeout);
  ReadResult r = co_await readPacket(mqtt::Level311, preLoginMaxSize(o));
  countRead(r);
  if (!r.packet) {
    // Kept out of the co_await expression: g++ 12 mishandles temporaries of a conditional there.
    Error err = r.err ? *r.err : Error("read deadline passed");
    co_await rejectConnect(err);
    co_return false;
  }
  auto* c = std::get_if<mqtt::Connect>(r.packet.get());
  if (!c) {
    refuseFirstPacket();
    co_return false;
  }
  Status st = co_await handleConnect(*c);
  if (!st) {
    b_->log().Debug("connect rejected", {{"remote", Remote}, {"err", st.error().Text()}});
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Client::serve(std::shared_ptr<Client> self, std::function<void()> onEnd) {
  if (onEnd) rare().onEnd = std::move(onEnd);
  DeadlineSweep::Of(conn_->Executor()).Add(*this);
  bool connected = false;
  try {
    connected = co_await connectPhase();
  } catch (const std::exception& e) {
    logPanic(e.what());
  } catch (...) {
    logPanic("unknown");
  }
  endPreLogin();
  if (!connected) {
    co_await finish();
    co_return;
  }
  // Packets sent right behind the CONNECT may already be read.
  setKeepAliveDeadline();
  co_await readBurst(std::move(self), boost::system::error_code{});
}

// The end of the reader. With a DISCONNECT on its way the reader goes on dropping what the client
// sends, so the client is not reset before it has read the DISCONNECT.
asio::awaitable<void> Client::finish() {
  if (pendingClose_.load(std::memory_order_acquire) && !Closed()) {
    clearDeadline();
    waitForBytes();
    co_return;
  }
  endReader();
}

void Client::endReader() {
  close();
  bool wait = false;
  {
    std::lock_guard lk(outMu_);
    wait = writing_;
  }
  if (wait) {
    finishing_ = true;  // onWritten/flush end it when the writer stops
  } else {
    ended();
  }
}

void Client::ended() {
  DeadlineSweep::Of(conn_->Executor()).Remove(*this);
  try {
    teardown();
  } catch (const std::exception& e) {
    logPanic(e.what());
  }
  if (rare_ && rare_->onEnd) std::exchange(rare_->onEnd, nullptr)();
}

void Client::teardown() {
  auto s = session();
  if (!s) return;
  if (counted) b_->stats().ClientsConnected.fetch_sub(1, std::memory_order_relaxed);
  const bool taken = takenOver.load(std::memory_order_acquire);
  if (!taken) {
    Event e;
    e.Kind = "disconnect";
    e.ClientID = ID();
    e.Username = Username;
    e.Remote = Remote;
    e.Listener = Listener;
    e.Detail = "connection closed after " + formatDuration(Clock::now() - Connected);
    b_->events().Publish(std::move(e));
  }
  // A newer connection may already hold the session after a take-over; leave its binding alone.
  s->Unbind(shared_from_this());
  if (cleanDisconnect || taken) {
    s->ClearWill();
  } else {
    b_->fireWill(s);
  }
  if (s->Expiry() == 0 && !taken) b_->removeSession(s);
}

Client::Rare& Client::rare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

void Client::trimRare() {
  if (rare_ && rare_->empty()) rare_.reset();
}

void Client::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // The socket and the timers belong to the connection's thread.
  asio::post(conn_->Executor(), [self = shared_from_this()] {
    if (auto* l = self->limiter(); l && l->pause) l->pause->cancel();
    self->conn_->Close();
  });
}

void Client::Disconnect(std::uint8_t reason, const std::string& text) {
  if (Closed()) return;
  if (Version == mqtt::Level5) {
    if (pendingClose_.exchange(true, std::memory_order_acq_rel)) return;  // one DISCONNECT is enough
    mqtt::Disconnect d;
    d.ReasonCode = reason;
    if (!text.empty() && problemInfo) {
      d.Props.emplace();
      d.Props->ReasonString = text;
    }
    (void)Write(d);
    // The writer ends the sending side once the DISCONNECT is out; when it is idle already (the
    // DISCONNECT was too big for the client), that happens here.
    asio::post(conn_->Executor(), [self = shared_from_this()] {
      self->clearDeadline();
      // A paused reader stops handling packets now.
      if (auto* l = self->limiter(); l && l->pause) l->pause->cancel();
      bool idle = false;
      {
        std::lock_guard lk(self->outMu_);
        idle = !self->writing_;
      }
      if (idle) self->lingerAfterDisconnect();
    });
    return;
  }
  close();
}

void Client::lingerAfterDisconnect() {
  if (lingering_ || Closed()) return;
  lingering_ = true;
  conn_->ShutdownSend();
  // Briefly only at shutdown (the network threads stop shortly) and for a connection taken over
  // (the new one waits for this one to let go of the session).
  const bool brief = b_->Done() || takenOver.load(std::memory_order_acquire);
  const auto linger = brief ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1000);
  auto t = std::make_shared<asio::steady_timer>(conn_->Executor(), linger);
  t->async_wait([weak = weak_from_this(), t](boost::system::error_code) {
    if (auto self = weak.lock()) self->close();
  });
}

// Drops what a client still sends after our DISCONNECT, a bounded amount per wake-up so that the
// thread's other connections get their turn; the socket's end, an error or the linger's close ends
// the reader.
void Client::drainReadable(boost::system::error_code ec) {
  if (!ec && !Closed()) {
    std::uint8_t sink[16 * 1024];
    for (int i = 0; i < 16; ++i) {
      boost::system::error_code rec;
      (void)conn_->ReadSome(std::span<std::uint8_t>(sink, sizeof sink), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        endReader();
        return;
      }
    }
    waitForBytes();
    return;
  }
  endReader();
}

void Client::resend() {
  auto s = session();
  if (!s) return;
  for (const auto& inf : s->PendingRedelivery()) {
    inf->Resends++;
    if (inf->State == 2) {
      mqtt::Ack rel;
      rel.Kind = 6;
      rel.PacketID = inf->Packet.PacketID;
      (void)Write(rel);
    } else {
      mqtt::Publish p = inf->Packet.Clone();
      p.Dup = true;
      (void)Write(p);
    }
  }
}

// ---------------------------------------------------------------- reading

void Client::setDeadline(std::chrono::steady_clock::duration d) {
  readDeadline_.set(std::chrono::steady_clock::now(), d);
  readDeadlineSet_ = true;
}

void Client::clearDeadline() { readDeadlineSet_ = false; }

void Client::setWriteDeadline(std::chrono::steady_clock::duration d) {
  writeDeadline_.set(std::chrono::steady_clock::now(), d);
  writeDeadlineSet_ = true;
}

bool Client::writeLate(std::chrono::steady_clock::time_point now) const {
  return writeDeadlineSet_ && writeDeadline_.passed(now);
}

// Only a reader waiting for bytes times out on reading: one busy with packets moves the deadline
// when it is done.
bool Client::readLate(std::chrono::steady_clock::time_point now) const {
  return readDeadlineSet_ && readDeadline_.passed(now) && waiting_ != Waiting::No && !timedOut_;
}

bool Client::deadlinePassed(std::chrono::steady_clock::time_point now) const { return writeLate(now) || readLate(now); }

void Client::onDeadline(std::chrono::steady_clock::time_point now) {
  if (Closed()) return;
  if (writeLate(now)) {
    close();
  } else if (readLate(now)) {
    readTimedOut();
  }
}

void Client::readTimedOut() {
  timedOut_ = true;
  if (waiting_ == Waiting::Handshake) {
    // The handshake's read ends with the close and reports the timeout.
    close();
    return;
  }
  // The reader waits with a plain callback: end the connection from here; the wait ends with
  // the close.
  ReadResult r;
  r.timedOut = true;
  r.err = Error("i/o timeout");
  countRead(r);
  handleReadError(r);
}

namespace {

// One read of the socket once logged in; reading stops while a complete packet waits, so a
// connection's buffer holds at most the packet in progress and one such read.
constexpr std::size_t kReadChunk = 64 * 1024;
// One read before the login while the packet's header is not yet known: a CONNECT is read in
// small steps into a buffer no larger than it.
constexpr std::size_t kPreLoginRead = 4 * 1024;
// The smallest buffer of a logged-in reader, so that a read rarely has to make room.
constexpr std::size_t kMinBuffer = 2 * kReadChunk;
// The largest buffer a network thread keeps for its next reader.
constexpr std::size_t kSpareMax = 256 * 1024;
// A busy connection gives its thread back after this many bytes read or packets handled.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr unsigned kBatchPackets = 64;

}  // namespace

Client::InBuffer* Client::InBuffer::make(std::size_t cap) {
  void* p = ::operator new(sizeof(InBuffer) + cap);
  auto* b = new (p) InBuffer;
  b->cap = cap;
  return b;
}

void Client::InBuffer::Free::operator()(InBuffer* b) const {
  b->~InBuffer();
  ::operator delete(b);
}

// One spare read buffer per network thread: a connection whose bytes are all handled hands its
// buffer back here, and the next one on the thread needing a buffer takes it, so a busy thread
// does not allocate and free a buffer for every burst of packets it reads.
std::unique_ptr<Client::InBuffer, Client::InBuffer::Free>& Client::spareBuffer() {
  thread_local std::unique_ptr<InBuffer, InBuffer::Free> spare;
  return spare;
}

// Takes one packet from the bytes already read. False when more bytes are needed; true when
// `out` holds a packet or an error. A plain function, so its large temporaries live on the stack
// rather than in a coroutine frame.
bool Client::takePacket(std::uint8_t level, std::uint32_t maxSize, ReadResult& out) {
  if (!in_ || in_->size() == 0) return false;
  const std::size_t avail = in_->size();
  std::span<const std::uint8_t> view(in_->data() + in_->pos, avail);
  auto fh = mqtt::ParseFixedHeader(view);
  if (!fh) {
    out.err = fh.error();
    return true;
  }
  if (!fh->has_value()) return false;
  const mqtt::FixedHeader& h = **fh;
  const std::size_t total = std::size_t(h.headerLen) + h.remaining;
  if (maxSize != 0 && total > maxSize) {
    out.size = total;
    out.err = Error::Detail(mqtt::ErrPacketTooLarge(),
                            std::to_string(total) + " bytes exceeds maximum " + std::to_string(maxSize));
    return true;
  }
  if (avail < total) {
    // Room for the whole packet, after the size check: its rest is read in place, never moved.
    ensureRoom(total - avail, true);
    return false;
  }
  mqtt::Bytes body = mqtt::Bytes::Copy(view.subspan(h.headerLen, h.remaining));
  out.size = total;
  auto pkt = mqtt::DecodePacket(h.type, h.flags, std::move(body), level);
  if (!pkt) {
    // The packet stays: the connection ends on it, and a refused CONNECT is answered at the
    // level it names.
    out.err = pkt.error();
    return true;
  }
  in_->pos += total;
  if (in_->pos == in_->end) in_->pos = in_->end = 0;  // emptied: the next read starts at the front
  out.packet = std::make_unique<mqtt::Packet>(std::move(*pkt));
  return true;
}

std::size_t Client::readWant(bool preLogin) const {
  if (!preLogin) return kReadChunk;
  if (in_ && in_->size() > 0) {
    auto fh = mqtt::ParseFixedHeader(std::span<const std::uint8_t>(in_->data() + in_->pos, in_->size()));
    if (fh && fh->has_value()) {
      const std::size_t total = std::size_t((**fh).headerLen) + (**fh).remaining;
      if (total > in_->size()) return std::min(total - in_->size(), kReadChunk);
    }
  }
  return kPreLoginRead;
}

// Reads once what the socket has, at most `readWant` bytes: straight into the buffer when it has
// room, else through a per-thread scratch buffer so that a connection only ever holds bytes it
// got. `got` grows by what came.
Client::Fill Client::fillFromSocket(ReadResult& out, bool preLogin, std::size_t& got) {
  thread_local std::unique_ptr<std::uint8_t[]> scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  const std::size_t want = readWant(preLogin);
  boost::system::error_code rec;
  std::size_t n = 0;
  if (in_ && in_->cap - in_->end >= want) {
    n = conn_->ReadSome(std::span<std::uint8_t>(in_->data() + in_->end, want), rec);
    if (!rec) in_->end += n;
  } else {
    n = conn_->ReadSome(std::span<std::uint8_t>(scratch.get(), want), rec);
    if (!rec && n > 0) {
      ensureRoom(n, preLogin);
      std::memcpy(in_->data() + in_->end, scratch.get(), n);
      in_->end += n;
    }
  }
  if (rec == asio::error::would_block || rec == asio::error::try_again) return Fill::Empty;
  if (rec) {
    out.err = Error(rec == asio::error::eof ? "EOF" : rec.message());
    out.eof = true;
    return Fill::Ended;
  }
  if (n == 0) return Fill::Empty;
  got += n;
  return Fill::Bytes;
}

asio::awaitable<ReadResult> Client::readPacket(std::uint8_t level, std::uint32_t maxSize) {
  ReadResult out;
  std::size_t got = 0;
  for (;;) {
    if (takePacket(level, maxSize, out)) co_return out;
    const Fill f = fillFromSocket(out, true, got);
    if (f == Fill::Bytes) continue;
    if (f == Fill::Ended) co_return out;
    if (!settleBuffer(true)) {
      out.err = Error("broker: pre-login memory cap reached");
      co_return out;
    }
    waiting_ = Waiting::Handshake;
    auto ec = co_await net::WaitReadable(*conn_);
    waiting_ = Waiting::No;
    if (timedOut_) {
      out.timedOut = true;
      out.err = Error("i/o timeout");
      co_return out;
    }
    if (ec) {
      out.err = Error(ec == asio::error::operation_aborted ? "use of closed network connection" : ec.message());
      out.eof = true;
      co_return out;
    }
  }
}

// Makes room for `need` more bytes. Only the unconsumed bytes move, and only when the room is
// needed; they are at most a packet in progress, whose room is then made whole. `exact`: no more
// room than asked (before the login, and for a large packet).
void Client::ensureRoom(std::size_t need, bool exact) {
  if (in_ && in_->cap - in_->end >= need) return;
  const std::size_t used = in_ ? in_->size() : 0;
  if (in_ && in_->cap - used >= need) {
    std::memmove(in_->data(), in_->data() + in_->pos, used);
    in_->pos = 0;
    in_->end = used;
    return;
  }
  std::size_t cap = used + need;
  if (!exact) cap = std::max(cap, kMinBuffer);
  std::unique_ptr<InBuffer, InBuffer::Free> nb;
  auto& spare = spareBuffer();
  if (spare && spare->cap >= cap && (!exact || spare->cap - cap <= kReadChunk)) {
    nb = std::move(spare);
  } else {
    nb.reset(InBuffer::make(cap));
  }
  b_->queueBudget().Take(static_cast<std::int64_t>(nb->cap));
  if (in_) {
    if (used) std::memcpy(nb->data(), in_->data() + in_->pos, used);
    nb->preLogin = std::exchange(in_->preLogin, 0);
    releaseBuffer();
  }
  nb->pos = 0;
  nb->end = used;
  in_ = std::move(nb);
}

bool Client::settleBuffer(bool preLogin) {
  if (!in_) return true;
  const std::size_t used = in_->size();
  if (used == 0) {
    releaseBuffer();  // nothing left: hold no buffer while idle
    return true;
  }
  // A packet in progress keeps the room it needs; anything much beyond that goes.
  std::size_t keep = used;
  auto fh = mqtt::ParseFixedHeader(std::span<const std::uint8_t>(in_->data() + in_->pos, used));
  if (fh && fh->has_value()) keep = std::max(keep, std::size_t((**fh).headerLen) + (**fh).remaining);
  if (in_->cap > 2 * keep && in_->cap - keep > 16 * 1024) {
    std::unique_ptr<InBuffer, InBuffer::Free> nb(InBuffer::make(keep));
    b_->queueBudget().Take(static_cast<std::int64_t>(nb->cap));
    std::memcpy(nb->data(), in_->data() + in_->pos, used);
    nb->end = used;
    nb->preLogin = std::exchange(in_->preLogin, 0);
    releaseBuffer();
    in_ = std::move(nb);
  }
  if (!preLogin) return true;
  // What a connection that has not logged in keeps while it waits counts against the cap of
  // all of them together.
  QueueBudget& cap = b_->preLoginBudget();
  if (in_->cap > in_->preLogin) {
    if (!cap.TryTake(static_cast<std::int64_t>(in_->cap - in_->preLogin))) return false;
  } else {
    cap.Give(static_cast<std::int64_t>(in_->preLogin - in_->cap));
  }
  in_->preLogin = in_->cap;
  return true;
}

void Client::endPreLogin() {
  if (in_ && in_->preLogin > 0) b_->preLoginBudget().Give(static_cast<std::int64_t>(std::exchange(in_->preLogin, 0)));
}

void Client::releaseBuffer() { dropBuffer(true); }

void Client::dropBuffer(bool spare) {
  if (!in_) return;
  endPreLogin();
  b_->queueBudget().Give(static_cast<std::int64_t>(in_->cap));
  auto& keep = spareBuffer();
  if (spare && in_->cap <= kSpareMax && (!keep || in_->cap > keep->cap)) {
    in_->pos = in_->end = 0;
    keep = std::move(in_);
  }
  in_.reset();
}

std::uint8_t Client::bufferedConnectLevel() const {
  if (!in_) return mqtt::Level311;
  std::span<const std::uint8_t> v(in_->data() + in_->pos, in_->size());
  auto fh = mqtt::ParseFixedHeader(v);
  if (!fh || !fh->has_value() || (**fh).type != 1) return mqtt::Level311;
  // Protocol name "MQTT" (a two-byte length and four bytes), then the level.
  const std::size_t at = (**fh).headerLen;
  if (v.size() < at + 7 || v[at] != 0 || v[at + 1] != 4 || std::memcmp(v.data() + at + 2, "MQTT", 4) != 0)
    return mqtt::Level311;
  return v[at + 6] == mqtt::Level5 ? mqtt::Level5 : mqtt::Level311;
}

void Client::setKeepAliveDeadline() {
  if (KeepAlive != 0) {
    setDeadline(std::chrono::seconds(std::int64_t(KeepAlive) * 3 / 2));
  } else {
    clearDeadline();
  }
}

void Client::countRead(const ReadResult& r) {
  b_->stats().BytesReceived.fetch_add(r.size, std::memory_order_relaxed);
  b_->stats().PacketsReceived.fetch_add(1, std::memory_order_relaxed);
  // sess_ is set by the handshake on this thread and not changed after: no atomic load needed.
  if (sess_ && r.size) sess_->addBytesRecv(r.size);
}

// Waits for bytes with a plain callback: nothing but the pending wait is held meanwhile.
void Client::waitForBytes() {
  waiting_ = Waiting::Packets;
  conn_->AsyncWaitReadableWake(net::Wake{&Client::onReadable, shared_from_this()});
}

void Client::onReadable(std::shared_ptr<void>&& obj, boost::system::error_code ec) {
  auto self = std::static_pointer_cast<Client>(std::move(obj));
  self->waiting_ = Waiting::No;
  if (self->pendingClose_.load(std::memory_order_acquire)) return self->drainReadable(ec);
  auto exec = self->conn_->Executor();
  Client* c = self.get();
  asio::co_spawn(exec, c->readBurst(std::move(self), ec), asio::detached);
}

// Handles what a wake-up brought, then waits again or ends the connection.
// `self` only keeps the client alive while the frame exists.
asio::awaitable<void> Client::readBurst([[maybe_unused]] std::shared_ptr<Client> self, boost::system::error_code ec) {
  bool goOn = false;
  try {
    // After a timeout the connection is ending already.
    if (!timedOut_) goOn = co_await readLoop(ec);
  } catch (const std::exception& e) {
    logPanic(e.what());
    goOn = false;
  } catch (...) {
    logPanic("unknown");
    goOn = false;
  }
  if (goOn && !Closed()) {
    waitForBytes();
    co_return;
  }
  co_await finish();
}

// Parses before it reads: the socket is read only when no complete packet is left, so while
// packets wait to be handled, or the throttle holds the connection, nothing more is taken from
// the sender, whom TCP then slows down.
asio::awaitable<bool> Client::readLoop(boost::system::error_code ec) {
  ReadResult end;  // how the stream ended, once it has
  bool ended = false;
  if (ec) {
    end.err = Error(ec == asio::error::operation_aborted ? "use of closed network connection" : ec.message());
    end.eof = true;
    ended = true;
  }
  std::size_t readSinceYield = 0;
  unsigned packetsSinceYield = 0;
  for (;;) {
    if (Closed() || pendingClose_.load(std::memory_order_acquire)) co_return false;
    ReadResult r;
    if (takePacket(Version, currentMaxPacketSize(), r)) {
      countRead(r);
      if (!r.packet) {
        handleReadError(r);
        co_return false;
      }
      if (auto* l = limiter()) {
        const auto wait = l->reserve(r.size, mqtt::PacketType(*r.packet) == 3, std::chrono::steady_clock::now());
        if (wait.count() > 0) {
          co_await throttle(wait);
          if (Closed() || pendingClose_.load(std::memory_order_acquire)) co_return false;
        }
      }
      Status st = co_await dispatch(*r.packet);
      if (!st) co_return false;
      setKeepAliveDeadline();
      if (++packetsSinceYield < kBatchPackets) continue;
    } else if (ended) {
      // Complete packets read before the end of the stream have been handled.
      countRead(end);
      handleReadError(end);
      co_return false;
    } else {
      const Fill f = fillFromSocket(end, false, readSinceYield);
      if (f == Fill::Empty) {
        settleBuffer(false);
        co_return true;
      }
      if (f == Fill::Ended) ended = true;
      if (readSinceYield < kBatchBytes) continue;
    }
    // A bounded batch is done: the other connections of this thread get their turn. The socket
    // was not drained, so the reader goes on from the back of the queue rather than waiting for
    // readiness that edge-triggered polling would not report again.
    readSinceYield = 0;
    packetsSinceYield = 0;
    co_await asio::post(conn_->Executor(), asio::use_awaitable);
  }
}
asio::awaitable<Status> Client::dispatch(mqtt::Packet& p) {
  switch (mqtt::PacketType(p)) {
    case 3:
      co_return co_await handlePublish(std::get<mqtt::Publish>(p));
    case 4:
    case 5:
    case 6:
    case 7:
      co_return handleAck(std::get<mqtt::Ack>(p));
    case 8:
      co_return co_await handleSubscribe(std::get<mqtt::Subscribe>(p));
    case 10:
      co_return handleUnsubscribe(std::get<mqtt::Unsubscribe>(p));
    case 12:
      co_return Write(mqtt::Pingresp{});
    case 14:
      co_return handleDisconnect(std::get<mqtt::Disconnect>(p));
    case 15:
      co_return co_await handleReAuth(std::get<mqtt::Auth>(p));
    case 1:
      b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
      Disconnect(0x82, "duplicate CONNECT");
      co_return Fail("duplicate connect");
    default:
      Disconnect(0x82, "unexpected packet");
      co_return Fail("unexpected packet");
  }
}

void Client::handleReadError(const ReadResult& r) {
  if (r.eof || Closed()) {
    close();
    return;
  }
  auto event = [&](std::string detail) {
    Event e;
    e.Kind = "error";
    e.ClientID = ID();
    e.Detail = std::move(detail);
    b_->events().Publish(std::move(e));
  };
  if (r.timedOut) {
    event("keep alive timeout");
    Disconnect(0x8D, "keep alive timeout");
    return;
  }
  if (!r.err) {
    close();
    return;
  }
  const Error& err = *r.err;
  if (err.Is(mqtt::ErrPacketTooLarge())) {
    b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
    Disconnect(0x95, err.Text());
  } else if (err.Is(mqtt::ErrProtocolError())) {
    b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
    event(err.Text());
    Disconnect(0x82, err.Text());
  } else if (err.Is(mqtt::ErrMalformedPacket())) {
    b_->stats().Errors.fetch_add(1, std::memory_order_relaxed);
    event(err.Text());
    Disconnect(0x81, err.Text());
  } else {
    close();
  }
}

// ---------------------------------------------------------------- writing

Status Client::Write(const mqtt::Packet& p) {
  // Nothing follows a DISCONNECT.
  if (Closed() || (pendingClose_.load(std::memory_order_acquire) && !std::holds_alternative<mqtt::Disconnect>(p)))
    return Fail(errConnClosed());
  thread_local std::vector<std::uint8_t> tmp;
  tmp.clear();
  mqtt::EncodePacket(p, Version, tmp);
  if (maxPacketSize != 0 && tmp.size() > maxPacketSize) {
    b_->stats().MessagesDropped.fetch_add(1, std::memory_order_relaxed);
    Event e;
    e.Kind = "dropped";
    e.ClientID = ID();
    e.Detail = packetTypeName(p) + " exceeds client maximum packet size";
    b_->events().Publish(std::move(e));
    return {};
  }
  bool start = false;
  bool full = false;
  const auto n = static_cast<std::int64_t>(tmp.size());
  const std::int64_t maxBytes = b_->MaxOutgoingBytes();
  {
    std::lock_guard lk(outMu_);
    if (Closed()) return Fail(errConnClosed());
    const auto held = static_cast<std::int64_t>(out_ ? out_->queued.size() : 0) + n;
    // An empty queue takes any packet, so a client that keeps up is never cut by a byte bound.
    full = outCount_ > 0 && (outCount_ >= kOutCapacity || (maxBytes > 0 && held > maxBytes));
    if (!full && held > std::int64_t{chargedKiB_} * 1024) {
      // The budget is charged in chunks and given back when the writer goes idle, so a
      // connection that keeps up touches the shared counter about twice per batch, not per packet.
      const std::int64_t needKiB =
          std::max((held - std::int64_t{chargedKiB_} * 1024 + 1023) / 1024, kChargeChunkKiB);
      if (outCount_ == 0) {
        b_->queueBudget().Take(needKiB * 1024);
      } else {
        full = !b_->queueBudget().TryTake(needKiB * 1024);
      }
      if (!full) chargedKiB_ += static_cast<std::uint32_t>(needKiB);
    }
    if (!full) {
      if (!out_) out_ = std::make_unique<OutBuffers>();
      out_->queued.insert(out_->queued.end(), tmp.begin(), tmp.end());
      ++outCount_;
      start = !writing_;
      writing_ = true;
    }
  }
  if (full) {  // a slow consumer: handled outside the lock
    Event e;
    e.Kind = "error";
    e.ClientID = ID();
    e.Detail = "write backlog full, closing slow consumer";
    b_->events().Publish(std::move(e));
    close();
    return Fail("broker: write backlog full");
  }
  if (tmp.capacity() > 256 * 1024) tmp = {};
  if (start) asio::post(conn_->Executor(), [self = shared_from_this()] { self->flush(); });
  return {};
}

void Client::accountWrite(std::size_t bytes, std::size_t packets) {
  b_->stats().BytesSent.fetch_add(bytes, std::memory_order_relaxed);
  b_->stats().PacketsSent.fetch_add(packets, std::memory_order_relaxed);
  if (sess_) sess_->addBytesSent(bytes);  // on the connection's thread, like the handshake
}

// Takes everything queued and writes it with one write; stops, holding no buffer, when the queue
// is empty. Runs on the connection's thread.
void Client::flush() {
  std::size_t n = 0;
  std::int64_t give = 0;
  std::unique_ptr<OutBuffers> done;  // freed outside the lock
  OutBuffers* out = nullptr;
  {
    std::lock_guard lk(outMu_);
    n = outCount_;
    if (n == 0) {
      writing_ = false;
      done = std::move(out_);
      give = std::int64_t{chargedKiB_} * 1024;
      chargedKiB_ = 0;
    } else {
      out = out_.get();
      out->batch.swap(out->queued);
      outCount_ = 0;
    }
  }
  if (give > 0) b_->queueBudget().Give(give);
  if (n == 0) {
    done.reset();
    writeDeadlineSet_ = false;
    if (finishing_) {
      ended();
    } else if (pendingClose_.load(std::memory_order_acquire)) {
      lingerAfterDisconnect();
    }
    return;
  }
  if (Closed()) {
    onWritten(asio::error::operation_aborted, n);
    return;
  }
  const auto writeTimeout = b_->WriteTimeout();
  if (writeTimeout.count() > 0) setWriteDeadline(writeTimeout);
  conn_->AsyncWrite(asio::buffer(out->batch),
                    [self = shared_from_this(), n](boost::system::error_code ec) { self->onWritten(ec, n); });
}

void Client::onWritten(boost::system::error_code ec, std::size_t packets) {
  writeDeadlineSet_ = false;
  if (ec) {
    close();
    std::int64_t give = 0;
    std::unique_ptr<OutBuffers> done;
    {
      std::lock_guard lk(outMu_);
      writing_ = false;
      done = std::move(out_);
      outCount_ = 0;
      give = std::int64_t{chargedKiB_} * 1024;
      chargedKiB_ = 0;
    }
    if (give > 0) b_->queueBudget().Give(give);
    done.reset();
    if (finishing_) ended();
    return;
  }
  // The writer is running, so the buffers are there; only this thread frees them.
  auto& batch = out_->batch;
  accountWrite(batch.size(), packets);
  batch.clear();
  if (batch.capacity() > 1024 * 1024) batch = {};
  // Retained messages owed to a new subscription go out as the queue empties.
  if (feeding_.load(std::memory_order_relaxed) && !Closed()) {
    if (auto s = session()) b_->pumpRetained(s);
  }
  flush();
}

bool Client::outBacklogged() {
  const std::int64_t maxBytes = b_->MaxOutgoingBytes();
  const auto& budget = b_->queueBudget();
  std::lock_guard lk(outMu_);
  if (outCount_ == 0) return false;
  const auto held = static_cast<std::int64_t>(out_ ? out_->queued.size() : 0);
  return outCount_ >= kOutCapacity / 2 || (maxBytes > 0 && held >= maxBytes / 2) ||
         (budget.Limit() > 0 && budget.Used() >= budget.Limit() - budget.Limit() / 8);
}

}  // namespace qyl::broker
