// A signed-in web server over a real store and broker, for the administration endpoints.
#pragma once

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/options.hpp"
#include "web/server.hpp"

namespace qyl::web::testing {

using json = nlohmann::json;

// Gives administration tests a signed-in web server over a store in a new temporary folder and a
// broker with delayed messages turned on. SetUp opens the store and makes the broker, but the
// server exists only after a test calls server(), which signs in through the login endpoint and
// keeps the session cookie. req() adds that cookie to a request and call() hands the result
// straight to Handle, with no socket involved, so call() must not run before server().
class adminAccount : public Account {
 public:
  Status SetPassword(std::string_view p) override {
    password = p;
    return {};
  }
  std::string Username() const override { return "admin"; }
  bool VerifyPassword(std::string_view p) const override { return p == password; }
  std::string password = "correct-horse";
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-admin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    openStore();
    broker::Options bo = broker::DefaultOptions();
    bo.DelayedAvailable = true;
    broker_ = broker::Broker::New(bo);
  }
  void TearDown() override {
    // The server goes before the store it uses is closed, and the folder goes last.
    server_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Kept apart from SetUp so that a test can close the store and open it again on the same path.
  void openStore() {
    store::OpenOptions so;
    so.hashIterations = 1000;
    auto st = store::Store::Open(dir_ + "/users.json", so);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
  }
  // The server, signed in (cookie_).
  Server& server(ServerOptions o = {}) {
    o.broker = broker_;
    o.store = store_;
    o.account = account_;
    o.dataDir = dir_;
    server_ = Server::New(std::move(o));
    Response r = server_->Handle(req("POST", "/api/auth/login", R"({"login":"admin","password":"correct-horse"})", false));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c(r.Get("Set-Cookie"));
    // For "qyl_session=abc; Path=/" eq is 11 and semi is 15, so 3 characters from index 12 give
    // "abc".
    auto eq = c.find('='), semi = c.find(';');
    cookie_ = c.substr(eq + 1, semi - eq - 1);
    return *server_;
  }
  Request req(std::string method, std::string target, std::string body = "", bool signedIn = true) const {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    if (signedIn) r.headers.emplace_back("cookie", std::string(kSessionCookie) + "=" + cookie_);
    r.remote = "127.0.0.1:40000";
    return r;
  }
  // One signed-in request.
  Response call(std::string method, std::string target, const json& body = nullptr) {
    // A null body becomes empty text, because dump() would send the word "null".
    return server_->Handle(req(std::move(method), std::move(target), body.is_null() ? std::string() : body.dump()));
  }
  static json body(const Response& r) { return json::parse(r.body); }
  static std::string message(const Response& r) { return json::parse(r.body)["error"]["message"].get<std::string>(); }

  std::string dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<adminAccount> account_ = std::make_shared<adminAccount>();
  std::shared_ptr<Server> server_;
  std::string cookie_;
};

}  // namespace qyl::web::testing
