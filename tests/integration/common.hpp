// Helpers shared by the whole-broker tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "integration/fixture.hpp"
#include "ok.hpp"

namespace qyl::itest {

// Tests that run at both protocol levels.
class ByLevel : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  std::uint8_t level() const { return GetParam(); }
  bool v5() const { return GetParam() == mqtt::Level5; }
};

inline std::string LevelName(const ::testing::TestParamInfo<std::uint8_t>& info) {
  return info.param == mqtt::Level5 ? "v5" : "v311";
}

#define INSTANTIATE_BY_LEVEL(suite) \
  INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::Values(mqtt::Level311, mqtt::Level5), LevelName)

// A CONNECT for a persistent session: clean session off, and at level 5 a session expiry.
inline mqtt::Connect PersistentConnect(std::uint8_t level, std::string id, std::uint32_t expiry = 300) {
  mqtt::Connect c = TestClient::MakeConnect(std::move(id), false);
  if (level == mqtt::Level5) {
    c.Props.emplace();
    c.Props->SessionExpiry = expiry;
  }
  return c;
}

inline mqtt::Will MakeWill(std::string topic, std::string_view payload, std::uint8_t qos = 1) {
  mqtt::Will w;
  w.Topic = std::move(topic);
  w.Payload = mqtt::Bytes::Copy(payload);
  w.QoS = qos;
  return w;
}

inline std::string ReasonString(const mqtt::Disconnect& d) {
  return d.Props && d.Props->ReasonString ? *d.Props->ReasonString : "";
}

}  // namespace qyl::itest
