// An in-process broker on an ephemeral loopback port, served by a two-thread network pool, for
// tests that talk to it over real TCP with TestClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "broker/events.hpp"
#include "broker/options.hpp"
#include "integration/testclient.hpp"
#include "net/netpool.hpp"
#include "util/error.hpp"

namespace qyl::itest {

class BrokerFixture {
 public:
  // The defaults, with anonymous clients admitted (there is no user store in these tests), a
  // large event ring so that no event of a test is pushed out, and no $SYS task.
  static broker::Options TestOptions();

  explicit BrokerFixture(broker::Options opts = TestOptions());
  ~BrokerFixture();
  BrokerFixture(const BrokerFixture&) = delete;
  BrokerFixture& operator=(const BrokerFixture&) = delete;

  std::uint16_t Port() const { return port_; }
  broker::Broker& B() { return *broker_; }

  // A client with an open TCP connection and nothing sent yet.
  std::unique_ptr<TestClient> Dial(std::uint8_t level = mqtt::Level5, int recvBuf = 0);
  // A client that has connected with the given CONNECT (Version taken from `level`) and got a
  // CONNACK with reason 0; the CONNACK is stored in `ack` when given.
  Result<std::unique_ptr<TestClient>> Connect(std::uint8_t level, mqtt::Connect c, mqtt::Connack* ack = nullptr);
  Result<std::unique_ptr<TestClient>> Connect(std::uint8_t level, std::string clientID, bool cleanStart = true) {
    return Connect(level, TestClient::MakeConnect(std::move(clientID), cleanStart));
  }

  // Waits until the broker has recorded an event that `match` accepts; polls the event ring.
  std::optional<broker::Event> WaitEvent(const std::function<bool(const broker::Event&)>& match,
                                         Millis timeout = kWait);
  std::optional<broker::Event> WaitEvent(std::string kind, std::string clientID, Millis timeout = kWait);
  // Every recorded event that `match` accepts, oldest first.
  std::vector<broker::Event> Events(const std::function<bool(const broker::Event&)>& match);

  // Polls `cond` every few milliseconds until it holds or the time is up.
  static bool Eventually(const std::function<bool()>& cond, Millis timeout = kWait);

 private:
  std::shared_ptr<broker::Broker> broker_;
  net::NetPool pool_{2};
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace qyl::itest
