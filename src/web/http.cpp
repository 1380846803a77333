/*
 * Backs the plain request and answer records that handlers work on, with the text helpers they
 * share and the look-up of embedded files. The Request accessors search the raw headers and query
 * on each call and cache nothing. Request header names are compared exactly, as they are stored in
 * lower case, while Response goes through EqualFold, so a handler may spell a name either way.
 * Header, Get and TrimSpace return views into their source, which must outlive them and stay
 * unchanged meanwhile.
 */
#include "web/http.hpp"

#include <algorithm>
#include <cctype>

#include "util/hex.hpp"
#include "web/assets.hpp"

namespace qyl::web {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. The casts matter too: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// out is cleared first, so it must not be the string that in points into; after a false return it
// holds what was decoded up to the bad escape.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: in "%4" i + 2 is 2, the size, and the escape is refused, while
      // "%41" yields 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string_view Request::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return {};
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    std::size_t eq = part.find('=');
    std::string key, value;
    // A name that cannot be decoded is passed over and the search goes on; a bad escape in the
    // wanted value ends it with an empty result.
    if (!PercentDecode(part.substr(0, eq), key, true)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), value, true)) return {};
    return value;
  }
  return {};
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k != "cookie") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view val = TrimSpace(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return {};
}

std::string Request::PathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string{} : it->second;
}

void Response::Set(std::string_view name, std::string value) {
  // Only the first match is replaced, and it keeps its old spelling; further ones put there by Add
  // stay.
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// ---------------------------------------------------------------- embedded files

const Asset* AssetTree::File(std::string_view path) const {
  for (const Asset& a : files_)
    if (a.path == path) return &a;
  return nullptr;
}

bool AssetTree::IsDir(std::string_view path) const {
  if (path.empty()) return true;
  // Directories exist only through the files below them: "css/app.css" makes "css" one, but not
  // "cs", as the character after it is no slash.
  for (const Asset& a : files_)
    if (a.path.size() > path.size() && a.path.starts_with(path) && a.path[path.size()] == '/') return true;
  return false;
}

std::string_view ContentTypeOf(std::string_view path) {
  // "app.min.js" gives "js". The comparison is case-sensitive, so "PNG" falls through to the
  // default.
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace qyl::web
