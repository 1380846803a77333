/*
 * Turns a Message into a JSON object and back. Both to_json overloads go through messageJSON, so
 * the two library types carry the same keys and values. MessageFromJSON fills a local Message key
 * by key and returns it only when its checks pass; the first bad value ends the call with an
 * error, so a caller never gets a half-filled record. Only the topic is required, and unknown keys
 * are ignored.
 */
#include "broker/message_json.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/properties_json.hpp"
#include "mqtt/topic.hpp"
#include "util/base64.hpp"

namespace qyl::broker {

namespace {

// RFC 3339; the zero time's own text (year 1) reads back as the zero time. Instants outside what
// the clock can hold are refused rather than wrapped.
std::optional<Time> parseTime(std::string_view s) {
  // Tested before the year range, which would refuse year 1. Year 1 written with a fraction or a
  // numeric offset does not match here and is refused below.
  if (s.starts_with("0001-01-01T00:00:00") && (s.size() == 20 && (s[19] == 'Z' || s[19] == 'z')))
    return Time{};
  if (s.size() < 4) return std::nullopt;
  int year = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s[static_cast<std::size_t>(k)];
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  // A signed 64-bit nanosecond count from 1970 reaches from 1677 into 2262, so a UTC offset that
  // carries a time just past these years still fits.
  if (year < 1679 || year > 2261) return std::nullopt;
  return ParseRFC3339(s);
}

// With ordered_json the keys come out in the order assigned here; plain json sorts them.
template <class J>
J messageJSON(const Message& m) {
  J j = J::object();
  j["topic"] = m.Topic;
  j["payload"] = EncodeBase64(m.Payload.view(), kBase64Std);
  j["qos"] = m.QoS;
  j["retain"] = m.Retain;
  if (m.Props) j["properties"] = J(mqtt::PropertiesToJSON(*m.Props));
  j["created"] = FormatRFC3339(m.Created);
  j["expires"] = FormatRFC3339(m.Expires);
  if (!m.Origin.empty()) j["origin"] = m.Origin;
  return j;
}

}  // namespace

void to_json(nlohmann::json& j, const Message& m) { j = messageJSON<nlohmann::json>(m); }
void to_json(nlohmann::ordered_json& j, const Message& m) { j = messageJSON<nlohmann::ordered_json>(m); }

Result<Message> MessageFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("message: not an object");
  Message m;
  // Null counts as absent, so a null topic is reported as missing.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  auto bad = [](const char* key, const char* what) {
    return Fail(std::string("message: \"") + key + "\" " + what);
  };

  const auto* v = field("topic");
  if (!v) return bad("topic", "missing");
  if (!v->is_string()) return bad("topic", "is not a string");
  if (!mqtt::ValidTopicName(v->get_ref<const std::string&>())) return bad("topic", "is not a valid topic name");
  m.Topic = v->get<std::string>();

  if ((v = field("payload"))) {
    if (!v->is_string()) return bad("payload", "is not a string");
    const auto& s = v->get_ref<const std::string&>();
    // Refuses oversized text before decoding it: 268435455 bytes are 89478485 groups of three,
    // hence 357913940 characters.
    if (s.size() > (MaxJSONPayload + 2) / 3 * 4) return bad("payload", "too large");
    auto bytes = DecodeBase64Bytes(s, kBase64Std);
    if (!bytes) return bad("payload", "is not valid base64");
    if (bytes->size() > MaxJSONPayload) return bad("payload", "too large");
    if (!bytes->empty()) m.Payload = mqtt::Bytes::Adopt(std::move(*bytes));
  }
  if ((v = field("qos"))) {
    // An unsigned value too large for int64 turns negative and is refused, as is 2.0, a float. The
    // range check must precede the narrowing, where 256 would become 0.
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 2)
      return bad("qos", "must be 0, 1 or 2");
    m.QoS = static_cast<std::uint8_t>(v->get<std::int64_t>());
  }
  if ((v = field("retain"))) {
    if (!v->is_boolean()) return bad("retain", "is not a boolean");
    m.Retain = v->get<bool>();
  }
  if ((v = field("properties"))) {
    auto p = mqtt::PropertiesFromJSON(*v);
    if (!p) return Fail(Error::Wrap(p.error(), "message: \"properties\": " + p.error().Text()));
    m.Props = std::move(*p);
  }
  for (auto [key, dst] : {std::pair{"created", &m.Created}, std::pair{"expires", &m.Expires}}) {
    if ((v = field(key))) {
      if (!v->is_string()) return bad(key, "is not a string");
      auto t = parseTime(v->get_ref<const std::string&>());
      if (!t) return bad(key, "is not an RFC 3339 time");
      *dst = *t;
    }
  }
  if ((v = field("origin"))) {
    if (!v->is_string()) return bad("origin", "is not a string");
    if (v->get_ref<const std::string&>().size() > 65535) return bad("origin", "too long");
    m.Origin = v->get<std::string>();
  }
  return m;
}

}  // namespace qyl::broker
