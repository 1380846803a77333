// Pieces of the bridge tests: a local broker with its bridge manager, remote brokers (in-process,
// TCP and TLS), a test CA with server certificates, and raw TCP servers that misbehave.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/manager.hpp"
#include "integration/testclient.hpp"
#include "net/serverfixture.hpp"
#include "net/tls.hpp"

namespace qyl::bridge::testutil {

using namespace std::chrono_literals;
using itest::TestClient;

// Supplies both ends of a bridge under test: a local broker that makes managers and whose events
// are read back, and remotes that range from a second in-process broker or a Mosquitto process to
// sockets that hang up, stay silent or follow a script. Tests wait by polling a condition until a
// deadline. Remote, Local and Mosquitto offer the same Client call, which lets checkBothDirections
// work with either kind of remote broker. The certificates are made on first use and shared by the
// TLS servers and the managers that verify them.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = itest::kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition comes before the deadline, so it is tried at least once even with a zero
    // timeout, and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Null when either the TCP connection or the MQTT CONNECT fails; the Client methods below turn
// that into a test failure.
inline std::unique_ptr<TestClient> connectClient(std::uint16_t port, const std::string& id, std::uint8_t level) {
  auto c = std::make_unique<TestClient>(level);
  if (!c->Dial(port)) return nullptr;
  if (!c->Connect(TestClient::MakeConnect(id))) return nullptr;
  return c;
}

// A remote broker: TLS when given a server configuration (test clients still use its TCP port).
class Remote {
 public:
  // Port 0 leaves the choice to the fixture. A test that restarts a remote passes the port of the
  // earlier one.
  explicit Remote(std::shared_ptr<net::TlsContext> tls = nullptr, std::uint16_t port = 0,
                  broker::Options o = testing::ServerFixture::Options())
      : fx_(std::move(o), std::move(tls), port) {}
  std::uint16_t Port() const { return fx_.Port(); }
  broker::Broker& B() { return fx_.B(); }
  // Dials the plain port even when Port() is the TLS one, so only the bridge goes through TLS. A
  // failure is recorded but does not end the test, and the caller gets null.
  std::unique_ptr<TestClient> Client(const std::string& id, std::uint8_t level) {
    auto c = connectClient(fx_.PlainPort(), id, level);
    EXPECT_NE(c, nullptr) << "cannot connect " << id << " to the remote";
    return c;
  }

 private:
  testing::ServerFixture fx_;
};

// The local broker the bridges belong to, with helpers over its event ring.
class Local {
 public:
  // The logger goes to the managers made here. Without one only errors are logged; a test that
  // inspects the log passes its own.
  explicit Local(std::shared_ptr<Logger> log = nullptr) : log_(log ? std::move(log) : quietLogger()) {}
  static bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = itest::kWait) {
    return testutil::Eventually(cond, timeout);
  }
  broker::Broker& B() { return fx_.B(); }
  // Each call makes a new manager on the same broker. A short dialTimeout lets a test reach the
  // timeout quickly, as the one with the silent server does.
  std::unique_ptr<bridge::Manager> Manager(const std::string& caFile = "", std::chrono::milliseconds dialTimeout = 15s) {
    bridge::Manager::Options o;
    o.caFile = caFile;
    o.dialTimeout = dialTimeout;
    return std::make_unique<bridge::Manager>(fx_.Shared(), log_, o);
  }
  std::unique_ptr<TestClient> Client(const std::string& id, std::uint8_t level) {
    auto c = connectClient(fx_.Port(), id, level);
    EXPECT_NE(c, nullptr) << "cannot connect " << id << " locally";
    return c;
  }
  std::vector<broker::Event> Events(const std::function<bool(const broker::Event&)>& match) {
    std::vector<broker::Event> out;
    // The ring is read afresh on each call, and the matches keep the order in which Recent gives
    // them.
    for (auto& e : fx_.B().events().Recent(0))
      if (match(e)) out.push_back(std::move(e));
    return out;
  }
  // Searches past events as well as new ones, so it returns at once when a match is already in the
  // ring. To wait for a second event of one kind, the condition must also look at the text, or the
  // earlier event satisfies it. Empty on timeout.
  std::optional<broker::Event> WaitEvent(const std::function<bool(const broker::Event&)>& match,
                                         std::chrono::milliseconds timeout = itest::kWait) {
    std::optional<broker::Event> found;
    Eventually(
        [&] {
          auto evs = Events(match);
          if (evs.empty()) return false;
          found = evs.front();
          return true;
        },
        timeout);
    return found;
  }
  // Bridge events carry the bridge's name in ClientID, which is why it is compared with that
  // field.
  std::optional<broker::Event> WaitEvent(const std::string& kind, const std::string& bridge,
                                         std::chrono::milliseconds timeout = itest::kWait) {
    return WaitEvent([&](const broker::Event& e) { return e.Kind == kind && e.ClientID == bridge; }, timeout);
  }
  // The bridge events so far, one a line, for failure messages.
  std::string Describe() {
    std::string s = "bridge events:\n";
    for (const auto& e : Events([](const broker::Event& e) { return e.Listener == "bridge"; }))
      s += "  " + e.Kind + " " + e.ClientID + ": " + e.Detail + "\n";
    return s;
  }

 private:
  static std::shared_ptr<Logger> quietLogger() { return std::make_shared<Logger>(LogLevel::Error, false); }
  std::shared_ptr<Logger> log_;
  testing::ServerFixture fx_;
};

// Tests that give no prefixes see a topic arrive under the same name on the other side; see
// BothRules for a pair with prefixes.
inline Rule rule(std::string pattern, std::string dir, std::uint8_t qos, std::string local = "", std::string remote = "") {
  Rule r;
  r.Pattern = std::move(pattern);
  r.Direction = std::move(dir);
  r.QoS = qos;
  r.LocalPrefix = std::move(local);
  r.RemotePrefix = std::move(remote);
  return r;
}

// An enabled bridge to a loopback port. Rules and TLS stay at their defaults for the test to set
// before Reload.
inline Config config(std::string name, std::uint16_t port, std::uint8_t level) {
  Config c;
  c.Name = std::move(name);
  c.Enabled = true;
  c.Address = "127.0.0.1:" + std::to_string(port);
  c.Version = level;
  c.KeepAlive = 30;
  c.CleanStart = true;
  return c;
}

// Reads publications until `n` distinct topics were seen (duplicates are allowed: at least once).
inline bool receiveAll(TestClient& c, std::size_t n, std::set<std::string>& seen) {
  // The set belongs to the caller and is not cleared: topics already in it count towards n, and
  // after a failure its size tells how far the delivery got. A topic received twice counts once,
  // so each message needs a topic of its own.
  while (seen.size() < n) {
    auto p = c.ExpectPublish();
    if (!p) return false;
    seen.insert(p->Topic);
  }
  return true;
}

inline double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A test CA, another CA, and two server certificates signed by the first: one for 127.0.0.1, one
// for a name the tests never dial. Made once with the openssl command.
struct TestCerts {
  // The directory stays in use after the certificates are made: Mosquitto writes its configuration
  // there and loads srv.pem and srv.key from it.
  std::string dir, caFile, otherCaFile;
  std::shared_ptr<net::TlsContext> server, wrongName;
};

// The static is initialised by the first call, and C++ makes other threads wait for it meanwhile.
// If a command fails, the exception leaves it uninitialised and the next call tries again.
inline const TestCerts& Certs() {
  static const TestCerts certs = [] {
    TestCerts t;
    // A writable array, because mkdtemp puts the real name over the X's in place.
    char tmpl[] = "/tmp/qyl-bridge-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    t.dir = tmpl;
    // Changes into the directory first, so the commands can use bare file names. Their output is
    // dropped and only the exit status counts.
    auto sh = [&](const std::string& cmd) {
      if (std::system(("cd " + t.dir + " && " + cmd + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
    };
    // With -nodes the keys are written unencrypted, so the servers can load them without a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Both are self-signed and marked as able to sign certificates, which a verifier expects of an
    // issuer. "other-ca" signs nothing: it only serves as a trust file that does not fit.
    for (const char* ca : {"ca", "other-ca"})
      sh("openssl req -x509 " + ec + " -days 30 -subj /CN=" + ca + " -keyout " + ca + ".key -out " + ca +
         ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    for (const auto& [name, san] : {std::pair{"srv", "IP:127.0.0.1,DNS:localhost"}, std::pair{"wrong", "DNS:other.example"}}) {
      // The unnamed stream is closed at the end of this statement, so the extensions are on disk
      // before openssl reads them through -extfile.
      std::ofstream(t.dir + "/" + name + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
      sh(std::string("openssl req ") + ec + " -subj /CN=" + name + " -keyout " + name + ".key -out " + name + ".csr");
      sh(std::string("openssl x509 -req -in ") + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out " +
         name + ".pem -extfile " + name + ".ext");
    }
    t.caFile = t.dir + "/ca.pem";
    t.otherCaFile = t.dir + "/other-ca.pem";
    auto srv = net::TlsContext::Server(t.dir + "/srv.pem", t.dir + "/srv.key", {});
    auto wrong = net::TlsContext::Server(t.dir + "/wrong.pem", t.dir + "/wrong.key", {});
    if (!srv || !wrong) throw std::runtime_error("server contexts");
    t.server = *srv;
    t.wrongName = *wrong;
    return t;
  }();
  return certs;
}

// Holds no state: it only groups the tests under one name, and each builds the brokers it needs.
class BridgePair : public ::testing::Test {};

// A listening socket on a free loopback port.
inline int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, which lets the system pick a free port; getsockname then reads
  // back which one, and the caller gets it in host byte order. The caller also owns the returned
  // socket.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP server that accepts and then either closes once the client has spoken or says nothing.
class RawServer {
 public:
  enum class Mode { CloseAfterFirstBytes, Silent };
  explicit RawServer(Mode m) : mode_(m) {
    // Listening starts before the thread does, so Port() is valid and clients can connect as soon
    // as the constructor returns.
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket, which is how the thread
        // ends.
        if (c < 0) return;
        {
          std::lock_guard lk(mu_);
          times_.push_back(std::chrono::steady_clock::now());
          // A silent connection must stay open until the destructor, as closing it would show the
          // bridge an end of stream instead of silence.
          if (mode_ == Mode::Silent) held_.push_back(c);
        }
        if (mode_ == Mode::CloseAfterFirstBytes) {
          // Reading first makes the close a clean end of stream rather than a reset.
          char buf[512];
          // Limits the read to 5 s, so a client that connects and sends nothing cannot hold up the
          // thread for longer.
          timeval tv{5, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          (void)::recv(c, buf, sizeof buf, 0);
          ::close(c);
        }
      }
    });
  }
  // shutdown comes before close because on Linux closing a socket does not by itself wake a thread
  // blocked in accept, and the join would then hang.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before the held connections are closed, since the thread may add to that list until
    // it ends.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::uint16_t Port() const { return port_; }
  bool WaitAccepts(std::size_t n, std::chrono::milliseconds timeout) {
    return Eventually(
        [&] {
          std::lock_guard lk(mu_);
          return times_.size() >= n;
        },
        timeout);
  }
  // Returns a copy made under the lock, so the caller can use it while the thread goes on adding
  // times.
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<int> held_;
};

}  // namespace qyl::bridge::testutil

namespace qyl::bridge::testutil {

// Mosquitto as a child process (the Debian package), anonymous, on a TCP port and a TLS port that
// uses the test CA's server certificate. Stopped with SIGKILL, started again on the same ports.
class Mosquitto {
 public:
  Mosquitto() : port_(testing::FreePort()), tlsPort_(testing::FreePort()) {
    // Named after the port, so several instances in one run keep separate files.
    conf_ = Certs().dir + "/mosquitto-" + std::to_string(port_) + ".conf";
    FILE* f = std::fopen(conf_.c_str(), "w");
    if (!f) throw std::runtime_error("mosquitto config");
    // certfile and keyfile apply to the listener above them, so the first port stays plain TCP.
    // "user root" keeps a Mosquitto started as root from switching to another user, who could not
    // enter the directory that mkdtemp made for its owner only. Without persistence a killed
    // process leaves no sessions or messages behind.
    std::fprintf(f,
                 "user root\nper_listener_settings false\nallow_anonymous true\npersistence false\nlog_dest none\n"
                 "listener %u 127.0.0.1\nlistener %u 127.0.0.1\ncertfile %s/srv.pem\nkeyfile %s/srv.key\n",
                 port_, tlsPort_, Certs().dir.c_str(), Certs().dir.c_str());
    // Closing flushes the file, which has to be complete before Start launches the process that
    // reads it.
    std::fclose(f);
    Start();
  }
  ~Mosquitto() { Kill(); }
  // Only one child is tracked, so Kill has to come before another Start. If the program cannot be
  // executed, the child leaves through _exit and does not run the test process's own exit
  // handlers.
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it answers on both ports.
    Eventually(
        [&] {
          TestClient a, b;
          return a.Dial(port_) && b.Dial(tlsPort_);
        },
        10s);
  }
  // SIGKILL leaves no time for a DISCONNECT, so the bridge sees a plain loss of connection.
  // waitpid returns once the process is gone and its listening sockets are closed, so Start can
  // follow. Resetting pid_ makes a second call, such as the destructor's, do nothing.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::uint16_t Port() const { return port_; }
  std::uint16_t TLSPort() const { return tlsPort_; }
  std::unique_ptr<TestClient> Client(const std::string& id, std::uint8_t level) {
    auto c = connectClient(port_, id, level);
    EXPECT_NE(c, nullptr) << "cannot connect " << id << " to mosquitto";
    return c;
  }

 private:
  std::uint16_t port_, tlsPort_;
  std::string conf_;
  pid_t pid_ = -1;
};

// Publishes on each side and checks the other side receives it through the bridge "b", whose
// rules are those of BothRules. `remote` is a client of the remote broker.
template <class RemoteT>
void checkBothDirections(Local& local, RemoteT& remote, std::uint8_t level) {
  // Both subscribers are in place before anything is published, because a message without retain
  // is not kept for those who come later.
  auto rsub = remote.Client("rsub", level);
  ASSERT_TRUE(rsub);
  ASSERT_TRUE(rsub->Subscribe("plant/#", 1));
  auto lsub = local.Client("lsub", level);
  ASSERT_TRUE(lsub->Subscribe("site1/cmd/#", 1));
  auto lpub = local.Client("lpub", level);
  // Follows the "out" rule: site1/ is taken off, sensors/t2 matches sensors/#, and plant/ is put
  // in front, which gives plant/sensors/t2.
  ASSERT_TRUE(lpub->Publish("site1/sensors/t2", "21.5", 1));
  auto got = rsub->ExpectPublish();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Topic, "plant/sensors/t2");
  EXPECT_EQ(got->Payload.view(), "21.5");

  auto rpub = remote.Client("rpub", level);
  // The way in swaps the prefixes, so plant/cmd/valve becomes site1/cmd/valve. rsub is subscribed
  // to plant/# and gets this message from the remote directly.
  ASSERT_TRUE(rpub->Publish("plant/cmd/valve", "open", 1));
  auto in = lsub->ExpectPublish();
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->Topic, "site1/cmd/valve");
  EXPECT_EQ(in->QoS, 1);
  // The remote's own copy for rsub; the message that came in is not sent back out.
  auto own = rsub->ExpectPublish();
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->Topic, "plant/cmd/valve");
  EXPECT_FALSE(rsub->ExpectPublish(300ms)) << "a message came back to the remote";
}

// Each direction has its own branch, sensors/# out and cmd/# in, so neither rule matches what the
// other brought over. checkBothDirections relies on these exact names.
inline std::vector<Rule> BothRules() {
  return {rule("sensors/#", "out", 1, "site1/", "plant/"), rule("cmd/#", "in", 1, "site1/", "plant/")};
}

}  // namespace qyl::bridge::testutil

namespace qyl::bridge::testutil {

// A remote played by the test, packet by packet, on blocking sockets.
class ScriptedRemote {
 public:
  ScriptedRemote() {
    fd_ = listenLoopback(port_);
  }
  ~ScriptedRemote() {
    CloseConn();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  // Handles one connection at a time: the former one is closed and its unread bytes are discarded,
  // so after a reconnect Read starts at the beginning of a packet. False when nobody connects in
  // time.
  bool Accept(std::chrono::milliseconds timeout) {
    CloseConn();
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_ = ::accept(fd_, nullptr, nullptr);
    buf_.clear();
    return conn_ >= 0;
  }
  void CloseConn() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  void Send(const mqtt::Packet& p, std::uint8_t level) {
    // MSG_NOSIGNAL keeps a send to a connection the bridge has already closed from killing the
    // test process with SIGPIPE.
    auto b = mqtt::EncodePacket(p, level);
    (void)::send(conn_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // Gives the next whole packet, from bytes already buffered if they suffice. TCP may deliver half
  // a packet or several at once, so parsing is tried again after each recv, and what is left over
  // stays for the next call. Nothing comes back on timeout, on a closed connection or when the
  // bytes do not decode.
  std::optional<mqtt::Packet> Read(std::uint8_t level, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Made anew each round, because adding received bytes may move the buffer.
      std::span<const std::uint8_t> view(buf_.data(), buf_.size());
      auto fh = mqtt::ParseFixedHeader(view);
      if (!fh) return std::nullopt;
      // The outer result fails on a malformed header, while the inner one is empty as long as the
      // header is incomplete. With a two-byte header that announces 10 more bytes, 12 are needed;
      // with 7 buffered the loop reads on.
      if (fh->has_value() && view.size() >= (*fh)->total()) {
        const auto h = **fh;
        // The body is copied out first, because the erase below shifts the bytes that the view
        // points to.
        auto body = mqtt::Bytes::Copy(view.subspan(h.headerLen, h.remaining));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(h.total()));
        auto p = mqtt::DecodePacket(h.type, h.flags, std::move(body), level);
        if (!p) return std::nullopt;
        return std::move(*p);
      }
      // The remaining time is worked out each round, so a packet that arrives in many small pieces
      // cannot stretch the timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pf{conn_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      std::uint8_t tmp[4096];
      const ssize_t n = ::recv(conn_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

 private:
  int fd_ = -1, conn_ = -1;
  std::uint16_t port_ = 0;
  // Bytes received on the current connection but not yet returned as packets.
  std::vector<std::uint8_t> buf_;
};

}  // namespace qyl::bridge::testutil
