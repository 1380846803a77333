/*
 * Tests the login backend that asks an HTTP service whether a client may connect, both directly
 * and through Authenticator. The service is a Python child process that takes its answers from
 * script.json and leaves the requests it saw in record.jsonl, so a test changes an answer by
 * rewriting the one file and checks the traffic by reading the other. The usual path is to start
 * the stub, script an answer, build a backend on the stub's address, call Verify and compare the
 * verdict, the rules and the recorded requests. Where time matters, a test either moves the rule
 * cache's clock by hand or sets a real timeout against a slower answer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/testdir.hpp"
#include "authn/authenticator.hpp"
#include "authn/http.hpp"
#include "authn/tools.hpp"
#include "ok.hpp"

namespace qyl::authn {
namespace {

using nlohmann::json;
using testing::Child;

// A scripted service (http_stub.py) on a port of the system's choosing.
class HTTPTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Tests start the stub before they script their answers, so a script file has to exist from
    // the outset.
    script({});
  }
  void TearDown() override {
    // The stub is released before the base class cleans up the directory that holds its script and
    // record.
    stub_.reset();
    TempDirTest::TearDown();
  }
  // Waits for the first line the stub prints, which is its port, because the address is not known
  // earlier. The optional arguments are the certificate and key paths; giving them also turns the
  // returned address into an https one.
  std::string start(const std::vector<std::string>& tls = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", QYL_TESTS_DIR "/authn/http_stub.py", path("script.json"),
                                  path("record.jsonl")};
    argv.insert(argv.end(), tls.begin(), tls.end());
    stub_ = std::make_unique<Child>(argv);
    const std::string port = stub_->firstLine();
    EXPECT_FALSE(port.empty()) << "the stub did not start";
    return (tls.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + port;
  }
  void script(const json& j) { writeAll(path("script.json"), j.dump()); }
  // The requests the stub saw, oldest first.
  std::vector<json> recorded() {
    // The whole record is read again at each call and covers all requests since the test began, so
    // indexes count from the first request.
    std::vector<json> out;
    std::istringstream in(readAll(path("record.jsonl")));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  static std::shared_ptr<HTTPBackend> backend(HTTPConfig c) {
    auto b = NewHTTPBackend(std::move(c));
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : nullptr;
  }
  // Keeps apart two ways of not logging in: "refused" is a proper answer with OK false, while an
  // error text means that no usable answer was obtained.
  static std::string outcome(HTTPBackend& b, const Credentials& c) {
    auto v = b.Verify(c);
    if (!v) return v.error().Text();
    return v->OK ? "ok" : "refused";
  }

  std::unique_ptr<Child> stub_;
};

// The password holds a blank, an ampersand, a slash and a two-byte letter: characters that need
// escaping in a query but appear unchanged in a JSON body.
const Credentials kAlice{"alice", "a b&c/é", "dev-1", "10.0.0.7:50000"};

TEST_F(HTTPTest, PostAndGetRequestsCarryTheCredentials) {
  const std::string base = start();
  script({{"/auth", {{"status", 200},
                     {"body", {{"result", "allow"}, {"is_superuser", true},
                               {"acl", {{{"permission", "allow"}, {"action", "pub"}, {"topic", "t/#"}},
                                        {{"permission", "deny"}, {"action", "sub"}, {"topic", ""}},
                                        {{"permission", "deny"}, {"topic", "x/#"}}}}}}}}});
  HTTPConfig c;
  c.URL = base + "/auth";
  c.Headers = {{"x-api-key", "k1"}};
  auto post = backend(c);
  auto v = post->Verify(kAlice);
  ASSERT_OK(v);
  EXPECT_TRUE(v->OK);
  EXPECT_EQ(v->Identity, "alice");
  EXPECT_TRUE(v->Superuser);
  // The second acl entry has an empty topic and gives no rule. The third names no action, so its
  // denial covers both subscribing and publishing.
  EXPECT_EQ(v->Rules, (std::vector<Rule>{{"t/#", false, true, true}, {"x/#", true, true, false}}));
  // Verify has kept the rules for this identity and client. ACL returns them without asking the
  // service, which the count of two requests below confirms.
  EXPECT_EQ(*post->ACL("alice", "dev-1"), v->Rules);

  c.Method = " get ";
  // Header names match without regard to case, so this entry replaces the default Accept value
  // instead of adding a second one.
  c.Headers = {{"ACCEPT", "text/plain"}};
  auto get = backend(c);
  ASSERT_OK(get->Verify(kAlice));

  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/auth");
  // The json type keeps object keys sorted, so the body has a fixed order and can be compared as
  // text.
  EXPECT_EQ(reqs[0]["body"], R"({"clientid":"dev-1","password":"a b&c/é","peerhost":"10.0.0.7:50000","username":"alice"})");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["X-Api-Key"], "k1");
  EXPECT_EQ(reqs[1]["method"], "GET");
  // Escaping works on UTF-8 bytes, so the one letter é becomes %C3%A9, and a blank becomes %20
  // rather than a plus sign.
  EXPECT_EQ(reqs[1]["path"], "/auth?username=alice&clientid=dev-1&password=a%20b%26c%2F%C3%A9&peerhost=10.0.0.7%3A50000");
  EXPECT_EQ(reqs[1]["headers"]["Accept"], "text/plain");
  EXPECT_FALSE(reqs[1]["headers"].contains("Content-Type"));
}

TEST_F(HTTPTest, AnswersDecideTheLogin) {
  const std::string base = start();
  struct Case {
    const char* what;
    json answer;
    // Compared as a prefix, so the "not JSON" case can leave out the parser's own wording.
    std::string want;
  };
  // The status is weighed before the body: 401 refuses even though its body says allow. With
  // status 200 the result is trimmed and matched without regard to case, and a missing one
  // accepts. The other statuses tried here, 302 and 500, are errors rather than refusals.
  const std::vector<Case> cases{
      {"204 without body", {{"status", 204}}, "ok"},
      {"200 empty", {{"status", 200}, {"body", ""}}, "ok"},
      {"200 allow", {{"status", 200}, {"body", {{"result", " Allow "}}}}, "ok"},
      {"200 without result", {{"status", 200}, {"body", {{"is_superuser", false}}}}, "ok"},
      {"200 ignore", {{"status", 200}, {"body", {{"result", "Ignore"}}}}, "refused"},
      {"200 deny", {{"status", 200}, {"body", {{"result", "DENY"}}}}, "refused"},
      {"200 unknown result", {{"status", 200}, {"body", {{"result", "granted"}}}},
       R"(authn: http auth service answered the unknown result "granted")"},
      {"401", {{"status", 401}, {"body", {{"result", "allow"}}}}, "refused"},
      {"403", {{"status", 403}}, "refused"},
      {"500", {{"status", 500}}, "authn: http auth service returned 500 Internal Server Error"},
      {"redirect not followed", {{"status", 302}, {"headers", {{"Location", "/ok"}}}},
       "authn: http auth service returned 302 Found"},
      {"superuser as text", {{"status", 200}, {"body", {{"is_superuser", "true"}}}},
       R"(authn: decoding http auth response: "is_superuser" is not a boolean)"},
      {"not an object", {{"status", 200}, {"body", "[1]"}}, "authn: decoding http auth response: the answer is a JSON array"},
      {"not JSON", {{"status", 200}, {"body", "yes"}}, "authn: decoding http auth response: "},
      {"too large", {{"status", 200}, {"body", std::string(kMaxHTTPBody + 10, ' ')}},
       "authn: reading http auth response: larger than 1048576 bytes"},
  };
  HTTPConfig c;
  c.URL = base + "/auth";
  auto b = backend(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The backend and the stub stay the same for all cases; only the script file changes, and the
    // next request gets the new answer.
    script({{"/auth", k.answer}, {"/ok", {{"status", 200}}}});
    const std::string got = outcome(*b, kAlice);
    EXPECT_TRUE(got.starts_with(k.want)) << got;
    // The password must not show up in any outcome, error texts included.
    EXPECT_EQ(got.find("a b&c"), std::string::npos);
  }
  // /ok would answer 200, so following the redirect would have turned the 302 into a login.
  for (const json& r : recorded()) EXPECT_NE(r["path"], "/ok");
}

TEST_F(HTTPTest, AclAddressAndIdentity) {
  const std::string base = start();
  const json first = {{"status", 200}, {"body", {{"acl", {{{"action", "pub"}, {"topic", "first/#"}}}}}}};
  HTTPConfig c;
  c.URL = base + "/auth";
  c.ACLURL = base + "/acl";
  auto b = backend(c);
  Credentials anon{"", "pw", "pump-1", "127.0.0.1:1"};

  // The rules address answers 403, so the rules that came with the login answer stand. The login
  // has no user name, which makes the client id the identity.
  script({{"/auth", first}, {"/acl", {{"status", 403}}}});
  auto v = b->Verify(anon);
  ASSERT_OK(v);
  EXPECT_EQ(v->Identity, "pump-1");
  EXPECT_EQ(v->Rules, (std::vector<Rule>{{"first/#", false, true, true}}));
  EXPECT_EQ(*b->ACL("pump-1", "pump-1"), v->Rules);

  // A list from the rules address replaces the one in the login answer; the two are not merged, so
  // first/# is gone.
  script({{"/auth", first}, {"/acl", {{"status", 200}, {"body", {{"acl", {{{"action", "sub"}, {"topic", "acl/#"}}}}}}}}});
  v = b->Verify(anon);
  ASSERT_OK(v);
  EXPECT_EQ(v->Rules, (std::vector<Rule>{{"acl/#", true, false, true}}));

  // A server error at the rules address fails the whole login, although /auth accepted it and sent
  // rules of its own.
  script({{"/auth", first}, {"/acl", {{"status", 503}}}});
  EXPECT_EQ(outcome(*b, anon), "authn: http auth service returned 503 Service Unavailable");
  script({{"/auth", {{"status", 401}}}, {"/acl", {{"status", 200}}}});
  EXPECT_EQ(outcome(*b, anon), "refused");
  EXPECT_EQ(recorded().back()["path"], "/auth");  // no rules asked for a refused login
}

TEST_F(HTTPTest, CachedRulesExpireButTheLoginKeepsThem) {
  const std::string base = start();
  script({{"/auth", {{"status", 200}, {"body", {{"acl", {{{"action", "pub"}, {"topic", "t/#"}}}}}}}}});
  // The cache reads this variable through a reference, so adding to it ages the entries without
  // waiting.
  ruleCache::Clock::time_point t = ruleCache::Clock::now();
  HTTPConfig c;
  c.URL = base + "/auth";
  c.CacheSeconds = 60;
  auto b = NewHTTPBackend(c, [&t] { return t; });
  ASSERT_OK(b);
  auto a = Authenticator::New(*b, [] { return false; });
  broker::AuthRequest r;
  r.Username = "alice";
  r.Password = "pw";
  r.ClientID = "c1";
  broker::AuthResult res = a->Authenticate(r);
  ASSERT_EQ(res.Reason, 0);
  ASSERT_TRUE(res.Access);
  // The entry lives for 60 s. At 59 s Authorize still finds it, and at 61 s it is gone and the
  // request is denied, while the Access object from the login still answers from its own rules.
  t += std::chrono::seconds(59);
  EXPECT_TRUE(a->Authorize("alice", "c1", "t/1", true));
  t += std::chrono::seconds(2);
  EXPECT_FALSE(a->Authorize("alice", "c1", "t/1", true));
  EXPECT_TRUE(res.Access->Allows("t/1", true, "c1"));
  EXPECT_FALSE(res.Access->Allows("u/1", true, "c1"));
  a->Stop();
}

// A hanging service costs each login at most the timeout, and what cannot wait is refused at once.
TEST_F(HTTPTest, SlowServiceTimesOutAndSaturationIsBusy) {
  const std::string base = start();
  script({{"/auth", {{"status", 200}, {"delay", 3}}}});
  HTTPConfig c;
  c.URL = base + "/auth";
  c.TimeoutSeconds = 1;
  auto b = backend(c);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string got = outcome(*b, kAlice);
  EXPECT_TRUE(got.starts_with("authn: http auth request failed: ")) << got;
  EXPECT_EQ(got.find("a b&c"), std::string::npos);
  // The stub answers after 3 s and the timeout is 1 s. A bound below 3 s proves that the caller
  // gave up instead of waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));

  auto a = Authenticator::New(b, [] { return false; });
  const int n = int(kHTTPConnections * 3) + 4;
  // Sized once and never resized, because the callbacks reach their promise by reference and
  // index, possibly from other threads.
  std::vector<std::promise<std::pair<broker::AuthResult, bool>>> done(n);
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < n; ++i) {
    broker::AuthRequest r;
    r.Username = "u";
    r.Username += std::to_string(i);  // not "u" + ...: g++ 12 warns falsely (-Wrestrict)
    r.Password = "pw";
    r.ClientID = r.Username;
    // The callback may run inside this call or later on another thread; comparing thread ids
    // records which it was.
    a->AuthenticateAsync(r, [&done, caller, i](broker::AuthResult res) {
      done[i].set_value({std::move(res), std::this_thread::get_id() == caller});
    });
  }
  int busy = 0, refused = 0, immediate = 0;
  for (auto& p : done) {
    auto f = p.get_future();
    // The limited wait makes a callback that never comes a test failure instead of a hang.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [res, onCaller] = f.get();
    if (res.Reason == kServerBusy) ++busy;
    // A login that was taken on runs into the timeout and is reported to the client as bad
    // credentials.
    if (res.Reason == kBadCredentials) ++refused;
    if (onCaller) ++immediate;
  }
  // At most three times kHTTPConnections logins are taken on at once. The test sends four more
  // than that, so at least four must be turned away.
  EXPECT_GE(busy, n - int(kHTTPConnections * 3));
  EXPECT_EQ(immediate, busy);  // the busy answers came before AuthenticateAsync returned
  EXPECT_EQ(busy + refused, n);
  a->Stop();
}

TEST_F(HTTPTest, HTTPSNeedsATrustedCertificate) {
  ASSERT_EQ(testing::run("cd '" + path("") + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                         " -nodes -keyout svc.key -out svc.crt -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                         " -days 2 2>/dev/null"),
            0);
  const std::string base = start({path("svc.crt"), path("svc.key")});
  script({{"/auth", {{"status", 204}}}});
  HTTPConfig c;
  c.URL = base + "/auth";
  auto b = backend(c);
  const std::string got = outcome(*b, kAlice);
  EXPECT_TRUE(got.starts_with("authn: http auth request failed: ")) << got;
  ::setenv("SSL_CERT_FILE", path("svc.crt").c_str(), 1);
  // SSL_CERT_FILE names the file from which OpenSSL takes its trusted roots. The same backend
  // object now succeeds, so the roots are not fixed when it is built.
  EXPECT_EQ(outcome(*b, kAlice), "ok");
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HTTPTest, Settings) {
  auto err = [](HTTPConfig c) {
    auto b = NewHTTPBackend(std::move(c));
    return b ? std::string("ok") : b.error().Text();
  };
  auto cfg = [](std::string url, std::string method = "", std::map<std::string, std::string> h = {}) {
    HTTPConfig c;
    c.URL = std::move(url);
    c.Method = std::move(method);
    c.Headers = std::move(h);
    return c;
  };
  EXPECT_EQ(err(cfg(" ")), "authn: http.url is required for the http backend");
  // The method is put in upper case before it is checked, which is why the message says PUT.
  EXPECT_EQ(err(cfg("http://x/", "put")), R"(authn: http.method must be POST or GET, got "PUT")");
  EXPECT_EQ(err(cfg("file:///etc/passwd")), "authn: http.url must be an http or https address");
  EXPECT_EQ(err(cfg("HTTPS://x/a")), "ok");
  // A line break inside a value would end that header and let the rest pass as a header of its
  // own.
  EXPECT_EQ(err(cfg("http://x/", "", {{"X-A", "v\r\nX-Evil: 1"}})), R"(authn: http.headers: the value of "X-A" holds a line break)");
  EXPECT_EQ(err(cfg("http://x/", "", {{"X-A", "v\n"}})), R"(authn: http.headers: the value of "X-A" holds a line break)");
  EXPECT_EQ(err(cfg("http://x/", "", {{"X A", "v"}})), R"(authn: http.headers: invalid header name "X A")");
  HTTPConfig acl = cfg("http://x/");
  acl.ACLURL = "gopher://x/";
  EXPECT_EQ(err(acl), "authn: http.aclUrl must be an http or https address");
  auto b = NewHTTPBackend(cfg("http://x/"));
  ASSERT_OK(b);
  // config() shows the settings in force: the empty method has become POST.
  EXPECT_EQ((*b)->config().Method, "POST");
  EXPECT_EQ((*b)->config().TimeoutSeconds, 5);
  EXPECT_EQ((*b)->config().CacheSeconds, 3600);
}

}  // namespace
}  // namespace qyl::authn
