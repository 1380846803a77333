// Time formats shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyl {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The unset time: Time{} (written in JSON as 0001-01-01T00:00:00Z, stored as 0 ms).
inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 in UTC with fractional seconds (trailing zeros dropped); the unset time reads
// 0001-01-01T00:00:00Z.
std::string FormatRFC3339(Time t);

// Parses RFC 3339 ("2026-08-29T10:39:56Z", "...56.5+02:00"); nullopt when unreadable.
std::optional<Time> ParseRFC3339(std::string_view s);

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalDateTime(Time t);
// The date form of HTTP headers: "Tue, 22 Dec 2026 14:09:01 GMT".
std::string FormatHTTPDate(Time t);

// Milliseconds since the Unix epoch, 0 for the unset time, and back.
std::int64_t UnixMilli(Time t);
Time FromUnixMilli(std::int64_t ms);

}  // namespace qyl
