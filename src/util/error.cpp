#include "util/error.hpp"

#include <algorithm>
#include <atomic>

namespace qyl {

Error Error::Sentinel(std::string text) {
  static std::atomic<std::uint32_t> next{1};
  Error e(std::move(text));
  e.classes_.push_back(next.fetch_add(1, std::memory_order_relaxed));
  return e;
}

Error Error::Wrap(const Error& cause, std::string text) {
  Error e(std::move(text));
  e.classes_ = cause.classes_;
  return e;
}

Error Error::Detail(const Error& cause, std::string_view detail) {
  std::string t;
  t.reserve(cause.text_.size() + 2 + detail.size());
  t.append(cause.text_).append(": ").append(detail);
  return Wrap(cause, std::move(t));
}

bool Error::Is(const Error& target) const {
  if (target.classes_.empty()) return false;
  // A sentinel's own id is its first entry.
  return std::find(classes_.begin(), classes_.end(), target.classes_.front()) != classes_.end();
}

}  // namespace qyl
