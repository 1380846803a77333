// A small HTTP server (Debian's python3) started by the test on a port chosen by the OS and
// stopped by its process id. It serves the files of a directory, and:
//   /status/<code>          an empty answer with that status
//   /slow/<seconds>/<file>  the file after a pause
//   /redirect?to=<url>      a 302 to the address
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qyl::testing {

// Forks a python3 process that runs kScript and learns the server's port from the first line it
// prints. The constructor returns only once that port is known, and the server is already
// listening when it prints it, so URL can be used at once. The object owns the process and ends it
// in the destructor, which is why it cannot be copied.
class HttpStub {
 public:
  explicit HttpStub(const std::string& root) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", "-c", kScript, root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Collects single bytes up to the first newline, waiting up to 20 s for each. If python3
    // cannot start, end of file leaves the line empty and atoi gives 0.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      // The destructor does not run when a constructor throws, so the child is ended here.
      stop();
      throw std::runtime_error("http stub did not start");
    }
  }
  ~HttpStub() { stop(); }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void stop() {
    // The guard makes a second call do nothing; kill with -1 would signal every process it may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The flush is needed because Python buffers output to a pipe, and the port line would not
  // arrive. Threads let other requests be answered during a slow one.
  static constexpr const char* kScript = R"PY(
import http.server, os, sys, time, urllib.parse
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        parts = u.path.strip('/').split('/')
        if parts[0] == 'status':
            self.send_response(int(parts[1])); self.send_header('Content-Length', '0'); self.end_headers(); return
        if parts[0] == 'redirect':
            self.send_response(302); self.send_header('Location', urllib.parse.parse_qs(u.query)['to'][0])
            self.send_header('Content-Length', '0'); self.end_headers(); return
        if parts[0] == 'slow':
            time.sleep(float(parts[1])); parts = parts[2:]
        try:
            data = open(os.path.join(root, *parts), 'rb').read()
        except OSError:
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qyl::testing
