// One application message as the broker routes, queues and stores it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/properties.hpp"
#include "mqtt/types.hpp"
#include "util/timefmt.hpp"

namespace qyl::broker {

struct Message {
  std::string Topic{};
  mqtt::Bytes Payload{};  // shared by every copy
  std::uint8_t QoS = 0;
  bool Retain = false;
  std::optional<mqtt::Properties> Props{};
  Time Created{};
  Time Expires{};  // zero: never
  std::string Origin{};

  // Strictly after Expires; never when Expires is unset.
  bool Expired(Time now) const { return !IsZero(Expires) && now > Expires; }
  // Whole seconds left until Expires (0 once passed, at most 4294967295); nullopt when unset.
  std::optional<std::uint32_t> RemainingExpiry(Time now) const;

  friend bool operator==(const Message&, const Message&) = default;
};

// A message handed around after routing made it: queues, wills and snapshots share the record.
using MessagePtr = std::shared_ptr<const Message>;

}  // namespace qyl::broker
