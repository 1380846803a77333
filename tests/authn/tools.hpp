// Runs the outside tools the authentication tests use to make keys, certificates and tokens
// independently of the code under test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyl::authn::testing {

// Runs a shell command; its exit status (0 on success).
inline int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A new directory under the system's temporary one; empty when it could not be made.
inline std::string tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tokens minted by python3-jwt, one per entry (see mint_jwt.py); empty when minting failed.
inline std::vector<std::string> mint(const std::string& dir, const nlohmann::json& entries) {
  const std::string in = dir + "/mint-in.json", out = dir + "/mint-out.txt";
  std::ofstream(in) << entries.dump();
  if (run("/usr/bin/python3 " QYL_TESTS_DIR "/authn/mint_jwt.py < '" + in + "' > '" + out + "'") != 0) return {};
  std::vector<std::string> tokens;
  std::istringstream lines(slurp(out));
  for (std::string line; std::getline(lines, line);) tokens.push_back(line);
  if (tokens.size() != entries.size()) return {};
  return tokens;
}

}  // namespace qyl::authn::testing

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qyl::authn::testing {

// A child process whose first output line the test reads (a port, say); killed and reaped when
// the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line of output, waiting up to `seconds`; empty on timeout or exit.
  std::string firstLine(int seconds = 30) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace qyl::authn::testing
