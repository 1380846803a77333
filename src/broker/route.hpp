// The pieces of routing that depend on nothing but their arguments: how each recipient's copy
// of a message is made, what the PUBLISH for it looks like, and the message-log preview.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/events.hpp"
#include "broker/message.hpp"
#include "broker/trie.hpp"
#include "mqtt/packets.hpp"

namespace qyl::broker {

// The copy of a routed message for one client: QoS capped by the client's best matching
// subscription and the broker maximum, RETAIN kept only for retain-as-published, and the
// subscription identifiers of the matching subscriptions (replacing any the message had).
Message recipientCopy(const Message& m, std::uint8_t targetQoS, bool rap, const std::vector<std::uint32_t>& ids,
                      std::uint8_t maxQoS);

// The copy of a retained message sent because of a new subscription: RETAIN always set.
Message retainedCopy(const Message& m, const Sub& sub, std::uint8_t maxQoS, bool subIDAvailable);

// Whether a subscription's retain handling lets retained messages through.
bool retainHandlingSends(std::uint8_t handling, bool replaced);

// The PUBLISH for one recipient, taking the copy apart. Level 5 always carries a properties
// record, with the remaining expiry in whole seconds and no topic alias; level 4 carries none.
mqtt::Publish buildPublish(Message&& m, std::uint16_t packetID, std::uint8_t version, Time now);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
bool validUTF8(std::string_view s);

inline constexpr std::size_t kLogPreviewBytes = 512;

// The message-log entry of a routed message; `publisher` empty means the broker itself.
MessageLogEntry messageLogEntry(const Message& m, std::string_view publisher, int matched, Time now);
// The same, into an entry that holds an older one (every field is set; its texts keep their memory).
void fillMessageLogEntry(MessageLogEntry& e, const Message& m, std::string_view publisher, int matched, Time now);

}  // namespace qyl::broker
