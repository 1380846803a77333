// The JSON form of Message, as stored in the database and exchanged with bridges and the API.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "broker/message.hpp"
#include "util/error.hpp"

namespace qyl::broker {

// Keys "topic", "payload" (standard Base64), "qos", "retain", "properties" (only when present),
// "created", "expires" (always, the zero time as 0001-01-01T00:00:00Z), "origin" (only when set).
void to_json(nlohmann::json& j, const Message& m);
void to_json(nlohmann::ordered_json& j, const Message& m);

// The reverse, checking every value: topic and origin at most 65535 bytes, QoS at most 2,
// payload valid Base64 of at most MaxJSONPayload bytes, times in RFC 3339. Absent keys keep
// their zero values.
Result<Message> MessageFromJSON(const nlohmann::json& j);

// Largest payload accepted from JSON: the largest an MQTT packet can carry.
inline constexpr std::size_t MaxJSONPayload = 268435455;

}  // namespace qyl::broker
