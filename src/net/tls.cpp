#include "net/tls.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "util/hex.hpp"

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
  SSL_CTX_set_keylog_callback(c, TlsKeyLog);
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

// A server handshake's application traffic secrets, as OpenSSL's key log hands them over.
struct TlsConn::Handshake {
  std::uint8_t client[Tls13Records::kMaxSecret];
  std::uint8_t server[Tls13Records::kMaxSecret];
  std::size_t clientLen = 0, serverLen = 0;
  ~Handshake() {
    OPENSSL_cleanse(client, sizeof client);
    OPENSSL_cleanse(server, sizeof server);
  }
};

namespace {

// Reads the secret of a key log line ("LABEL <client random> <secret>", in hex) into `out`; its
// length, or 0 when the line does not parse.
std::size_t secretOf(std::string_view line, std::uint8_t* out, std::size_t cap) {
  const auto sp = line.rfind(' ');
  if (sp == std::string_view::npos) return 0;
  const std::string_view hex = line.substr(sp + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > cap) return 0;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return hex.size() / 2;
}

}  // namespace

// The key log is how OpenSSL hands out a TLS 1.3 connection's traffic secrets. They are kept
// in memory only, for the connection that made them, and never written anywhere.
void TlsKeyLog(const SSL* ssl, const char* line) {
  auto* hs = static_cast<TlsConn::Handshake*>(SSL_get_app_data(ssl));
  if (!hs || !line) return;
  const std::string_view l(line);
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    hs->clientLen = secretOf(l, hs->client, sizeof hs->client);
  } else if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    hs->serverLen = secretOf(l, hs->server, sizeof hs->server);
  }
}

void TlsConn::Held::assign(const std::uint8_t* p, std::size_t n) {
  data.reset();
  pos = end = 0;
  append(p, n);
}

void TlsConn::Held::append(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  auto nd = std::make_unique_for_overwrite<std::uint8_t[]>(size() + n);
  if (size() > 0) std::memcpy(nd.get(), begin(), size());
  std::memcpy(nd.get() + size(), p, n);
  end = size() + n;
  pos = 0;
  data = std::move(nd);
}

void TlsConn::Held::consume(std::size_t n) {
  pos += n;
  if (pos >= end) {
    data.reset();
    pos = end = 0;
  }
}

TlsConn::TlsConn(Socket sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {}

Result<std::unique_ptr<TlsConn>> TlsConn::attach(const TlsContext& ctx, Socket sock) {
  error_code ec;
  sock.non_blocking(true, ec);
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.native());
  if (!ssl) return Fail(lastSslText("cannot create TLS connection"));
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(sock), ssl));
}

Result<std::unique_ptr<TlsConn>> TlsConn::Accept(const TlsContext& ctx, Socket sock) {
  auto c = attach(ctx, std::move(sock));
  if (!c) return c;
  TlsConn& t = **c;
  // OpenSSL reads and writes memory; the connection moves the bytes to and from the socket. It
  // takes one record at a time from what was read, so after the client's Finished the rest (the
  // client's first application records) is still there for us; and the records it seals after
  // the handshake can be counted.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return Fail(lastSslText("cannot attach TLS to the socket"));
  }
  BIO_set_mem_eof_return(rbio, -1);  // empty means "more to come", not the end
  SSL_set_bio(t.ssl_, rbio, wbio);
  SSL_set_read_ahead(t.ssl_, 0);
  t.fed_ = true;
  t.hs_ = std::make_unique<Handshake>();
  SSL_set_app_data(t.ssl_, t.hs_.get());
  SSL_set_accept_state(t.ssl_);
  return c;
}

Result<std::unique_ptr<TlsConn>> TlsConn::Connect(const TlsContext& ctx, Socket sock, const std::string& host) {
  auto c = attach(ctx, std::move(sock));
  if (!c) return c;
  SSL* ssl = (*c)->ssl_;
  if (SSL_set_fd(ssl, static_cast<int>((*c)->sock_.native_handle())) != 1)
    return Fail(lastSslText("cannot attach TLS to the socket"));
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

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
}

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

// Per network thread: records read from the socket are opened here, and records sealed here
// go to the socket, so a connection holds bytes only while the socket cannot take them or a
// reader has no room for them.
constexpr std::size_t kSealSegment = 64 * 1024;
constexpr std::size_t kOpenScratch = 64 * 1024 + Tls13Records::kHeader + Tls13Records::kMaxCipher;
std::uint8_t* sealScratch() {
  thread_local auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(Tls13Records::SealedSize(kSealSegment));
  return buf.get();
}
std::uint8_t* openScratch() {
  thread_local auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kOpenScratch);
  return buf.get();
}
}  // namespace

void TlsConn::drainOut(error_code& ec) {
  ec = {};
  while (out_.size() > 0) {
    const std::size_t n = sock_.write_some(asio::buffer(out_.begin(), out_.size()), ec);
    if (ec) return;
    out_.consume(n);
  }
}

void TlsConn::flushThen(error_code result, Done next) {
  if (closed_) return next(asio::error::operation_aborted);
  error_code ec;
  drainOut(ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    sock_.async_wait(asio::socket_base::wait_write, [this, result, d = std::move(next)](error_code wec) mutable {
      if (wec) return d(wec);
      flushThen(result, std::move(d));
    });
    return;
  }
  next(ec ? ec : result);
}

namespace {
// A memory BIO keeps the largest buffer it ever held. One the connection has emptied is swapped
// for a new one past this size, so an idle connection left with OpenSSL does not keep a
// burst's worth of bytes.
constexpr std::size_t kKeepBio = 16 * 1024;
bool oversized(BIO* b) {
  BUF_MEM* m = nullptr;
  BIO_get_mem_ptr(b, &m);
  return m && m->max > kKeepBio;
}
}  // namespace

void TlsConn::trimBios() {
  if (BIO* w = SSL_get_wbio(ssl_); BIO_ctrl_pending(w) == 0 && oversized(w)) {
    if (BIO* nb = BIO_new(BIO_s_mem())) SSL_set0_wbio(ssl_, nb);
  }
  if (BIO* r = SSL_get_rbio(ssl_); !socketEnded_ && BIO_ctrl_pending(r) == 0 && oversized(r)) {
    if (BIO* nb = BIO_new(BIO_s_mem())) {
      BIO_set_mem_eof_return(nb, -1);
      SSL_set0_rbio(ssl_, nb);
    }
  }
}

std::size_t TlsConn::takeOpenSslOutput() {
  BIO* wbio = SSL_get_wbio(ssl_);
  char* p = nullptr;
  const long n = BIO_get_mem_data(wbio, &p);
  if (n <= 0) return 0;
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  std::size_t records = 0;
  for (std::size_t i = 0; i + Tls13Records::kHeader <= static_cast<std::size_t>(n);) {
    if (b[i] == 23) ++records;
    i += Tls13Records::kHeader + ((std::size_t(b[i + 3]) << 8) | b[i + 4]);
  }
  out_.append(b, static_cast<std::size_t>(n));
  (void)BIO_reset(wbio);
  return records;
}

void TlsConn::finishServerHandshake(std::size_t recordsSent) {
  std::unique_ptr<Handshake> hs = std::move(hs_);
  SSL_set_app_data(ssl_, nullptr);
  Tls13Records::Suite suite;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (SSL_version(ssl_) == TLS1_3_VERSION && cipher && Tls13Records::SuiteOf(SSL_CIPHER_get_id(cipher), suite) &&
      hs->clientLen == Tls13Records::SecretSize(suite) && hs->serverLen == hs->clientLen && SSL_has_pending(ssl_) == 0) {
    // The records OpenSSL sealed after the handshake (its session tickets) used the first
    // sequence numbers of our key.
    rec_ = std::make_unique<Tls13Records>(suite, hs->client, hs->server, recordsSent);
    alpn_ = AlpnProtocol();
    // What the client sent after its Finished.
    char* p = nullptr;
    const long n = BIO_get_mem_data(SSL_get_rbio(ssl_), &p);
    if (n > 0) in_.assign(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
    SSL_free(ssl_);
    ssl_ = nullptr;
    fed_ = false;
  }
  // Otherwise OpenSSL keeps the connection, still fed through memory.
}

error_code TlsConn::feedFromSocket() {
  std::uint8_t* s = openScratch();
  error_code ec;
  const std::size_t n = sock_.read_some(asio::buffer(s, kOpenScratch), ec);
  if (ec == asio::error::eof) {
    BIO_set_mem_eof_return(SSL_get_rbio(ssl_), 0);  // OpenSSL now sees the end
    socketEnded_ = true;
    return {};
  }
  if (ec) return ec;
  if (BIO_write(SSL_get_rbio(ssl_), s, static_cast<int>(n)) != static_cast<int>(n)) return asio::error::no_memory;
  return {};
}

void TlsConn::AsyncHandshake(Done done) {
  if (handshaken_) return complete(Executor(), std::move(done), {});
  handshakeStep(std::move(done));
}

void TlsConn::handshakeStep(Done done) {
  if (closed_) return complete(Executor(), std::move(done), asio::error::operation_aborted);
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  const std::size_t sealed = fed_ ? takeOpenSslOutput() : 0;
  if (r == 1) {
    handshaken_ = true;
    if (hs_) finishServerHandshake(sealed);
    // Through the event loop even when the flight leaves at once.
    return flushThen({}, [this, d = std::move(done)](error_code ec) mutable { complete(Executor(), std::move(d), ec); });
  }
  int e = 0;
  error_code ec = outcome(r, e);
  if (ec == asio::error::would_block) {
    auto next = [this, e, d = std::move(done)](error_code fec) mutable {
      if (fec) return d(fec);
      waitFor(e, [this, d = std::move(d)](error_code wec) mutable {
        if (wec) return d(wec);
        if (fed_) {
          if (error_code rec = feedFromSocket(); rec && rec != asio::error::would_block) return d(rec);
        }
        handshakeStep(std::move(d));
      });
    };
    if (out_.size() == 0) return next({});
    return flushThen({}, std::move(next));
  }
  // A failed certificate check names its reason rather than the generic handshake failure.
  if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK && SSL_is_server(ssl_) == 0) {
    ec = error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                    asio::error::get_ssl_category());
  }
  // The alert OpenSSL wrote, if any, goes out once; the handshake fails either way.
  error_code ignored;
  drainOut(ignored);
  complete(Executor(), std::move(done), ec);
}

bool TlsConn::recordWaiting() const {
  error_code ec;
  const std::size_t need = Tls13Records::RecordSize(in_.begin(), in_.size(), ec);
  return ec || (need > 0 && need <= in_.size());
}

bool TlsConn::recordsReady() const {
  return plain_.size() > 0 || peerClosed_ || socketEnded_ || recordWaiting();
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
  if (rec_) {
    if (recordsReady()) return complete(Executor(), std::move(done), {});
    sock_.async_wait(asio::socket_base::wait_read, longLived(std::move(done)));
    return;
  }
  if (fed_) {
    // Decrypted bytes, or read bytes OpenSSL has not looked at yet (a part of a record it has
    // already taken in does not count: it needs more from the socket).
    if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0) {
      return complete(Executor(), std::move(done), {});
    }
    sock_.async_wait(asio::socket_base::wait_read, longLived(std::move(done)));
    return;
  }
  // Decrypted bytes, or whole records read ahead, are waiting inside OpenSSL: the socket may
  // have nothing more to say.
  if (SSL_pending(ssl_) > 0 || (SSL_has_pending(ssl_) && !readBlocked_)) {
    return complete(Executor(), std::move(done), {});
  }
  sock_.async_wait(readWantsWrite_ ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                   longLived(std::move(done)));
}

void TlsConn::AsyncWaitReadableWake(Wake wake) {
  // The wait an idle connection on our own records holds; any other case takes the general path.
  if (rec_ && !closed_ && !recordsReady()) {
    sock_.async_wait(asio::socket_base::wait_read, longLived(std::move(wake)));
    return;
  }
  AsyncWaitReadable(Done(std::move(wake)));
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
  if (rec_) return readRecords(buf, ec);
  if (fed_) return readFed(buf, ec);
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

size_t TlsConn::readRecords(std::span<std::uint8_t> buf, error_code& ec) {
  ec = {};
  if (plain_.size() > 0) {
    const std::size_t n = std::min(plain_.size(), buf.size());
    std::memcpy(buf.data(), plain_.begin(), n);
    plain_.consume(n);
    return n;
  }
  if (peerClosed_) {
    ec = asio::error::eof;
    return 0;
  }
  std::uint8_t* s = openScratch();
  std::size_t have = in_.size();
  if (have > 0) std::memcpy(s, in_.begin(), have);
  in_.consume(have);
  // The socket is read only when no whole record is here yet, so the scratch always has room.
  error_code rec;
  std::size_t need = Tls13Records::RecordSize(s, have, rec);
  if (rec) {
    ec = rec;
    return 0;
  }
  if ((need == 0 || need > have) && !socketEnded_) {
    const std::size_t n = sock_.read_some(asio::buffer(s + have, kOpenScratch - have), rec);
    if (rec == asio::error::eof) {
      socketEnded_ = true;  // the whole records before it still count
    } else if (rec && rec != asio::error::would_block && rec != asio::error::try_again) {
      ec = rec;
      return 0;
    }
    have += n;
  }
  std::size_t pos = 0, out = 0;
  while (out < buf.size()) {
    need = Tls13Records::RecordSize(s + pos, have - pos, rec);
    if (rec) {
      ec = rec;
      return 0;
    }
    if (need == 0 || need > have - pos) break;
    std::uint8_t* p = nullptr;
    std::size_t len = 0;
    const auto kind = rec_->Open(s + pos, need, p, len, rec);
    pos += need;
    if (rec) {
      ec = rec;
      return 0;
    }
    if (kind == Tls13Records::Kind::Closed) {
      peerClosed_ = true;
      pos = have;  // nothing after a close_notify counts
      break;
    }
    if (kind == Tls13Records::Kind::Data) {
      const std::size_t take = std::min(len, buf.size() - out);
      std::memcpy(buf.data() + out, p, take);
      out += take;
      if (take < len) plain_.assign(p + take, len - take);
    }
  }
  if (pos < have && !peerClosed_) in_.assign(s + pos, have - pos);
  if (out > 0) return out;
  const bool ended = peerClosed_ || (socketEnded_ && !recordWaiting());
  ec = ended ? error_code(asio::error::eof) : error_code(asio::error::would_block);
  return 0;
}

size_t TlsConn::readFed(std::span<std::uint8_t> buf, error_code& ec) {
  std::size_t out = 0;
  bool fed = false;
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf.data() + out, buf.size() - out, &n);
    // Whatever OpenSSL wrote meanwhile (an alert) goes out behind what was queued.
    if (BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0) {
      takeOpenSslOutput();
      error_code ignored;
      drainOut(ignored);
    }
    if (r == 1) {
      out += n;
      if (out == buf.size()) break;
      continue;
    }
    int e = 0;
    error_code rec = outcome(r, e);
    if (rec == asio::error::would_block && e == SSL_ERROR_WANT_READ && !fed) {
      // One read of the socket per call, so a busy peer cannot keep one reader here forever.
      fed = true;
      rec = feedFromSocket();
      if (!rec) continue;
    }
    if (out > 0) break;
    trimBios();
    ec = rec;
    return 0;
  }
  trimBios();
  ec = {};
  return out;
}

void TlsConn::AsyncWrite(asio::const_buffer buf, Done done) {
  if (rec_ || fed_) return sealStep(buf, 0, std::move(done));
  writeStep(buf, 0, std::move(done));
}

void TlsConn::sealStep(asio::const_buffer buf, size_t off, Done cb) {
  const auto* data = static_cast<const std::uint8_t*>(buf.data());
  for (;;) {
    if (closed_) return complete(Executor(), std::move(cb), asio::error::operation_aborted);
    if (out_.size() > 0) {
      // What the socket had no room for goes first; flushThen comes back here once it has.
      return flushThen({}, [this, buf, off, d = std::move(cb)](error_code fec) mutable {
        if (fec) return complete(Executor(), std::move(d), fec);
        sealStep(buf, off, std::move(d));
      });
    }
    if (off == buf.size()) return complete(Executor(), std::move(cb), {});
    error_code ec;
    std::size_t seg = std::min(buf.size() - off, kSealSegment);
    const std::uint8_t* s = nullptr;
    std::size_t n = 0;
    if (rec_) {
      std::uint8_t* scratch = sealScratch();
      n = rec_->Seal(data + off, seg, scratch, ec);
      s = scratch;
    } else {
      // OpenSSL seals into memory (it never waits there); the bytes go from there to the socket.
      ERR_clear_error();
      const int r = SSL_write_ex(ssl_, data + off, seg, &seg);
      if (r != 1) {
        int e = 0;
        ec = outcome(r, e);
      } else {
        char* p = nullptr;
        n = static_cast<std::size_t>(std::max(0L, BIO_get_mem_data(SSL_get_wbio(ssl_), &p)));
        s = reinterpret_cast<const std::uint8_t*>(p);
      }
    }
    if (ec) return complete(Executor(), std::move(cb), ec);
    off += seg;
    std::size_t sent = 0;
    while (sent < n) {
      const std::size_t w = sock_.write_some(asio::buffer(s + sent, n - sent), ec);
      if (ec) break;
      sent += w;
    }
    if (sent < n) out_.assign(s + sent, n - sent);
    if (!rec_) {
      (void)BIO_reset(SSL_get_wbio(ssl_));
      trimBios();
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      return complete(Executor(), std::move(cb), ec);
    }
  }
}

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

void TlsConn::ShutdownSend() {
  if (closed_ || sentClose_) return;
  sendCloseNotify(false);
  error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
}

// One attempt at a close_notify, behind whatever was still queued for the socket. `final`: the
// connection closes next, so OpenSSL is told not to wait for the peer's.
void TlsConn::sendCloseNotify(bool final) {
  if (sentClose_) return;
  sentClose_ = true;
  if (rec_) {
    error_code ec;
    drainOut(ec);
    if (!ec) {
      std::uint8_t alert[64];
      const std::size_t n = rec_->SealCloseNotify(alert);
      if (n > 0) (void)sock_.write_some(asio::buffer(alert, n), ec);
    }
  } else if (handshaken_) {
    ERR_clear_error();
    if (final) SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    if (fed_) {
      takeOpenSslOutput();
      error_code ec;
      drainOut(ec);
    }
  }
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  sendCloseNotify(true);  // the socket closes whether or not it went out
  error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_both, ec);
  sock_.close(ec);
}

std::string TlsConn::RemoteAddr() const { return RemoteAddrOf(sock_); }

std::string TlsConn::AlpnProtocol() const {
  if (!ssl_) return alpn_;
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string TlsConn::Version() const { return ssl_ ? SSL_get_version(ssl_) : "TLSv1.3"; }

}  // namespace qyl::net
