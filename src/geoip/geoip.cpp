/*
 * Turns the registries' delegation files into a table of address ranges with country codes, stores
 * it as a binary file and answers look-ups from it. Text passes from Feed through line into raw
 * intervals; Builder::Build flattens these into sorted, disjoint pieces and splits the IPv6 ones
 * into prefixes, and the binary searches in Lookup depend on that order. Save and Parse mirror
 * each other, so a change to the layout in one needs the same change in the other. Ranges name
 * their country by its position in a shared table, whose order must therefore stay as built.
 */
#include "geoip/geoip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/files.hpp"

namespace qyl::geoip {

namespace {

using u128 = unsigned __int128;

constexpr std::string_view kMagic = "QYLGEO";
constexpr std::uint8_t kVersion = 1;
// A real database is a few megabytes; anything far beyond is not one of ours.
constexpr std::size_t kMaxFile = 256u << 20;
// The order in which the files are fed matters when two of them hold the very same range: the one
// fed later wins, so apnic beats arin.
const std::vector<std::string> kRegistryOrder = {"ripencc", "arin", "apnic", "lacnic", "afrinic"};

u128 toU128(const std::array<std::uint8_t, 16>& b) {
  u128 v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

std::array<std::uint8_t, 16> fromU128(u128 v) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  return b;
}

// Accepts digits only, without sign or space. Nineteen digits reach at most 10^19 - 1, which is
// below 2^64, so the sum cannot overflow.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

// Splits overlapping intervals into disjoint pieces: where intervals overlap, the one that began
// last (for nested ones: the inner) decides.
template <class Span>
std::vector<Span> flatten(std::vector<Span> spans) {
  // For equal starts the longer interval comes first, so the shorter one lands above it in `open`
  // and wins. Identical intervals keep their input order, which makes the last one fed win.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Span> out;
  std::vector<Span> open;  // enclosing intervals, innermost last
  u128 cursor = 0;
  bool done = false;  // the cursor passed the largest address
  auto emit = [&](u128 from, u128 to, std::uint16_t country) {
    if (!done && from <= to) out.push_back({from, to, country});
  };
  auto closeTop = [&] {
    const Span top = open.back();
    open.pop_back();
    if (done || cursor > top.end) return;
    emit(cursor, top.end, top.country);
    // After the highest 128-bit address, end + 1 wraps to 0. `done` then keeps the intervals still
    // open from being emitted again from 0.
    if (top.end == ~u128(0)) done = true;
    cursor = top.end + 1;
  };
  // Addresses below `cursor` are settled. With 0-9 A and 3-5 B, reaching B emits 0-2 A and moves
  // the cursor to 3; closing B emits 3-5 B, and closing A emits the rest, 6-9 A.
  for (const Span& s : spans) {
    while (!open.empty() && open.back().end < s.start) closeTop();
    if (!open.empty() && cursor < s.start) emit(cursor, s.start - 1, open.back().country);
    if (open.empty() || cursor < s.start) cursor = s.start;
    done = false;
    open.push_back(s);
  }
  while (!open.empty()) closeTop();
  return out;
}

// Reads from borrowed bytes, which must outlive it. `pos` never exceeds the size, so left() cannot
// wrap, and a failed take or le leaves the position and the output as they were.
struct Reader {
  std::string_view b;
  std::size_t pos = 0;
  std::size_t left() const { return b.size() - pos; }
  bool take(std::size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = b.substr(pos, n);
    pos += n;
    return true;
  }
  template <class T>
  bool le(T& v) {
    std::string_view s;
    if (!take(sizeof(T), s)) return false;
    v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | static_cast<std::uint8_t>(s[i]));
    return true;
  }
};

template <class T>
void putLE(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i) & 0xff));
}

}  // namespace

// ---------------------------------------------------------------- look-ups

std::optional<std::string_view> DB::Lookup(const IPAddr& a) const {
  auto code = [&](std::uint16_t i) -> std::optional<std::string_view> {
    if (i >= countries.size()) return std::nullopt;  // a damaged file places nothing
    return std::string_view(countries[i].data(), 2);
  };
  if (a.v4) {
    const std::uint32_t x = a.V4();
    // Finds the first range starting after x; as ranges are disjoint, the one before it is the
    // only candidate. With 10-19 and 30-39, 25 steps back to 10-19 and fails the end test: it lies
    // in a gap.
    auto it = std::upper_bound(v4.begin(), v4.end(), x, [](std::uint32_t k, const V4Range& r) { return k < r.start; });
    if (it == v4.begin()) return std::nullopt;
    --it;
    if (it->end < x) return std::nullopt;
    return code(it->country);
  }
  auto it = std::upper_bound(v6.begin(), v6.end(), a.b, [](const auto& k, const V6Range& r) { return k < r.addr; });
  if (it == v6.begin()) return std::nullopt;
  --it;
  // A prefix matches when the address cut to its length equals the stored address. The length may
  // come from a file, so it is tested before Masked gets it.
  if (it->bits > 128 || a.Masked(it->bits).b != it->addr) return std::nullopt;
  return code(it->country);
}

std::optional<std::string> DB::Lookup(std::string_view address) const {
  // A zone names a link, not a place: such an address is never found.
  if (address.find('%') != std::string_view::npos) return std::nullopt;
  auto a = ParseIP(address);
  if (!a) return std::nullopt;
  auto c = Lookup(*a);
  if (!c) return std::nullopt;
  return std::string(*c);
}

Stats DB::Stats() const { return StatsOf(this); }

Stats StatsOf(const DB* db) {
  geoip::Stats s;
  if (!db) return s;
  s.builtAt = db->builtAt;
  s.v4Ranges = std::int64_t(db->v4.size());
  s.v6Ranges = std::int64_t(db->v6.size());
  for (const auto& c : db->countries) s.countries.emplace_back(c.data(), 2);
  // Sorts copies of the codes; the database's own table must keep its order, because ranges refer
  // to it by position.
  std::sort(s.countries.begin(), s.countries.end());
  return s;
}

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json{{"builtAt", FormatRFC3339(s.builtAt)},
                     {"v4Ranges", s.v4Ranges},
                     {"v6Ranges", s.v6Ranges},
                     {"countries", s.countries}};
}

// ---------------------------------------------------------------- building

void Builder::Begin(std::string registry) {
  registry_ = std::move(registry);
  partial_.clear();
}

// Whole lines are parsed straight from the chunk; only a line cut by the chunk's end is copied to
// partial_. Given `a|b` and then `c`, a line end and `d`, the first call stores `a|b`; the second
// parses `a|bc` and keeps `d` for the next call or Finish.
Status Builder::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() + piece.size() > kMaxLine)
      return Fail("geoip: parsing " + registry_ + ": line longer than " + std::to_string(kMaxLine) + " bytes");
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return {};
    }
    if (partial_.empty()) {
      if (auto st = line(piece); !st) return st;
    } else {
      partial_.append(piece);
      if (auto st = line(partial_); !st) return st;
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

Status Builder::Finish() {
  Status st;
  if (!partial_.empty()) st = line(partial_);
  partial_.clear();
  return st;
}

std::uint16_t Builder::countryIndex(std::string_view cc, bool& ok) {
  const std::array<char, 2> code{cc[0], cc[1]};
  if (auto it = index_.find(code); it != index_.end()) return it->second;
  // The cap keeps the table's size within the 16-bit count that Save writes. Once it is reached,
  // `ok` turns false and line drops the range; the returned 0 must not be used then, as it is a
  // real index.
  if (countries_.size() >= 0xffff) {
    ok = false;
    return 0;
  }
  const auto i = static_cast<std::uint16_t>(countries_.size());
  countries_.push_back(code);
  index_.emplace(code, i);
  return i;
}

// A record that cannot be used is skipped with success, so one odd line does not stop a whole
// registry. Lines with fewer than five fields fall out first, then those whose country is not two
// characters, such as a summary with `*`. Fields after the fifth are ignored.
Status Builder::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty() || l.front() == '#') return {};
  std::string_view f[5];
  std::size_t n = 0, pos = 0;
  while (n < 5) {
    const auto bar = l.find('|', pos);
    f[n++] = l.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  if (n < 5) return {};
  const std::string_view cc = f[1], type = f[2], start = f[3], value = f[4];
  if (cc.size() != 2 || cc == "ZZ") return {};
  // inet_pton needs a terminated string, which a view into the line is not, hence the copy.
  char buf[64];
  if (start.empty() || start.size() >= sizeof buf) return {};
  std::memcpy(buf, start.data(), start.size());
  buf[start.size()] = 0;
  if (type == "ipv4") {
    in_addr a{};
    const auto count = parseDecimal(value);
    if (::inet_pton(AF_INET, buf, &a) != 1 || !count || *count < 1 || *count > 0xffffffffULL) return {};
    const u128 s = ntohl(a.s_addr);
    bool ok = true;
    const std::uint16_t c = countryIndex(cc, ok);
    if (ok) v4_.push_back({s, std::min<u128>(s + *count - 1, 0xffffffffU), c});
  } else if (type == "ipv6") {
    std::array<std::uint8_t, 16> a{};
    const auto bits = parseDecimal(value);
    if (::inet_pton(AF_INET6, buf, a.data()) != 1 || !bits || *bits > 128) return {};
    IPAddr ip;
    ip.b = a;
    const u128 s = toU128(ip.Masked(int(*bits)).b);
    // Here the value is a prefix length, and the block's size less one is what leads from its
    // first to its last address: /32 gives 2^96 - 1. Length 0 is handled apart because shifting by
    // 128 bits is undefined.
    const u128 size_1 = *bits == 0 ? ~u128(0) : (u128(1) << (128 - *bits)) - 1;
    bool ok = true;
    const std::uint16_t c = countryIndex(cc, ok);
    if (ok) v6_.push_back({s, s + size_1, c});
  }
  return {};
}

Result<DB> Builder::Build() {
  if (v4_.empty() && v6_.empty()) return Fail("geoip: the registry files held no address ranges");
  DB db;
  db.builtAt = FromUnixMilli(UnixMilli(Clock::now()));
  db.countries = countries_;
  for (const Span& s : flatten(std::move(v4_)))
    db.v4.push_back({std::uint32_t(s.start), std::uint32_t(s.end), s.country});
  // IPv6 ranges are kept as prefixes: each flattened piece becomes the fewest aligned blocks.
  for (const Span& s : flatten(std::move(v6_))) {
    u128 from = s.start;
    // Each round takes the largest block that starts at `from` and fits, then goes on behind it.
    // The piece ::1 to ::4 becomes ::1/128, ::2/127 and ::4/128.
    for (;;) {
      int k = 0;  // block size 2^k: as large as the alignment of `from` and the piece allow
      while (k < 128 && ((from >> k) & 1) == 0) {
        // At 127 the fit test below would shift by 128 bits, which is undefined, so the whole
        // address space is recognised here instead.
        if (k == 127) {
          if (from == 0 && s.end == ~u128(0)) k = 128;  // the whole address space
          break;
        }
        if (from + ((u128(1) << (k + 1)) - 1) > s.end) break;
        ++k;
      }
      if (k == 128) {
        db.v6.push_back({fromU128(0), 0, s.country});
        break;
      }
      db.v6.push_back({fromU128(from), std::uint8_t(128 - k), s.country});
      const u128 next = from + (u128(1) << k);
      if (next == 0 || next - 1 >= s.end) break;
      from = next;
    }
  }
  v4_.clear();
  v6_.clear();
  return db;
}

Result<DB> Build(const std::map<std::string, std::string>& files) {
  Builder b;
  std::vector<std::string> order;
  for (const auto& r : kRegistryOrder)
    if (files.count(r)) order.push_back(r);
  for (const auto& [name, _] : files)
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  for (const auto& name : order) {
    b.Begin(name);
    if (auto st = b.Feed(files.at(name)); !st) return Fail(st.error());
    if (auto st = b.Finish(); !st) return Fail(st.error());
  }
  return b.Build();
}

// ---------------------------------------------------------------- the file

Status DB::Save(const std::string& path) const {
  std::string out;
  // Magic 6, version 1, time 8 and country count 2 make 17 bytes; the two range counts make 8. An
  // IPv4 range takes 4 + 4 + 2 = 10 and an IPv6 range 16 + 1 + 2 = 19, the sizes Parse divides by.
  out.reserve(17 + 2 * countries.size() + 8 + 10 * v4.size() + 19 * v6.size());
  out.append(kMagic);
  out.push_back(static_cast<char>(kVersion));
  putLE<std::uint64_t>(out, static_cast<std::uint64_t>(UnixMilli(builtAt)));
  putLE<std::uint16_t>(out, static_cast<std::uint16_t>(countries.size()));
  for (const auto& c : countries) out.append(c.data(), 2);
  putLE<std::uint32_t>(out, static_cast<std::uint32_t>(v4.size()));
  for (const V4Range& r : v4) {
    putLE(out, r.start);
    putLE(out, r.end);
    putLE(out, r.country);
  }
  putLE<std::uint32_t>(out, static_cast<std::uint32_t>(v6.size()));
  for (const V6Range& r : v6) {
    out.append(reinterpret_cast<const char*>(r.addr.data()), 16);
    out.push_back(static_cast<char>(r.bits));
    putLE(out, r.country);
  }
  if (int e = MkdirAll(DirOf(path), 0700)) return Fail("geoip: creating directory: " + ErrnoText(e));
  if (auto f = WriteFileAtomic(path, out, 0644)) {
    if (f->step == AtomicWriteFailure::Step::Write) return Fail("geoip: writing " + path + ".tmp: " + ErrnoText(f->err));
    return Fail("geoip: replacing " + path + ": " + ErrnoText(f->err));
  }
  return {};
}

Result<std::shared_ptr<const DB>> Load(const std::string& path) {
  std::string bytes;
  if (int e = ReadFileLimited(path, kMaxFile, bytes)) {
    if (e == ENOENT) return std::shared_ptr<const DB>();
    return Fail("geoip: reading " + path + ": " + ErrnoText(e));
  }
  return Parse(bytes, path);
}

Result<std::shared_ptr<const DB>> Parse(std::string_view bytes, const std::string& name) {
  if (bytes.size() < 7 || bytes.substr(0, 6) != kMagic) return Fail("geoip: " + name + " is not a country database");
  if (static_cast<std::uint8_t>(bytes[6]) != kVersion) return Fail("geoip: " + name + " was written by another version");
  const std::string cut = "unexpected EOF";
  Reader r{bytes, 7};
  auto db = std::make_shared<DB>();
  std::uint64_t built = 0;
  if (!r.le(built)) return Fail("geoip: reading header: " + cut);
  // The clock counts nanoseconds in 64 bits: later than the year 2262 is no build time of ours.
  if (built > std::uint64_t(INT64_MAX / 1'000'000)) return Fail("geoip: reading header: build time out of range");
  db->builtAt = FromUnixMilli(static_cast<std::int64_t>(built));
  std::uint16_t nc = 0;
  if (!r.le(nc)) return Fail("geoip: reading country table: " + cut);
  // Every count is checked against the bytes left before anything is allocated for it.
  if (r.left() < std::size_t(nc) * 2) return Fail("geoip: reading country code: " + cut);
  db->countries.resize(nc);
  for (auto& c : db->countries) {
    std::string_view s;
    r.take(2, s);
    c = {s[0], s[1]};
  }
  std::uint32_t n4 = 0;
  if (!r.le(n4)) return Fail("geoip: reading ranges: " + cut);
  // Dividing the bytes left, instead of multiplying the count, rules out an overflow. Once this
  // check has passed, the reads in the loop cannot fail, so their results are ignored.
  if (r.left() / 10 < n4) return Fail("geoip: reading ipv4 range: " + cut);
  db->v4.resize(n4);
  for (V4Range& v : db->v4) r.le(v.start), r.le(v.end), r.le(v.country);
  std::uint32_t n6 = 0;
  if (!r.le(n6)) return Fail("geoip: reading ranges: " + cut);
  if (r.left() / 19 < n6) return Fail("geoip: reading ipv6 range: " + cut);
  db->v6.resize(n6);
  for (V6Range& v : db->v6) {
    std::string_view a;
    r.take(16, a);
    std::memcpy(v.addr.data(), a.data(), 16);
    std::string_view bits;
    r.take(1, bits);
    // Prefix lengths and country indexes are taken as stored; Lookup tests both before it uses
    // them.
    v.bits = static_cast<std::uint8_t>(bits[0]);
    r.le(v.country);
  }
  return std::shared_ptr<const DB>(std::move(db));
}

}  // namespace qyl::geoip
