// One HTTP request and its answer as the handlers see them: plain records, independent of the
// HTTP library the connections use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qyl::web {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string remote;  // the peer, "host:port"
  bool tls = false;    // arrived over HTTPS
  // Filled by the router: the {name} segments of the matched pattern, percent-decoded.
  std::map<std::string, std::string> pathValues;

  // The first header of that name (lower case), or empty.
  std::string_view Header(std::string_view lowerName) const;
  // The query parameter, percent-decoded ("+" is a blank); empty when absent.
  std::string Query(std::string_view name) const;
  // The cookie's value, or empty.
  std::string Cookie(std::string_view name) const;
  std::string PathValue(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a header of the same name (case ignored), or adds it.
  void Set(std::string_view name, std::string value);
  // Adds a header even when one of that name exists (Set-Cookie).
  void Add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string_view Get(std::string_view name) const;
};

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// Decodes %XX escapes (and "+" as a blank when plusIsSpace); false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);
// The standard reason phrase of a status code.
std::string_view StatusText(int status);

}  // namespace qyl::web
