/*
 * Rewrites topics and filters by ordered RE2 rules, and expands the automatic subscriptions of a
 * client. Rewriter::Set validates and compiles the rules into a fresh set and installs it whole;
 * Apply then picks candidates through the index, matches the expression, fills the destination
 * template from the groups and last of all puts in the client's placeholders. AutoSubs uses the
 * same placeholder step on its topics. Both classes keep an atomic flag so that callers without
 * rules return at once.
 */
#include "broker/rewrite.hpp"

#include <cctype>
#include <mutex>

#include <re2/re2.h>

#include "mqtt/filterindex.hpp"
#include "mqtt/topic.hpp"
#include "util/quote.hpp"

namespace qyl::broker {

namespace {
enum : std::uint8_t { kOnPublish = 1, kOnSubscribe = 2 };
}

// A number from the index is a position in rules, so both must be built from the same list in the
// same order.
struct Rewriter::ruleSet {
  struct compiled {
    RewriteRule rule;
    std::shared_ptr<const re2::RE2> re;
    std::uint8_t on = 0;  // kOnPublish | kOnSubscribe
  };
  std::vector<compiled> rules;
  mqtt::FilterIndex index;
};

Result<std::shared_ptr<const re2::RE2>> ValidateRewrite(std::string_view action, std::string_view filter,
                                                        std::string_view pattern, std::string_view dest) {
  if (action != "publish" && action != "subscribe" && action != "all")
    return Fail("rewrite action must be publish, subscribe or all, got " + Quote(action));
  if (!mqtt::ValidTopicFilter(filter)) return Fail("invalid rewrite filter " + Quote(filter));
  // A destination of nothing but whitespace counts as empty.
  if (dest.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos)
    return Fail(std::string("rewrite destination must not be empty"));
  re2::RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail("invalid rewrite expression " + Quote(pattern) + ": " + re->error());
  return re;
}

// ---------------------------------------------------------------- placeholders

std::optional<std::string> expandClientPlaceholders(std::string_view text, std::string_view identity,
                                                    std::string_view clientID) {
  // Also refuses "/", since an identity such as "a/b" would add a level to the topic.
  auto usable = [](std::string_view v) { return !v.empty() && v.find_first_of("+#/") == std::string_view::npos; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if ((ch == '%' || ch == '$') && i + 1 < text.size()) {
      const char next = text[i + 1];
      const std::string_view* value = nullptr;
      // "u" works after either sign but "c" only after "%": with identity "ann", "%u/$c" becomes
      // "ann/$c".
      if (next == 'u') value = &identity;
      if (ch == '%' && next == 'c') value = &clientID;
      if (value) {
        if (!usable(*value)) return std::nullopt;
        out += *value;
        ++i;
        continue;
      }
    }
    out += ch;
  }
  return out;
}

bool acceptableRewrite(std::string_view before, std::string_view after, bool filter) {
  if (filter) {
    if (!mqtt::ValidTopicFilter(after)) return false;
    // The share prefix is stripped on both sides first, because "$share/g/a" itself starts with
    // "$" though its topic filter does not. Turning "a/b" into "$share/g/$SYS/x" is still refused.
    return !mqtt::ParseShared(after).filter.starts_with('$') || mqtt::ParseShared(before).filter.starts_with('$');
  }
  return mqtt::ValidTopicName(after) && (!after.starts_with('$') || before.starts_with('$'));
}

// ---------------------------------------------------------------- templates

namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The group a "$" reference names: `ref` starts after the "$". Returns the length consumed, 0 when
// the reference is malformed (the "$" is then kept as text).
std::size_t parseRef(std::string_view ref, std::string_view& name) {
  const bool brace = !ref.empty() && ref[0] == '{';
  std::size_t i = brace ? 1 : 0;
  const std::size_t start = i;
  while (i < ref.size() && nameChar(ref[i])) ++i;
  // "{1}/x" consumes 3 characters and names "1"; "{1" without its closing brace, or a "$" before
  // "/", consumes none.
  if (i == start) return 0;
  name = ref.substr(start, i - start);
  if (brace) {
    if (i >= ref.size() || ref[i] != '}') return 0;
    ++i;
  }
  return i;
}

// The group number of an all-digit name without leading zeros; -1 otherwise.
int groupNumber(std::string_view name) {
  if (name.size() > 1 && name[0] == '0') return -1;
  int n = 0;
  for (char c : name) {
    // Stopping once n has nine digits keeps n at 999999999 or below, so the int cannot overflow.
    if (c < '0' || c > '9' || n >= 100000000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// `dest` with $1, ${1}, $name, ${name} and $$ filled from the match; references to groups that do
// not exist or did not take part give nothing.
std::string expandTemplate(std::string_view dest, const re2::RE2& re, const std::vector<re2::StringPiece>& groups) {
  std::string out;
  while (!dest.empty()) {
    const std::size_t dollar = dest.find('$');
    if (dollar == std::string_view::npos) break;
    out += dest.substr(0, dollar);
    dest.remove_prefix(dollar + 1);
    if (!dest.empty() && dest[0] == '$') {
      out += '$';
      dest.remove_prefix(1);
      continue;
    }
    std::string_view name;
    // The name runs as far as letters, digits and underscores go, so "$1abc" asks for a group
    // called "1abc" and not for group 1; "${1}abc" is the way to write that.
    const std::size_t used = parseRef(dest, name);
    if (used == 0) {
      out += '$';
      continue;
    }
    dest.remove_prefix(used);
    int idx = groupNumber(name);
    if (idx < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) idx = it->second;
    }
    // A group that took no part in the match has null data, unlike one that matched an empty
    // string; a name that was not found still has idx -1.
    if (idx >= 0 && static_cast<std::size_t>(idx) < groups.size() && groups[idx].data() != nullptr)
      out.append(groups[idx].data(), groups[idx].size());
  }
  // Whatever follows the last "$" is plain text.
  out += dest;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Rewriter

Rewriter::Rewriter() = default;
Rewriter::~Rewriter() = default;

std::vector<Error> Rewriter::Set(const std::vector<RewriteRule>& rules) {
  std::vector<Error> errs;
  auto set = std::make_shared<ruleSet>();
  std::vector<std::string> filters;
  for (const RewriteRule& r : rules) {
    auto re = ValidateRewrite(r.Action, r.Filter, r.Pattern, r.Dest);
    if (!re) {
      errs.push_back(re.error());
      // A bad rule is left out of both rules and filters, so the positions of the two lists stay
      // equal.
      continue;
    }
    const std::uint8_t on = r.Action == "publish" ? kOnPublish : r.Action == "subscribe" ? kOnSubscribe : kOnPublish | kOnSubscribe;
    set->rules.push_back(ruleSet::compiled{r, std::move(*re), on});
    filters.push_back(r.Filter);
  }
  set->index = mqtt::FilterIndex(filters);
  const bool any = !set->rules.empty();
  rules_.Set(std::move(set));
  // Stored after the set is installed, so a reader that sees the flag turn true does not find the
  // old, empty state.
  any_.store(any, std::memory_order_release);
  return errs;
}

std::optional<std::string> Rewriter::Apply(std::string_view input, std::string_view action, std::string_view identity,
                                           std::string_view clientID) const {
  if (Empty()) return std::nullopt;
  const ruleSet* set = rules_.Get();
  if (!set) return std::nullopt;
  // Any other action, "all" included, gives 0 here and so matches no rule.
  const std::uint8_t on = action == "publish" ? kOnPublish : action == "subscribe" ? kOnSubscribe : 0;
  const mqtt::SharedFilter sh = mqtt::ParseShared(input);
  // Rules see only the topic filter of a shared subscription; the group is put back around the
  // result.
  const std::string_view part = sh.filter;
  const re2::StringPiece text(part.data(), part.size());
  std::vector<re2::StringPiece> groups;
  std::optional<std::string> out;
  set->index.First(part, [&](std::uint32_t n) {
    const ruleSet::compiled& cr = set->rules[n];
    if (!(cr.on & on)) return false;
    // Slot 0 holds the whole match, so "$0" works in a destination; assigning afresh also clears
    // what an earlier rule captured.
    groups.assign(static_cast<std::size_t>(cr.re->NumberOfCapturingGroups()) + 1, re2::StringPiece());
    // The expression may match anywhere in the text, yet the expanded destination replaces all of
    // it: pattern "b" with destination "x" turns "a/b/c" into "x".
    if (!cr.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
      return false;
    std::string result = expandTemplate(cr.rule.Dest, *cr.re, groups);
    // Ends the search with out still unset, so later rules are not tried and the caller gets
    // nullopt.
    if (result == part) return true;  // the first applicable rule leaves it as it is
    // A placeholder this client cannot fill safely leaves the rule out.
    auto expanded = expandClientPlaceholders(result, identity, clientID);
    if (!expanded) return false;
    out = sh.shared ? "$share/" + std::string(sh.group) + "/" + *expanded : std::move(*expanded);
    return true;
  });
  return out;
}

// ---------------------------------------------------------------- AutoSubs

void AutoSubs::Set(std::vector<AutoSubRule> rules) {
  // Built before locking, so the exclusive hold covers little more than a pointer swap.
  auto list = std::make_shared<const List>(std::move(rules));
  const bool any = !list->empty();
  std::unique_lock lk(mu_);
  rules_ = std::move(list);
  any_.store(any, std::memory_order_release);
}

std::vector<AutoSubRule> AutoSubs::For(std::string_view identity, std::string_view clientID) const {
  std::vector<AutoSubRule> out;
  if (Empty()) return out;
  std::shared_ptr<const List> rules;
  {
    std::shared_lock lk(mu_);
    // The copied pointer keeps this list alive, so the expansion below runs unlocked even if Set
    // replaces it.
    rules = rules_;
  }
  if (!rules) return out;
  for (const AutoSubRule& r : *rules) {
    auto topic = expandClientPlaceholders(r.Topic, identity, clientID);
    // Expansion can change what a topic means: "%c/in" for a client called "$x" would become
    // "$x/in", so such a rule is dropped for that client.
    if (!topic || !acceptableRewrite(r.Topic, *topic, true)) continue;
    AutoSubRule kept = r;
    kept.Topic = std::move(*topic);
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace qyl::broker
