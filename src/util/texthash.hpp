// A hash of texts that also takes string views, so a map keyed by std::string is searched with a
// view without making a string first.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace qyl {

// With std::equal_to<> as the map's equality. Declared noexcept, so the map keeps no hash in its
// nodes.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace qyl
