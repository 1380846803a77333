// The MQTT 5.0 property record and its wire form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/types.hpp"
#include "util/error.hpp"

namespace qyl::mqtt {

class decoder;

struct UserProperty {
  std::string Key{};
  std::string Value{};
  friend bool operator==(const UserProperty&, const UserProperty&) = default;
};

// Every field is absent unless the property was present; the lists are empty when absent.
struct Properties {
  std::optional<std::uint8_t> PayloadFormat{};         // 0x01
  std::optional<std::uint32_t> MessageExpiry{};        // 0x02
  std::optional<std::string> ContentType{};            // 0x03
  std::optional<std::string> ResponseTopic{};          // 0x08
  std::optional<Bytes> CorrelationData{};              // 0x09
  std::vector<std::uint32_t> SubscriptionIDs{};        // 0x0B, repeatable
  std::optional<std::uint32_t> SessionExpiry{};        // 0x11
  std::optional<std::string> AssignedClientID{};       // 0x12
  std::optional<std::uint16_t> ServerKeepAlive{};      // 0x13
  std::optional<std::string> AuthMethod{};             // 0x15
  std::optional<Bytes> AuthData{};                     // 0x16
  std::optional<std::uint8_t> RequestProblemInfo{};    // 0x17
  std::optional<std::uint32_t> WillDelay{};            // 0x18
  std::optional<std::uint8_t> RequestResponseInfo{};   // 0x19
  std::optional<std::string> ResponseInfo{};           // 0x1A
  std::optional<std::string> ServerReference{};        // 0x1C
  std::optional<std::string> ReasonString{};           // 0x1F
  std::optional<std::uint16_t> ReceiveMaximum{};       // 0x21
  std::optional<std::uint16_t> TopicAliasMaximum{};    // 0x22
  std::optional<std::uint16_t> TopicAlias{};           // 0x23
  std::optional<std::uint8_t> MaximumQoS{};            // 0x24
  std::optional<std::uint8_t> RetainAvailable{};       // 0x25
  std::vector<UserProperty> User{};                    // 0x26, repeatable, in order received
  std::optional<std::uint32_t> MaximumPacketSize{};    // 0x27
  std::optional<std::uint8_t> WildcardSubAvail{};      // 0x28
  std::optional<std::uint8_t> SubscriptionIDAvail{};   // 0x29
  std::optional<std::uint8_t> SharedSubAvail{};        // 0x2A

  // Reads one property block (length, then identifier-value pairs) into this record, which
  // should be empty.
  Status decode(decoder& d);
  // Appends the block (length, then the present properties in their fixed order).
  void encode(std::vector<std::uint8_t>& out) const;
  // The block's size on the wire, length prefix included.
  std::size_t encodedSize() const;

  friend bool operator==(const Properties&, const Properties&) = default;
};

// Appends the block for `p`, or the empty block (a single 0) when there is no record.
void encodeProperties(const std::optional<Properties>& p, std::vector<std::uint8_t>& out);

}  // namespace qyl::mqtt
