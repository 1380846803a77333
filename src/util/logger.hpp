// Structured logger: one record per line on standard output, key=value text or JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace qyl {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One named attribute of a record.
struct LogAttr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  std::string_view key;
  Value value;

  LogAttr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}
  LogAttr(std::string_view k, double v) : key(k), value(v) {}
  LogAttr(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  LogAttr(std::string_view k, long v) : key(k), value(std::int64_t{v}) {}
  LogAttr(std::string_view k, long long v) : key(k), value(std::int64_t{v}) {}
  LogAttr(std::string_view k, unsigned v) : key(k), value(std::uint64_t{v}) {}
  LogAttr(std::string_view k, unsigned long v) : key(k), value(std::uint64_t{v}) {}
  LogAttr(std::string_view k, unsigned long long v) : key(k), value(std::uint64_t{v}) {}
};

class Logger {
 public:
  // `out` must outlive the logger; standard output when null.
  Logger(LogLevel level, bool json, std::ostream* out = nullptr);

  bool Enabled(LogLevel l) const {
    return static_cast<int>(l) >= static_cast<int>(level_.load(std::memory_order_relaxed));
  }
  void Log(LogLevel l, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Error, msg, attrs); }

  LogLevel Level() const { return level_.load(std::memory_order_relaxed); }
  bool JSON() const { return json_.load(std::memory_order_relaxed); }
  // A configuration reload changes both while every part keeps its logger.
  void SetLevel(LogLevel l) { level_.store(l, std::memory_order_relaxed); }
  void SetJSON(bool json) { json_.store(json, std::memory_order_relaxed); }

 private:
  std::atomic<LogLevel> level_;
  std::atomic<bool> json_;
  std::ostream* out_;
  std::mutex mu_;
};

// "debug", "warn" and "error" give their level; every other text gives info.
LogLevel ParseLogLevel(std::string_view s);

// The process-wide default logger (text, info) used when a part is given none.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> l);

}  // namespace qyl
