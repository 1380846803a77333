// The access policy: automatic-ban parameters, the country filter and the address rules.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "store/store.hpp"

namespace qyl::store {

std::string UnmapAddress(std::string_view cidr) {
  std::string_view addr = cidr, bits;
  if (auto slash = cidr.find('/'); slash != std::string_view::npos) {
    addr = cidr.substr(0, slash);
    bits = cidr.substr(slash + 1);
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, std::string(addr).c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a)) return std::string(cidr);
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf)) return std::string(cidr);
  if (bits.empty()) return buf;
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || p != bits.data() + bits.size() || n < 96 || n > 128) return std::string(cidr);
  return std::string(buf) + "/" + std::to_string(n - 96);
}

namespace {

// 8 random bytes as a token; the clock in base 36 if the random source fails.
std::string newRuleID(Time now) {
  if (auto t = auth::NewToken(8)) return *t;
  auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns);
  return out;
}

std::int64_t atLeastOne(std::int64_t v) { return v < 1 ? 1 : v; }

}  // namespace

bool Store::expireRules(DB& db, std::int64_t nowMs) {
  AccessSettings a = *db.Access;
  std::erase_if(a.Rules, [&](const AccessRule& r) { return r.Expired(nowMs); });
  if (a.Rules.size() == db.Access->Rules.size()) return false;
  db.Access = share(std::move(a));
  return true;
}

std::shared_ptr<const AccessSettings> Store::Access() {
  const std::int64_t nowMs = UnixMilli(now());
  auto snap = snapshot();
  for (const AccessRule& r : snap->Access->Rules) {
    if (r.Expired(nowMs)) {
      commitDirty([&](DB& db) { return expireRules(db, nowMs); });
      return snapshot()->Access;
    }
  }
  return snap->Access;
}

Status Store::SetGeo(std::string_view mode, const std::vector<std::string>& countries, bool allowUnknown) {
  GeoSettings g;
  g.Mode = mode == "deny" || mode == "allow" ? std::string(mode) : "off";
  for (const std::string& c : countries) {
    std::string code(trimBlanks(c));
    for (char& ch : code)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (code.size() != 2 || std::find(g.Countries.begin(), g.Countries.end(), code) != g.Countries.end()) continue;
    g.Countries.push_back(std::move(code));
  }
  g.AllowUnknown = allowUnknown;
  return commitAndSave([&](DB& db) {
    AccessSettings a = *db.Access;
    a.Geo = g;
    db.Access = share(std::move(a));
    return true;
  });
}

Status Store::SetAccessPolicy(bool autoBan, std::int64_t attempts, std::int64_t windowMinutes, std::int64_t banMinutes) {
  return commitAndSave([&](DB& db) {
    AccessSettings a = *db.Access;
    a.AutoBan = autoBan;
    a.Attempts = atLeastOne(attempts);
    a.WindowMinutes = atLeastOne(windowMinutes);
    a.BanMinutes = atLeastOne(banMinutes);
    db.Access = share(std::move(a));
    return true;
  });
}

// Puts the rule into db: appended, or merged into the rule of the same address and action.
// `changed` tells whether db's rules changed; the rule as stored is returned. Pure given its
// arguments (the new rule's id is chosen beforehand), so it can be applied to two documents.
AccessRule Store::mergeRule(DB& db, const AccessRule& rule, bool& changed) {
  AccessSettings a = *db.Access;
  AccessRule result;
  changed = false;
  auto it = std::find_if(a.Rules.begin(), a.Rules.end(), [&](const AccessRule& r) {
    return r.Action == rule.Action && UnmapAddress(r.CIDR) == rule.CIDR;
  });
  if (it == a.Rules.end()) {
    a.Rules.push_back(rule);
    result = rule;
    changed = true;
  } else if (it->Until != 0 || it->Auto) {
    if (rule.Auto && !it->Auto) {
      // An automatic ban never shortens a manual rule nor turns it automatic.
      it->Until = std::max(it->Until, rule.Until);
    } else {
      it->Until = rule.Until;
      it->Auto = rule.Auto;
      if (!rule.Note.empty()) it->Note = rule.Note;
    }
    result = *it;
    changed = true;
  } else {
    result = *it;  // a permanent manual rule stays as it is
  }
  if (changed) db.Access = share(std::move(a));
  return result;
}

namespace {

// The rule in the form it is stored: a creation time, one form per address (so a ban of a mapped
// peer meets the rule written for its IPv4 form) and an id.
AccessRule prepared(AccessRule rule, Time t) {
  if (rule.Created == 0) rule.Created = UnixMilli(t);
  rule.CIDR = UnmapAddress(rule.CIDR);
  if (rule.ID.empty()) rule.ID = newRuleID(t);
  return rule;
}

}  // namespace

Result<AccessRule> Store::AddAccessRule(AccessRule rule) {
  const Time t = now();
  const std::int64_t nowMs = UnixMilli(t);
  rule = prepared(std::move(rule), t);
  AccessRule result;
  bool changed = false;
  Status st = commitAndSave([&](DB& db) {
    bool expired = expireRules(db, nowMs);
    result = mergeRule(db, rule, changed);
    return changed || expired;
  });
  if (!st && changed) return Fail(st.error());  // dropping expired rules alone ignores the write
  return result;
}

Result<AccessRule> Store::AddAutoBan(AccessRule rule) {
  const Time t = now();
  const std::int64_t nowMs = UnixMilli(t);
  rule = prepared(std::move(rule), t);
  AccessRule result;
  commitDirty([&, rule](DB& db) {
    bool changed = false;
    const bool expired = expireRules(db, nowMs);
    result = mergeRule(db, rule, changed);
    return changed || expired;
  });
  return result;
}

Status Store::DeleteAccessRule(std::string_view id) {
  bool found = false;
  Status st = commitAndSave([&](DB& db) {
    AccessSettings a = *db.Access;
    auto it = std::find_if(a.Rules.begin(), a.Rules.end(), [&](const AccessRule& r) { return r.ID == id; });
    if (it == a.Rules.end()) return false;
    found = true;
    a.Rules.erase(it);
    db.Access = share(std::move(a));
    return true;
  });
  if (!found) return Fail(ErrNotFound());
  return st;
}

Status Store::ClearAutoBans() {
  return commitAndSave([](DB& db) {
    AccessSettings a = *db.Access;
    std::erase_if(a.Rules, [](const AccessRule& r) { return r.Auto; });
    db.Access = share(std::move(a));
    return true;
  });
}

Status Store::BumpAccessRuleHits(const std::unordered_map<std::string, std::int64_t>& counts) {
  if (counts.empty()) return {};
  return commitAndSave([&](DB& db) {
    AccessSettings a = *db.Access;
    for (AccessRule& r : a.Rules)
      if (auto it = counts.find(r.ID); it != counts.end()) r.Hits += it->second;
    db.Access = share(std::move(a));
    return true;
  });
}

}  // namespace qyl::store
