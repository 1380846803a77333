/*
 * Checks topic names and filters, splits shared-subscription filters, matches filters against
 * topics and names reason codes. The filter functions rest on ParseShared, which separates the
 * group from the filter proper before levels are examined. Text is handled as views into the
 * caller's string, so the caller must keep that string alive while using a parsed result.
 */
#include "mqtt/topic.hpp"

#include "mqtt/codec.hpp"

namespace qyl::mqtt {

namespace {
// An MQTT string carries a two-byte length, so 65,535 bytes is the most it can hold.
constexpr std::size_t kMaxTopicLen = 65'535;
constexpr std::string_view kSharePrefix = "$share/";
}  // namespace

bool ValidTopicName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTopicLen) return false;
  if (name.find_first_of("+#") != std::string_view::npos) return false;
  return validUTF8String(name);
}

// "$share/g/a/b" gives group "g" and filter "a/b", since only the first slash after the prefix
// splits. "$share/g" has no second slash, so the filter stays empty and ValidTopicFilter refuses
// it. "$share" without a slash is treated as a plain filter.
SharedFilter ParseShared(std::string_view filter) {
  SharedFilter r;
  if (!filter.starts_with(kSharePrefix)) {
    r.filter = filter;
    return r;
  }
  r.shared = true;
  const std::string_view rest = filter.substr(kSharePrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    r.group = rest;
  } else {
    r.group = rest.substr(0, slash);
    r.filter = rest.substr(slash + 1);
  }
  return r;
}

namespace {

// Checks one level at a time. "a/#/b" fails because "#" is not last, and "a+/b" fails because "+"
// shares its level with other text. Empty levels are allowed, so "a//b" passes.
bool validPlainFilter(std::string_view f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = f.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view level = f.substr(start, last ? std::string_view::npos : slash - start);
    if (level == "#") {
      if (!last) return false;
    } else if (level != "+" && level.find_first_of("+#") != std::string_view::npos) {
      return false;
    }
    if (last) return true;
    start = slash + 1;
  }
}

}  // namespace

bool ValidTopicFilter(std::string_view filter) {
  // Length and encoding are checked once on the whole text, which covers the pieces cut from it
  // below.
  if (filter.empty() || filter.size() > kMaxTopicLen || !validUTF8String(filter)) return false;
  // A shared filter's filter proper may itself be shared; each round strips one prefix.
  while (true) {
    const SharedFilter s = ParseShared(filter);
    if (!s.shared) return validPlainFilter(filter);
    if (s.group.empty() || s.group.find_first_of("+#") != std::string_view::npos) return false;
    if (s.filter.empty()) return false;
    // Each round drops at least the prefix, so the loop must end.
    filter = s.filter;
  }
}

bool TopicMatch(std::string_view filter, std::string_view topic) {
  filter = ParseShared(filter).filter;
  // A leading wildcard does not match topics starting with "$": "#" misses "$SYS/x", while
  // "$SYS/#" matches it. The shared prefix is removed first, so "$share/g/#" follows the same
  // rule.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '#' || filter.front() == '+')) {
    return false;
  }
  // Walk both level by level; `tpos` is npos once the topic's levels are used up.
  std::size_t fpos = 0, tpos = 0;
  while (true) {
    const std::size_t fslash = filter.find('/', fpos);
    const std::string_view flevel = filter.substr(fpos, fslash == std::string_view::npos ? std::string_view::npos
                                                                                          : fslash - fpos);
    // This test must precede the check for a used-up topic; that is how "a/#" also matches "a"
    // itself.
    if (flevel == "#") return true;  // topic has at least as many levels as came before
    if (tpos == std::string_view::npos) return false;
    const std::size_t tslash = topic.find('/', tpos);
    if (flevel != "+") {
      const std::string_view tlevel =
          topic.substr(tpos, tslash == std::string_view::npos ? std::string_view::npos : tslash - tpos);
      if (flevel != tlevel) return false;
    }
    // A trailing slash leaves an empty last level, not npos: for "a/" this becomes 2, the text's
    // length, so "a/+" still matches.
    tpos = tslash == std::string_view::npos ? std::string_view::npos : tslash + 1;
    // The filter is finished, so the topic must be too. With "a/+" and "a/b/c", `tpos` is 4 here
    // and the match fails.
    if (fslash == std::string_view::npos) return tpos == std::string_view::npos;
    fpos = fslash + 1;
  }
}

// The name depends on the code alone, not on the packet type. The views refer to string literals
// and stay valid for the life of the program.
std::string_view ReasonName(std::uint8_t code) {
  switch (code) {
    case 0x00: return "Success";
    case 0x01: return "Granted QoS 1";
    case 0x02: return "Granted QoS 2";
    case 0x04: return "Disconnect with Will Message";
    case 0x10: return "No matching subscribers";
    case 0x11: return "No subscription existed";
    case 0x18: return "Continue authentication";
    case 0x19: return "Re-authenticate";
    case 0x80: return "Unspecified error";
    case 0x81: return "Malformed packet";
    case 0x82: return "Protocol error";
    case 0x83: return "Implementation specific error";
    case 0x84: return "Unsupported protocol version";
    case 0x85: return "Client identifier not valid";
    case 0x86: return "Bad user name or password";
    case 0x87: return "Not authorized";
    case 0x88: return "Server unavailable";
    case 0x89: return "Server busy";
    case 0x8A: return "Banned";
    case 0x8B: return "Server shutting down";
    case 0x8C: return "Bad authentication method";
    case 0x8D: return "Keep alive timeout";
    case 0x8E: return "Session taken over";
    case 0x8F: return "Topic filter invalid";
    case 0x90: return "Topic name invalid";
    case 0x91: return "Packet identifier in use";
    case 0x92: return "Packet identifier not found";
    case 0x93: return "Receive maximum exceeded";
    case 0x94: return "Topic alias invalid";
    case 0x95: return "Packet too large";
    case 0x96: return "Message rate too high";
    case 0x97: return "Quota exceeded";
    case 0x98: return "Administrative action";
    case 0x99: return "Payload format invalid";
    case 0x9A: return "Retain not supported";
    case 0x9B: return "QoS not supported";
    case 0x9C: return "Use another server";
    case 0x9D: return "Server moved";
    case 0x9E: return "Shared subscriptions not supported";
    case 0x9F: return "Connection rate exceeded";
    case 0xA0: return "Maximum connect time";
    case 0xA1: return "Subscription identifiers not supported";
    case 0xA2: return "Wildcard subscriptions not supported";
    default: return "Unknown";
  }
}

}  // namespace qyl::mqtt
