// What /proc tells about another process: CPU time and resident memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qyl::bench {

// User plus system CPU time of every thread of `pid`, in seconds (clock-tick resolution).
std::optional<double> ProcessCPUSeconds(pid_t pid);
// VmRSS of `pid` in KiB.
std::optional<std::uint64_t> ProcessRSSKiB(pid_t pid);
// CPU time of the calling process, in seconds (nanosecond resolution).
double SelfCPUSeconds();

}  // namespace qyl::bench
