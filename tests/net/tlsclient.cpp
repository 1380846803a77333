/*
 * A small blocking MQTT client over TLS for tests. Dial connects to loopback and does the
 * handshake, Connect then logs in, and Send and Next exchange whole packets, encoded and decoded
 * at the protocol level in level_. Received bytes gather in buf_ until a packet is complete, so
 * what follows it is kept for the next call. Failures come back as a Status or Result.
 */
#include "net/tlsclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qyl::testing {

namespace {
// Takes the oldest entry off OpenSSL's error queue for this thread, so a second call reports the
// next one.
std::string sslErr() {
  char b[256];
  ERR_error_string_n(ERR_get_error(), b, sizeof b);
  return b;
}
}  // namespace

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing ssl_ does not close
  // it. Nothing calls SSL_shutdown, so the broker sees the connection end without a TLS goodbye.
  if (fd_ >= 0) ::close(fd_);
}

Status TlsClient::DialPlain(std::uint16_t port) {
  // A write to a connection the broker closed is an error to report, not the end of the test.
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ stays set and the destructor closes it.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail("connect failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

Status TlsClient::Dial(std::uint16_t port, const std::string& caFile, const std::string& host, const std::string& alpn) {
  if (auto st = DialPlain(port); !st) return st;
  ctx_ = SSL_CTX_new(TLS_client_method());
  // With an empty caFile neither the certificate chain nor the host name is checked.
  if (!caFile.empty()) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return Fail("ca: " + sslErr());
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (!caFile.empty()) {
    in6_addr ip6;
    in_addr ip4;
    // The parsed addresses are not used; this only tells an IP address from a name, because
    // certificates list the two in different fields and OpenSSL checks them by different calls.
    if (inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set1_host(ssl_, host.c_str());
    }
  }
  if (!alpn.empty()) {
    // ALPN wants each protocol name preceded by its length in one byte: "mqtt" becomes 04 and the
    // four letters.
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  // Keeps a silent server from blocking the handshake for good: a read gives up after 5 seconds.
  // It stays in force for later reads.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_connect(ssl_) != 1) return Fail("handshake: " + sslErr());
  return {};
}

std::string TlsClient::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  // The name is not NUL-terminated, so its length is needed; p stays null when no protocol was
  // agreed.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

Status TlsClient::Send(const mqtt::Packet& p) {
  auto bytes = mqtt::EncodePacket(p, level_);
  size_t n = 0;
  if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1 || n != bytes.size()) return Fail("write: " + sslErr());
  return {};
}

Result<mqtt::Packet> TlsClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Made anew on each turn, as appending to buf_ may move its memory.
    auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf_.data()), buf_.size());
    auto fh = mqtt::ParseFixedHeader(span);
    if (!fh) return Fail(fh.error());
    // An empty optional means that the header itself is still incomplete, which is no error: read
    // more and parse again.
    if (fh->has_value() && buf_.size() >= (*fh)->total()) {
      const auto& h = **fh;
      // Copied before the erase, which shifts the bytes that span points to.
      auto body = mqtt::Bytes::Copy(span.subspan(h.headerLen, h.remaining));
      buf_.erase(0, h.total());
      return mqtt::DecodePacket(h.type, h.flags, std::move(body), level_);
    }
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling while some
    // are pending could time out with data at hand.
    if (SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("timeout");
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) != 1) return Fail("timeout");
    }
    char tmp[16384];
    size_t n = 0;
    if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) != 1) return Fail("closed");
    buf_.append(tmp, n);
  }
}

Status TlsClient::Connect(const std::string& clientID) {
  mqtt::Connect c;
  c.Version = level_;
  c.CleanStart = true;
  c.KeepAlive = 30;
  c.ClientID = clientID;
  if (auto st = Send(c); !st) return st;
  auto p = Next();
  if (!p) return Fail(p.error());
  auto* ack = std::get_if<mqtt::Connack>(&*p);
  if (!ack) return Fail("expected CONNACK");
  // The code is printed in decimal: 0x87 reads as CONNACK 135.
  if (ack->ReasonCode != 0) return Fail("CONNACK " + std::to_string(ack->ReasonCode));
  return {};
}

// Reads the raw socket and throws the data away, past OpenSSL and buf_, so Next cannot be used
// afterwards. End of stream and a reset both count as closed.
bool TlsClient::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) != 1) return false;
    char tmp[4096];
    if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
  }
}

}  // namespace qyl::testing
