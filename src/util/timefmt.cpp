/*
 * Converts between time points, RFC 3339 text, HTTP dates and Unix milliseconds. The clock's epoch
 * doubles as the unset time, so the RFC 3339 pair and the millisecond pair give that value its own
 * spelling, year 1 in text and 0 as a number. Parsing undoes formatting down to the nanosecond as
 * far as the clock's own tick allows. The two strftime-based formats share one helper and differ
 * in pattern and time zone.
 */
#include "util/timefmt.hpp"

#include <cstdio>
#include <ctime>

namespace qyl {

std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second keeps the fraction positive: -1.5 s gives secs -1 and frac -500000000, which become
  // -2 and 500000000.
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // A nonzero fraction guarantees a digit other than 0, so the trimming loop stops before the
  // point: ".500000000" becomes ".5".
  if (frac) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The shortest accepted form is 19 characters of date and time plus "Z".
  if (s.size() < 20) return std::nullopt;
  std::string str(s);
  int consumed = 0;
  // %n does not count as a conversion, and a consumed length of 19 forces full-width fields:
  // "2026-8-29T..." ends early and is refused.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // Time counts nanoseconds in 64 bits (years 1678-2262); the unset time of year 1 reads back as
  // Time{}, anything else outside the range is refused rather than overflowing.
  if (Y < 1679 || Y > 2261) {
    if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0) return Time{};
    return std::nullopt;
  }
  size_t i = 19;
  std::int64_t nanos = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
      // Digits past the ninth are read but dropped; fewer are scaled up, so ".5" becomes
      // 500000000.
      if (digits < 9) nanos = nanos * 10 + (str[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    ++i;
  } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is subtracted later: 12:00 at +02:00 gives 7200 and ends as 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != str.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  // A leap second of 60 is left to timegm, which carries it into the next minute.
  tm.tm_sec = sec;
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return Time{} + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos));
}

namespace {

std::string formatTime(Time t, const char* format, bool utc) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

std::string FormatLocalDateTime(Time t) { return formatTime(t, "%Y-%m-%d %H:%M:%S", false); }

std::string FormatHTTPDate(Time t) { return formatTime(t, "%a, %d %b %Y %H:%M:%S GMT", true); }

std::int64_t UnixMilli(Time t) {
  if (IsZero(t)) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMilli(std::int64_t ms) {
  if (ms == 0) return Time{};
  return Time{} + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms));
}

}  // namespace qyl
