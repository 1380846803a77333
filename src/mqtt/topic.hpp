// Topic names and filters, shared-subscription filters, matching and reason-code names.
#pragma once

#include <cstdint>
#include <string_view>

namespace qyl::mqtt {

// Non-empty, under 65,536 bytes, no "+" or "#", acceptable MQTT UTF-8. "$" names are valid.
bool ValidTopicName(std::string_view name);

// Wildcards only as whole levels ("#" last); shared filters need a group without wildcards and
// a valid filter after it.
bool ValidTopicFilter(std::string_view filter);

struct SharedFilter {
  bool shared = false;
  std::string_view group;   // empty when not shared
  std::string_view filter;  // the filter proper; the whole text when not shared
};

// Splits "$share/<group>/<filter>". The views point into `filter`.
SharedFilter ParseShared(std::string_view filter);

// Whether `filter` (possibly shared) matches the topic name `topic`. Allocation-free.
bool TopicMatch(std::string_view filter, std::string_view topic);

// The name of an MQTT 5.0 reason code ("Unknown" for codes without one).
std::string_view ReasonName(std::uint8_t code);

}  // namespace qyl::mqtt
