// Small text helpers of the authentication module.
#pragma once

#include <string>
#include <string_view>

#include "util/quote.hpp"

namespace qyl::authn {

// The text in double quotes with Go's escapes (%q of the error messages).
inline std::string goQuoted(std::string_view s) { return Quote(s); }

inline std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace qyl::authn
