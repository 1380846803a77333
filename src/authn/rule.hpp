// ACL rules: the record, the action and permission words of the external backends, placeholder
// expansion, matching, and the compiled form a connection keeps from its login on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qyl::authn {

// One ACL entry; a list is evaluated in order and the first rule that applies decides.
struct Rule {
  std::string Filter;  // may hold "%u" / "$u" (user name) and "%c" (client identifier)
  bool Read = false;   // applies to subscriptions
  bool Write = false;  // applies to publications
  bool Allow = false;

  bool operator==(const Rule&) const = default;
};

struct Action {
  bool read = false;
  bool write = false;
};

// "r", "1", "read", "sub", "subscribe": read only; "w", "2", "write", "pub", "publish": write
// only; any other word both. Trimmed and lower-cased first.
Action parseAction(std::string_view word);
// "0", "no", "deny", "false" deny; any other word allows.
bool parsePermission(std::string_view word);

// Fills the placeholders in one pass (substituted text is never scanned again). nullopt when a
// placeholder would take a value the client chose that is empty or holds "+", "#" or "/": such a
// rule must not match, or client id "+" would turn devices/%c/# into devices/+/#.
std::optional<std::string> expandPlaceholders(std::string_view filter, std::string_view username,
                                              std::string_view clientID);

// Whether some topic name matches both filters.
bool filtersOverlap(std::string_view a, std::string_view b);
// Whether every topic name that `inner` matches is matched by `outer`.
bool filterCovers(std::string_view outer, std::string_view inner);

// Whether a rule with the (expanded) filter decides a request. A publication (write) is decided
// when the filter matches the topic or equals it. A subscription is decided by an allow rule only
// when the filter covers everything the subscription can receive, and by a deny rule as soon as
// the two overlap: a wildcard subscription never slips past a deny rule.
bool filterDecides(std::string_view filter, bool allow, std::string_view topic, bool write);

// `matches` of a rule: direction, placeholders, then filterDecides. `topic` is a topic name or,
// for a read, the subscription's filter proper (without "$share/<group>/").
bool matches(const Rule& r, std::string_view username, std::string_view clientID, std::string_view topic,
             bool write);

// The first rule that matches decides; none: deny. Takes the topic or filter as the client sent it.
bool decide(std::span<const Rule> rules, std::string_view username, std::string_view clientID,
            std::string_view topic, bool write);

// A user's rules with the user name filled in once, shareable by all the user's connections:
// rules naming the client identifier keep their text and are filled in when they are reached.
// Deciding walks a short list without locks, and allocates nothing once a thread has filled a
// client's rule before.
class CompiledRules {
 public:
  CompiledRules() = default;
  CompiledRules(std::span<const Rule> rules, std::string_view username);
  bool Allows(std::string_view topic, bool write, std::string_view clientID) const;
  std::size_t size() const { return rules_.size(); }

 private:
  struct Entry {
    std::string filter;  // expanded, or the rule's own text when perClient
    bool read, write, allow, perClient;
    // perClient: how many leading characters are plain text (no placeholder, no wildcard), so
    // that a topic not starting with them is passed over without filling the rule in.
    std::size_t literal = 0;
  };
  std::vector<Entry> rules_;
  std::string username_;  // for the rules filled in per client
};

}  // namespace qyl::authn
