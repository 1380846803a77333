#include "net/tls.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

namespace qyl::net {

error_code SslError(unsigned long err) {
  return error_code(static_cast<int>(err), asio::error::get_ssl_category());
}

namespace {

// OpenSSL's text for the most recent error of this thread, cleared afterwards.
std::string lastSslText(const std::string& fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The ALPN list a server context answers with, kept with the SSL_CTX itself: a handshake may
// still run after the TlsContext object is gone (each connection holds the SSL_CTX).
int alpnIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return idx;
}

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  auto* served = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpnIndex()));
  if (!served || served->empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(served->data()),
                            static_cast<unsigned>(served->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // No protocol in common (an MQTT client offering "mqtt", say): go on without one rather
    // than fail the handshake.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// What every context shares: TLS 1.2 at least, buffers released while a connection is idle,
// writes that may stop part-way on a full socket and resume from where they stopped.
SSL_CTX* newContext(const SSL_METHOD* method) {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE once the peer has gone and
  // would end the process; the failed write is handled where it returns.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  SSL_CTX* c = SSL_CTX_new(method);
  if (!c) return nullptr;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return c;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::Server(const std::string& certFile, const std::string& keyFile,
                                                       std::vector<std::string> alpn) {
  ERR_clear_error();
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->ctx_ = newContext(TLS_server_method());
  if (!t->ctx_) return Fail(lastSslText("cannot create TLS context"));
  SSL_CTX* c = t->ctx_;
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions resume from tickets the client keeps; a server-side cache would hold a session per
  // connection.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 1);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Whole records are read at once (fewer system calls); the buffer still goes once drained.
  SSL_CTX_set_read_ahead(c, 1);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1)
    return Fail(certFile + ": " + lastSslText("cannot read certificate"));
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(keyFile + ": " + lastSslText("cannot read private key"));
  if (SSL_CTX_check_private_key(c) != 1) return Fail("private key does not match certificate");
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) continue;
    t->alpn_.push_back(static_cast<char>(p.size()));
    t->alpn_ += p;
  }
  if (!t->alpn_.empty()) {
    SSL_CTX_set_ex_data(c, alpnIndex(), new std::string(t->alpn_));
    SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  }
  return t;
}

Result<std::shared_ptr<TlsContext>> TlsContext::Client(bool verify, const std::string& caFile) {
  ERR_clear_error();
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->ctx_ = newContext(TLS_client_method());
  if (!t->ctx_) return Fail(lastSslText("cannot create TLS context"));
  t->verify_ = verify;
  if (verify) {
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, nullptr);
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(t->ctx_)
                            : SSL_CTX_load_verify_locations(t->ctx_, caFile.c_str(), nullptr);
    if (ok != 1) return Fail("loading CA certificates: " + lastSslText("failed"));
  } else {
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_NONE, nullptr);
  }
  return t;
}

// ---------------------------------------------------------------- connection

Result<std::unique_ptr<TlsConn>> TlsConn::attach(const TlsContext& ctx, Socket sock) {
  error_code ec;
  sock.non_blocking(true, ec);
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.native());
  if (!ssl) return Fail(lastSslText("cannot create TLS connection"));
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(sock), ssl));
  if (SSL_set_fd(ssl, static_cast<int>(c->sock_.native_handle())) != 1)
    return Fail(lastSslText("cannot attach TLS to the socket"));
  return c;
}

Result<std::unique_ptr<TlsConn>> TlsConn::Accept(const TlsContext& ctx, Socket sock) {
  auto c = attach(ctx, std::move(sock));
  if (c) SSL_set_accept_state((*c)->ssl_);
  return c;
}

Result<std::unique_ptr<TlsConn>> TlsConn::Connect(const TlsContext& ctx, Socket sock, const std::string& host) {
  auto c = attach(ctx, std::move(sock));
  if (!c) return c;
  SSL* ssl = (*c)->ssl_;
  SSL_set_connect_state(ssl);
  const bool ip = isIPLiteral(host);
  // SNI carries host names only.
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return Fail(lastSslText("cannot set the server name"));
  if (ctx.verifies()) {
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) return Fail(lastSslText("cannot set the host to verify"));
  }
  return c;
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

error_code TlsConn::outcome(int ret, int& sslError) {
  const int sysErr = errno;
  sslError = SSL_get_error(ssl_, ret);
  switch (sslError) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      if (unsigned long e = ERR_get_error()) return SslError(e);
      if (sysErr == 0) return asio::error::eof;
      return error_code(sysErr, boost::system::system_category());
    }
    default: {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (e == 0) return asio::error::fault;
      return SslError(e);
    }
  }
}

void TlsConn::waitFor(int sslError, Done next) {
  sock_.async_wait(sslError == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                   std::move(next));
}

namespace {
// Completions go through the event loop, never inline from the call that started them.
void complete(asio::io_context::executor_type ex, Done done, error_code ec) {
  asio::post(ex, [d = std::move(done), ec]() mutable { d(ec); });
}
}  // namespace

void TlsConn::AsyncHandshake(Done done) {
  if (handshaken_) return complete(Executor(), std::move(done), {});
  handshakeStep(std::move(done));
}

void TlsConn::handshakeStep(Done done) {
  if (closed_) return complete(Executor(), std::move(done), asio::error::operation_aborted);
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshaken_ = true;
    return complete(Executor(), std::move(done), {});
  }
  int e = 0;
  error_code ec = outcome(r, e);
  if (ec == asio::error::would_block) {
    waitFor(e, [this, d = std::move(done)](error_code wec) mutable {
      if (wec) return d(wec);
      handshakeStep(std::move(d));
    });
    return;
  }
  // A failed certificate check names its reason rather than the generic handshake failure.
  if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK && SSL_is_server(ssl_) == 0) {
    ec = error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                    asio::error::get_ssl_category());
  }
  complete(Executor(), std::move(done), ec);
}

void TlsConn::AsyncWaitReadable(Done done) {
  if (!handshaken_) {
    handshakeStep([this, d = std::move(done)](error_code ec) mutable {
      if (ec) return d(ec);
      AsyncWaitReadable(std::move(d));
    });
    return;
  }
  if (closed_) return complete(Executor(), std::move(done), asio::error::operation_aborted);
  // Decrypted bytes, or whole records read ahead, are waiting inside OpenSSL: the socket may
  // have nothing more to say.
  if (SSL_pending(ssl_) > 0 || (SSL_has_pending(ssl_) && !readBlocked_)) {
    return complete(Executor(), std::move(done), {});
  }
  sock_.async_wait(readWantsWrite_ ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                   longLived(std::move(done)));
}

size_t TlsConn::ReadSome(std::span<std::uint8_t> buf, error_code& ec) {
  if (closed_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  if (!handshaken_) {
    ec = asio::error::would_block;
    return 0;
  }
  ERR_clear_error();
  size_t n = 0;
  const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  readWantsWrite_ = false;
  readBlocked_ = false;
  if (r == 1) {
    ec = {};
    return n;
  }
  int e = 0;
  ec = outcome(r, e);
  readWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
  readBlocked_ = e == SSL_ERROR_WANT_READ;
  return 0;
}

void TlsConn::AsyncWrite(asio::const_buffer buf, Done done) { writeStep(buf, 0, std::move(done)); }

void TlsConn::writeStep(asio::const_buffer buf, size_t off, Done cb) {
  const auto* data = static_cast<const std::uint8_t*>(buf.data());
  while (off < buf.size()) {
    if (closed_) return complete(Executor(), std::move(cb), asio::error::operation_aborted);
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_write_ex(ssl_, data + off, buf.size() - off, &n);
    if (r == 1) {
      off += n;
      continue;
    }
    int e = 0;
    error_code ec = outcome(r, e);
    if (ec != asio::error::would_block) return complete(Executor(), std::move(cb), ec);
    waitFor(e, [this, buf, off, d = std::move(cb)](error_code wec) mutable {
      if (wec) return d(wec);
      writeStep(buf, off, std::move(d));
    });
    return;
  }
  complete(Executor(), std::move(cb), {});
}

void TlsConn::Cancel() {
  error_code ec;
  sock_.cancel(ec);
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  if (handshaken_) {
    // One attempt at a close_notify; the socket closes whether or not it went out.
    ERR_clear_error();
    SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_both, ec);
  sock_.close(ec);
}

std::string TlsConn::RemoteAddr() const { return RemoteAddrOf(sock_); }

std::string TlsConn::AlpnProtocol() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string TlsConn::Version() const { return SSL_get_version(ssl_); }

}  // namespace qyl::net
