// The status of an HTTP response as libcurl's header callback sees its lines.
#pragma once

#include <optional>
#include <string_view>

namespace qyl {

// For a status line ("HTTP/1.1 404 Not Found\r\n") the text after the version ("404 Not Found");
// nothing for any other header line.
inline std::optional<std::string_view> HTTPStatusText(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t sp = line.find(' ');
  line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

}  // namespace qyl
