/*
 * Converts Options to and from JSON through one list of key and field pairs, expanded once for
 * writing and once for reading, so both directions cover the same fields. Reading lays the JSON
 * over the record it is given, so a partial document changes just the listed keys it holds.
 */
#include "broker/options.hpp"

#include <nlohmann/json.hpp>

namespace qyl::broker {

Options DefaultOptions() { return Options{}; }

// A serialised option needs its entry here as well as its member in Options. The quoted key is the
// stored name: changing it makes values saved under the old key go unread.
#define QYL_OPTION_FIELDS(X)                                                                          \
  X("maxPacketSize", MaxPacketSize) X("maxQoS", MaxQoS) X("receiveMaximum", ReceiveMaximum)            \
  X("topicAliasMaximum", TopicAliasMaximum) X("maxMessageRate", MaxMessageRate)                       \
  X("messageBurst", MessageBurst) X("maxByteRate", MaxByteRate) X("byteBurst", ByteBurst)             \
  X("sysAvailable", SysAvailable) X("delayedAvailable", DelayedAvailable) X("maxDelayed", MaxDelayed) \
  X("retainAvailable", RetainAvailable) X("wildcardSubAvailable", WildcardSubAvailable)               \
  X("subIdAvailable", SubIDAvailable) X("sharedSubAvailable", SharedSubAvailable)                     \
  X("maxQueue", MaxQueue) X("maxSessionExpiry", MaxSessionExpiry)                                     \
  X("serverKeepAlive", ServerKeepAlive) X("maxKeepAlive", MaxKeepAlive)                               \
  X("maxClientIdLen", MaxClientIDLen) X("maxClients", MaxClients) X("maxInflight", MaxInflight)       \
  X("aclDenyAction", ACLDenyAction) X("allowAnonymous", AllowAnonymous)                               \
  X("allowZeroLengthClientId", AllowZeroLengthClientID)

void to_json(nlohmann::json& j, const Options& o) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json oj;
#define X(key, field) oj[key] = o.field;
  QYL_OPTION_FIELDS(X)
#undef X
  j = nlohmann::json(oj);
}

void from_json(const nlohmann::json& j, Options& o) {
// A null value is skipped like an absent key, so it leaves the field as it was rather than
// resetting it.
#define X(key, field)                                     \
  if (auto it = j.find(key); it != j.end() && !it->is_null()) \
    it->get_to(o.field);
  QYL_OPTION_FIELDS(X)
#undef X
}

}  // namespace qyl::broker
