/*
 * Turns two macro texts into one build description shared by the whole process, and derives the
 * display and release strings from it.
 */
#include "broker/build.hpp"

#include <charconv>

#ifndef QYL_BUILD_NUMBER
#define QYL_BUILD_NUMBER ""
#endif
#ifndef QYL_BUILD_TIME
#define QYL_BUILD_TIME ""
#endif

namespace qyl::broker {

namespace {
constexpr const char* kVersion = "QYL MQTT Broker 1.0";
}

std::string BuildInfo::String() const {
  std::string s = Version;
  if (Build >= 1) s += " (build " + std::to_string(Build) + ")";
  if (!IsZero(BuiltAt)) s += ", built " + FormatLocalDateTime(BuiltAt);
  return s;
}

BuildInfo MakeBuildInfo(const std::string& number, const std::string& time) {
  BuildInfo b;
  b.Version = kVersion;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // The parse must reach the end of the text: "39a" stops at the "a", so Build stays 0. "-5" does
  // parse, but String and ReleaseVersionOf leave it out.
  if (ec == std::errc() && p == number.data() + number.size()) b.Build = n;
  if (!time.empty())
    if (auto t = ParseRFC3339(time)) b.BuiltAt = *t;
  return b;
}

const BuildInfo& Build() {
  // Built on the first call, even when threads race for it; later calls return the same object.
  static const BuildInfo b = MakeBuildInfo(QYL_BUILD_NUMBER, QYL_BUILD_TIME);
  return b;
}

std::string ReleaseVersionOf(const BuildInfo& b) {
  return b.Build > 0 ? "1.0." + std::to_string(b.Build) : "1.0";
}

std::string ReleaseVersion() { return ReleaseVersionOf(Build()); }

}  // namespace qyl::broker
