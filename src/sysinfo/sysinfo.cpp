/*
 * Measures the host and this process by parsing procfs text and calling statvfs, then joins the
 * readings into one Snapshot. CPU load is the difference between two counter readings, so the
 * Collector takes a baseline when built and keeps the latest reading for the next sample. Sample
 * holds one mutex throughout, so callers arriving together wait for one measurement and share it
 * while it is younger than kCacheFor. A source that can't be read leaves its figures at zero and
 * doesn't fail the sample.
 */
#include "sysinfo/sysinfo.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/threads.hpp"

namespace qyl::sysinfo {

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = nlohmann::ordered_json{{"cpuPercent", s.CPUPercent}, {"cpuCores", s.CPUCores},
                             {"cpuAvailable", s.CPUAvailable}, {"memUsed", s.MemUsed},
                             {"memTotal", s.MemTotal},     {"processMem", s.ProcessMem},
                             {"diskUsed", s.DiskUsed},     {"diskTotal", s.DiskTotal},
                             {"diskPath", s.DiskPath},     {"taken", FormatRFC3339(s.Taken)}};
}

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// Takes the whole text or nothing: "12kB" is refused, as are an empty field and a value beyond 64
// bits.
bool parseU64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The views point into line, so they must not outlive the buffer that scanLines reuses for the
// next line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads lines up to kMaxLine bytes; a longer line ends the scan, as a scanner with that bound does.
template <class Fn>
bool scanLines(const std::string& path, Fn&& fn) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (!fn(std::string_view(line))) break;
  }
  return true;
}

}  // namespace

cpuTimes readCPU(const std::string& path) {
  cpuTimes t;
  scanLines(path, [&](std::string_view line) {
    // The trailing space picks the sum over all cores and passes over "cpu0", "cpu1" and so on.
    if (!line.starts_with("cpu ")) return true;
    auto f = fields(line);
    std::uint64_t idle = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
      std::uint64_t v = 0;
      if (!parseU64(f[i], v)) continue;
      t.total += v;
      // Fields 4 and 5 are idle and iowait, both counted as not busy: "cpu 100 0 50 800 50" gives
      // total 1000, idle 850 and busy 150.
      if (i == 4 || i == 5) idle += v;
    }
    t.busy = t.total >= idle ? t.total - idle : 0;
    t.ok = t.total != 0;
    return false;
  });
  return t;
}

usage readMemory(const std::string& path) {
  usage u;
  std::uint64_t total = 0, avail = 0;
  bool haveAvail = false;
  scanLines(path, [&](std::string_view line) {
    auto f = fields(line);
    std::uint64_t v = 0;
    if (f.size() < 2 || !parseU64(f[1], v)) return true;
    if (f[0] == "MemTotal:") total = v * 1024;
    if (f[0] == "MemAvailable:") {
      avail = v * 1024;
      haveAvail = true;
    }
    return true;
  });
  if (total == 0) return u;
  // Without a MemAvailable line all memory counts as used.
  if (!haveAvail) avail = 0;
  if (avail > total) avail = total;
  u.total = total;
  u.used = total - avail;
  u.ok = true;
  return u;
}

std::uint64_t processMemory(const std::string& path) {
  std::ifstream in(path);
  std::string size, resident;
  // The second number is the resident size in pages: 2500 pages of 4096 bytes make 10240000 bytes.
  if (!(in >> size >> resident)) return 0;
  std::uint64_t pages = 0;
  if (!parseU64(resident, pages)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? pages * static_cast<std::uint64_t>(page) : 0;
}

usage readDisk(const std::string& dir) {
  usage u;
  struct statvfs st{};
  if (statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return u;
  const std::uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.total = bs * st.f_blocks;
  // f_bavail leaves out blocks reserved for root, so those count as used: of 100 blocks with 20
  // free and 15 available, 85 are used.
  std::uint64_t avail = bs * st.f_bavail;
  if (avail > u.total) avail = u.total;
  u.used = u.total - avail;
  u.ok = u.total != 0;
  return u;
}

Collector::Collector(std::string dataDir, Sources src)
    : dataDir_(std::move(dataDir)), src_(std::move(src)), cores_(static_cast<int>(UsableCPUs())) {
  prev_ = readCPU(src_.stat);
  havePrev_ = prev_.ok;
}

Snapshot Collector::Sample() {
  std::lock_guard lk(mu_);
  const auto mono = std::chrono::steady_clock::now();
  if (haveLast_ && mono - lastAt_ < kCacheFor) return last_;
  Snapshot s;
  s.Taken = Clock::now();
  s.DiskPath = dataDir_;
  s.CPUCores = cores_;
  cpuTimes cur = readCPU(src_.stat);
  if (cur.ok) {
    if (havePrev_) {
      // From busy 150 of 1000 to 200 of 1200 the load is 50 / 200, or 25%. When the total hasn't
      // moved (a division by zero) or busy went back, the last sample's figure is repeated.
      if (cur.total != prev_.total && cur.busy >= prev_.busy) {
        s.CPUPercent = static_cast<double>(cur.busy - prev_.busy) / static_cast<double>(cur.total - prev_.total) * 100.0;
        s.CPUAvailable = true;
      } else {
        s.CPUPercent = last_.CPUPercent;
        s.CPUAvailable = last_.CPUAvailable;
      }
    }
    prev_ = cur;
    havePrev_ = true;
  }
  if (auto m = readMemory(src_.meminfo); m.ok) {
    s.MemUsed = m.used;
    s.MemTotal = m.total;
  }
  s.ProcessMem = processMemory(src_.statm);
  if (auto d = readDisk(dataDir_); d.ok) {
    s.DiskUsed = d.used;
    s.DiskTotal = d.total;
  }
  last_ = s;
  lastAt_ = mono;
  haveLast_ = true;
  return s;
}

}  // namespace qyl::sysinfo
