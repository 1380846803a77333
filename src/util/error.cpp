/*
 * Builds errors that carry the ids of the sentinels they wrap, so Is compares ids and the text
 * plays no part. Ids come from one process-wide counter: copies of a sentinel share its id, while
 * two sentinels made with equal text are different classes.
 */
#include "util/error.hpp"

#include <algorithm>
#include <atomic>

namespace qyl {

namespace {
std::atomic<std::uint32_t> nextSentinel{1};
}

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.classes_.push_back(nextSentinel.fetch_add(1, std::memory_order_relaxed));
  return e;
}

Error Error::Sentinel(std::string text, const Error& wraps) {
  Error e = Sentinel(std::move(text));
  e.classes_.insert(e.classes_.end(), wraps.classes_.begin(), wraps.classes_.end());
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
  // A plain error has no class, so nothing matches it, not even itself.
  if (target.classes_.empty()) return false;
  // A sentinel's own id is its first entry.
  return std::find(classes_.begin(), classes_.end(), target.classes_.front()) != classes_.end();
}

}  // namespace qyl
