// A small blocking MQTT client over TLS for tests: OpenSSL on a plain socket, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/codec.hpp"
#include "mqtt/packets.hpp"
#include "util/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qyl::testing {

class TlsClient {
 public:
  explicit TlsClient(std::uint8_t level = mqtt::Level5) : level_(level) {}
  ~TlsClient();

  // Connects to 127.0.0.1:port and runs the handshake. With `caFile` the server's certificate
  // must chain to it and name `host`; `alpn` is offered when not empty.
  Status Dial(std::uint16_t port, const std::string& caFile = "", const std::string& host = "127.0.0.1",
              const std::string& alpn = "");
  // The TCP connection only, no handshake.
  Status DialPlain(std::uint16_t port);

  Status Send(const mqtt::Packet& p);
  // The next packet; an error on time-out, close or a decode failure.
  Result<mqtt::Packet> Next(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Sends CONNECT (clean start, the given id) and expects CONNACK 0.
  Status Connect(const std::string& clientID);
  // True when the peer closes within `timeout` (whatever it sends first is skipped).
  bool ClosedWithin(std::chrono::milliseconds timeout);

  std::string Alpn() const;
  int fd() const { return fd_; }

 private:
  std::uint8_t level_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace qyl::testing
