// Runs the real executable: flags, exit statuses, start-up errors and an orderly shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Starts the built executable as a child process and judges it by its exit status and its output.
// start forks, points the child's stdout and stderr at one pipe and returns a Proc holding the
// read end. Output reaches text only while waitFor or wait is reading, so a test looks at text
// after one of them has returned. The Cli fixture gives each test its own directory, which is also
// the child's working directory.
struct Proc {
  pid_t pid = -1;
  int out = -1;  // stdout and stderr together
  std::string text;

  // Reads what is available for up to `ms`; returns whether `needle` has been seen.
  bool waitFor(const std::string& needle, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The whole text is searched again after each read, so a needle split between two reads is
    // found, and one that was read earlier is answered without waiting.
    while (text.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return text.find(needle) != std::string::npos;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Returns the exit status, 128 plus the signal number when a signal ended the child (143 for
  // SIGTERM), or -1 when it had to be killed at the deadline. Call it once, because it reaps the
  // child.
  int wait(int ms = 10000) {
    // The needle is not expected in the output, so this reads to end of file or for half of ms.
    // Without it a child with much to say could block on a full pipe and never exit.
    waitFor("\x01never", ms / 2);  // drain output
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

Proc start(const std::vector<std::string>& args, const fs::path& cwd) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    // A failed chdir or execv ends the child with 127, which no test here expects. _exit skips the
    // exit handlers and buffered output copied from the test process.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string bin = QYL_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held this end open, read would never report end of file, even after the child
  // had exited.
  close(fds[1]);
  p.out = fds[0];
  return p;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qyl-cli-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Cli, FlagsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-version"}, 0, "QYL MQTT Broker 1.0"},
      {{"-version", "-service", "install"}, 0, "QYL MQTT Broker 1.0"},
      {{"-service", "x"}, 1,
       "error: service management is a Windows feature; on Linux use systemd — see deploy/qylmqttbroker.service"},
      {{"-service=stop"}, 1, "error: service management"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument"},
      {{"-h"}, 0, "override the MQTT TCP listen address"},
  };
  for (const auto& c : cases) {
    Proc p = start(c.args, dir);
    EXPECT_EQ(p.wait(), c.status) << testing::PrintToString(c.args) << "\n" << p.text;
    EXPECT_NE(p.text.find(c.output), std::string::npos) << testing::PrintToString(c.args) << "\n" << p.text;
  }
}

TEST_F(Cli, NoListenersConfigured) {
  std::ofstream(dir / "config.json") << R"({"mqtt": {"tcp": "", "tls": ""}, "web": {"addr": "", "tlsAddr": ""}})";
  Proc p = start({"-config", (dir / "config.json").string()}, dir);
  EXPECT_EQ(p.wait(), 1) << p.text;
  EXPECT_NE(p.text.find("error: app: no listeners configured"), std::string::npos) << p.text;
}

TEST_F(Cli, PortInUseIsAStartupError) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  // The bind left the port at 0, so the system chose a free one, which is read back here. The
  // socket stays open until the child has ended, so the address is taken whenever the child tries
  // it.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Proc p = start({"-config", (dir / "config.json").string(), "-mqtt", addr, "-mqtt-tls", "127.0.0.1:0"}, dir);
  EXPECT_EQ(p.wait(), 1) << p.text;
  EXPECT_NE(p.text.find("error: app: listening on " + addr + ": "), std::string::npos) << p.text;
  close(s);
}

TEST_F(Cli, ServesAndStopsOnSigterm) {
  Proc p = start({"-config", (dir / "config.json").string(), "-mqtt", "127.0.0.1:0", "-mqtt-tls", "127.0.0.1:0",
                  "-web", "127.0.0.1:0", "-data", (dir / "data").string()},
                 dir);
  // The checks below see only what has been read by now, so the listener lines must be logged
  // before this one.
  ASSERT_TRUE(p.waitFor(" ready", 10000)) << p.text;
  EXPECT_TRUE(std::regex_search(p.text, std::regex("dashboard started\" url=http://127\\.0\\.0\\.1:\\d+"))) << p.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(p.text, m, std::regex("mqtt listener started\" kind=tcp addr=127\\.0\\.0\\.1:(\\d+)")))
      << p.text;
  // m points into p.text, so the number is taken out before wait appends to the text.
  const int port = std::stoi(m[1]);
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  // The default TLS listener made its self-signed pair in the data directory named by the file.
  EXPECT_NE(p.text.find("mqtt listener started\" kind=tls addr=127.0.0.1:"), std::string::npos) << p.text;
  EXPECT_TRUE(fs::exists(dir / "data" / "cert.pem"));
  EXPECT_TRUE(fs::exists(dir / "data" / "key.pem"));

  // A framed CONNECT (3.1.1, clean session, client id "c", user name "u") is answered with CONNACK.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The second byte is the length of what follows: 6 for the protocol name, 1 level, 1 flags, 2
  // keep-alive, 3 client id and 3 user name make 16. Flags 0x82 are user name (0x80) plus clean
  // session (0x02).
  const unsigned char connect[] = {0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x82, 0, 60, 0, 1, 'c', 0, 1, 'u'};
  ASSERT_EQ(send(s, connect, sizeof connect, 0), static_cast<ssize_t>(sizeof connect));
  pollfd pf{s, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  unsigned char ack[4] = {};
  ASSERT_EQ(recv(s, ack, sizeof ack, 0), 4);
  EXPECT_EQ(ack[0], 0x20);
  EXPECT_EQ(ack[3], 4);  // bad user name or password: a fresh users.json has no users
  close(s);

  kill(p.pid, SIGTERM);
  // Status 0 rather than 143 shows that the program handled the signal and ended by itself.
  EXPECT_EQ(p.wait(), 0) << p.text;
  EXPECT_NE(p.text.find("shutting down"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("msg=stopped"), std::string::npos) << p.text;
}

}  // namespace
