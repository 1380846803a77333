// The HTTP front in-process: routing, guards, envelope, body decoding and the sign-in limiter
// through Server::Handle, and the connection bounds (deadlines, cap) over real sockets.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/options.hpp"
#include "net/listen.hpp"
#include "web/server.hpp"

namespace qyl::web::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Tests the HTTP server in two ways: by passing hand-made requests to Handle, and by talking to a
// listener over loopback sockets. WebTest prepares a store in a temporary folder, a broker and an
// account, and server() joins them into a server with the options a test picks. Nothing is signed
// in until a test does so, as signIn() does. SocketTest adds a thread pool and blocking client
// sockets for what Handle alone cannot show: kept connections, deadlines and connection caps. Its
// TearDown must stop the server and the pool before WebTest releases what they use.
class fakeAccount : public Account {
 public:
  Status SetPassword(std::string_view p) override {
    password = p;
    return {};
  }
  std::string Username() const override { return "admin"; }
  bool VerifyPassword(std::string_view p) const override { return p == password; }
  std::string password = "correct-horse";
};

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so each test gets its own folder and shares no saved
    // state with another.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-web-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store::OpenOptions so;
    so.hashIterations = 1000;
    auto st = store::Store::Open(dir_ + "/users.json", so);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    broker_ = broker::Broker::New(broker::DefaultOptions());
  }
  void TearDown() override {
    // The server uses the store, so it is released before the store closes, and the folder is
    // removed after that.
    server_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Replaces the server from an earlier call, so a reference that call returned must no longer be
  // used. The store, broker and account stay the same, and o's values for them are overwritten.
  Server& server(ServerOptions o = {}) {
    o.broker = broker_;
    o.store = store_;
    o.account = account_;
    o.dataDir = dir_;
    server_ = Server::New(std::move(o));
    return *server_;
  }
  // Splits the target into path and query: "/x?limit=5" gives "/x" and "limit=5". Without a "?" q
  // is npos, and substr then takes the whole target. The fixed remote makes the requests look like
  // one client, which matters to the sign-in limiter.
  static Request req(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.remote = "127.0.0.1:40000";
    return r;
  }
  static json body(const Response& r) { return json::parse(r.body); }
  // Signs in and returns the session cookie's value.
  std::string signIn(Server& s) {
    Response r = s.Handle(req("POST", "/api/auth/login", R"({"login":"admin","password":"correct-horse"})"));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c(r.Get("Set-Cookie"));
    // The value lies between the first "=" and the first ";". For "qyl_session=abc; Path=/" these
    // are at 11 and 15, which leaves the 3 characters "abc".
    auto eq = c.find('='), semi = c.find(';');
    return c.substr(eq + 1, semi - eq - 1);
  }

  std::string dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<fakeAccount> account_ = std::make_shared<fakeAccount>();
  std::shared_ptr<Server> server_;
};

TEST_F(WebTest, RoutingEnvelopeAndHeaders) {
  Server& s = server();
  struct tc {
    std::string method, target;
    int status;
    std::string code;  // empty: not a JSON failure
  };
  // An unknown API path is 404 for GET but 405 for POST, and known paths answer 405 to methods
  // they do not take. Paths outside /api give the page, even "/clients", which is no file.
  const tc cases[] = {
      {"GET", "/api/stats", 401, "unauthorized"},
      {"GET", "/api/nothing", 404, "not_found"},
      {"POST", "/api/nothing", 405, ""},
      {"DELETE", "/api/stats", 405, ""},
      {"PATCH", "/api/settings/broker", 405, ""},
      {"GET", "/api/auth/me", 401, "unauthorized"},
      {"GET", "/", 200, ""},
      {"HEAD", "/clients", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = s.Handle(req(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    // These headers are checked for each row, so refusals must carry them as well as pages.
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Get("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(r.Get("Content-Security-Policy").starts_with("default-src 'self';"));
    // Rows without a code answer with a page or a plain 405, whose body is not JSON and must not
    // be parsed.
    if (!c.code.empty()) {
      EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(body(r)["error"]["code"], c.code);
    }
  }
  // Compares the raw text, so the order of the keys and the final newline count too.
  EXPECT_EQ(s.Handle(req("GET", "/api/nothing")).body, "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown endpoint\"}}\n");
  EXPECT_EQ(s.Handle(req("POST", "/x")).Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(WebTest, StaticFilesComeOnlyFromTheEmbeddedTree) {
  // Static because server_ lives until TearDown, when the test's own locals are gone. The table
  // stays valid however the server holds on to it.
  static const Asset files[] = {{"index.html", "<html>app</html>"}, {"js/app.js", "let a = 1;"}};
  ServerOptions o;
  o.assets = files;
  Server& s = server(o);
  // "/clients" is not in the table and falls back to index.html, so that the page can handle its
  // own addresses. It is sent with no-store, while the script below may be cached for 300 seconds.
  Response page = s.Handle(req("GET", "/clients"));
  EXPECT_EQ(page.body, "<html>app</html>");
  EXPECT_EQ(page.Get("Cache-Control"), "no-store");
  Response js = s.Handle(req("GET", "/js/app.js"));
  EXPECT_EQ(js.body, "let a = 1;");
  EXPECT_EQ(js.Get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(js.Get("Content-Type"), "text/javascript; charset=utf-8");
  // Sending the ETag back says that the client already has this content, so the answer is 304
  // without a body.
  Response again = s.Handle(req("GET", "/js/app.js", "", {{"if-none-match", std::string(js.Get("ETag"))}}));
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // "/js" is a folder in the table and redirects to the form with a slash. "/index.html" redirects
  // to "/", so the page has one address.
  EXPECT_EQ(s.Handle(req("GET", "/js")).Get("Location"), "/js/");
  EXPECT_EQ(s.Handle(req("GET", "/index.html")).Get("Location"), "/");
  // Nothing outside the tree is reachable, however the path is written.
  for (const char* p : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/js/", "/etc/passwd"}) {
    // %2e is an encoded dot, so the second path is the first one in disguise. Such paths get the
    // fallback page with 200 and no file from disk.
    Response r = s.Handle(req("GET", p));
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "<html>app</html>") << p;
  }
  EXPECT_EQ(s.Handle(req("HEAD", "/js/app.js")).status, 200);
}

TEST_F(WebTest, BodyDecoder) {
  struct tc {
    std::string body;
    int status;
    std::string messageStart;
  };
  // The first seven rows fail in the decoder, before the password matters: an unknown field is
  // named, text after the object is refused, and a number does not pass for a string. The blanks
  // are one byte over kMaxBody, which gives 413 instead of 400. The last row is well formed and
  // gets as far as the password check.
  const tc cases[] = {
      {R"({"login":"admin","password":"x","extra":1})", 400, "malformed JSON body: json: unknown field \"extra\""},
      {R"({"login":"admin"} {"password":"x"})", 400, "body must contain a single JSON object"},
      {R"({"login":"admin"}xyz)", 400, "body must contain a single JSON object"},
      {"", 400, "malformed JSON body: "},
      {"{", 400, "malformed JSON body: "},
      {"[1]", 400, "malformed JSON body: "},
      {R"({"login":5})", 400, "malformed JSON body: json: cannot unmarshal number into login"},
      {std::string(kMaxBody + 1, ' '), 413, "request body is too large"},
      {R"({"login":"admin","password":"wrong"})", 401, "wrong login or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // A fresh server each time: every attempt counts against the sign-in limiter.
    Response r = server().Handle(req("POST", "/api/auth/login", c.body));
    EXPECT_EQ(r.status, c.status);
    std::string msg = body(r)["error"]["message"];
    EXPECT_TRUE(msg.starts_with(c.messageStart)) << msg;
  }
  // Strings in answers cannot be read as markup.
  Response r = Server::fail(400, "x", "<b>&</b>");
  // Searches the raw body, because parsing would turn the escapes back into "<", ">" and "&" and
  // hide whether they were there.
  EXPECT_NE(r.body.find("\\u003cb\\u003e\\u0026\\u003c/b\\u003e"), std::string::npos) << r.body;
}

TEST_F(WebTest, SessionCookieAndGuard) {
  Server& s = server();
  // Blanks around the login name and its case do not matter, so "  ADMIN " signs in as admin.
  Response login = s.Handle(req("POST", "/api/auth/login", R"({"login":"  ADMIN ","password":"correct-horse"})"));
  ASSERT_EQ(login.status, 200);
  std::string cookie(login.Get("Set-Cookie"));
  EXPECT_TRUE(cookie.starts_with("qyl_session=")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP";
  Request tlsLogin = req("POST", "/api/auth/login", R"({"login":"admin","password":"correct-horse"})");
  // The Secure attribute follows the request's tls flag. Over plain HTTP a browser would not send
  // a Secure cookie back, so the first login must not set it.
  tlsLogin.tls = true;
  EXPECT_NE(std::string(s.Handle(tlsLogin).Get("Set-Cookie")).find("; Secure"), std::string::npos);

  // 12 is the length of "qyl_session=". With the ";" at index 15, 15 - 12 gives a value of 3
  // characters.
  const std::string tok = cookie.substr(12, cookie.find(';') - 12);
  const std::string c = "qyl_session=" + tok;
  EXPECT_EQ(s.Handle(req("GET", "/api/auth/me", "", {{"cookie", c}})).status, 200);
  // Origin: exact host:port (any case) passes, anything else fails; no Origin passes.
  const std::string pub = R"({"topic":"a/b","payload":"x"})";
  struct tc {
    std::string origin;
    int status;
  };
  // The scheme is not compared, so https passes too. What follows it must equal the Host header
  // apart from case: a trailing slash, another host, a missing port or a missing scheme is
  // refused.
  for (const tc& t : {tc{"http://localhost:8567", 200}, tc{"https://LOCALHOST:8567", 200}, tc{"", 200},
                      tc{"http://localhost:8567/", 403}, tc{"http://evil:8567", 403}, tc{"localhost:8567", 403},
                      tc{"http://localhost", 403}}) {
    std::vector<std::pair<std::string, std::string>> h{{"cookie", c}, {"host", "localhost:8567"}};
    // The empty row sends no Origin header at all, rather than one with an empty value.
    if (!t.origin.empty()) h.emplace_back("origin", t.origin);
    Response r = s.Handle(req("POST", "/api/publish", pub, h));
    EXPECT_EQ(r.status, t.status) << t.origin << " " << r.body;
    if (t.status == 403) {
      EXPECT_EQ(body(r)["error"]["code"], "bad_origin");
    }
  }
  // An invalid bearer token is refused although a valid cookie is present; "Bearer" followed
  // only by blanks counts as no token.
  EXPECT_EQ(s.Handle(req("GET", "/api/stats", "", {{"cookie", c}, {"authorization", "Bearer nope"}})).status, 401);
  // Here the cookie decides, whereas the wrong token above was refused without falling back to it.
  EXPECT_EQ(s.Handle(req("GET", "/api/stats", "", {{"cookie", c}, {"authorization", "Bearer    "}})).status, 200);

  Response out = s.Handle(req("POST", "/api/auth/logout", "", {{"cookie", c}}));
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes the browser drop its cookie.
  EXPECT_NE(std::string(out.Get("Set-Cookie")).find("Max-Age=0"), std::string::npos);
  // The old cookie is sent again on purpose: the session must have ended on the server too, not
  // just in the browser.
  EXPECT_EQ(s.Handle(req("GET", "/api/stats", "", {{"cookie", c}})).status, 401);
}

TEST_F(WebTest, ReadOnlyTokenIsRefusedOnWritesBeforeTheOriginCheck) {
  Server& s = server();
  const std::string c = "qyl_session=" + signIn(s);
  Response made = s.Handle(req("POST", "/api/tokens", R"({"name":"ro","readOnly":true})", {{"cookie", c}}));
  ASSERT_EQ(made.status, 200) << made.body;
  // The secret is taken from the answer that creates the token, since the list further down must
  // not show it.
  const std::string bearer = "Bearer " + body(made)["secret"].get<std::string>();
  EXPECT_EQ(s.Handle(req("GET", "/api/users", "", {{"authorization", bearer}})).status, 200);
  // This request breaks two rules, with a read-only token and a foreign origin. The code
  // read_only, not bad_origin, shows which check comes first.
  Response w = s.Handle(req("POST", "/api/publish", R"({"topic":"a"})", {{"authorization", bearer}, {"origin", "http://evil"}}));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(body(w)["error"]["code"], "read_only");
  // Token names are compared without regard to case, so "RO" clashes with "ro".
  EXPECT_EQ(body(s.Handle(req("POST", "/api/tokens", R"({"name":"RO"})", {{"cookie", c}})))["error"]["code"], "duplicate");
  Response list = s.Handle(req("GET", "/api/tokens", "", {{"cookie", c}}));
  // substr(7) cuts off "Bearer " and leaves the bare secret to search for.
  EXPECT_EQ(list.body.find(bearer.substr(7)), std::string::npos) << "the list shows the secret";
  EXPECT_EQ(s.Handle(req("DELETE", "/api/tokens/ro", "", {{"cookie", c}})).status, 200);
  // Deleting the token takes effect at once. A second delete finds nothing and answers 404.
  EXPECT_EQ(s.Handle(req("GET", "/api/users", "", {{"authorization", bearer}})).status, 401);
  EXPECT_EQ(s.Handle(req("DELETE", "/api/tokens/ro", "", {{"cookie", c}})).status, 404);
}

TEST_F(WebTest, SignInLimiter) {
  // A clock moved by hand. The lambda below holds it by reference, so adding to now is all it
  // takes to let time pass for the limiter.
  limiter::Clock::time_point now{};
  limiter l(20, 8, [&] { return now; });
  // A new key may make 8 attempts at once, the limiter's second argument, and the ninth is
  // refused.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(l.allow("a")) << i;
  EXPECT_FALSE(l.allow("a"));
  EXPECT_TRUE(l.allow("b")) << "keys have their own buckets";
  // At 20 attempts a minute, 3 seconds give back 3 * 20 / 60 = 1 attempt, so one more passes and
  // the next is refused.
  now += 3s;
  EXPECT_TRUE(l.allow("a"));
  EXPECT_FALSE(l.allow("a"));
  now += 31min;
  EXPECT_TRUE(l.allow("c"));  // a sweep falls due: the idle buckets go
  // The buckets of "a" and "b" are gone and the one just made for "c" is left. Without the sweep
  // there would be one for each key ever seen.
  EXPECT_EQ(l.size(), 1u);

  // Through the front: the ninth quick attempt is refused whether or not it is right.
  Server& s = server();
  // Failed logins use up the same allowance as good ones. After eight of them the right password
  // gets 429, so an answer no longer tells whether a guess was right. This part runs on real time,
  // so the attempts must follow each other quickly.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.Handle(req("POST", "/api/auth/login", R"({"login":"x","password":"y"})")).status, 401);
  Response r = s.Handle(req("POST", "/api/auth/login", R"({"login":"admin","password":"correct-horse"})"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(body(r)["error"]["code"], "rate_limited");
}

TEST_F(WebTest, ParameterHelpers) {
  // Zero, negative numbers, text and an empty value give the default 7, and 5000 is cut to the
  // upper bound of 2000.
  for (auto [text, want] : std::vector<std::pair<std::string, int>>{{"0", 7}, {"-5", 7}, {"abc", 7}, {"", 7}, {"5000", 2000}, {"12", 12}})
    EXPECT_EQ(Server::intParam(req("GET", "/x?limit=" + text), "limit", 7), want) << text;
  // Unlike intParam, atoiOr accepts negative numbers. 9999999999 does not fit into an int, so the
  // default 1 comes back.
  EXPECT_EQ(Server::atoiOr("-5", 1), -5);
  EXPECT_EQ(Server::atoiOr("9999999999", 1), 1);
  // The scheme may be in any case, and blanks around the token are dropped. Another scheme counts
  // as no token.
  EXPECT_EQ(Server::bearerToken(req("GET", "/", "", {{"authorization", "bEaReR  abc "}})), "abc");
  EXPECT_EQ(Server::bearerToken(req("GET", "/", "", {{"authorization", "Basic abc"}})), "");
  Request r = req("GET", "/x?q=a%2Fb+c&online=1");
  // Query decodes the value: %2F becomes "/" and "+" becomes a blank.
  EXPECT_EQ(r.Query("q"), "a/b c");
  EXPECT_EQ(r.Query("online"), "1");
  EXPECT_EQ(r.Query("missing"), "");
}

// The client address comes from a header only when the peer is a configured proxy, and then from
// the entry that proxy appended (the last).
TEST_F(WebTest, ClientAddressIgnoresForwardedHeadersFromUntrustedPeers) {
  ServerOptions o;
  // One IPv4 and one IPv6 proxy, written without ports, although the peer address they are
  // compared with has one.
  o.trustedProxies = {"10.0.0.9", "::1"};
  Server& s = server(o);
  struct tc {
    std::string remote, xff, want;
  };
  for (const tc& t : {tc{"127.0.0.1:5000", "1.2.3.4", "127.0.0.1"}, tc{"10.0.0.9:5000", "6.6.6.6, 5.5.5.5", "5.5.5.5"},
                      tc{"10.0.0.9:5000", "", "10.0.0.9"}, tc{"[::1]:5000", "7.7.7.7", "7.7.7.7"},
                      tc{"[2001:db8::1]:5000", "7.7.7.7", "2001:db8::1"}}) {
    Request r = req("GET", "/");
    r.remote = t.remote;
    if (!t.xff.empty()) r.headers.emplace_back("x-forwarded-for", t.xff);
    EXPECT_EQ(s.clientIP(r), t.want) << t.remote << " " << t.xff;
  }
}

TEST_F(WebTest, SessionCreationFailureIsAnError) {
  Server& s = server();
  // The document's temporary file name is taken by a folder: every write fails, even as root.
  std::filesystem::create_directories(dir_ + "/users.json.tmp/x");
  // The password is right, but the session cannot be saved. The login must then fail with 500 and
  // set no cookie, because the client would otherwise hold a session that was not stored.
  Response r = s.Handle(req("POST", "/api/auth/login", R"({"login":"admin","password":"correct-horse"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r)["error"]["code"], "internal");
  EXPECT_TRUE(r.Get("Set-Cookie").empty());
  std::filesystem::remove_all(dir_ + "/users.json.tmp");
}

// ---------------------------------------------------------------- over sockets

class SocketTest : public WebTest {
 protected:
  // The connections end while the pool still runs, then the pool stops, and the base class can
  // release the server and the store with nothing using them.
  void TearDown() override {
    if (server_) server_->Shutdown(2s);
    pool_.Stop();
    WebTest::TearDown();
  }
  std::string listen(ServerOptions o) {
    Server& s = server(std::move(o));
    pool_.Start();
    // Port 0 asks the system for a free port, so the returned address is the one to connect to.
    auto addr = s.Listen(pool_, "127.0.0.1:0", nullptr);
    EXPECT_TRUE(addr);
    return *addr;
  }
  boost::asio::ip::tcp::socket connect(const std::string& addr) {
    boost::asio::ip::tcp::socket sock(io_);
    // The last colon separates the port from the host.
    auto colon = addr.rfind(':');
    sock.connect({boost::asio::ip::make_address(addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
    return sock;
  }
  // Reads until the peer closes; what arrived.
  static std::string readToEnd(boost::asio::ip::tcp::socket& sock) {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    // Blocks for as long as the peer keeps the connection open, so the request must ask for a
    // close or the server must end the connection by itself. A reset ends the loop just like a
    // normal close, and what arrived before it is returned.
    for (;;) {
      std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  net::NetPool pool_{2};
  // The client sockets make blocking calls only, so this context is not run.
  boost::asio::io_context io_;
};

TEST_F(SocketTest, AnswersKeepAliveRequestsAndLimitsBodies) {
  const std::string addr = listen({});
  auto sock = connect(addr);
  // Two requests go out in one write. Both answers must arrive on this connection, and
  // "Connection: close" on the second is what lets readToEnd return.
  const std::string two = "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\nGET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(two));
  std::string got = readToEnd(sock);
  EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 401"), std::string::npos) << got;

  auto big = connect(addr);
  // Announces 2,000,000 bytes but sends none of them. The 413 must come from the header alone, and
  // the server then closes without waiting for the body.
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
  boost::asio::write(big, boost::asio::buffer(head));
  got = readToEnd(big);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_NE(got.find("body_too_large"), std::string::npos);
  EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos);
}

TEST_F(SocketTest, SlowClientsAreCutAtTheirDeadlines) {
  ServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 60s;  // for served connections only: a new one has the header deadline
  o.bodyTimeout = 300ms;
  const std::string addr = listen(o);
  // Taken before the connections are made, so the limit at the end covers all three waits.
  const auto start = std::chrono::steady_clock::now();
  auto idle = connect(addr);
  auto partialHeader = connect(addr);
  auto partialBody = connect(addr);
  // The blank line that ends a header is missing, so the header deadline applies.
  boost::asio::write(partialHeader, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  // The header is complete, but just 1 of the 10 announced body bytes is sent, so the body
  // deadline applies.
  boost::asio::write(partialBody, boost::asio::buffer(std::string("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{")));
  // A connection that is cut gets no answer at all, not even an error status.
  EXPECT_EQ(readToEnd(partialHeader), "");
  EXPECT_EQ(readToEnd(partialBody), "");
  EXPECT_EQ(readToEnd(idle), "");
  // 30 s lie far above the 300 ms deadlines, which leaves room for a slow machine, and below the
  // 60 s of idleTimeout, which a wrongly treated connection would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "a silent connection waited for the idle time";
}

// Past the global cap a new connection is served and the oldest connection that was never served
// makes room; a served one idling between requests goes only when no such connection is left.
TEST_F(SocketTest, PastTheCapTheLongestIdleConnectionMakesRoom) {
  ServerOptions o;
  o.maxConnections = 2;
  const std::string addr = listen(o);
  const std::string request = "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = connect(addr);
  boost::asio::write(served, boost::asio::buffer(request));
  char buf[4096];
  // Waiting for this answer makes sure that the connection counts as served before the others
  // arrive.
  EXPECT_NE(std::string(buf, served.read_some(boost::asio::buffer(buf))).find("HTTP/1.1 404"), std::string::npos);
  auto silent = connect(addr);
  // connect() can return before the server has taken the connection in, so this polls for up to
  // 2000 * 5 ms = 10 s. Without it the third connection might be counted before the silent one.
  for (int i = 0; i < 2000 && server_->OpenConnections() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->OpenConnections(), 2u);
  // This would be the third open connection with a cap of 2. The silent one is closed for it,
  // although the served one is older.
  auto third = connect(addr);
  EXPECT_EQ(readToEnd(silent), "") << "the never-served connection was kept";
  auto fourth = connect(addr);  // now the third is the one never served
  EXPECT_EQ(readToEnd(third), "");
  // A second answer on the first connection proves that it outlived both newcomers.
  boost::asio::write(served, boost::asio::buffer(request));
  EXPECT_NE(std::string(buf, served.read_some(boost::asio::buffer(buf))).find("HTTP/1.1 404"), std::string::npos)
      << "the served connection went while a never-served one was there";
  // The last newcomer was not merely accepted: it gets its answer too, and asks for a close so
  // that readToEnd ends.
  boost::asio::write(fourth, boost::asio::buffer(std::string("GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_NE(readToEnd(fourth).find("HTTP/1.1 404"), std::string::npos);
}

// Three connections from one address with a per-address cap of 2: the third is closed unserved,
// unless that address is a trusted proxy, which carries everyone's connections.
class PerAddressTest : public SocketTest {
 protected:
  void run(bool proxy) {
    ServerOptions o;
    o.maxConnectionsPerAddress = 2;
    if (proxy) o.trustedProxies = {"127.0.0.1"};
    const std::string addr = listen(o);
    // Holds the two sockets open until run() returns; if they closed earlier, their places under
    // the cap would be free again.
    std::vector<boost::asio::ip::tcp::socket> held;
    for (int i = 0; i < 2; ++i) held.push_back(connect(addr));
    // Both must be counted before the third connects, or the wrong connection could be the one
    // over the cap. The wait gives up after about 10 s.
    for (int i = 0; i < 2000 && server_->OpenConnections() < 2; ++i) std::this_thread::sleep_for(5ms);
    auto third = connect(addr);
    // The request goes out in both cases, so an empty answer means that the connection was
    // refused, not that nothing was asked.
    boost::asio::write(third, boost::asio::buffer(std::string("GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    const std::string got = readToEnd(third);
    if (proxy) {
      EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos);
    } else {
      EXPECT_EQ(got, "") << "a third connection from one address was served";
    }
    // The third's end is counted once its task has finished, a moment after its socket closed.
    for (int i = 0; i < 2000 && server_->OpenConnections() > 2; ++i) std::this_thread::sleep_for(5ms);
    // Neither case may cost the held connections their place: past the per-address cap the
    // newcomer is turned away, unlike past the global cap, where an older connection makes room.
    EXPECT_EQ(server_->OpenConnections(), 2u) << "the held connections stay";
  }
};

TEST_F(PerAddressTest, OneAddressHoldsItsShare) { run(false); }
TEST_F(PerAddressTest, ATrustedProxyIsHeldOnlyByTheGlobalCap) { run(true); }

}  // namespace
}  // namespace qyl::web::testing
