// The build description: version, build number and build time injected by the build.
#pragma once

#include <cstdint>
#include <string>

#include "util/timefmt.hpp"

namespace qyl::broker {

struct BuildInfo {
  std::string Version;
  std::int64_t Build = 0;
  Time BuiltAt{};
  // "QYL MQTT Broker 1.0 (build 39), built 2026-08-29 10:39:56" (local time).
  std::string String() const;
};

// Reads the two texts given to the build: a decimal build number (unreadable: 0) and an
// RFC 3339 time (unreadable or empty: the zero time).
BuildInfo MakeBuildInfo(const std::string& number, const std::string& time);
// The build of this executable.
const BuildInfo& Build();
// "1.0.<build>" when the build number is above 0, otherwise "1.0".
std::string ReleaseVersion();
std::string ReleaseVersionOf(const BuildInfo& b);

}  // namespace qyl::broker
