#include "loadgen.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "mqtt/codec.hpp"
#include "mqtt/packets.hpp"
#include "procstat.hpp"
#include "util/base64.hpp"
#include "ws/frame.hpp"

namespace qyl::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

std::uint64_t nowNs() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double threadCPUSeconds(clockid_t clk) {
  timespec ts{};
  if (clock_gettime(clk, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Largest packet accepted from the broker: the payload we send plus generous room for the
// topic and properties. Anything bigger is a broken stream, not a message of ours.
constexpr std::size_t kPacketSlack = 64 * 1024;
// Over WebSocket a broker's frame may carry many packets; they are unframed into the same read
// buffer as they arrive, nothing is allocated per frame, and the packet bound above still holds.
constexpr std::uint64_t kMaxFrame = std::uint64_t(1) << 32;
// Data goes out in binary frames of at most this many bytes: a broker bounds one frame by its
// largest packet, and a packet may span frames (it is a byte stream).
constexpr std::size_t kFrameChunk = 16 * 1024;
// The longest answer to the upgrade request.
constexpr std::size_t kMaxUpgradeAnswer = 8192;

class Conn;
struct Worker;
struct Shared;

// Per subscriber and publisher: which sequence numbers arrived, so loss, duplicates and
// reordering are counted exactly.
struct SeqTrack {
  std::vector<std::uint64_t> seen;  // one bit per sequence number
  std::uint32_t highest = 0;
  bool any = false;
  std::uint64_t unique = 0;
  std::uint64_t dups = 0;
  std::uint64_t reordered = 0;  // arrived after a later message of the same publisher

  void Add(std::uint32_t seq) {
    const std::size_t word = seq >> 6;
    if (word >= seen.size()) seen.resize(std::max(word + 1, seen.size() * 2));
    const std::uint64_t bit = std::uint64_t(1) << (seq & 63);
    if (seen[word] & bit) {
      ++dups;
      return;
    }
    seen[word] |= bit;
    ++unique;
    if (any && seq < highest) ++reordered;
    if (!any || seq > highest) highest = seq;
    any = true;
  }
};

enum class Role { Publisher, Subscriber, Idle };

// One publisher's sending state. Everything but the atomics is touched only by its worker.
struct alignas(64) Pub {
  int index = 0;
  Conn* conn = nullptr;
  Worker* worker = nullptr;
  Shared* shared = nullptr;
  std::vector<std::uint8_t> tmpl;  // the encoded PUBLISH, patched per message
  std::size_t pidOff = 0, payOff = 0;
  // With -topics: the publisher cycles over `topicCount` topics, whose last level is a
  // fixed-width number at topicOff in tmpl, so the packet's length never changes.
  std::size_t topicOff = 0, topicDigits = 0;
  std::uint32_t topicCount = 1, topicNext = 0;
  std::uint64_t sent = 0;
  std::uint32_t unacked = 0;   // QoS 1: until PUBACK; QoS 2: until PUBCOMP
  std::uint32_t ackLimit = 0;  // window, capped by the broker's Receive Maximum
  std::uint16_t nextPid = 0;
  double rate = 0;   // messages per second, 0 = as fast as the window allows
  double phase = 0;  // spreads fixed-rate publishers over the tick
  std::atomic<std::int64_t> forgiven{0};  // deliveries given up on (QoS 0 drops), so the window cannot jam
  std::uint64_t lastDelivered = 0;
  int stallTicks = 0;
  std::atomic<std::uint64_t> sentShared{0};
  alignas(64) std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> parked{false};

  void Pump();
  std::int64_t outstanding() const;
};

struct alignas(64) Worker {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  asio::steady_timer ticker{ctx};
  asio::steady_timer pinger{ctx};
  std::thread thread;
  clockid_t cpuClock{};
  bool pinging = false;
  Clock::time_point tickAt{};
  std::uint64_t startNs = 0;
  Histogram hist;  // touched by this thread only; read after it stopped
  std::vector<Conn*> conns;
  std::vector<Pub*> pubs;
  std::vector<Conn*> connectQueue;
  std::size_t nextConnect = 0;
  int connectsInFlight = 0;
  int connectLimit = 1;
  int keepAlive = 0;

  alignas(64) std::atomic<int> connected{0};
  std::atomic<int> connectFailed{0};
  std::atomic<int> subscribed{0};
  std::atomic<int> dropped{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> acked{0};
  std::atomic<std::uint64_t> ackErrors{0};
  std::atomic<std::uint64_t> foreign{0};

  void StartConnects();
  void ConnectDone();
  void Tick();
  void Ping();
};

struct Shared {
  const Config& cfg;
  tcp::endpoint target;
  tcp::endpoint subTarget;  // where subscribers connect: target unless -sub-addr
  int recipients = 1;  // deliveries per publish
  std::vector<std::unique_ptr<Pub>> pubs;
  std::atomic<bool> publishing{false};
  std::atomic<bool> measuring{false};
  std::mutex errMu;
  std::string firstError;

  std::unique_ptr<asio::ssl::context> tls;  // with -tls
  std::string wsHost, subWsHost;           // with -ws: the Host header (publishers', subscribers')
  std::uint64_t seed = std::random_device{}();

  explicit Shared(const Config& c)
      : cfg(c),
        wsHost(c.host + ":" + std::to_string(c.port)),
        subWsHost(c.subPort != 0 ? c.subHost + ":" + std::to_string(c.subPort) : wsHost) {
    if (c.tls) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tls->set_verify_mode(asio::ssl::verify_none);
    }
  }
  void Fail(const std::string& text) {
    std::lock_guard lock(errMu);
    if (firstError.empty()) firstError = text;
  }
};

class Conn {
 public:
  Conn(Worker& w, Shared& s, int id, Role role, int index)
      : w_(w), s_(s), sock_(w.ctx), id_(id), role_(role), index_(index),
        rng_(s.seed ^ (std::uint64_t(id) * 0x9E3779B97F4A7C15ull)) {
    rbuf_.resize(role == Role::Idle ? 256 : 64 * 1024);
  }

  Role role() const { return role_; }
  int index() const { return index_; }
  bool connected() const { return connected_; }
  Pub* pub = nullptr;
  std::string filter;                // subscribers: the filter to subscribe to
  std::vector<SeqTrack> tracks;      // subscribers: one per publisher

  void Connect() {
    const tcp::endpoint& target = role_ == Role::Subscriber ? s_.subTarget : s_.target;
    boost::system::error_code ec;
    sock_.open(tcp::v4(), ec);
    if (!ec && s_.cfg.sources > 0 && target.address().to_v4().to_bytes()[0] == 127) {
      // Spread connections over several loopback sources so 19 000 of them (plus the TIME_WAIT
      // ports of earlier runs) do not exhaust one address's ephemeral ports.
      int one = 1;
      ::setsockopt(sock_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      const auto src = asio::ip::address_v4((127u << 24) | std::uint32_t(2 + id_ % s_.cfg.sources));
      sock_.bind(tcp::endpoint(src, 0), ec);
    }
    if (ec) {
      connectFailed("connect: " + ec.message());
      return;
    }
    sock_.async_connect(target, [this](const boost::system::error_code& err) {
      if (err) {
        connectFailed("connect: " + err.message());
        return;
      }
      sock_.set_option(tcp::no_delay(true));
      if (!s_.tls) return Open();
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *s_.tls);
      tls_->async_handshake(asio::ssl::stream_base::client, [this](const boost::system::error_code& herr) {
        if (herr) return connectFailed("tls: " + herr.message());
        Open();
      });
    });
  }

  // The stream is up: MQTT starts, after the WebSocket handshake with -ws.
  void Open() {
    if (!s_.cfg.ws) return SendConnect();
    std::array<std::uint8_t, 16> nonce;
    for (std::size_t i = 0; i < nonce.size(); i += 8) {
      const std::uint64_t r = next();
      std::memcpy(nonce.data() + i, &r, 8);
    }
    wsKey_ = EncodeBase64(std::span<const std::uint8_t>(nonce));
    const std::string req = ws::UpgradeRequest(role_ == Role::Subscriber ? s_.subWsHost : s_.wsHost, s_.cfg.wsPath, wsKey_, "mqtt");
    out_.assign(req.begin(), req.end());
    Flush();
    ReadUpgrade();
  }

  // Reads the answer to the upgrade request; bytes past it are frames already.
  void ReadUpgrade() {
    if (rlen_ == rbuf_.size()) {
      if (rbuf_.size() >= kMaxUpgradeAnswer) return lost("websocket: the answer to the upgrade request is too long");
      rbuf_.resize(std::min(kMaxUpgradeAnswer, rbuf_.size() * 2));
    }
    withStream([this](auto& stream) {
      stream.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                             [this](const boost::system::error_code& err, std::size_t n) {
                               if (err) return lost("websocket upgrade: " + err.message());
                               rlen_ += n;
                               const std::string_view got(reinterpret_cast<const char*>(rbuf_.data()), rlen_);
                               const std::size_t end = got.find("\r\n\r\n");
                               if (end == std::string_view::npos) return ReadUpgrade();
                               if (auto ok = ws::CheckSwitchingProtocols(got.substr(0, end), wsKey_, "mqtt"); !ok) {
                                 return lost(ok.error().Text());
                               }
                               std::string().swap(wsKey_);
                               wsDec_ = std::make_unique<ws::Decoder>(kMaxFrame);
                               wsDec_->ReadServerFrames();
                               framing_ = true;
                               const std::size_t extra = rlen_ - (end + 4);
                               std::memmove(rbuf_.data(), rbuf_.data() + end + 4, extra);
                               rlen_ = 0;
                               if (extra > 0 && !Received(extra)) return;
                               SendConnect();
                             });
    });
  }

  void SendConnect() {
    {
      mqtt::Connect c;
      c.Version = s_.cfg.level;
      c.KeepAlive = std::uint16_t(s_.cfg.keepAlive);
      if (s_.cfg.clientIDs.empty()) {
        c.CleanStart = true;
        c.ClientID = "qylbench-" + std::to_string(::getpid()) + "-" + std::to_string(id_);
      } else {
        // Resumes (or starts) a session that outlives the connection: at level 5 that takes an
        // expiry interval, the longest there is (the broker caps it).
        c.CleanStart = false;
        c.ClientID = s_.cfg.clientIDs + std::to_string(id_);
        if (s_.cfg.level == 5) {
          c.Props.emplace();
          c.Props->SessionExpiry = 0xFFFFFFFFu;
        }
      }
      c.Username = s_.cfg.users > 0 ? s_.cfg.user + std::to_string(id_ % s_.cfg.users) : s_.cfg.user;
      c.HasUsername = true;
      c.Password = mqtt::Bytes::Copy(s_.cfg.password);
      c.HasPassword = true;
      c.Encode(s_.cfg.level, out_);
    }
    Flush();
    Read();
  }

  // Calls f with the byte stream: the TLS stream with -tls, else the socket.
  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(sock_);
    }
  }

  void Subscribe() {
    mqtt::Subscribe sub;
    sub.PacketID = 1;
    sub.Subscriptions.push_back(mqtt::Subscription{.Filter = filter, .QoS = s_.cfg.qos});
    sub.Encode(s_.cfg.level, out_);
    Flush();
  }

  void PingReq() {
    if (!connected_ || closing_) return;
    mqtt::Pingreq{}.Encode(s_.cfg.level, out_);
    Flush();
  }

  // Ends the connection politely: DISCONNECT, then close once it is written.
  void Close() {
    if (closing_) return;
    closing_ = true;
    if (!sock_.is_open()) {
      w_.closed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (s_.cfg.ws && !framing_) {
      // Still in the WebSocket handshake: there is no MQTT session to end.
      finishClose();
      return;
    }
    mqtt::Disconnect{}.Encode(s_.cfg.level, out_);
    if (framing_) {
      // The DISCONNECT, then the close frame: both behind what is queued already.
      appendData(wsOut_);
      const std::uint8_t normal[2] = {ws::kNormal >> 8, ws::kNormal & 0xFF};
      appendFrame(wsOut_, ws::kClose, normal);
    }
    closeAfterWrite_ = true;
    Flush();
  }

  std::vector<std::uint8_t>& out() { return out_; }

  void Flush() {
    if (writing_ || (out_.empty() && wsOut_.empty()) || !sock_.is_open()) return;
    writing_ = true;
    if (framing_) {
      // Control frames first, then everything queued in binary frames.
      sending_.swap(wsOut_);
      appendData(sending_);
    } else {
      sending_.swap(out_);
    }
    withStream([this](auto& stream) {
      asio::async_write(stream, asio::buffer(sending_), [this](const boost::system::error_code& err, std::size_t) {
        writing_ = false;
        sending_.clear();
        if (err) {
          lost("write: " + err.message());
          return;
        }
        if (!out_.empty() || !wsOut_.empty()) {
          Flush();
        } else if (closeAfterWrite_) {
          finishClose();
        } else if (!lostAfterWrite_.empty()) {
          lost(lostAfterWrite_);
        }
      });
    });
  }

 private:
  void connectFailed(const std::string& why) {
    s_.Fail(why);
    boost::system::error_code ec;
    sock_.close(ec);
    w_.connectFailed.fetch_add(1, std::memory_order_relaxed);
    // Posted: a failure inside Connect must not recurse through the whole connect queue.
    asio::post(w_.ctx, [w = &w_] { w->ConnectDone(); });
  }

  void finishClose() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    w_.closed.fetch_add(1, std::memory_order_relaxed);
  }

  // The connection ended without our asking.
  void lost(const std::string& why) {
    if (!sock_.is_open()) return;
    boost::system::error_code ec;
    sock_.close(ec);
    if (closing_) {
      w_.closed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!connected_) {
      connectFailed(why);
      return;
    }
    s_.Fail(why);
    w_.dropped.fetch_add(1, std::memory_order_relaxed);
  }

  void Read() {
    withStream([this](auto& stream) {
      stream.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                             [this](const boost::system::error_code& err, std::size_t n) {
                               if (err) {
                                 lost(err == asio::error::eof ? "connection closed by the broker"
                                                              : "read: " + err.message());
                                 return;
                               }
                               if (!Received(n)) return;
                               Flush();
                               Read();
                             });
    });
  }

  // Takes `n` new bytes at the end of the read buffer (unframed first with -ws) and handles every
  // complete packet; false when the stream ended.
  bool Received(std::size_t n) {
    if (!wsDec_) {
      rlen_ += n;
      return Consume();
    }
    wsControls_.clear();
    rlen_ += wsDec_->Feed(std::span<std::uint8_t>(rbuf_.data() + rlen_, n), wsControls_);
    if (!Consume()) return false;
    for (const ws::Control& c : wsControls_) {
      if (c.Op == ws::kPing) appendFrame(wsOut_, ws::kPong, c.Payload());
      if (c.Op != ws::kClose) continue;
      std::string why = "websocket closed by the broker";
      if (c.Len >= 2) why += " (code " + std::to_string(c.Data[0] << 8 | c.Data[1]) + ")";
      if (closing_) {
        lost(why);
        return false;
      }
      // Answered; the connection counts as lost once the answer is out.
      const std::uint16_t code = ws::CloseReply(c.Payload());
      const std::uint8_t reply[2] = {std::uint8_t(code >> 8), std::uint8_t(code)};
      appendFrame(wsOut_, ws::kClose, reply);
      lostAfterWrite_ = why;
      Flush();
      return false;
    }
    if (const auto& f = wsDec_->failed()) {
      lost(f->Text);
      return false;
    }
    return true;
  }

  // Moves out_ into binary frames.
  void appendData(std::vector<std::uint8_t>& to) {
    const std::span<const std::uint8_t> data(out_);
    for (std::size_t at = 0; at < data.size(); at += kFrameChunk)
      appendFrame(to, ws::kBinary, data.subspan(at, std::min(kFrameChunk, data.size() - at)));
    out_.clear();
  }

  // Appends one masked client frame.
  void appendFrame(std::vector<std::uint8_t>& to, ws::Opcode op, std::span<const std::uint8_t> payload) {
    const std::uint64_t r = next();
    const std::array<std::uint8_t, 4> key = {std::uint8_t(r), std::uint8_t(r >> 8), std::uint8_t(r >> 16),
                                             std::uint8_t(r >> 24)};
    const std::size_t at = to.size();
    to.resize(at + 14 + payload.size());
    const std::size_t h = ws::EncodeClientHeader(op, payload.size(), key, to.data() + at);
    std::memcpy(to.data() + at + h, payload.data(), payload.size());
    to.resize(at + h + payload.size());
    ws::MaskPayload(std::span<std::uint8_t>(to).subspan(at + h), key);
  }

  // splitmix64: handshake keys and masking keys, cheap and different per connection.
  std::uint64_t next() {
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Handles every complete packet in the read buffer; false when the stream is unusable.
  bool Consume() {
    std::size_t pos = 0;
    const std::size_t limit = s_.cfg.size + kPacketSlack;
    while (pos < rlen_) {
      auto hdr = mqtt::ParseFixedHeader(std::span<const std::uint8_t>(rbuf_.data() + pos, rlen_ - pos));
      if (!hdr) {
        lost("bad packet from the broker: " + hdr.error().Text());
        return false;
      }
      if (!*hdr) break;
      const mqtt::FixedHeader& h = **hdr;
      if (h.total() > limit) {
        lost("packet of " + std::to_string(h.total()) + " bytes from the broker exceeds " + std::to_string(limit));
        return false;
      }
      if (h.total() > rlen_ - pos) {
        if (h.total() > rbuf_.size()) {
          std::memmove(rbuf_.data(), rbuf_.data() + pos, rlen_ - pos);
          rlen_ -= pos;
          rbuf_.resize(h.total());
          return true;
        }
        break;
      }
      if (!Handle(h.type, h.flags, std::span<const std::uint8_t>(rbuf_.data() + pos + h.headerLen, h.remaining))) {
        return false;
      }
      pos += h.total();
    }
    if (pos > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + pos, rlen_ - pos);
      rlen_ -= pos;
    }
    return true;
  }

  static std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

  // An acknowledgement's reason code: absent means success.
  static std::uint8_t ackReason(std::span<const std::uint8_t> body) { return body.size() >= 3 ? body[2] : 0; }

  bool Handle(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> body) {
    const std::uint8_t level = s_.cfg.level;
    switch (type) {
      case mqtt::PUBLISH:
        return onPublish(flags, body);
      case mqtt::PUBACK:
      case mqtt::PUBCOMP:
        if (body.size() < 2 || pub == nullptr || pub->unacked == 0) return protocol("unexpected acknowledgement");
        if (ackReason(body) >= 0x80) w_.ackErrors.fetch_add(1, std::memory_order_relaxed);
        --pub->unacked;
        w_.acked.fetch_add(1, std::memory_order_relaxed);
        pub->Pump();
        return true;
      case mqtt::PUBREC:
        if (body.size() < 2 || pub == nullptr) return protocol("unexpected PUBREC");
        if (ackReason(body) >= 0x80) {
          // A refused QoS 2 message ends its flow here.
          w_.ackErrors.fetch_add(1, std::memory_order_relaxed);
          --pub->unacked;
          w_.acked.fetch_add(1, std::memory_order_relaxed);
          pub->Pump();
          return true;
        }
        mqtt::Ack{.Kind = mqtt::PUBREL, .PacketID = u16(body.data())}.Encode(level, out_);
        return true;
      case mqtt::PUBREL:
        if (body.size() < 2) return protocol("short PUBREL");
        mqtt::Ack{.Kind = mqtt::PUBCOMP, .PacketID = u16(body.data())}.Encode(level, out_);
        return true;
      case mqtt::CONNACK:
        return onConnack(flags, body);
      case mqtt::SUBACK: {
        auto p = mqtt::DecodePacket(type, flags, mqtt::Bytes::Copy(body), level);
        if (!p) return protocol("SUBACK: " + p.error().Text());
        const auto& sa = std::get<mqtt::Suback>(*p);
        if (sa.ReasonCodes.empty() || sa.ReasonCodes[0] >= 0x80) {
          w_.ackErrors.fetch_add(1, std::memory_order_relaxed);
          s_.Fail("subscription to " + filter + " refused");
        } else {
          w_.subscribed.fetch_add(1, std::memory_order_relaxed);
        }
        return true;
      }
      case mqtt::PINGRESP:
        return true;
      case mqtt::DISCONNECT: {
        std::string why = "DISCONNECT from the broker";
        if (!body.empty()) why += " (reason " + std::to_string(body[0]) + ")";
        lost(why);
        return false;
      }
      default:
        return protocol("unexpected " + std::string(mqtt::PacketName(type)));
    }
  }

  bool protocol(const std::string& why) {
    lost(why);
    return false;
  }

  bool onConnack(std::uint8_t flags, std::span<const std::uint8_t> body) {
    if (connected_) return protocol("second CONNACK");
    auto p = mqtt::DecodePacket(mqtt::CONNACK, flags, mqtt::Bytes::Copy(body), s_.cfg.level);
    if (!p) return protocol("CONNACK: " + p.error().Text());
    const auto& ca = std::get<mqtt::Connack>(*p);
    if (ca.ReasonCode != 0) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", ca.ReasonCode);
      boost::system::error_code ec;
      sock_.close(ec);
      connectFailed(std::string("connection refused by the broker: reason ") + code);
      return false;
    }
    connected_ = true;
    if (pub != nullptr) {
      pub->ackLimit = std::uint32_t(std::max(1, s_.cfg.window));
      if (ca.Props && ca.Props->ReceiveMaximum && *ca.Props->ReceiveMaximum > 0) {
        pub->ackLimit = std::min<std::uint32_t>(pub->ackLimit, *ca.Props->ReceiveMaximum);
      }
    }
    w_.connected.fetch_add(1, std::memory_order_relaxed);
    w_.ConnectDone();
    return true;
  }

  bool onPublish(std::uint8_t flags, std::span<const std::uint8_t> body) {
    const std::uint8_t qos = (flags >> 1) & 3;
    std::size_t pos = 0;
    if (body.size() < 2) return protocol("short PUBLISH");
    pos = 2 + std::size_t(u16(body.data()));
    std::uint16_t pid = 0;
    if (qos > 0) {
      if (pos + 2 > body.size()) return protocol("short PUBLISH");
      pid = u16(body.data() + pos);
      pos += 2;
    }
    if (s_.cfg.level >= mqtt::Level5) {
      std::uint32_t plen = 0;
      int shift = 0;
      for (;;) {
        if (pos >= body.size() || shift > 21) return protocol("bad PUBLISH properties");
        const std::uint8_t b = body[pos++];
        plen |= std::uint32_t(b & 0x7F) << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
      pos += plen;
    }
    if (pos > body.size()) return protocol("short PUBLISH");
    if (qos == 1) {
      mqtt::Ack{.Kind = mqtt::PUBACK, .PacketID = pid}.Encode(s_.cfg.level, out_);
    } else if (qos == 2) {
      mqtt::Ack{.Kind = mqtt::PUBREC, .PacketID = pid}.Encode(s_.cfg.level, out_);
    }
    const std::uint8_t* pl = body.data() + pos;
    if (body.size() - pos < kMinPayload) {
      w_.foreign.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    std::uint64_t ts;
    std::uint32_t from, seq;
    std::memcpy(&ts, pl, 8);
    std::memcpy(&from, pl + 8, 4);
    std::memcpy(&seq, pl + 12, 4);
    if (from >= tracks.size()) {
      w_.foreign.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (s_.measuring.load(std::memory_order_relaxed)) {
      const std::uint64_t now = nowNs();
      w_.hist.Record(now > ts ? now - ts : 0);
    }
    Pub& p = *s_.pubs[from];
    // A number the publisher has not reached yet is not one of ours; it also bounds the bitmap.
    if (seq >= p.sentShared.load(std::memory_order_relaxed)) {
      w_.foreign.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    tracks[from].Add(seq);
    w_.received.fetch_add(1, std::memory_order_relaxed);
    p.delivered.fetch_add(1);
    // Wake a publisher that waits for its window once half of the window has drained.
    if (p.parked.load() && p.outstanding() <= std::int64_t(s_.cfg.window) * s_.recipients / 2 &&
        p.parked.exchange(false)) {
      asio::post(p.worker->ctx, [pp = &p] { pp->Pump(); });
    }
    return true;
  }

  Worker& w_;
  Shared& s_;
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  int id_;
  Role role_;
  int index_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rlen_ = 0;
  std::vector<std::uint8_t> out_, sending_;
  // With -ws: the handshake's key until it is answered, the decoder of the broker's frames, the
  // control frames they asked for, and frames queued ahead of out_.
  std::uint64_t rng_;
  std::string wsKey_;
  std::unique_ptr<ws::Decoder> wsDec_;
  std::vector<ws::Control> wsControls_;
  std::vector<std::uint8_t> wsOut_;
  std::string lostAfterWrite_;
  bool framing_ = false;
  bool writing_ = false;
  bool connected_ = false;
  bool closing_ = false;
  bool closeAfterWrite_ = false;
};

std::int64_t Pub::outstanding() const {
  return std::int64_t(sentShared.load(std::memory_order_relaxed)) * shared->recipients -
         std::int64_t(delivered.load()) - forgiven.load(std::memory_order_relaxed);
}

void Pub::Pump() {
  if (!shared->publishing.load(std::memory_order_relaxed) || conn == nullptr || !conn->connected()) return;
  const Config& cfg = shared->cfg;
  // At full speed only the windows bound a burst; at a fixed rate, what is due by now.
  std::uint64_t budget = ~std::uint64_t(0);
  const std::uint64_t now = nowNs();
  if (rate > 0) {
    const double due = rate * double(now - worker->startNs) * 1e-9 + phase;
    const std::uint64_t want = due > 0 ? std::uint64_t(due) : 0;
    if (want <= sent) return;
    budget = std::min(budget, want - sent);
  }
  const std::int64_t windowDeliveries = std::int64_t(cfg.window) * shared->recipients;
  std::vector<std::uint8_t>& out = conn->out();
  std::uint64_t n = 0;
  while (n < budget) {
    if (cfg.qos > 0 && unacked >= ackLimit) break;
    if (outstanding() >= windowDeliveries) {
      // Park, then look again: a delivery may have landed between the check and the flag.
      parked.store(true);
      if (outstanding() >= windowDeliveries || !parked.exchange(false)) break;
      continue;
    }
    const std::size_t at = out.size();
    out.insert(out.end(), tmpl.begin(), tmpl.end());
    std::uint8_t* m = out.data() + at;
    if (cfg.qos > 0) {
      if (++nextPid == 0) nextPid = 1;
      m[pidOff] = std::uint8_t(nextPid >> 8);
      m[pidOff + 1] = std::uint8_t(nextPid);
      ++unacked;
    }
    if (topicCount > 1) {
      std::uint32_t k = topicNext;
      for (std::size_t d = topicDigits; d-- > 0; k /= 10) m[topicOff + d] = std::uint8_t('0' + k % 10);
      if (++topicNext == topicCount) topicNext = 0;
    }
    const std::uint32_t idx = std::uint32_t(index), seq = std::uint32_t(sent);
    std::memcpy(m + payOff, &now, 8);
    std::memcpy(m + payOff + 8, &idx, 4);
    std::memcpy(m + payOff + 12, &seq, 4);
    ++sent;
    sentShared.store(sent, std::memory_order_relaxed);
    ++n;
  }
  if (n > 0) conn->Flush();
}

void Worker::StartConnects() {
  while (connectsInFlight < connectLimit && nextConnect < connectQueue.size()) {
    ++connectsInFlight;
    connectQueue[nextConnect++]->Connect();
  }
}

void Worker::ConnectDone() {
  --connectsInFlight;
  StartConnects();
  if (!pinging && connected.load(std::memory_order_relaxed) > 0) {
    pinging = true;
    Ping();
  }
}

void Worker::Ping() {
  if (keepAlive <= 0) return;
  // Keep-alive is in whole seconds; a PINGREQ at half of it keeps every connection well inside.
  pinger.expires_after(std::chrono::milliseconds(std::int64_t(keepAlive) * 500));
  pinger.async_wait([this](const boost::system::error_code& err) {
    if (err) return;
    for (Conn* c : conns) c->PingReq();
    Ping();
  });
}

void Worker::Tick() {
  tickAt += std::chrono::milliseconds(1);
  ticker.expires_at(tickAt);
  ticker.async_wait([this](const boost::system::error_code& err) {
    if (err || pubs.empty()) return;
    Shared& s = *pubs.front()->shared;
    if (!s.publishing.load(std::memory_order_relaxed)) return;
    for (Pub* p : pubs) {
      if (p->rate > 0) {
        p->Pump();
        continue;
      }
      if (!p->parked.load()) {
        p->stallTicks = 0;
        continue;
      }
      // A parked publisher whose deliveries stopped coming for 200 ms lost messages (QoS 0
      // drops): give them up, so the window reopens and the run goes on.
      const std::uint64_t d = p->delivered.load();
      if (d != p->lastDelivered) {
        p->lastDelivered = d;
        p->stallTicks = 0;
      } else if (++p->stallTicks >= 200) {
        p->stallTicks = 0;
        p->forgiven.fetch_add(p->outstanding(), std::memory_order_relaxed);
        if (p->parked.exchange(false)) p->Pump();
      }
    }
    Tick();
  });
}

bool waitFor(const std::function<bool()>& pred, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

using Workers = std::vector<std::unique_ptr<Worker>>;

// Runs fn on every worker's thread and waits until each has run it.
void onAll(Workers& ws, const std::function<void(Worker&)>& fn) {
  std::atomic<std::size_t> done{0};
  for (auto& w : ws) {
    asio::post(w->ctx, [&done, &fn, wp = w.get()] {
      fn(*wp);
      done.fetch_add(1);
    });
  }
  waitFor([&] { return done.load() == ws.size(); }, 1e9);
}

template <class F>
std::uint64_t sum(const Workers& ws, F f) {
  std::uint64_t n = 0;
  for (const auto& w : ws) n += std::uint64_t(f(*w));
  return n;
}

struct Snapshot {
  Clock::time_point at;
  std::uint64_t delivered = 0;
  std::uint64_t published = 0;
  std::optional<double> brokerCPU, subBrokerCPU;
  std::vector<double> threadCPU;
  double self = 0;
};

}  // namespace

Result<RunResult> Run(const Config& cfg) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(cfg.host, ec);
  if (ec) return Fail("bad address " + cfg.host + ": an IPv4 address is expected");
  if (!addr.is_loopback()) return Fail("address " + cfg.host + " is not a loopback address");
  if (cfg.size < kMinPayload) return Fail("payload size must be at least " + std::to_string(kMinPayload));

  Shared s(cfg);
  s.target = tcp::endpoint(addr, cfg.port);
  s.subTarget = s.target;
  if (cfg.subPort != 0) {
    const auto subAddr = asio::ip::make_address_v4(cfg.subHost, ec);
    if (ec) return Fail("bad address " + cfg.subHost + ": an IPv4 address is expected");
    if (!subAddr.is_loopback()) return Fail("address " + cfg.subHost + " is not a loopback address");
    s.subTarget = tcp::endpoint(subAddr, cfg.subPort);
  }
  const int threads = std::clamp(cfg.threads, 1, 8);
  Workers ws;
  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->connectLimit = std::max(1, cfg.connectConcurrency / threads);
    w->keepAlive = cfg.keepAlive;
    ws.push_back(std::move(w));
  }

  // The clients. Where two threads are used, a pair stays on one thread, the fan-in subscriber
  // has a thread to itself, and fan-out subscribers are spread.
  std::vector<std::unique_ptr<Conn>> conns;
  auto add = [&](int wi, Role role, int index) -> Conn& {
    conns.push_back(std::make_unique<Conn>(*ws[std::size_t(wi)], s, int(conns.size()), role, index));
    ws[std::size_t(wi)]->conns.push_back(conns.back().get());
    return *conns.back();
  };
  int nPubs = 0, nSubs = 0;
  std::string pubTopicBase, subFilter;
  bool topicPerPub = true, filterPerSub = false;
  switch (cfg.scenario) {
    case Scenario::FanIn:
      nPubs = cfg.publishers, nSubs = 1;
      pubTopicBase = "bench/fanin/", subFilter = "bench/fanin/+";
      break;
    case Scenario::FanOut:
      nPubs = 1, nSubs = cfg.subscribers, s.recipients = nSubs;
      pubTopicBase = "bench/fanout", subFilter = "bench/fanout", topicPerPub = false;
      break;
    case Scenario::Pairs:
      nPubs = nSubs = cfg.pairs;
      pubTopicBase = "bench/pair/", filterPerSub = true;
      break;
    case Scenario::Idle:
      for (int i = 0; i < cfg.conns; ++i) add(i % threads, Role::Idle, i);
      break;
  }
  // With -topics, publisher i publishes on <base><i>/<k>: one level more, which the filters take.
  if (cfg.topics > 0) {
    if (cfg.scenario != Scenario::FanIn && cfg.scenario != Scenario::Pairs) return Fail("-topics is for fanin and pairs");
    if (cfg.topics < nPubs) return Fail("-topics must be at least the number of publishers");
    subFilter += "/+";
  }
  const std::string subSuffix = cfg.topics > 0 ? "/+" : "";
  const int topicShare = cfg.topics > 0 ? cfg.topics / nPubs : 1;
  const std::size_t topicDigits = std::to_string(topicShare).size();  // indices run up to topicShare
  for (int j = 0; j < nSubs; ++j) {
    const int wi = cfg.scenario == Scenario::FanIn ? 0 : j % threads;
    Conn& c = add(wi, Role::Subscriber, j);
    c.filter = filterPerSub ? pubTopicBase + std::to_string(j) + subSuffix : subFilter;
    c.tracks.resize(std::size_t(nPubs));
  }
  for (int i = 0; i < nPubs; ++i) {
    int wi = 0;
    if (cfg.scenario == Scenario::FanIn && threads > 1) wi = 1 + i % (threads - 1);
    if (cfg.scenario == Scenario::Pairs) wi = i % threads;
    auto p = std::make_unique<Pub>();
    p->index = i;
    p->shared = &s;
    p->worker = ws[std::size_t(wi)].get();
    p->rate = cfg.rate > 0 ? cfg.rate / nPubs : 0;
    p->phase = double(i) / nPubs;
    p->ackLimit = std::uint32_t(std::max(1, cfg.window));
    mqtt::Publish m;
    m.QoS = cfg.qos;
    m.Retain = cfg.retain;
    m.Topic = topicPerPub ? pubTopicBase + std::to_string(i) : pubTopicBase;
    if (cfg.topics > 0) {
      p->topicCount = std::uint32_t(topicShare + (i < cfg.topics % nPubs ? 1 : 0));
      p->topicDigits = topicDigits;
      m.Topic += "/" + std::string(topicDigits, '0');
    }
    m.PacketID = cfg.qos > 0 ? 1 : 0;
    m.Payload = mqtt::Bytes::Copy(std::string(cfg.size, 'x'));
    m.Encode(cfg.level, p->tmpl);
    auto hdr = mqtt::ParseFixedHeader(p->tmpl);
    if (!hdr || !*hdr) return Fail("encoding the PUBLISH template failed");
    p->pidOff = (*hdr)->headerLen + 2 + m.Topic.size();
    p->payOff = p->tmpl.size() - cfg.size;
    p->topicOff = (*hdr)->headerLen + 2 + m.Topic.size() - topicDigits;
    Conn& c = add(wi, Role::Publisher, i);
    c.pub = p.get();
    p->conn = &c;
    ws[std::size_t(wi)]->pubs.push_back(p.get());
    s.pubs.push_back(std::move(p));
  }

  RunResult r;
  auto brokerRSS = [&]() -> std::int64_t {
    if (cfg.brokerPid <= 0) return -1;
    auto v = ProcessRSSKiB(cfg.brokerPid);
    return v ? std::int64_t(*v) : -1;
  };
  auto cpuOf = [](pid_t pid) -> std::optional<double> {
    if (pid <= 0) return std::nullopt;
    return ProcessCPUSeconds(pid);
  };
  auto brokerCPU = [&] { return cpuOf(cfg.brokerPid); };
  r.brokerRSSBefore = brokerRSS();

  for (auto& w : ws) {
    Worker* wp = w.get();
    w->thread = std::thread([wp] { wp->ctx.run(); });
    pthread_getcpuclockid(w->thread.native_handle(), &w->cpuClock);
  }
  auto dropped = [&] { return int(sum(ws, [](Worker& w) { return w.dropped.load(); })); };

  // Connects every client of one role, a bounded number at a time on each thread.
  auto connectAll = [&](Role role) {
    std::size_t total = 0;
    for (auto& c : conns) total += c->role() == role;
    if (total == 0) return true;
    const auto doneNow = [&] {
      return sum(ws, [](Worker& w) { return w.connected.load() + w.connectFailed.load(); });
    };
    const std::uint64_t base = doneNow();
    onAll(ws, [role](Worker& w) {
      w.connectQueue.clear();
      w.nextConnect = 0;
      for (Conn* c : w.conns) {
        if (c->role() == role) w.connectQueue.push_back(c);
      }
      w.StartConnects();
    });
    waitFor([&] { return doneNow() - base >= total; }, 30 + double(total) / 200);
    return sum(ws, [](Worker& w) { return w.connectFailed.load(); }) == 0 && doneNow() - base >= total;
  };

  const auto connectStart = Clock::now();
  const auto cpuBeforeConnect = brokerCPU();
  bool ok = true;
  if (cfg.scenario == Scenario::Idle) {
    connectAll(Role::Idle);
  } else {
    ok = connectAll(Role::Subscriber);
    if (ok) {
      onAll(ws, [](Worker& w) {
        for (Conn* c : w.conns) {
          if (c->role() == Role::Subscriber) c->Subscribe();
        }
      });
      ok = waitFor([&] {
        return sum(ws, [](Worker& w) { return w.subscribed.load() + int(w.ackErrors.load()); }) >= std::uint64_t(nSubs);
      }, 30);
      ok = ok && sum(ws, [](Worker& w) { return w.ackErrors.load(); }) == 0;
      if (!ok) s.Fail("subscriptions not acknowledged");
    }
    ok = ok && connectAll(Role::Publisher);
  }
  r.connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  r.connected = int(sum(ws, [](Worker& w) { return w.connected.load(); }));
  r.connectFailed = int(sum(ws, [](Worker& w) { return w.connectFailed.load(); }));

  auto snapshot = [&] {
    Snapshot sn;
    sn.at = Clock::now();
    sn.delivered = sum(ws, [](Worker& w) { return w.received.load(std::memory_order_relaxed); });
    for (auto& p : s.pubs) sn.published += p->sentShared.load(std::memory_order_relaxed);
    sn.brokerCPU = brokerCPU();
    sn.subBrokerCPU = cpuOf(cfg.subBrokerPid);
    for (auto& w : ws) sn.threadCPU.push_back(threadCPUSeconds(w->cpuClock));
    sn.self = SelfCPUSeconds();
    return sn;
  };
  auto measure = [&](const Snapshot& a, const Snapshot& b) {
    r.measured = std::chrono::duration<double>(b.at - a.at).count();
    r.windowDeliveries = b.delivered - a.delivered;
    r.windowPublishes = b.published - a.published;
    if (a.brokerCPU && b.brokerCPU) r.brokerCPU = *b.brokerCPU - *a.brokerCPU;
    if (a.subBrokerCPU && b.subBrokerCPU) r.subBrokerCPU = *b.subBrokerCPU - *a.subBrokerCPU;
    for (std::size_t i = 0; i < ws.size(); ++i) r.genBusiestCPU = std::max(r.genBusiestCPU, b.threadCPU[i] - a.threadCPU[i]);
    r.genCPU = b.self - a.self;
  };

  if (ok && cfg.scenario == Scenario::Idle) {
    // The broker's CPU time is the connecting phase's; holding idle connections costs ~nothing.
    double connectCPU = -1;
    if (auto after = brokerCPU(); after && cpuBeforeConnect) connectCPU = *after - *cpuBeforeConnect;
    const Snapshot a = snapshot();
    sleepSeconds(cfg.duration);
    measure(a, snapshot());
    r.brokerCPU = connectCPU;
    r.brokerRSSAfter = brokerRSS();
  } else if (ok) {
    const std::uint64_t start = nowNs();
    s.publishing.store(true);
    onAll(ws, [start](Worker& w) {
      w.startNs = start;
      w.tickAt = Clock::now();
      w.Tick();
      for (Pub* p : w.pubs) p->Pump();
    });
    sleepSeconds(cfg.warmup);
    s.measuring.store(true);
    const Snapshot a = snapshot();
    sleepSeconds(cfg.duration);
    const Snapshot b = snapshot();
    s.measuring.store(false);
    s.publishing.store(false);
    onAll(ws, [](Worker&) {});  // no publisher is inside Pump any more
    measure(a, b);

    for (auto& p : s.pubs) r.sent += p->sentShared.load();
    r.expected = r.sent * std::uint64_t(s.recipients);
    // Drain: wait for every expected delivery (and, at QoS 1 and 2, every acknowledgement). At QoS 0
    // a broker may drop, so stop once nothing has arrived for a second.
    std::uint64_t last = 0;
    auto lastChange = Clock::now();
    waitFor([&] {
      const std::uint64_t got = sum(ws, [](Worker& w) { return w.received.load(); });
      const std::uint64_t acks = sum(ws, [](Worker& w) { return w.acked.load(); });
      if (got >= r.expected && (cfg.qos == 0 || acks >= r.sent)) return true;
      if (dropped() > 0) return true;
      if (got != last) {
        last = got;
        lastChange = Clock::now();
      } else if (cfg.qos == 0 && Clock::now() - lastChange > std::chrono::seconds(1)) {
        return true;
      }
      return false;
    }, cfg.drain);
    r.brokerRSSAfter = brokerRSS();
  }

  // Close every client, then stop the threads.
  onAll(ws, [](Worker& w) {
    w.ticker.cancel();
    w.pinger.cancel();
    for (Conn* c : w.conns) c->Close();
  });
  waitFor([&] { return sum(ws, [](Worker& w) { return w.closed.load(); }) + std::uint64_t(dropped()) >= conns.size(); }, 3);
  for (auto& w : ws) {
    w->guard.reset();
    w->ctx.stop();
    w->thread.join();
  }

  for (auto& w : ws) {
    r.received += w->received.load();
    r.ackErrors += w->ackErrors.load();
    r.foreign += w->foreign.load();
    r.latency.Merge(w->hist);
  }
  r.dropped = dropped();
  for (auto& c : conns) {
    if (c->role() != Role::Subscriber) continue;
    for (int i = 0; i < nPubs; ++i) {
      const bool edge = cfg.scenario == Scenario::FanIn || cfg.scenario == Scenario::FanOut || i == c->index();
      const SeqTrack& t = c->tracks[std::size_t(i)];
      r.duplicates += t.dups;
      r.reordered += t.reordered;
      if (!edge) {
        r.misrouted += t.unique;
        continue;
      }
      const std::uint64_t sent = s.pubs[std::size_t(i)]->sentShared.load();
      if (sent > t.unique) r.lost += sent - t.unique;
    }
  }
  {
    std::lock_guard lock(s.errMu);
    r.firstError = s.firstError;
  }
  r.completed = ok;
  // Sockets before their io_contexts.
  conns.clear();
  ws.clear();
  return r;
}

}  // namespace qyl::bench
