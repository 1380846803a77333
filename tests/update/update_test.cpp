// The update checker against a version service stub on a local port: the request it sends, the
// answers it keeps or refuses, its schedule, and the races between checks and switching off.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update/update.hpp"

namespace qyl::update {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A one-request-at-a-time HTTP server playing scripted answers and recording the requests.
class Stub {
 public:
  // A default Answer is a 200 with an empty body, which serve() also sends once the script has run
  // out.
  struct Answer {
    Answer(std::string s = "200 OK", std::string b = "", std::chrono::milliseconds d = 0ms, std::string h = "")
        : status(std::move(s)), body(std::move(b)), delay(d), extraHeaders(std::move(h)) {}
    std::string status;
    std::string body;
    std::chrono::milliseconds delay;
    std::string extraHeaders;
  };

  // Port 0 lets the system pick a free port, which URL() reads back. The acceptor listens before
  // the thread starts, so an early client waits in the queue instead of being refused.
  Stub() : acc_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, then the sleeping responders and the blocked accept are
  // woken. The serving thread is joined before the responders because it is the one that adds to
  // responders_.
  ~Stub() {
    {
      // stop_ is atomic, yet it is set under the lock so that a responder between testing it and
      // going to sleep cannot miss the notification.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    asio::ip::tcp::socket s(ioc_);
    boost::system::error_code ec;
    s.connect(acc_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
    for (auto& t : responders_) t.join();
  }
  // The query is appended as given, so it has to bring its own question mark.
  std::string URL(const std::string& query = "") const {
    return "http://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + "/api/version" + query;
  }
  void Push(Answer a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
  }
  // Returns a copy, as the serving thread may add to the list at any time.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket s(ioc_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      // The second look at stop_ catches the destructor's own connection. That socket sends
      // nothing and stays open during the join, so reading from it would block for good.
      if (ec || stop_) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      Answer a;
      {
        std::lock_guard lk(mu_);
        // The request is recorded before its delay starts, so a test that sees the count rise
        // knows a check is in flight and not yet answered.
        requests_.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
      }
      // Each request on its own thread, so a slow answer does not hold a later one; the stub's
      // end cuts a delay short.
      responders_.emplace_back([this, s = std::move(s), a]() mutable {
        {
          std::unique_lock lk(mu_);
          // True means the stub is ending, and the connection closes without an answer; false
          // means the delay has passed.
          if (cv_.wait_for(lk, a.delay, [&] { return stop_.load(); })) return;
        }
        std::string out = "HTTP/1.1 " + a.status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(a.body.size()) + "\r\nConnection: close\r\n" + a.extraHeaders + "\r\n" + a.body;
        boost::system::error_code wec;
        // The client may have given up by now, so a failed write is not an error of the test.
        asio::write(s, asio::buffer(out), wec);
      });
    }
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> responders_;
  std::deque<Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The field "other" and the plan9-mips download are extras the checker has to pass over. Without
// withDownload, only that foreign platform is left.
std::string answer(const std::string& version, bool available, bool withDownload = true) {
  nlohmann::json j = {{"version", version}, {"released", "2026-12-01"}, {"infoUrl", "https://example.org/r"},
                      {"updateAvailable", available}, {"other", 1}};
  j["downloads"] = nlohmann::json::object();
  if (withDownload) j["downloads"][std::string(DownloadKey())] = "https://example.org/" + version + ".tgz";
  j["downloads"]["plan9-mips"] = "https://example.org/other";
  return j.dump();
}

// The period of one hour keeps regular checks out of a test's lifetime, so a second request comes
// from a retry, a switch or a direct Check.
Schedule quick() {
  Schedule s;
  s.First = 50ms;
  s.Retry = 300ms;
  s.Period = 1h;
  s.Timeout = 2s;
  return s;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit catches a condition that came true during the final sleep.
  return f();
}

TEST(Checker, SendsItsVersionAndKeepsTheAnswer) {
  Stub stub;
  stub.Push({"200 OK", answer("2.0.0", true)});
  // Start is not called, so the single request counted below comes from Check itself.
  Checker c("1.2.3", stub.URL("?z=1&current=old&a=b%20c"), true, nullptr, quick());
  ASSERT_TRUE(c.Check());
  const auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The endpoint's own parameters survive, sorted by key; its current=old gives way to the real
  // version, and %20 stays escaped.
  EXPECT_TRUE(reqs[0].starts_with("GET /api/version?a=b%20c&current=1.2.3&z=1 HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("User-Agent: qylmqttbroker/1.2.3 (" + std::string(BuildPlatform()) + ")\r\n"), std::string::npos)
      << reqs[0];
  EXPECT_NE(reqs[0].find("Accept: application/json\r\n"), std::string::npos);
  const Info in = c.Get();
  EXPECT_TRUE(in.Enabled);
  EXPECT_TRUE(in.Available);
  EXPECT_EQ(in.Latest, "2.0.0");
  EXPECT_EQ(in.Download, "https://example.org/2.0.0.tgz");
  EXPECT_EQ(in.Current, "1.2.3");
  EXPECT_FALSE(IsZero(in.CheckedAt));
  const auto j = in.JSON();
  // Sixty characters reach exactly to the end of "released", which fixes the order of the keys as
  // well as their values.
  EXPECT_EQ(j.dump().substr(0, 60), R"({"enabled":true,"available":true,"latest":"2.0.0","released")");
  EXPECT_FALSE(j.contains("error"));
}

TEST(Checker, FailuresKeepTheLastAnswerAndSayWhy) {
  Stub stub;
  stub.Push({"200 OK", answer("2.0.0", false, false)});
  // This is well-formed JSON, so only its size can make it fail; 3.0.0 must never show up as the
  // latest version.
  const std::string tooBig = R"({"version":"3.0.0","pad":")" + std::string(70000, 'x') + R"("})";
  const struct {
    Stub::Answer a;
    const char* err;
  } cases[] = {
      {{"503 Service Unavailable", "busy"}, "version service answered 503 Service Unavailable"},
      {{"200 OK", "<html>nope</html>"}, "version service returned something that is not JSON"},
      {{"200 OK", R"({"version": 7})"}, "version service returned something that is not JSON"},
      {{"200 OK", tooBig}, "version service returned something that is not JSON"},
      {{"302 Found", "", 0ms, "Location: ftp://127.0.0.1/x\r\n"}, "version service answered 302 Found"},
  };
  Checker c("1.0.0", stub.URL(), true, nullptr, quick());
  ASSERT_TRUE(c.Check());
  EXPECT_FALSE(c.Get().JSON().contains("download")) << "no download for this platform";
  for (const auto& cs : cases) {
    stub.Push(cs.a);
    auto st = c.Check();
    ASSERT_FALSE(st) << cs.err;
    EXPECT_EQ(st.error().Text(), cs.err);
    const Info in = c.Get();
    EXPECT_EQ(in.Error, cs.err);
    EXPECT_EQ(in.Latest, "2.0.0") << "a failure keeps the last answer";
  }
  // One good check and five failed ones make six, so a failing Check does not retry by itself.
  EXPECT_EQ(stub.Requests().size(), 6u) << "the redirect is not followed";

  // The constructor takes any text; a bad endpoint is reported only when a check is made.
  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "::nonsense"}) {
    Checker b("1.0.0", bad, true, nullptr, quick());
    auto st = b.Check();
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Text().starts_with("bad update endpoint: ")) << st.error().Text();
  }
}

TEST(Checker, ScheduleRetriesFailuresAndSwitchingOnChecksAtOnce) {
  Stub stub;
  // With requests due at about 50, 350 and 650 ms, a third one proves that a failed retry is
  // itself retried.
  for (int i = 0; i < 3; ++i) stub.Push({"503 Service Unavailable", ""});
  {
    Checker c("1.0.0", stub.URL(), true, nullptr, quick());
    c.Start();
    // First after 50 ms, then one retry after each failure's 300 ms.
    EXPECT_TRUE(eventually([&] { return stub.Requests().size() >= 3; }));
  }
  Stub off;
  off.Push({"200 OK", answer("2.0.0", true)});
  Checker c("1.0.0", off.URL(), false, nullptr, quick());
  c.Start();
  // This is four times the 50 ms first delay, so a schedule that ignored the switch would have
  // sent a request by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c.Check()) << "off: success without a request";
  EXPECT_TRUE(off.Requests().empty());
  c.SetEnabled(true);
  EXPECT_TRUE(eventually([&] { return c.Get().Latest == "2.0.0"; }, 2s)) << "switching on checks at once";
  c.SetEnabled(false);
  const Info in = c.Get();
  EXPECT_FALSE(in.Enabled);
  EXPECT_FALSE(in.Available);
  EXPECT_EQ(in.Latest, "2.0.0") << "the version data stays";
}

TEST(Checker, LateAnswersChangeNothing) {
  Stub stub;
  stub.Push({"200 OK", answer("1.5.0", true), 600ms});  // slow, older
  stub.Push({"200 OK", answer("2.0.0", true)});         // fast, newer
  Checker c("1.0.0", stub.URL(), true, nullptr, quick());
  std::thread slow([&] { (void)c.Check(); });
  // The stub hands out answers in the order requests arrive, so the slow check must be recorded
  // first to be given 1.5.0.
  ASSERT_TRUE(eventually([&] { return stub.Requests().size() == 1; }));
  ASSERT_TRUE(c.Check());
  // The slow answer must have arrived before the result is judged, or the test would pass without
  // a race.
  slow.join();
  EXPECT_EQ(c.Get().Latest, "2.0.0") << "the older, slower answer must not win";

  stub.Push({"200 OK", answer("3.0.0", true), 400ms});
  std::thread late([&] { (void)c.Check(); });
  // Two earlier requests plus this one make three; the 400 ms delay then leaves time to switch off
  // before the answer.
  ASSERT_TRUE(eventually([&] { return stub.Requests().size() == 3; }));
  c.SetEnabled(false);
  late.join();
  const Info in = c.Get();
  EXPECT_FALSE(in.Enabled) << "a check that ends after switching off does not switch on again";
  EXPECT_FALSE(in.Available);
  EXPECT_EQ(in.Latest, "2.0.0");
}

TEST(Checker, StopAbortsACheckInFlight) {
  Stub stub;
  stub.Push({"200 OK", answer("2.0.0", true), 3000ms});
  Schedule s = quick();
  // The answer takes 3 s and the timeout 10 s, both beyond the 2 s allowed below, so only an abort
  // can end the check in time.
  s.Timeout = 10s;
  auto c = std::make_unique<Checker>("1.0.0", stub.URL(), true, nullptr, s);
  c->Start();
  ASSERT_TRUE(eventually([&] { return stub.Requests().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  // The stub is still alive here, so its own shutdown cannot be what cuts the answer short.
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace qyl::update
