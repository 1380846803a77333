/*
 * Translates a Properties record to a JSON object and back. The writer emits only what is present;
 * the reader looks up the same keys through small typed helpers that treat a missing key and null
 * alike, as absent. The first bad value ends the read with an error naming its key, and no partial
 * record is returned. Both directions must use identical key text, because the reader passes over
 * keys it does not know without complaint.
 */
#include "mqtt/properties_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "mqtt/codec.hpp"
#include "util/base64.hpp"

namespace qyl::mqtt {

namespace {

// Puts the JSON key in the message so that a bad value can be found in a large object.
Error jsonError(std::string_view key, std::string_view what) {
  return Error(fmt::format("mqtt: properties: \"{}\": {}", key, what));
}

// T sets the accepted range, so the same code serves the 8, 16 and 32-bit fields. Absent or null
// succeeds and leaves the field unset.
template <class T>
Status readUint(const nlohmann::json& j, std::string_view key, std::optional<T>& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The type test must come first, since get is meant for numbers. Negative numbers and fractions
  // are not unsigned and fail here, as does a value built in code from a signed int, even a
  // positive one. For an 8-bit field 255 passes and 256 is refused, so the cast below cannot
  // truncate.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return Fail(jsonError(key, fmt::format("want an integer from 0 to {}", std::uint64_t(std::numeric_limits<T>::max()))));
  }
  field = T(it->get<std::uint64_t>());
  return {};
}

Status readString(const nlohmann::json& j, std::string_view key, std::optional<std::string>& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(jsonError(key, "want a string"));
  field = it->get<std::string>();
  return {};
}

// Works like readString, with one more step: the text must also decode as standard base64, the
// alphabet PropertiesToJSON writes.
Status readBinary(const nlohmann::json& j, std::string_view key, std::optional<Bytes>& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(jsonError(key, "want base64 text"));
  auto raw = DecodeBase64Bytes(it->get_ref<const std::string&>(), kBase64Std);
  if (!raw) return Fail(jsonError(key, "invalid base64"));
  // Hands the decoded buffer over instead of copying it.
  field = Bytes::Adopt(std::move(*raw));
  return {};
}

}  // namespace

nlohmann::json PropertiesToJSON(const Properties& p) {
  // Starting from an explicit object makes an empty record come out as {} rather than null, which
  // PropertiesFromJSON would refuse.
  nlohmann::json j = nlohmann::json::object();
  if (p.PayloadFormat) j["payloadFormat"] = *p.PayloadFormat;
  if (p.MessageExpiry) j["messageExpiry"] = *p.MessageExpiry;
  if (p.ContentType) j["contentType"] = *p.ContentType;
  if (p.ResponseTopic) j["responseTopic"] = *p.ResponseTopic;
  if (p.CorrelationData) j["correlationData"] = EncodeBase64(p.CorrelationData->span(), kBase64Std);
  // An empty list and a missing key mean the same in the record, so leaving it out loses nothing
  // on the way back.
  if (!p.SubscriptionIDs.empty()) j["subscriptionIds"] = p.SubscriptionIDs;
  if (p.SessionExpiry) j["sessionExpiry"] = *p.SessionExpiry;
  if (p.AssignedClientID) j["assignedClientId"] = *p.AssignedClientID;
  if (p.ServerKeepAlive) j["serverKeepAlive"] = *p.ServerKeepAlive;
  if (p.AuthMethod) j["authMethod"] = *p.AuthMethod;
  if (p.AuthData) j["authData"] = EncodeBase64(p.AuthData->span(), kBase64Std);
  if (p.RequestProblemInfo) j["requestProblemInfo"] = *p.RequestProblemInfo;
  if (p.WillDelay) j["willDelay"] = *p.WillDelay;
  if (p.RequestResponseInfo) j["requestResponseInfo"] = *p.RequestResponseInfo;
  if (p.ResponseInfo) j["responseInfo"] = *p.ResponseInfo;
  if (p.ServerReference) j["serverReference"] = *p.ServerReference;
  if (p.ReasonString) j["reasonString"] = *p.ReasonString;
  if (p.ReceiveMaximum) j["receiveMaximum"] = *p.ReceiveMaximum;
  if (p.TopicAliasMaximum) j["topicAliasMaximum"] = *p.TopicAliasMaximum;
  if (p.TopicAlias) j["topicAlias"] = *p.TopicAlias;
  if (p.MaximumQoS) j["maximumQoS"] = *p.MaximumQoS;
  if (p.RetainAvailable) j["retainAvailable"] = *p.RetainAvailable;
  if (!p.User.empty()) {
    nlohmann::json users = nlohmann::json::array();
    // The nested braces become an object, not an array, because each inner pair starts with a
    // string. The outer array keeps the order of the properties and allows repeated keys, which a
    // single object could not.
    for (const UserProperty& u : p.User) users.push_back({{"key", u.Key}, {"value", u.Value}});
    j["user"] = std::move(users);
  }
  if (p.MaximumPacketSize) j["maximumPacketSize"] = *p.MaximumPacketSize;
  // The keys here end in "Available" although the fields end in "Avail"; the reader must look up
  // this longer spelling.
  if (p.WildcardSubAvail) j["wildcardSubAvailable"] = *p.WildcardSubAvail;
  if (p.SubscriptionIDAvail) j["subscriptionIdAvailable"] = *p.SubscriptionIDAvail;
  if (p.SharedSubAvail) j["sharedSubAvailable"] = *p.SharedSubAvail;
  return j;
}

Result<Properties> PropertiesFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error("mqtt: properties: want a JSON object"));
  Properties p;
  Status st;
// Runs one helper and returns its error from the enclosing function, so the steps below stop at
// the first failure. It relies on the local `st` and is undefined again after the last step.
#define QYL_STEP(expr) \
  if (st = (expr); !st) return Fail(std::move(st.error()))
  QYL_STEP(readUint(j, "payloadFormat", p.PayloadFormat));
  QYL_STEP(readUint(j, "messageExpiry", p.MessageExpiry));
  QYL_STEP(readString(j, "contentType", p.ContentType));
  QYL_STEP(readString(j, "responseTopic", p.ResponseTopic));
  QYL_STEP(readBinary(j, "correlationData", p.CorrelationData));
  if (auto it = j.find("subscriptionIds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(jsonError("subscriptionIds", "want a list of integers"));
    for (const auto& v : *it) {
      // The type is checked before get is called. Zero is refused as it is in readOne, so [1, 2]
      // is accepted while [0] or ["1"] fails the whole read.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > MaxRemainingLength) {
        return Fail(jsonError("subscriptionIds", fmt::format("want integers from 1 to {}", MaxRemainingLength)));
      }
      p.SubscriptionIDs.push_back(std::uint32_t(v.get<std::uint64_t>()));
    }
  }
  QYL_STEP(readUint(j, "sessionExpiry", p.SessionExpiry));
  QYL_STEP(readString(j, "assignedClientId", p.AssignedClientID));
  QYL_STEP(readUint(j, "serverKeepAlive", p.ServerKeepAlive));
  QYL_STEP(readString(j, "authMethod", p.AuthMethod));
  QYL_STEP(readBinary(j, "authData", p.AuthData));
  QYL_STEP(readUint(j, "requestProblemInfo", p.RequestProblemInfo));
  QYL_STEP(readUint(j, "willDelay", p.WillDelay));
  QYL_STEP(readUint(j, "requestResponseInfo", p.RequestResponseInfo));
  QYL_STEP(readString(j, "responseInfo", p.ResponseInfo));
  QYL_STEP(readString(j, "serverReference", p.ServerReference));
  QYL_STEP(readString(j, "reasonString", p.ReasonString));
  QYL_STEP(readUint(j, "receiveMaximum", p.ReceiveMaximum));
  QYL_STEP(readUint(j, "topicAliasMaximum", p.TopicAliasMaximum));
  QYL_STEP(readUint(j, "topicAlias", p.TopicAlias));
  QYL_STEP(readUint(j, "maximumQoS", p.MaximumQoS));
  QYL_STEP(readUint(j, "retainAvailable", p.RetainAvailable));
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(jsonError("user", "want a list of {\"key\", \"value\"} objects"));
    for (const auto& u : *it) {
      // For an entry that is not an object both iterators are just end placeholders. The condition
      // below tests is_object and end before it dereferences them, so its order matters.
      const auto k = u.is_object() ? u.find("key") : u.end();
      const auto v = u.is_object() ? u.find("value") : u.end();
      if (!u.is_object() || k == u.end() || v == u.end() || !k->is_string() || !v->is_string()) {
        return Fail(jsonError("user", "want a list of {\"key\", \"value\"} objects"));
      }
      // Entries are appended in list order, matching the order in which they were written.
      p.User.push_back(UserProperty{k->get<std::string>(), v->get<std::string>()});
    }
  }
  QYL_STEP(readUint(j, "maximumPacketSize", p.MaximumPacketSize));
  QYL_STEP(readUint(j, "wildcardSubAvailable", p.WildcardSubAvail));
  QYL_STEP(readUint(j, "subscriptionIdAvailable", p.SubscriptionIDAvail));
  QYL_STEP(readUint(j, "sharedSubAvailable", p.SharedSubAvail));
#undef QYL_STEP
  return p;
}

}  // namespace qyl::mqtt
