// The JSON form of Properties, used when messages are stored or shown. Kept apart from
// properties.hpp so that the packet code does not pull in the JSON library.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "mqtt/properties.hpp"
#include "util/error.hpp"

namespace qyl::mqtt {

// Absent fields are left out; binary fields are base64 text; subscription identifiers a list.
nlohmann::json PropertiesToJSON(const Properties& p);

// The reverse. Values of the wrong type or out of range for their field are refused; keys
// that are not properties are ignored.
Result<Properties> PropertiesFromJSON(const nlohmann::json& j);

}  // namespace qyl::mqtt
