// TLS over a network thread's TCP socket. A TlsConn is a Conn like TcpConn: the broker reads and
// writes it the same way. OpenSSL runs the handshake. A server connection that ends up on TLS 1.3
// then takes its application traffic secrets and seals and opens its records itself
// (Tls13Records), and OpenSSL's per-connection state (about 13 KiB) is freed: an idle TLS
// connection costs its TCP socket and about 200 bytes of keys. A server connection on TLS 1.2
// stays with OpenSSL, which reads and writes memory that the connection moves to and from the
// socket; the client side (bridges) has OpenSSL drive the non-blocking socket itself. OpenSSL's
// record buffers are released while idle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/conn.hpp"
#include "net/tlsrecords.hpp"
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

// OpenSSL's key log callback of server contexts (hands a handshake its traffic secrets).
void TlsKeyLog(const SSL* ssl, const char* line);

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
  void AsyncWaitReadableWake(Wake wake) override;
  size_t ReadSome(std::span<std::uint8_t> buf, error_code& ec) override;
  void AsyncWrite(asio::const_buffer buf, Done done) override;
  void Cancel() override;
  void Close() override;
  void ShutdownSend() override;
  std::string RemoteAddr() const override;

  // True once the handshake handed the records to this connection (a TLS 1.3 server connection).
  bool OwnsRecords() const { return rec_ != nullptr; }
  // The negotiated application protocol; empty when none.
  std::string AlpnProtocol() const;
  // The negotiated protocol version ("TLSv1.3").
  std::string Version() const;

 private:
  // Bytes held between calls: allocated only while there are some.
  struct Held {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t pos = 0, end = 0;
    std::size_t size() const { return end - pos; }
    const std::uint8_t* begin() const { return data.get() + pos; }
    void assign(const std::uint8_t* p, std::size_t n);
    void append(const std::uint8_t* p, std::size_t n);
    void consume(std::size_t n);
  };
  struct Handshake;
  friend void TlsKeyLog(const SSL* ssl, const char* line);

  TlsConn(Socket sock, SSL* ssl);
  static Result<std::unique_ptr<TlsConn>> attach(const TlsContext& ctx, Socket sock);
  // Waits until the socket can do what OpenSSL asked for, then calls `next`.
  void waitFor(int sslError, Done next);
  void handshakeStep(Done done);
  // What OpenSSL wrote to memory (a server connection's) moved to out_; returns the protected
  // records among it.
  std::size_t takeOpenSslOutput();
  // At a server's handshake end: our own records when the connection allows, else OpenSSL's.
  void finishServerHandshake(std::size_t recordsSent);
  // One read of the socket into OpenSSL's memory input (a server connection's).
  error_code feedFromSocket();
  size_t readFed(std::span<std::uint8_t> buf, error_code& ec);
  // Swaps an emptied memory BIO that grew large for a new one.
  void trimBios();
  void sendCloseNotify(bool final);
  // Writes out_ without waiting; would_block when the socket is full.
  void drainOut(error_code& ec);
  // Writes all of out_, waiting as needed, then calls `next` with `result` (or the write error).
  void flushThen(error_code result, Done next);
  void writeStep(asio::const_buffer buf, size_t done, Done cb);
  void sealStep(asio::const_buffer buf, size_t done, Done cb);
  size_t readRecords(std::span<std::uint8_t> buf, error_code& ec);
  bool recordWaiting() const;
  // Our own records: something a reader gets without waiting (bytes, a whole record, the end).
  bool recordsReady() const;
  // OpenSSL's outcome of a call that returned `ret`, as an error code (want_read / want_write as
  // would_block, a clean or abrupt close as eof).
  error_code outcome(int ret, int& sslError);

  Socket sock_;
  SSL* ssl_;                             // null once the records are our own
  std::unique_ptr<Tls13Records> rec_;    // our own records, once the handshake is over
  std::unique_ptr<Handshake> hs_;        // a server's handshake in progress
  Held in_;                              // received records not yet opened (a partial one, or no room)
  Held plain_;                           // opened bytes the last reader had no room for
  Held out_;                             // bytes for the socket that it had no room for
  std::string alpn_;                     // kept from OpenSSL when its state goes
  bool fed_ = false;  // a server connection left with OpenSSL: it reads and writes memory
  bool handshaken_ = false;
  bool closed_ = false;
  bool sentClose_ = false;       // our close_notify went (or was tried)
  bool peerClosed_ = false;      // our own records: close_notify (or a fatal alert) came
  bool socketEnded_ = false;     // the socket reached end of stream (our own records, or fed)
  bool readWantsWrite_ = false;  // the last read needed the socket to be writable first
  bool readBlocked_ = false;     // the last read needed more bytes from the socket
};

// An OpenSSL error code as an error_code in Asio's SSL category (its message is OpenSSL's
// reason text).
error_code SslError(unsigned long err);

}  // namespace qyl::net
