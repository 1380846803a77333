// Errors as values: a text plus the set of sentinel classes the error wraps.
// Callers classify errors with Is(), never by comparing texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qyl {

class Error {
 public:
  Error() = default;
  // A plain error with no class.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel: a class of its own that other errors may wrap. Make each once, at start-up.
  static Error Sentinel(std::string text);
  // A sentinel that also counts as `wraps` (and everything `wraps` wraps).
  static Error Sentinel(std::string text, const Error& wraps);

  // A new error with the full text `text` that wraps `cause` (and everything `cause` wraps),
  // the equivalent of fmt("...%w...", cause).
  static Error Wrap(const Error& cause, std::string text);

  // "<cause text>: <detail>", wrapping cause: the common "%w: detail" form.
  static Error Detail(const Error& cause, std::string_view detail);

  const std::string& Text() const { return text_; }
  const std::string& what() const { return text_; }

  // Whether this error is, or wraps, the sentinel `target`.
  bool Is(const Error& target) const;

 private:
  std::string text_;
  std::vector<std::uint32_t> classes_;  // sentinel ids: own id first (if a sentinel), then wrapped ones
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace qyl
