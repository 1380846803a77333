/*
 * Works out how many CPUs the process may use, and names threads. Affinity and cgroup quotas are
 * read separately, each as an optional where nullopt means no known limit, and merged by taking
 * the smaller; UsableCPUs alone turns the outcome into a definite number. Pool naming relies on a
 * latch that keeps each job on its thread until all have started.
 */
#include "util/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <latch>
#include <memory>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/files.hpp"

namespace qyl {

namespace {

// The files read here are a line or a short list; anything longer is not what is expected.
constexpr std::size_t kMaxFile = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be one number that fits: "12x" and an overflowing value both fail.
// Trimming comes first because from_chars skips no blanks and file contents end in a newline.
// `out` may have been written even when the result is false.
bool parseInt(std::string_view s, std::int64_t& out) {
  s = trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<unsigned> fromQuota(std::int64_t quota, std::int64_t period) {
  // Covers v1's -1 for no quota and keeps a zero period out of the division below.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 is 249999 / 100000 = 2, and half a CPU still counts as 1.
  std::int64_t n = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<std::int64_t>(n, 1, 1 << 20));
}

std::optional<std::string> readSmall(const std::string& path) {
  std::string s;
  if (ReadFileLimited(path, kMaxFile, s) != 0) return std::nullopt;
  return s;
}

// An absent limit never loosens a known one; nullopt results only when both are absent.
std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The cgroup directory and each of its parents up to the mount root. The root is always among them:
// a container that sees only its own cgroup has it there, under a path the mount does not show.
std::vector<std::string> dirsUp(const std::string& mount, std::string_view path) {
  std::vector<std::string> dirs;
  std::string p(trim(path));
  while (!p.empty() && p.back() == '/') p.pop_back();
  // With path "/a/b" this yields mount/a/b, mount/a, then mount itself. The path "/" has been
  // stripped to empty, so it yields the mount alone.
  for (;;) {
    dirs.push_back(mount + p);
    if (p.empty()) break;
    auto slash = p.rfind('/');
    p.resize(slash == std::string::npos ? 0 : slash);
  }
  return dirs;
}

// A parent's quota also binds its children, so the smallest along the path counts. Directories
// without a readable cpu.max are passed over.
std::optional<unsigned> v2Limit(const std::string& root, std::string_view path) {
  std::optional<unsigned> limit;
  for (const std::string& d : dirsUp(root, path)) {
    if (auto text = readSmall(d + "/cpu.max")) limit = tighter(limit, QuotaCPUs(*text));
  }
  return limit;
}

std::optional<unsigned> v1Limit(const std::string& root, std::string_view path) {
  std::optional<unsigned> limit;
  // The cpu controller may be mounted alone or together with cpuacct, in either order. Names that
  // do not exist add nothing, and reading one hierarchy under two names cannot change a minimum.
  for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
    for (const std::string& d : dirsUp(root + mount, path)) {
      auto quota = readSmall(d + "/cpu.cfs_quota_us");
      auto period = readSmall(d + "/cpu.cfs_period_us");
      if (quota && period) limit = tighter(limit, QuotaCPUsV1(*quota, *period));
    }
  }
  return limit;
}

}  // namespace

std::optional<unsigned> QuotaCPUs(std::string_view cpuMax) {
  cpuMax = trim(cpuMax);
  auto sp = cpuMax.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpuMax.substr(0, sp);
  // Tested before parsing, since "max" is a valid line that simply sets no limit.
  if (quota == "max") return std::nullopt;
  std::int64_t q = 0, p = 0;
  if (!parseInt(quota, q) || !parseInt(cpuMax.substr(sp + 1), p)) return std::nullopt;
  return fromQuota(q, p);
}

std::optional<unsigned> QuotaCPUsV1(std::string_view quota, std::string_view period) {
  std::int64_t q = 0, p = 0;
  if (!parseInt(quota, q) || !parseInt(period, p)) return std::nullopt;
  return fromQuota(q, p);
}

// Goes through every line instead of stopping at the first match, because v1 and v2 entries can
// appear side by side; their limits are merged.
std::optional<unsigned> CgroupCPULimit(const CgroupSources& src) {
  auto self = readSmall(src.selfCgroup);
  if (!self) return std::nullopt;
  // Lines "hierarchy-ID:controllers:path"; v2's is "0::path".
  std::optional<unsigned> limit;
  std::string_view rest(*self);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is taken whole, and the emptied rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    // "4:cpu,cpuacct:/x" splits into "4", "cpu,cpuacct" and "/x". Only the first two colons
    // separate, so the path may contain more.
    std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      limit = tighter(limit, v2Limit(src.root, path));
      continue;
    }
    bool cpu = false;
    for (std::string_view cs = controllers; !cs.empty();) {
      auto comma = cs.find(',');
      // Compares whole names, so "cpuset" or "cpuacct" alone does not count as "cpu".
      if (cs.substr(0, comma) == "cpu") cpu = true;
      cs = comma == std::string_view::npos ? std::string_view() : cs.substr(comma + 1);
    }
    if (cpu) limit = tighter(limit, v1Limit(src.root, path));
  }
  return limit;
}

std::optional<unsigned> AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
    return std::nullopt;
  }
  // More CPUs than a cpu_set_t holds: ask with a set of the system's size.
  long conf = sysconf(_SC_NPROCESSORS_CONF);
  if (conf <= 0) return std::nullopt;
  // Twice the configured count leaves headroom, as the call fails if the kernel's mask is larger
  // than the set.
  const std::size_t count = static_cast<std::size_t>(conf) * 2;
  cpu_set_t* big = CPU_ALLOC(count);
  if (!big) return std::nullopt;
  const std::size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, big);
  std::optional<unsigned> n;
  if (sched_getaffinity(0, size, big) == 0 && CPU_COUNT_S(size, big) > 0) n = static_cast<unsigned>(CPU_COUNT_S(size, big));
  CPU_FREE(big);
  return n;
}

// An affinity mask of 8 CPUs under a quota of 2 gives 2. The hardware count stands in only when
// the mask is unreadable, and its 0 means unknown, which leaves the quota or finally 1.
unsigned UsableCPUs(const CgroupSources& src) {
  std::optional<unsigned> n = AffinityCPUs();
  if (!n) {
    unsigned hc = std::thread::hardware_concurrency();
    if (hc) n = hc;
  }
  n = tighter(n, CgroupCPULimit(src));
  return std::max(1u, n.value_or(1));
}

void NameThisThread(std::string_view name) {
  // Fifteen bytes and the terminator. The cut is made here because pthread_setname_np rejects a
  // longer name instead of shortening it; the copy also supplies the terminator a view lacks.
  char buf[16];
  std::size_t len = std::min(name.size(), sizeof(buf) - 1);
  name.copy(buf, len);
  buf[len] = '\0';
  (void)pthread_setname_np(pthread_self(), buf);
}

void NamePoolThreads(unsigned n, std::string_view prefix, const std::function<void(std::function<void()>)>& post) {
  if (n == 0) return;
  struct state {
    explicit state(unsigned n) : all(n) {}
    std::latch all;
    std::atomic<unsigned> next{0};
  };
  // Shared with the jobs because the wait below can return while some are still leaving the latch,
  // after which this frame is gone.
  auto st = std::make_shared<state>(n);
  const std::string base(prefix);
  for (unsigned i = 0; i < n; ++i) {
    post([st, base] {
      // Numbers follow the order in which jobs start, not the order they were posted.
      NameThisThread(base + "-" + std::to_string(st->next.fetch_add(1)));
      st->all.arrive_and_wait();
    });
  }
  // Must not run on one of the pool's own threads: that thread would be blocked here, its job
  // would never start, and the latch would never reach zero.
  st->all.wait();
}

}  // namespace qyl
