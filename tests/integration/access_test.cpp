// The access guard in front of the whole application, with peers on different loopback
// addresses: address rules, automatic bans after failed logins (also under publish load).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/password.hpp"
#include "geoip/httpstub.hpp"
#include "integration/testclient.hpp"

namespace qyl::itest {
namespace {

namespace fs = std::filesystem;

class AccessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = (fs::temp_directory_path() / "qyl-access-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base_.data()), nullptr);
    app::Config cfg;
    cfg.DataDir = base_ + "/data";
    port_ = FreePort();
    cfg.MQTT.TCP = "127.0.0.1:" + std::to_string(port_);
    cfg.MQTT.TLS.clear();
    // No dashboard: its default port may be taken by a test running alongside.
    cfg.Web.Addr.clear();
    cfg.Web.TLSAddr.clear();
    cfg.Persistence = false;
    cfg.LogLevel = "error";
    configure(cfg);
    auto a = app::App::New(cfg);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    ASSERT_TRUE(app_->settings().CreateUser("dev", "right-pass"));
    ASSERT_TRUE(app_->settings().SetAccessPolicy(true, 10, 5, 60));
    events_ = app_->broker().events().SubscribeEvents(
        1024, [](const broker::Event& e) { return e.Kind == "banned" || e.Kind == "blocked"; });
    runner_ = std::thread([this] { ran_ = app_->Run(stop_); });
    TestClient probe;
    Status dialed = Fail("not tried");
    for (int i = 0; i < 500 && !(dialed = probe.Dial(port_)); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(dialed) << dialed.error().Text();
  }
  virtual void configure(app::Config&) {}
  void TearDown() override {
    stop_.Fire();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(ran_) << ran_.error().Text();
    app_.reset();
    fs::remove_all(base_);
  }

  // Connects from `source` as `user`; the CONNACK's reason, or the error (a closed connection).
  Result<std::uint8_t> login(const std::string& source, const std::string& user, const std::string& pass,
                             std::unique_ptr<TestClient>* keep = nullptr) {
    auto c = std::make_unique<TestClient>(mqtt::Level5);
    if (auto st = c->DialFrom(source, port_); !st) return Fail(st.error());
    auto conn = TestClient::MakeConnect("");
    conn.Username = user;
    conn.HasUsername = true;
    conn.HasPassword = true;
    conn.Password = mqtt::Bytes::Copy(pass);
    auto ack = c->Connect(conn, kWait);
    if (!ack) return Fail(ack.error());
    if (keep) *keep = std::move(c);
    return ack->ReasonCode;
  }
  std::optional<broker::Event> waitEvent(const std::string& kind, Millis timeout = kWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto e = events_.Queue->PopFor(100ms);
      if (e && e->Kind == kind) return e;
    }
    return std::nullopt;
  }
  nlohmann::json usersJSON() {
    std::stringstream text;
    text << std::ifstream(base_ + "/data/users.json").rdbuf();
    return nlohmann::json::parse(text.str());
  }
  // Ten wrong passwords from 127.0.0.2, each answered "bad user name or password".
  void guessTenTimes() {
    for (int i = 0; i < 10; ++i) {
      auto r = login("127.0.0.2", "dev", "guess-" + std::to_string(i));
      ASSERT_TRUE(r) << "attempt " << i << ": " << r.error().Text();
      EXPECT_EQ(*r, 0x86);
    }
  }
  void expectBanned() {
    auto ban = waitEvent("banned");
    ASSERT_TRUE(ban) << "no ban";
    EXPECT_EQ(ban->Remote, "127.0.0.2");
    EXPECT_EQ(ban->Detail.rfind("10 неудачных попыток, блокировка до ", 0), 0u) << ban->Detail;
    // The rule reaches users.json with the next flush; the next connection from the address
    // gets no CONNACK.
    nlohmann::json rules;
    for (int i = 0; i < 100 && (rules = usersJSON()["access"]["rules"]).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["cidr"], "127.0.0.2");
    EXPECT_EQ(rules[0]["auto"], true);
    auto refused = login("127.0.0.2", "dev", "right-pass");
    EXPECT_FALSE(refused) << "answered " << int(*refused);
    auto blocked = waitEvent("blocked");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->Detail, "banned");
    auto other = login("127.0.0.3", "dev", "right-pass");
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(*other, 0);
  }

  std::string base_;
  std::uint16_t port_ = 0;
  std::unique_ptr<app::App> app_;
  broker::Subscription<broker::Event> events_;
  app::StopSignal stop_;
  Status ran_;
  std::thread runner_;
};

TEST_F(AccessE2E, DenyRuleRefusesOneLoopbackAddressAndNotTheNext) {
  store::AccessRule r;
  r.CIDR = "127.0.0.2";
  r.Action = "deny";
  ASSERT_TRUE(app_->settings().AddAccessRule(r));
  auto refused = login("127.0.0.2", "dev", "right-pass");
  EXPECT_FALSE(refused);
  auto blocked = waitEvent("blocked");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Remote.rfind("127.0.0.2:", 0), 0u) << blocked->Remote;
  EXPECT_EQ(blocked->Detail, "denied");
  EXPECT_EQ(blocked->Listener, "tcp");
  auto ok = login("127.0.0.3", "dev", "right-pass");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, 0);
}

TEST_F(AccessE2E, TenWrongPasswordsBanTheAddressUntilTheBanEnds) {
  guessTenTimes();
  expectBanned();
  // Shorten the ban (an automatic rule of the same address is updated in place) and wait for its end.
  store::AccessRule shorter;
  shorter.CIDR = "127.0.0.2";
  shorter.Action = "deny";
  shorter.Auto = true;
  shorter.Until = UnixMilli(Clock::now() + 1s);
  ASSERT_TRUE(app_->settings().AddAccessRule(shorter));
  Result<std::uint8_t> again = Fail("not tried");
  for (int i = 0; i < 100 && !(again = login("127.0.0.2", "dev", "right-pass")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(again) << "still banned: " << again.error().Text();
  EXPECT_EQ(*again, 0);
}

TEST_F(AccessE2E, ARightPasswordRightAfterWrongOnesForgetsThem) {
  // The success follows the failures at once, while they may still be on their way to the guard:
  // it must be counted after them, or the nine would survive it and the tenth below would ban.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 9; ++i) {
      auto r = login("127.0.0.2", "dev", "guess-" + std::to_string(i));
      ASSERT_TRUE(r) << "round " << round << " attempt " << i << ": " << r.error().Text();
      EXPECT_EQ(*r, 0x86);
    }
    auto ok = login("127.0.0.2", "dev", "right-pass");
    ASSERT_TRUE(ok) << "round " << round << ": " << ok.error().Text();
    EXPECT_EQ(*ok, 0);
  }
  EXPECT_FALSE(waitEvent("banned", 1s)) << "18 failures split by a success must not ban";
  guessTenTimes();
  expectBanned();
}

TEST_F(AccessE2E, BanHappensWhileAnotherClientPublishesFlatOut) {
#ifdef __SANITIZE_ADDRESS__
  // The password checks run at low priority; under the sanitizer a flat-out publisher on two
  // cores starves them past any sensible timeout. The release build runs this test.
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  // A subscriber for the flood, and a publisher that never pauses.
  std::unique_ptr<TestClient> sub, pub;
  ASSERT_EQ(login("127.0.0.4", "dev", "right-pass", &sub).value_or(0xff), 0);
  ASSERT_TRUE(sub->Subscribe("flood/#"));
  ASSERT_EQ(login("127.0.0.5", "dev", "right-pass", &pub).value_or(0xff), 0);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> sent{0};
  std::atomic<bool> floodEnded{false};
  std::thread flood([&] {
    mqtt::Publish p = PublishOf("flood/x", "payload");
    while (!stop && pub->SendPublish(p)) ++sent;
    floodEnded = true;
  });
  std::thread drain([&] {
    while (!stop) (void)sub->Next(50ms);
  });
  while (sent < 1000 && !floodEnded) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(floodEnded) << "the publisher was cut off";
  guessTenTimes();
  expectBanned();
  stop = true;
  flood.join();
  drain.join();
  EXPECT_GT(sent.load(), 1000);
}

// A storm of wrong passwords from 500 addresses against a settings file of a thousand users:
// each address is refused from the connection after its tenth failure on, and the 500 bans cost
// a few writes of the file (one per flush period at most), not one full rewrite each.
TEST_F(AccessE2E, BanStormBansEachAddressAtItsTenthFailureWithFewWrites) {
  // Cheap hashes keep 5 000 password checks short; the other users only make the file large.
  auto hash = auth::hashPasswordWithIterations("right-pass", auth::kMinHashIterations);
  ASSERT_TRUE(hash);
  std::vector<store::MQTTUser> users;
  users.push_back({"dev", *hash, true, {}, Clock::now()});
  for (int i = 0; i < 1000; ++i) users.push_back({"filler" + std::to_string(i), *hash, true, {}, Clock::now()});
  ASSERT_TRUE(app_->settings().ReplaceUsers(users));
  ASSERT_GT(fs::file_size(base_ + "/data/users.json"), 100000u);

  constexpr int kAddresses = 500, kThreads = 16;
  auto address = [](int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); };
  std::atomic<int> badAnswers{0}, lateBans{0}, refusedEarly{0};
  std::mutex mu;
  std::string firstProblem;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    if (firstProblem.empty()) firstProblem = std::move(what);
  };
  const std::uint64_t writesBefore = app_->settings().FileWrites();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kAddresses; i += kThreads) {
        for (int n = 1; n <= 10; ++n) {
          auto r = login(address(i), "dev", "guess");
          if (!r) {
            ++refusedEarly;
            note(address(i) + " refused at failure " + std::to_string(n) + ": " + r.error().Text());
            break;
          }
          if (*r != 0x86) {
            ++badAnswers;
            note(address(i) + " answered " + std::to_string(*r));
          }
        }
        if (auto eleventh = login(address(i), "dev", "guess"); eleventh) {
          ++lateBans;
          note(address(i) + " still answered after ten failures");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double stormSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(refusedEarly.load(), 0) << firstProblem;
  EXPECT_EQ(badAnswers.load(), 0) << firstProblem;
  EXPECT_EQ(lateBans.load(), 0) << firstProblem;

  // Every ban reaches the file within a flush period or two of the storm's end.
  std::size_t onDisk = 0;
  for (int i = 0; i < 100; ++i) {
    onDisk = 0;
    const nlohmann::json doc = usersJSON();
    for (const auto& r : doc["access"]["rules"]) onDisk += r.value("auto", false) ? 1 : 0;
    if (onDisk == kAddresses) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(onDisk, std::size_t(kAddresses)) << app_->settings().Access()->Rules.size() << " in memory";
  const std::uint64_t writes = app_->settings().FileWrites() - writesBefore;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("storm of %d failures from %d addresses: %.1f s, %llu writes of users.json in %.1f s\n",
              kAddresses * 11, kAddresses, stormSeconds, static_cast<unsigned long long>(writes), waited);
  // One write per 2 s flush period, and one for the minute's hit counts.
  EXPECT_LE(writes, static_cast<std::uint64_t>(waited / 2) + 3);
}

// The country filter over a database downloaded from a local server that places 127.0.0.0/8 in
// the test country QQ.
class CountryE2E : public AccessE2E {
 protected:
  void configure(app::Config& cfg) override {
    const std::string www = base_ + "/www";
    fs::create_directories(www);
    for (const char* r : {"ripencc", "arin", "apnic", "lacnic", "afrinic"})
      std::ofstream(www + "/" + r) << r << "|DE|ipv4|192.0.2.0|256\n";
    std::ofstream(www + "/ripencc") << "ripencc|QQ|ipv4|127.0.0.0|16777216\n";
    stub_ = std::make_unique<testing::HttpStub>(www);
    for (const char* r : {"ripencc", "arin", "apnic", "lacnic", "afrinic"}) cfg.GeoSources[r] = stub_->URL(std::string("/") + r);
    cfg.GeoSources["arin"] = stub_->URL("/status/503");
    failingCfg_ = cfg;
    cfg.GeoSources["arin"] = stub_->URL("/arin");
  }
  geoip::State waitIdle(geoip::Store& s) {
    for (int i = 0; i < 3000 && s.State().running; ++i) std::this_thread::sleep_for(10ms);
    return s.State();
  }

  std::unique_ptr<testing::HttpStub> stub_;
  app::Config failingCfg_;
};

TEST_F(CountryE2E, UpdatedDatabaseRefusesTheFilteredCountry) {
  ASSERT_TRUE(app_->settings().SetGeo("deny", {"QQ"}, true));
  auto before = login("127.0.0.2", "dev", "right-pass");
  ASSERT_TRUE(before) << "no country database yet: " << before.error().Text();
  ASSERT_TRUE(app_->countries().Update());
  const geoip::State st = waitIdle(app_->countries());
  ASSERT_EQ(st.error, "");
  auto refused = login("127.0.0.2", "dev", "right-pass");
  EXPECT_FALSE(refused) << "the installed database reached the guard";
  auto blocked = waitEvent("blocked");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Detail, "geo");
  ASSERT_TRUE(app_->settings().SetGeo("deny", {"DE"}, true));
  auto ok = login("127.0.0.2", "dev", "right-pass");
  ASSERT_TRUE(ok) << ok.error().Text();

  // A registry answering 503 leaves the database in place; a second holder of the same file
  // (as after a restart) sees the error and still the old database.
  geoip::StoreOptions o;
  o.sources = geoip::DefaultSources();
  for (auto& src : o.sources) src.url = failingCfg_.GeoSources[src.name];
  geoip::Store failing(base_ + "/data/geoip.bin", std::make_shared<Logger>(LogLevel::Error, false), o);
  ASSERT_TRUE(failing.DB());
  const auto old = failing.DB();
  ASSERT_TRUE(failing.Update());
  EXPECT_EQ(waitIdle(failing).error, "arin: HTTP 503");
  EXPECT_EQ(failing.DB(), old);
}

}  // namespace
}  // namespace qyl::itest
