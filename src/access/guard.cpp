#include "access/guard.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>

namespace qyl::access {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// Ten years of minutes: windows and bans past it mean nothing, and a stored value beyond it
// (users.json edited by hand) would overflow once turned into milliseconds.
constexpr std::int64_t kMaxMinutes = 10LL * 365 * 24 * 60;
std::int64_t minutesMs(std::int64_t minutes) { return std::clamp<std::int64_t>(minutes, 1, kMaxMinutes) * kMinuteMs; }
constexpr int kNone = INT_MAX;

std::string_view trimBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

struct IPHash {
  std::size_t operator()(const IPAddr& a) const noexcept {
    const std::uint64_t h = a.v4 ? a.V4() : a.Hi() * 0x9E3779B97F4A7C15ULL ^ a.Lo();
    return std::hash<std::uint64_t>{}(h);
  }
};

// The rules of one action, by address: each entry is the index of the first rule in list order
// with that address or block, so the deciding rule is the smallest index found.
struct Table {
  std::unordered_map<IPAddr, int, IPHash> exact;
  struct Group {
    bool v4 = false;
    int bits = 0;
    std::vector<std::pair<IPAddr, int>> blocks;  // sorted by address, one entry per block
  };
  std::vector<Group> groups;

  void add(const IPAddr& a, int bits, int index) {
    if (bits == a.Bits()) {
      exact.try_emplace(a, index);
      return;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.v4 == a.v4 && x.bits == bits; });
    if (g == groups.end()) {
      groups.push_back({a.v4, bits, {}});
      g = groups.end() - 1;
    }
    g->blocks.emplace_back(a, index);
  }
  void seal() {
    for (Group& g : groups) {
      // Stable: of equal blocks the first added (the smallest index) stays.
      std::stable_sort(g.blocks.begin(), g.blocks.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      g.blocks.erase(std::unique(g.blocks.begin(), g.blocks.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
                     g.blocks.end());
    }
  }
  int find(const IPAddr& a) const {
    int best = kNone;
    if (!exact.empty()) {
      if (auto it = exact.find(a); it != exact.end()) best = it->second;
    }
    for (const Group& g : groups) {
      if (g.v4 != a.v4) continue;
      const IPAddr m = a.Masked(g.bits);
      auto it = std::lower_bound(g.blocks.begin(), g.blocks.end(), m, [](const auto& x, const IPAddr& k) { return x.first < k; });
      if (it != g.blocks.end() && it->first == m) best = std::min(best, it->second);
    }
    return best;
  }
};

// A rule's "cidr" in the form used for matching: one address (bits = full length) or a block.
std::optional<IPPrefix> ruleBlock(std::string_view cidr) {
  cidr = trimBlanks(cidr);
  if (cidr.empty()) return std::nullopt;
  if (cidr.find('/') == std::string_view::npos) {
    auto a = ParseIP(cidr);
    if (!a) return std::nullopt;
    return IPPrefix{*a, a->Bits()};
  }
  return ParsePrefix(cidr);
}

}  // namespace

bool Covers(std::string_view cidr, const IPAddr& a) {
  auto p = ruleBlock(cidr);
  return p && p->Contains(a);
}

bool ValidRule(std::string_view text) { return ruleBlock(text).has_value(); }

struct Guard::Compiled {
  std::shared_ptr<const store::AccessSettings> pol;
  std::uint64_t version = 0;
  std::uint64_t geoVersion = 0;
  std::int64_t nextExpiry = INT64_MAX;  // the earliest "until" of a timed rule
  Table allow, deny;
  std::vector<std::shared_ptr<std::atomic<std::int64_t>>> hits;  // by rule index
  std::shared_ptr<const CountryDB> geo;

  // The deciding rule of one action: the first in list order that is not expired and covers a.
  int match(const Table& t, std::string_view action, const IPAddr& a, std::int64_t nowMs) const {
    const int i = t.find(a);
    if (i == kNone) return -1;
    const auto& rules = pol->Rules;
    if (!rules[i].Expired(nowMs)) return i;
    // The compiled tables are a minute-granular view of time; the rare stale case walks the list.
    for (std::size_t j = 0; j < rules.size(); ++j) {
      const store::AccessRule& r = rules[j];
      if (r.Action == action && !r.Expired(nowMs) && Covers(store::UnmapAddress(r.CIDR), a)) return int(j);
    }
    return -1;
  }
  void hit(int i) const {
    if (hits[i]) hits[i]->fetch_add(1, std::memory_order_relaxed);
  }
};

std::size_t Guard::KeyHash::operator()(const Key& k) const noexcept { return IPHash{}(k.addr); }

Guard::Guard(std::shared_ptr<store::Store> st, GuardOptions o) : st_(std::move(st)), opts_(std::move(o)) {}

Guard::~Guard() = default;

void Guard::OnBan(BanCallback cb) {
  std::lock_guard lk(mu_);
  banned_ = std::move(cb);
}

void Guard::SetGeoDB(std::shared_ptr<const CountryDB> db) {
  std::lock_guard lk(mu_);
  geo_ = std::move(db);
  geoVersion_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Guard::Compiled> Guard::current(std::int64_t nowMs) {
  auto fresh = [&](const std::shared_ptr<const Compiled>& s) {
    return s && s->version == st_->AccessVersion() && s->geoVersion == geoVersion_.load(std::memory_order_acquire) &&
           nowMs < s->nextExpiry;
  };
  std::shared_ptr<const Compiled> s;
  {
    std::lock_guard lk(snapMu_);
    s = snap_;
  }
  if (fresh(s)) return s;
  std::lock_guard build(compileMu_);
  {
    std::lock_guard lk(snapMu_);
    s = snap_;
  }
  if (fresh(s)) return s;
  // Versions first: a change landing while the section is read makes the next check rebuild.
  const std::uint64_t version = st_->AccessVersion();
  const std::uint64_t geoVersion = geoVersion_.load(std::memory_order_acquire);
  s = compile(st_->Access(), version, geoVersion, nowMs);
  {
    std::lock_guard lk(snapMu_);
    snap_ = s;
  }
  return s;
}

std::shared_ptr<const Guard::Compiled> Guard::compile(std::shared_ptr<const store::AccessSettings> pol,
                                                      std::uint64_t version, std::uint64_t geoVersion,
                                                      std::int64_t nowMs) {
  auto c = std::make_shared<Compiled>();
  c->version = version;
  c->geoVersion = geoVersion;
  const auto& rules = pol->Rules;
  c->hits.resize(rules.size());
  {
    std::lock_guard lk(mu_);
    c->geo = geo_;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].ID.empty()) continue;
      auto& counter = hitCounters_[rules[i].ID];
      if (!counter) counter = std::make_shared<std::atomic<std::int64_t>>(0);
      c->hits[i] = counter;
    }
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const store::AccessRule& r = rules[i];
    if (r.Until != 0 && r.Until > nowMs) c->nextExpiry = std::min(c->nextExpiry, r.Until);
    if (r.Expired(nowMs)) continue;
    Table* t = r.Action == "allow" ? &c->allow : r.Action == "deny" ? &c->deny : nullptr;
    if (!t) continue;
    // Rules are matched in the one form a peer is reduced to (IPv4 for a mapped address).
    if (auto p = ruleBlock(store::UnmapAddress(trimBlanks(r.CIDR)))) t->add(p->addr, p->bits, int(i));
  }
  c->allow.seal();
  c->deny.seal();
  c->pol = std::move(pol);
  return c;
}

Decision Guard::Check(std::string_view peer) {
  Decision d;
  const auto a = ParsePeer(peer);
  if (!a) return d;
  const std::int64_t nowMs = UnixMilli(now());
  const auto c = current(nowMs);
  const auto& rules = c->pol->Rules;
  if (int i = c->match(c->allow, "allow", *a, nowMs); i >= 0) {
    c->hit(i);
    d.RuleID = rules[i].ID;
    return d;
  }
  if (int i = c->match(c->deny, "deny", *a, nowMs); i >= 0) {
    c->hit(i);
    const store::AccessRule& r = rules[i];
    if (r.Until != 0 && r.Until <= nowMs) return d;
    d.Allowed = false;
    d.RuleID = r.ID;
    d.Reason = r.Auto ? "banned" : "denied";
    if (r.Until != 0) d.Until = FromUnixMilli(r.Until);
    return d;
  }
  const store::GeoSettings& geo = c->pol->Geo;
  if ((geo.Mode != "allow" && geo.Mode != "deny") || !c->geo) return d;
  const auto code = c->geo->Lookup(*a);
  if (!code) {
    if (!geo.AllowUnknown) {
      d.Allowed = false;
      d.Reason = "geo_unknown";
    }
    return d;
  }
  const bool listed = std::find(geo.Countries.begin(), geo.Countries.end(), *code) != geo.Countries.end();
  d.Country = *code;
  if (listed != (geo.Mode == "allow")) {
    d.Allowed = false;
    d.Reason = "geo";
  }
  return d;
}

Guard::Key Guard::keyOf(const IPAddr& a) {
  // One IPv6 holder usually has a whole /64: counting per address would let it guess forever.
  return Key{a.v4 ? a : a.Masked(64)};
}

void Guard::pruneLocked(std::int64_t nowMs, std::int64_t windowMs) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    std::erase_if(it->second, [&](const Failed& f) { return nowMs - f.at >= windowMs; });
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
}

bool Guard::Failure(std::string_view peer, std::string_view user) {
  const auto pol = st_->Access();
  if (!pol->AutoBan) return false;
  const auto a = ParsePeer(peer);
  if (!a) return false;
  const std::int64_t nowMs = UnixMilli(now());
  const auto c = current(nowMs);
  if (c->match(c->allow, "allow", *a, nowMs) >= 0) return false;
  const Key key = keyOf(*a);
  const std::int64_t windowMs = minutesMs(pol->WindowMinutes);
  const std::size_t attempts = std::size_t(std::max<std::int64_t>(1, pol->Attempts));
  int count = 0;
  {
    std::lock_guard lk(mu_);
    auto it = failures_.find(key);
    if (it == failures_.end()) {
      if (failures_.size() >= opts_.maxTracked) pruneLocked(nowMs, windowMs);
      if (!failures_.empty() && failures_.size() >= opts_.maxTracked) {
        // Full of live records: the one whose last failure is oldest gives way.
        failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](const auto& x, const auto& y) {
          return x.second.back().at < y.second.back().at;
        }));
      }
      it = failures_.try_emplace(key).first;
    }
    auto& list = it->second;
    std::erase_if(list, [&](const Failed& f) { return nowMs - f.at >= windowMs; });
    list.push_back({nowMs, std::hash<std::string_view>{}(user)});
    if (list.size() < attempts) return false;
    count = int(list.size());
    failures_.erase(it);
  }
  store::AccessRule rule;
  rule.CIDR = a->v4 ? a->String() : key.addr.String() + "/64";
  rule.Action = "deny";
  rule.Note = std::string(store::kAutoBanNote);
  rule.Auto = true;
  rule.Until = nowMs + minutesMs(pol->BanMinutes);
  rule.Created = nowMs;
  // In force for the next connection at once; the file gets it with the store's next flush.
  auto stored = st_->AddAutoBan(rule);
  if (!stored) return false;
  BanCallback cb;
  {
    std::lock_guard lk(mu_);
    cb = banned_;
  }
  if (cb) cb(rule.CIDR, FromUnixMilli(stored->Until), count);
  return true;
}

void Guard::Success(std::string_view peer, std::string_view user) {
  const auto a = ParsePeer(peer);
  if (!a) return;
  const std::uint64_t h = std::hash<std::string_view>{}(user);
  std::lock_guard lk(mu_);
  auto it = failures_.find(keyOf(*a));
  if (it == failures_.end()) return;
  std::erase_if(it->second, [&](const Failed& f) { return f.user == h; });
  if (it->second.empty()) failures_.erase(it);
}

bool Guard::HasFailures() const {
  std::lock_guard lk(mu_);
  return !failures_.empty();
}

void Guard::Sweep() {
  const auto pol = st_->Access();
  const std::int64_t windowMs = minutesMs(pol->WindowMinutes);
  const std::int64_t nowMs = UnixMilli(now());
  std::lock_guard lk(mu_);
  pruneLocked(nowMs, windowMs);
}

Status Guard::FlushHits() {
  std::unordered_map<std::string, std::int64_t> counts;
  {
    std::lock_guard lk(mu_);
    for (auto it = hitCounters_.begin(); it != hitCounters_.end();) {
      if (const std::int64_t n = it->second->exchange(0, std::memory_order_relaxed)) counts[it->first] += n;
      // Held by the map alone: its rule has left the policy and nothing can count on it.
      it = it->second.use_count() == 1 ? hitCounters_.erase(it) : std::next(it);
    }
  }
  if (counts.empty()) return {};
  return st_->BumpAccessRuleHits(counts);
}

void Guard::Run(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) break;
    Sweep();
    (void)FlushHits();
  }
  (void)FlushHits();
}

std::size_t Guard::Tracked() const {
  std::lock_guard lk(mu_);
  return failures_.size();
}

}  // namespace qyl::access
