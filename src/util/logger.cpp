/*
 * Builds each record as one complete string, key=value text or JSON, and hands it to the stream in
 * a single write under the logger's mutex, so records from threads sharing a logger do not mix.
 * Level and format are atomics read without that mutex. The default logger is a shared pointer
 * behind a mutex of its own.
 */
#include "util/logger.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "util/timefmt.hpp"

namespace qyl {

namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// An empty value is quoted so that it still shows after its '='. The unsigned char keeps bytes
// above 0x7f from looking like control characters, so UTF-8 text stays bare.
bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (!needsQuote(s)) {
    out.append(s);
    return;
  }
  // JSON string escaping gives a quoted, unambiguous form.
  out.append(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::mutex defaultMu;
// Built on first use; the reference may be used only while defaultMu is held.
std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> l = std::make_shared<Logger>(LogLevel::Info, false);
  return l;
}

}  // namespace

Logger::Logger(LogLevel level, bool json, std::ostream* out)
    : level_(level), json_(json), out_(out ? out : &std::cout) {}

void Logger::Log(LogLevel l, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(l)) return;
  std::string line;
  auto now = std::chrono::system_clock::now();
  if (JSON()) {
    nlohmann::ordered_json j;
    j["time"] = FormatRFC3339(now);
    j["level"] = levelName(l);
    j["msg"] = std::string(msg);
    for (const auto& a : attrs) {
      // A repeated key overwrites the earlier value, including "time", "level" and "msg".
      std::visit([&](const auto& v) { j[std::string(a.key)] = v; }, a.value);
    }
    // The replace handler matters: by default dump throws on invalid UTF-8.
    line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line.append("time=").append(FormatRFC3339(now));
    line.append(" level=").append(levelName(l));
    line.append(" msg=");
    appendText(line, msg);
    for (const auto& a : attrs) {
      line.push_back(' ');
      line.append(a.key).push_back('=');
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Without its own branch a bool would reach std::to_string and print as 1 or 0.
            if constexpr (std::is_same_v<T, std::string>) appendText(line, v);
            else if constexpr (std::is_same_v<T, bool>) line.append(v ? "true" : "false");
            else line.append(std::to_string(v));
          },
          a.value);
    }
  }
  line.push_back('\n');
  // Taken only once the line is finished, so formatting never holds up other threads.
  std::lock_guard lk(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

LogLevel ParseLogLevel(std::string_view s) {
  if (s == "debug") return LogLevel::Debug;
  if (s == "warn") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// Returns a counted copy, so the caller's logger survives a later SetDefaultLogger.
std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lk(defaultMu);
  return defaultSlot();
}

void SetDefaultLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lk(defaultMu);
  defaultSlot() = std::move(l);
}

}  // namespace qyl
