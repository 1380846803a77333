#include "ws/conn.hpp"

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "util/fifo.hpp"

namespace qyl::ws {

namespace {
constexpr std::chrono::seconds kCloseGrace{5};
}  // namespace

// Kept alive by the writes in flight, so a pong or close frame still being written when the
// broker drops the connection completes against live state.
struct Conn::Shared : std::enable_shared_from_this<Shared> {
  struct Frame {
    std::vector<std::uint8_t> bytes;
    net::Done done;  // empty for the frames this side sends on its own
    bool closeAfter = false;
    bool shutdownAfter = false;  // the sending side ends once it is out
    std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now();
  };

  std::unique_ptr<net::Conn> inner;
  std::string early;
  std::size_t earlyPos = 0;
  Decoder dec;
  std::vector<Control> controls;
  Fifo<Frame> queue;  // holds nothing while idle (a std::deque keeps a map and a node)
  bool writing = false;
  bool closed = false;
  bool eof = false;      // the client's close frame came
  bool closing = false;  // a close frame of ours is queued
  std::string failureText;
  // Closes a connection whose peer never takes our queued close frame.
  std::unique_ptr<net::asio::steady_timer> closeTimer;

  Shared(std::unique_ptr<net::Conn> c, std::string e, std::uint64_t max) : inner(std::move(c)), early(std::move(e)), dec(max) {}

  std::size_t queuedBytes = 0;

  void send(Frame f) {
    queuedBytes += f.bytes.size();
    queue.push_back(std::move(f));
    pump();
  }

  // One frame at a time, so a pong never lands inside a data frame.
  void pump() {
    if (writing || queue.empty()) return;
    if (closed) {
      failQueued();
      return;
    }
    writing = true;
    const Frame& f = queue.front();
    inner->AsyncWrite(net::asio::buffer(f.bytes), [self = shared_from_this()](net::error_code ec) {
      self->writing = false;
      Frame done = std::move(self->queue.front());
      self->queue.pop_front();
      self->queuedBytes -= done.bytes.size();
      if (done.closeAfter) self->close();
      if (done.shutdownAfter && !self->closed) self->inner->ShutdownSend();
      if (done.done) done.done(ec);
      self->pump();
    });
  }

  void failQueued() {
    while (!queue.empty()) {
      Frame f = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= f.bytes.size();
      if (f.done)
        net::asio::post(inner->Executor(), [d = std::move(f.done)]() mutable { d(net::asio::error::operation_aborted); });
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    if (closeTimer) closeTimer->cancel();
    inner->Close();
  }
};

Conn::Conn(std::unique_ptr<net::Conn> inner, std::string early, std::string remote, std::uint64_t maxMessage)
    : s_(std::make_shared<Shared>(std::move(inner), std::move(early), maxMessage)), remote_(std::move(remote)) {}

// A close frame still being written closes the connection once it is out.
Conn::~Conn() {
  if (!s_->closing) s_->close();
}

net::Conn::Executor_ Conn::Executor() { return s_->inner->Executor(); }

const std::string& Conn::FailureText() const { return s_->failureText; }

void Conn::AsyncWaitReadable(net::Done done) {
  Shared& s = *s_;
  // Something to report without touching the socket: early bytes, the end, a refusal.
  if (s.earlyPos < s.early.size() || s.eof || s.dec.failed()) {
    net::asio::post(s.inner->Executor(), [d = std::move(done)]() mutable { d({}); });
    return;
  }
  s.inner->AsyncWaitReadable(std::move(done));
}

size_t Conn::ReadSome(std::span<std::uint8_t> buf, net::error_code& ec) {
  Shared& s = *s_;
  ec = {};
  for (;;) {
    if (s.eof) {
      ec = net::asio::error::eof;
      return 0;
    }
    if (s.dec.failed()) {
      ec = net::asio::error::invalid_argument;
      return 0;
    }
    std::size_t n;
    if (s.earlyPos < s.early.size()) {
      n = std::min(buf.size(), s.early.size() - s.earlyPos);
      std::memcpy(buf.data(), s.early.data() + s.earlyPos, n);
      s.earlyPos += n;
      if (s.earlyPos == s.early.size()) std::string().swap(s.early);  // an idle connection keeps nothing
    } else {
      n = s.inner->ReadSome(buf, ec);
      if (ec) return 0;
    }
    s.controls.clear();
    const std::size_t data = s.dec.Feed(buf.first(n), s.controls);
    for (const Control& c : s.controls) {
      if (s.eof) break;
      if (c.Op == kPing) {
        s.send({EncodeFrame(kPong, c.Payload()), {}, false});
      } else if (c.Op == kClose) {
        if (!s.closing) s.send({EncodeClose(CloseReply(c.Payload()), ""), {}, true});
        s.closing = true;
        s.eof = true;
      }
    }
    if (const auto& f = s.dec.failed(); f && s.failureText.empty()) {
      s.failureText = f->Text;
      if (f->Code != 0 && !s.closing) {
        s.closing = true;
        s.send({EncodeClose(f->Code, f->Reason), {}, true});
      }
    }
    if (data > 0) return data;  // an end or a refusal is reported by the next call
    if (!s.eof && !s.dec.failed()) {
      // Only headers or control frames: look for more, or wait.
      if (n == 0) {
        ec = net::asio::error::would_block;
        return 0;
      }
      continue;
    }
  }
}

void Conn::AsyncWrite(net::asio::const_buffer buf, net::Done done) {
  std::vector<std::uint8_t> frame(10 + buf.size());
  const std::size_t h = EncodeHeader(kBinary, buf.size(), frame.data());
  std::memcpy(frame.data() + h, buf.data(), buf.size());
  frame.resize(h + buf.size());
  s_->send({std::move(frame), std::move(done), false});
}

void Conn::SendRaw(std::string bytes) { s_->send({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {}, false}); }

void Conn::AllowText() { s_->dec.AllowText(); }

void Conn::WriteText(std::string text, net::Done done) {
  s_->send({EncodeFrame(kText, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            std::move(done), false});
}

void Conn::Ping() {
  std::uint8_t payload[4];
  RAND_bytes(payload, sizeof payload);
  s_->send({EncodeFrame(kPing, payload), {}, false});
}

void Conn::CloseWith(std::uint16_t code, std::string_view reason) {
  if (s_->closing || s_->closed) return;
  s_->closing = true;
  s_->send({EncodeClose(code, reason), {}, true});
}

std::size_t Conn::QueuedBytes() const { return s_->queuedBytes; }

std::size_t Conn::QueuedFrames() const { return s_->queue.size(); }

std::chrono::steady_clock::time_point Conn::OldestQueued() const {
  return s_->queue.empty() ? std::chrono::steady_clock::now() : s_->queue.front().queued;
}

void Conn::Cancel() { s_->inner->Cancel(); }

void Conn::Close() {
  Shared& s = *s_;
  if (s.closing && !s.closed && !s.queue.empty()) {
    // Our close frame is still queued behind a frame being written: it goes out first and the
    // connection closes after it, or after a grace period if the peer takes nothing.
    if (!s.closeTimer) {
      s.closeTimer = std::make_unique<net::asio::steady_timer>(s.inner->Executor(), kCloseGrace);
      s.closeTimer->async_wait([self = s_](net::error_code ec) {
        if (!ec) self->close();
      });
    }
    return;
  }
  s.close();
}

// Our close frame, then the TCP (or TLS) sending side ends; the client's close frame, when it
// comes, ends the stream for the reader.
void Conn::ShutdownSend() {
  if (s_->closing || s_->closed) return;
  s_->closing = true;
  Shared::Frame f{EncodeClose(1000, ""), {}, false};
  f.shutdownAfter = true;
  s_->send(std::move(f));
}

}  // namespace qyl::ws
