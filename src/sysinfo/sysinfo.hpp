// Host metrics for the dashboard: CPU load, memory, the process's resident memory and the disk
// holding the data directory, measured at most about once a second whatever the callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/timefmt.hpp"

namespace qyl::sysinfo {

struct Snapshot {
  double CPUPercent = 0;
  int CPUCores = 0;
  bool CPUAvailable = false;
  std::uint64_t MemUsed = 0;
  std::uint64_t MemTotal = 0;
  std::uint64_t ProcessMem = 0;
  std::uint64_t DiskUsed = 0;
  std::uint64_t DiskTotal = 0;
  std::string DiskPath;
  Time Taken{};
};
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

// Where the readings come from; tests point them at their own files.
struct Sources {
  std::string stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string statm = "/proc/self/statm";
};

struct cpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  bool ok = false;
};
cpuTimes readCPU(const std::string& path);
// used and total bytes; ok false when unreadable.
struct usage {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  bool ok = false;
};
usage readMemory(const std::string& path);
std::uint64_t processMemory(const std::string& path);
usage readDisk(const std::string& dir);

class Collector {
 public:
  explicit Collector(std::string dataDir, Sources src = {});
  Snapshot Sample();

  static constexpr std::chrono::milliseconds kCacheFor{900};

 private:
  std::mutex mu_;
  const std::string dataDir_;
  const Sources src_;
  const int cores_;
  cpuTimes prev_;
  bool havePrev_ = false;
  Snapshot last_;
  std::chrono::steady_clock::time_point lastAt_{};
  bool haveLast_ = false;
};

}  // namespace qyl::sysinfo
