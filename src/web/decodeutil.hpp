// Reading the fields of a decoded request body (web handlers only).
#pragma once

#include <fmt/format.h>

#include "util/json.hpp"
#include "web/server.hpp"

namespace qyl::web {

// Runs fn over the decoded body; a value of the wrong type (JSONFieldError) becomes the decoder's
// 400 answer in resp and false.
template <class Fn>
bool readFields(const ojson& j, Response& resp, Fn&& fn) {
  try {
    fn(j);
    return true;
  } catch (const JSONFieldError& e) {
    resp = Server::fail(400, "bad_request", fmt::format("malformed JSON body: {}", e.what()));
    return false;
  }
}

// Refuses keys of a nested object that its record does not declare.
inline void checkKeys(const ojson& obj, const std::string& path, std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) JSONMismatch(obj, path, "object");
  for (const auto& [k, _] : obj.items())
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      throw JSONFieldError(fmt::format("json: unknown field \"{}\"", k));
}

// An integer field; a value beyond the int64 range reads as the nearest end of it, so a bound
// check that follows refuses it instead of seeing it wrapped.
inline void readBoundedInt(const ojson& j, const char* name, std::int64_t& out) {
  if (const ojson* v = JSONMember(j, name); v && v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
    out = INT64_MAX;
    return;
  }
  ReadJSONInt(j, name, "", out);
}

// A payload that is valid UTF-8 as text, any other as standard base64 ("payload", "binary"); cut
// at `max` bytes (0: whole) on a character boundary ("truncated").
void putPayload(ojson& v, std::string_view payload, std::size_t max);

}  // namespace qyl::web
