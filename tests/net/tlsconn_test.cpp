// A server TlsConn against a real OpenSSL client: an echo served through ReadSome with a small
// buffer (records split across reads and across the reader's room), key updates both ways,
// session tickets, forged and oversized records, and both directions of close.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/tls.hpp"
#include "net/tls.hpp"

namespace qyl::net {
namespace {

using namespace std::chrono_literals;

// Reads with a buffer smaller than a record and writes back what it read.
class Echo {
 public:
  explicit Echo(std::unique_ptr<TlsConn> c) : c_(std::move(c)) {}
  void Start() {
    c_->AsyncHandshake([this](error_code ec) {
      owns_ = c_->OwnsRecords();
      shaken_.set_value();
      if (ec) return finish(ec);
      read();
    });
  }
  std::future<error_code> Ended() { return ended_.get_future(); }
  std::future<void> Shaken() { return shaken_.get_future(); }
  bool OwnsRecords() const { return owns_; }
  void Close() { c_->Close(); }
  // Ends the sending side; what comes after is counted, not echoed.
  void ShutdownSend() {
    quiet_ = true;
    c_->ShutdownSend();
  }
  std::size_t ReadAfterShutdown() const { return afterShutdown_.load(); }

 private:
  void read() {
    c_->AsyncWaitReadable([this](error_code ec) {
      if (ec) return finish(ec);
      for (;;) {
        std::uint8_t b[1000];
        error_code r;
        const std::size_t n = c_->ReadSome(b, r);
        if (r == asio::error::would_block) break;
        if (r) {
          write();  // what came before the end is still echoed
          return finish(r);
        }
        if (quiet_) {
          afterShutdown_ += n;
        } else {
          queued_.append(reinterpret_cast<const char*>(b), n);
        }
      }
      write();
      read();
    });
  }
  void write() {
    if (writing_ || queued_.empty()) return;
    writing_ = true;
    inflight_.swap(queued_);
    c_->AsyncWrite(asio::buffer(inflight_), [this](error_code ec) {
      writing_ = false;
      inflight_.clear();
      if (ec) return finish(ec);
      write();
    });
  }
  void finish(error_code ec) {
    if (!done_) ended_.set_value(ec);
    done_ = true;
  }

  std::unique_ptr<TlsConn> c_;
  std::string queued_, inflight_;
  bool writing_ = false, done_ = false, owns_ = false, quiet_ = false;
  std::atomic<std::size_t> afterShutdown_{0};
  std::promise<error_code> ended_;
  std::promise<void> shaken_;
};

// One server (its own network thread) and one OpenSSL client connection to it.
class Rig {
 public:
  explicit Rig(std::shared_ptr<TlsContext> ctx, SSL_CTX* clientCtx = nullptr) : ctx_(std::move(ctx)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    if (clientCtx) {
      SSL_CTX_up_ref(clientCtx);
      cctx_ = clientCtx;
    } else {
      cctx_ = SSL_CTX_new(TLS_client_method());
    }
  }
  ~Rig() {
    // The echo's pending operations end (with an error) before it goes.
    std::promise<void> gone;
    asio::post(io_, [&] {
      if (echo_) echo_->Close();
      asio::post(io_, [&] {
        echo_.reset();
        gone.set_value();
      });
    });
    gone.get_future().wait();
    io_.stop();
    thread_.join();
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(cctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // A client connection, handshake done, served by an Echo.
  void Dial(int maxVersion = 0, const char* suites = nullptr, SSL_SESSION* resume = nullptr) {
    std::promise<void> accepted;
    acceptor_.async_accept(io_.get_executor(), [&](error_code ec, TcpConn::Socket sock) {
      EXPECT_FALSE(ec);
      auto c = TlsConn::Accept(*ctx_, std::move(sock));
      EXPECT_TRUE(c);
      if (c) {
        echo_ = std::make_unique<Echo>(std::move(*c));
        ended_ = echo_->Ended();
        shaken_ = echo_->Shaken();
        echo_->Start();
      }
      accepted.set_value();
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (maxVersion) SSL_CTX_set_max_proto_version(cctx_, maxVersion);
    if (suites) SSL_CTX_set_ciphersuites(cctx_, suites);
    ssl_ = SSL_new(cctx_);
    SSL_set_fd(ssl_, fd_);
    if (resume) SSL_set_session(ssl_, resume);
    ASSERT_EQ(SSL_connect(ssl_), 1) << ERR_error_string(ERR_get_error(), nullptr);
    accepted.get_future().wait();
    ASSERT_TRUE(echo_);
    // The client is done before the server has read its Finished.
    ASSERT_EQ(shaken_.wait_for(5s), std::future_status::ready);
  }

  // Sends `data` and reads it back whole. The server reads on while its echo waits to be
  // written, so the client can write everything before it reads (one SSL is not shared between
  // threads).
  std::string EchoBack(const std::string& data) {
    size_t n = 0;
    EXPECT_EQ(SSL_write_ex(ssl_, data.data(), data.size(), &n), 1);
    std::string got;
    while (got.size() < data.size()) {
      char b[4096];
      if (SSL_read_ex(ssl_, b, sizeof b, &n) != 1) break;
      got.append(b, n);
    }
    return got;
  }

  // What the server's side ended with, within a few seconds.
  error_code ServerEnded() {
    if (ended_.wait_for(5s) != std::future_status::ready) return asio::error::timed_out;
    return ended_.get();
  }

  // Raw bytes on the socket, behind OpenSSL's back.
  void SendRaw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

  // Ends the client's sending half without a close_notify.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void CloseServerSide() {
    asio::post(io_, [this] { echo_->Close(); });
  }
  void ShutdownServerSend() {
    asio::post(io_, [this] { echo_->ShutdownSend(); });
  }
  std::size_t ServerReadAfterShutdown() const { return echo_->ReadAfterShutdown(); }
  bool OwnsRecords() const { return echo_->OwnsRecords(); }
  SSL* ssl() { return ssl_; }

 private:
  std::shared_ptr<TlsContext> ctx_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::unique_ptr<Echo> echo_;
  std::future<error_code> ended_;
  std::future<void> shaken_;
  SSL_CTX* cctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qyl-tlsconn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(app::ensureCertificate(dir_ + "/cert.pem", dir_ + "/key.pem", {"127.0.0.1"}));
    auto ctx = TlsContext::Server(dir_ + "/cert.pem", dir_ + "/key.pem", {"http/1.1"});
    ASSERT_TRUE(ctx) << ctx.error().Text();
    ctx_ = *ctx;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string RandomBytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  std::string dir_;
  std::shared_ptr<TlsContext> ctx_;
};

TEST_F(TlsConnTest, EchoAcrossSuitesVersionsAndKeyUpdates) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* suites;
    bool ownRecords;
  };
  const Case cases[] = {{"TLS 1.3 AES-256-GCM", 0, "TLS_AES_256_GCM_SHA384", true},
                        {"TLS 1.3 AES-128-GCM", 0, "TLS_AES_128_GCM_SHA256", true},
                        {"TLS 1.3 ChaCha20-Poly1305", 0, "TLS_CHACHA20_POLY1305_SHA256", true},
                        {"TLS 1.2", TLS1_2_VERSION, nullptr, false}};
  const std::string big = RandomBytes(200 * 1024);  // many records, each read in pieces
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(ctx_);
    r.Dial(c.maxVersion, c.suites);
    EXPECT_EQ(r.OwnsRecords(), c.ownRecords);
    EXPECT_EQ(r.EchoBack("hello"), "hello");
    EXPECT_TRUE(r.EchoBack(big) == big);
    if (c.maxVersion == 0) {
      // The client renews its key and asks for ours to be renewed, then renews it alone.
      ASSERT_EQ(SSL_key_update(r.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      EXPECT_EQ(r.EchoBack("after an update both ways"), "after an update both ways");
      ASSERT_EQ(SSL_key_update(r.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      EXPECT_TRUE(r.EchoBack(big) == big);
    }
    // close_notify from the client ends the server's reads cleanly.
    SSL_shutdown(r.ssl());
    EXPECT_EQ(r.ServerEnded(), asio::error::eof);
  }
}

TEST_F(TlsConnTest, TicketsSealedBeforeTheHandOverStillResume) {
  SSL_SESSION* sess = nullptr;
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT);
  {
    Rig r(ctx_, client);
    r.Dial();
    ASSERT_TRUE(r.OwnsRecords());
    // The ticket comes in the first record the client reads, sealed under the server's key
    // before the connection took its records over.
    EXPECT_EQ(r.EchoBack("x"), "x");
    sess = SSL_get1_session(r.ssl());
    ASSERT_NE(sess, nullptr);
    ASSERT_TRUE(SSL_SESSION_is_resumable(sess));
    SSL_shutdown(r.ssl());  // OpenSSL forgets the session of a connection not shut down
  }
  Rig r(ctx_, client);
  SSL_CTX_free(client);
  r.Dial(0, nullptr, sess);
  SSL_SESSION_free(sess);
  EXPECT_EQ(SSL_session_reused(r.ssl()), 1);
  EXPECT_TRUE(r.OwnsRecords());
  EXPECT_EQ(r.EchoBack("resumed"), "resumed");
}

TEST_F(TlsConnTest, ForgedMalformedAndOversizedRecordsEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // in the server's error text
  };
  const Case cases[] = {
      {"bad tag", std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'), "bad record mac"},
      {"too long", std::string("\x17\x03\x03\x48\x00", 5), "packet length too long"},
      {"too short for a tag", std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'x'), "bad length"},
      {"plain handshake record", std::string("\x16\x03\x03\x00\x04", 5) + std::string(4, '\0'), "unexpected record"},
      {"wrong version", std::string("\x17\x03\x01\x00\x20", 5), "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(ctx_);
    r.Dial();
    ASSERT_TRUE(r.OwnsRecords());
    EXPECT_EQ(r.EchoBack("ok"), "ok");
    r.SendRaw(c.bytes);
    const error_code ec = r.ServerEnded();
    EXPECT_NE(ec.message().find(c.reason), std::string::npos) << ec.message();
  }
}

// Each key update costs the server a derivation: a peer sending nothing else is cut after a few.
TEST_F(TlsConnTest, EndlessKeyUpdatesEndTheConnection) {
  Rig r(ctx_);
  r.Dial();
  ASSERT_TRUE(r.OwnsRecords());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(SSL_key_update(r.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(r.ssl()), 1);
  }
  EXPECT_EQ(r.EchoBack("still fine after 20"), "still fine after 20");
  for (int i = 0; i < 40; ++i) {
    if (SSL_key_update(r.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(r.ssl()) != 1) break;
  }
  const error_code ec = r.ServerEnded();
  EXPECT_NE(ec.message().find("too many key updates"), std::string::npos) << ec.message();
}

// A peer that sends and then ends its stream without a close_notify: everything it sent before
// still reaches the reader, then the end.
TEST_F(TlsConnTest, EndOfStreamAfterDataKeepsTheData) {
  for (int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version ? "TLS 1.2" : "TLS 1.3");
    Rig r(ctx_);
    r.Dial(version);
    EXPECT_EQ(r.OwnsRecords(), version == 0);
    const std::string big = RandomBytes(300 * 1024);
    size_t n = 0;
    ASSERT_EQ(SSL_write_ex(r.ssl(), big.data(), big.size(), &n), 1);
    r.ShutdownWrite();
    std::string got;
    while (got.size() < big.size()) {
      char b[4096];
      if (SSL_read_ex(r.ssl(), b, sizeof b, &n) != 1) break;
      got.append(b, n);
    }
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_EQ(r.ServerEnded(), asio::error::eof);
  }
}

TEST_F(TlsConnTest, ServerCloseSendsCloseNotify) {
  for (int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version ? "TLS 1.2" : "TLS 1.3");
    Rig r(ctx_);
    r.Dial(version);
    EXPECT_EQ(r.EchoBack("bye"), "bye");
    r.CloseServerSide();
    char b[16];
    size_t n = 0;
    const int ret = SSL_read_ex(r.ssl(), b, sizeof b, &n);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(SSL_get_error(r.ssl(), ret), SSL_ERROR_ZERO_RETURN);
  }
}

// Ending only the sending side: the client gets a close_notify and the end of the stream, and what
// it still sends reaches the server's reader until the client ends too.
TEST_F(TlsConnTest, ServerShutdownSendKeepsReading) {
  for (int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version ? "TLS 1.2" : "TLS 1.3");
    Rig r(ctx_);
    r.Dial(version);
    EXPECT_EQ(r.EchoBack("hi"), "hi");
    r.ShutdownServerSend();
    char b[16];
    size_t n = 0;
    const int ret = SSL_read_ex(r.ssl(), b, sizeof b, &n);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(SSL_get_error(r.ssl(), ret), SSL_ERROR_ZERO_RETURN);
    const std::string more = RandomBytes(100 * 1024);
    ASSERT_EQ(SSL_write_ex(r.ssl(), more.data(), more.size(), &n), 1);
    r.ShutdownWrite();
    EXPECT_EQ(r.ServerEnded(), asio::error::eof);
    EXPECT_EQ(r.ServerReadAfterShutdown(), more.size());
  }
}

}  // namespace
}  // namespace qyl::net
