// TLS over a network thread's TCP socket, with OpenSSL driving the non-blocking socket directly.
// A TlsConn is a Conn like TcpConn: the broker reads and writes it the same way. While a
// connection is idle OpenSSL keeps no record buffers (they are released once drained), so an idle
// TLS connection costs little more than its TCP socket and OpenSSL's connection state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/conn.hpp"
#include "util/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qyl::net {

// One OpenSSL context: a server's certificate and settings, or a client's trust settings. Shared by
// every connection made from it (each connection holds a reference inside OpenSSL).
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server context: the certificate chain and key from PEM files, TLS 1.2 at least, no client
  // certificates. `alpn` lists the application protocols served, in order of preference: a
  // client offering one of them gets it; a client offering none of them (or no ALPN at all)
  // connects without a protocol. Errors carry OpenSSL's reason.
  static Result<std::shared_ptr<TlsContext>> Server(const std::string& certFile, const std::string& keyFile,
                                                    std::vector<std::string> alpn);
  // A client context, TLS 1.2 at least. With `verify`, servers are checked against `caFile` (PEM),
  // or the system's CA paths when it is empty.
  static Result<std::shared_ptr<TlsContext>> Client(bool verify, const std::string& caFile = "");

  SSL_CTX* native() const { return ctx_; }
  bool verifies() const { return verify_; }
  // The protocols a server context answers, in wire form (length-prefixed names).
  const std::string& alpnWire() const { return alpn_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  bool verify_ = false;
  std::string alpn_;
};

class TlsConn final : public Conn {
 public:
  using Socket = TcpConn::Socket;

  // A server connection; the handshake runs on the first wait for readable bytes, so it is covered
  // by whatever deadline the reader has.
  static Result<std::unique_ptr<TlsConn>> Accept(const TlsContext& ctx, Socket sock);
  // A client connection to `host` (the name the certificate must carry when the context verifies;
  // sent as SNI unless it is an IP address). Call AsyncHandshake before anything else.
  static Result<std::unique_ptr<TlsConn>> Connect(const TlsContext& ctx, Socket sock, const std::string& host);
  ~TlsConn() override;

  // Runs the handshake to its end (a no-op once done). Errors carry OpenSSL's reason, the
  // certificate check's reason when that failed.
  void AsyncHandshake(Done done);

  Executor_ Executor() override { return sock_.get_executor(); }
  void AsyncWaitReadable(Done done) override;
  size_t ReadSome(std::span<std::uint8_t> buf, error_code& ec) override;
  void AsyncWrite(asio::const_buffer buf, Done done) override;
  void Cancel() override;
  void Close() override;
  std::string RemoteAddr() const override;

  // The negotiated application protocol; empty when none.
  std::string AlpnProtocol() const;
  // The negotiated protocol version ("TLSv1.3").
  std::string Version() const;

 private:
  TlsConn(Socket sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {}
  static Result<std::unique_ptr<TlsConn>> attach(const TlsContext& ctx, Socket sock);
  // Waits until the socket can do what OpenSSL asked for, then calls `next`.
  void waitFor(int sslError, Done next);
  void handshakeStep(Done done);
  void writeStep(asio::const_buffer buf, size_t done, Done cb);
  // OpenSSL's outcome of a call that returned `ret`, as an error code (want_read / want_write as
  // would_block, a clean or abrupt close as eof).
  error_code outcome(int ret, int& sslError);

  Socket sock_;
  SSL* ssl_;
  bool handshaken_ = false;
  bool closed_ = false;
  bool readWantsWrite_ = false;  // the last read needed the socket to be writable first
  bool readBlocked_ = false;     // the last read needed more bytes from the socket
};

// An OpenSSL error code as an error_code in Asio's SSL category (its message is OpenSSL's
// reason text).
error_code SslError(unsigned long err);

}  // namespace qyl::net
