// The program's threads: how many CPUs the process may use (its affinity mask and its cgroup's
// CPU quota, which the plain CPU count ignores), and naming a thread for ps, top and debuggers.
// See docs/perf/threads.md.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qyl {

// Where the cgroup readings come from; tests point them at their own files.
struct CgroupSources {
  std::string selfCgroup = "/proc/self/cgroup";
  std::string root = "/sys/fs/cgroup";
};

// The CPUs a cgroup v2 "cpu.max" line grants ("150000 100000" gives 2, rounded up); nullopt for
// "max", an unreadable line or a zero period.
std::optional<unsigned> QuotaCPUs(std::string_view cpuMax);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is none).
std::optional<unsigned> QuotaCPUsV1(std::string_view quota, std::string_view period);

// The CPUs the cgroup quota of this process grants: the tightest quota of its cgroup and every
// parent (v2, else v1); nullopt when none applies or nothing is readable.
std::optional<unsigned> CgroupCPULimit(const CgroupSources& src = {});

// The CPUs in the calling thread's affinity mask; nullopt when it cannot be read.
std::optional<unsigned> AffinityCPUs();

// The CPUs this process may use: the affinity mask bounded by the cgroup quota, at least 1.
unsigned UsableCPUs(const CgroupSources& src = {});

// Names the calling thread (the kernel keeps 15 bytes; longer names are cut). Best effort.
void NameThisThread(std::string_view name);

// Names the n threads of a pool that runs posted jobs (prefix-0 ... prefix-(n-1)); post hands one
// job to the pool. Each job holds its thread until all n have started, so every thread takes exactly
// one; returns when all are named. n must be the pool's thread count and the pool must be running.
void NamePoolThreads(unsigned n, std::string_view prefix, const std::function<void(std::function<void()>)>& post);

}  // namespace qyl
