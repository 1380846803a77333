/*
 * Decides whether a client may publish to a topic or subscribe to a filter. The first rule that
 * matches gives the answer, and no match means refusal. A subscription is itself a filter, so it
 * is compared filter against filter, while a publish goes through ordinary topic matching. decide
 * expands the placeholders on each call; CompiledRules fills in the user name beforehand and
 * leaves only the client identifier for the check.
 */
#include "authn/rule.hpp"

#include "mqtt/topic.hpp"
#include "store/document.hpp"

namespace qyl::authn {

namespace {

std::string normalWord(std::string_view w) { return store::lowerASCII(store::trimBlanks(w)); }

// Walks a filter or topic level by level.
struct Levels {
  std::string_view text;
  std::size_t pos = 0;
  bool done = false;

  // A trailing slash yields a last, empty level: "a/" gives "a" and then "". Once done is set,
  // next must not be called again.
  std::string_view next() {
    const std::size_t slash = text.find('/', pos);
    std::string_view level;
    if (slash == std::string_view::npos) {
      level = text.substr(pos);
      done = true;
    } else {
      level = text.substr(pos, slash - pos);
      pos = slash + 1;
    }
    return level;
  }
  // What is left is exactly the level "#" (x/# also matches x itself).
  bool restIsHash() const { return !done && text.substr(pos) == "#"; }
};

bool wildcard(std::string_view level) { return level == "+" || level == "#"; }
bool dollar(std::string_view level) { return !level.empty() && level.front() == '$'; }

// Such characters would change the shape of the filter: a user named "+" would turn "users/%u"
// into "users/+", which matches other users' topics.
bool placeholderValueOK(std::string_view v) { return !v.empty() && v.find_first_of("+#/") == std::string_view::npos; }

}  // namespace

// Words outside both lists, the empty one included, give read and write.
Action parseAction(std::string_view word) {
  const std::string w = normalWord(word);
  if (w == "r" || w == "1" || w == "read" || w == "sub" || w == "subscribe") return {true, false};
  if (w == "w" || w == "2" || w == "write" || w == "pub" || w == "publish") return {false, true};
  return {true, true};
}

bool parsePermission(std::string_view word) {
  const std::string w = normalWord(word);
  return !(w == "0" || w == "no" || w == "deny" || w == "false");
}

namespace {

// The expansion proper, appending to `out`; false when a value may not be used (see below).
bool expandInto(std::string& out, std::string_view filter, std::string_view username, std::string_view clientID) {
  // On false, out may already hold part of the expansion, so callers must discard it. Inserted
  // values are not scanned again, and "$c" stays literal.
  for (std::size_t i = 0; i < filter.size(); ++i) {
    const char c = filter[i];
    if ((c == '%' || c == '$') && i + 1 < filter.size()) {
      const char n = filter[i + 1];
      const std::string_view* value = nullptr;
      if (n == 'u') value = &username;
      if (n == 'c' && c == '%') value = &clientID;
      if (value) {
        if (!placeholderValueOK(*value)) return false;
        out.append(*value);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return true;
}

// Whether expanding the filter would insert the client identifier.
bool namesClient(std::string_view filter) {
  // Has to recognise the same placeholders as expandInto, or a filter would be compiled with the
  // client identifier missing.
  for (std::size_t i = 0; i + 1 < filter.size(); ++i) {
    const char c = filter[i];
    if (c != '%' && c != '$') continue;
    if (filter[i + 1] == 'c' && c == '%') return true;
    if (filter[i + 1] == 'u' || filter[i + 1] == 'c') ++i;  // a placeholder is never rescanned
  }
  return false;
}

}  // namespace

std::optional<std::string> expandPlaceholders(std::string_view filter, std::string_view username,
                                              std::string_view clientID) {
  std::string out;
  out.reserve(filter.size());
  if (!expandInto(out, filter, username, clientID)) return std::nullopt;
  return out;
}

// True when some topic could match both filters. "a/+/c" and "a/b/#" agree on "a", pass "+"
// against "b", and end at "#".
bool filtersOverlap(std::string_view a, std::string_view b) {
  Levels la{a}, lb{b};
  for (bool first = true;; first = false) {
    const std::string_view x = la.next(), y = lb.next();
    // A wildcard in the first level never matches a "$" topic.
    if (first && ((wildcard(x) && dollar(y)) || (wildcard(y) && dollar(x)))) return false;
    if (x == "#" || y == "#") return true;
    if (x != "+" && y != "+" && x != y) return false;
    if (la.done && lb.done) return true;
    // One side has ended, so only a final "#" on the other can still match: "a" overlaps "a/#" but
    // not "a/b".
    if (la.done) return lb.restIsHash();
    if (lb.done) return la.restIsHash();
  }
}

// True when outer matches all that inner can match: "a/#" covers "a/+/c", but "a/+" does not cover
// "a/#".
bool filterCovers(std::string_view outer, std::string_view inner) {
  Levels lo{outer}, li{inner};
  for (bool first = true;; first = false) {
    const std::string_view o = lo.next(), i = li.next();
    if (first && wildcard(o) && dollar(i)) return false;
    if (o == "#") return true;
    if (i == "#") return false;  // inner also matches its parent level and everything below
    if (o != "+" && o != i) return false;
    if (lo.done && li.done) return true;
    if (li.done) return lo.restIsHash();
    if (lo.done) return false;
  }
}

bool filterDecides(std::string_view filter, bool allow, std::string_view topic, bool write) {
  if (filter == topic) return true;
  if (write) return mqtt::TopicMatch(filter, topic);
  // An allow rule must cover the whole subscription, while a deny rule need only touch it. For a
  // subscription to "a/#", allow "a/b" does not apply but deny "a/b" does.
  return allow ? filterCovers(filter, topic) : filtersOverlap(filter, topic);
}

bool matches(const Rule& r, std::string_view username, std::string_view clientID, std::string_view topic,
             bool write) {
  if (write ? !r.Write : !r.Read) return false;
  const auto f = expandPlaceholders(r.Filter, username, clientID);
  // A rule whose placeholder value cannot be used does not match, whether it allows or denies.
  return f && filterDecides(*f, r.Allow, topic, write);
}

bool decide(std::span<const Rule> rules, std::string_view username, std::string_view clientID,
            std::string_view topic, bool write) {
  // For a shared subscription the rules are held against the filter inside it.
  const std::string_view t = mqtt::ParseShared(topic).filter;
  for (const Rule& r : rules)
    if (matches(r, username, clientID, t, write)) return r.Allow;
  return false;
}

CompiledRules::CompiledRules(std::span<const Rule> rules, std::string_view username) : username_(username) {
  rules_.reserve(rules.size());
  for (const Rule& r : rules) {
    // Rules that grant neither action can never match. The others keep their order, on which the
    // first-match answer depends.
    if (!r.Read && !r.Write) continue;
    if (namesClient(r.Filter)) {
      // Counts the plain characters before the first placeholder or wildcard: 4 for
      // "dev/%c/state". The filter is stored unexpanded, user-name placeholders included.
      std::size_t literal = r.Filter.find_first_of("%$+#");
      if (literal == std::string::npos) literal = r.Filter.size();
      rules_.push_back(Entry{r.Filter, r.Read, r.Write, r.Allow, true, literal});
      continue;
    }
    auto f = expandPlaceholders(r.Filter, username, {});
    if (!f) continue;  // can never match
    rules_.push_back(Entry{std::move(*f), r.Read, r.Write, r.Allow, false});
  }
  rules_.shrink_to_fit();
}

bool CompiledRules::Allows(std::string_view topic, bool write, std::string_view clientID) const {
  const std::string_view t = mqtt::ParseShared(topic).filter;
  for (const Entry& e : rules_) {
    if (write ? !e.write : !e.read) continue;
    if (e.perClient) {
      // A topic name (a write) only matches a filter whose plain leading text it starts with.
      if (write && !t.starts_with(std::string_view(e.filter).substr(0, e.literal))) continue;
      // One buffer per thread keeps its capacity between calls, which saves an allocation for each
      // rule.
      thread_local std::string filled;
      filled.clear();
      if (!expandInto(filled, e.filter, username_, clientID)) continue;  // can never match
      if (filterDecides(filled, e.allow, t, write)) return e.allow;
      continue;
    }
    if (filterDecides(e.filter, e.allow, t, write)) return e.allow;
  }
  return false;
}

}  // namespace qyl::authn
