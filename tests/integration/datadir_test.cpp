// The whole application started on a data directory: the stored broker settings reach the
// broker's options, and the settings document is closed after the broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "integration/testclient.hpp"

namespace qyl::itest {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, StoredBrokerSettingsReachTheConnack) {
  std::string base = (fs::temp_directory_path() / "qyl-datadir-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const std::string data = base + "/data";
  fs::create_directories(data);
  // A hand-edited section: a few keys, the rest must take their defaults.
  std::ofstream(data + "/users.json")
      << R"({"version": 4, "broker": {"maxQoS": 1, "retainAvailable": false, "allowAnonymous": true}})";

  app::Config cfg;
  cfg.DataDir = data;
  const std::uint16_t port = FreePort();
  cfg.MQTT.TCP = "127.0.0.1:" + std::to_string(port);
  cfg.MQTT.TLS.clear();
  // No dashboard: its default port may be taken by a test running alongside.
  cfg.Web.Addr.clear();
  cfg.Web.TLSAddr.clear();
  cfg.Persistence = false;
  cfg.LogLevel = "error";
  auto a = app::App::New(cfg);
  ASSERT_TRUE(a) << a.error().Text();
  app::StopSignal stop;
  Status ran;
  std::thread runner([&] { ran = (*a)->Run(stop); });

  TestClient c(mqtt::Level5);
  Status dialed = Fail("not tried");
  for (int i = 0; i < 300 && !(dialed = c.Dial(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto ack = c.Connect(TestClient::MakeConnect("datadir"));
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->ReasonCode, 0);
  ASSERT_TRUE(ack->Props);
  EXPECT_EQ(ack->Props->MaximumQoS, std::optional<std::uint8_t>(1));
  EXPECT_EQ(ack->Props->RetainAvailable, std::optional<std::uint8_t>(0));
  EXPECT_EQ(ack->Props->ReceiveMaximum, std::optional<std::uint16_t>(256)) << "a missing key loaded as 0";

  stop.Fire();
  runner.join();
  EXPECT_TRUE(ran) << ran.error().Text();
  a->reset();

  // Close wrote the document once more: whole, with the defaults filled in.
  std::stringstream text;
  text << std::ifstream(data + "/users.json").rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  EXPECT_EQ(doc["broker"]["maxQoS"], 1);
  EXPECT_EQ(doc["broker"]["retainAvailable"], false);
  EXPECT_EQ(doc["broker"]["receiveMaximum"], 256);
  EXPECT_TRUE(doc["users"].is_array());
  fs::remove_all(base);
}

}  // namespace
}  // namespace qyl::itest
