// Small helpers for the JSON files and bodies every module reads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace qyl {

// The kind of a JSON value as decoding errors name it ("object", "array", "string", "bool",
// "number", "null").
template <class BasicJSON>
const char* JSONTypeName(const BasicJSON& v) {
  switch (v.type()) {
    case BasicJSON::value_t::object: return "object";
    case BasicJSON::value_t::array: return "array";
    case BasicJSON::value_t::string: return "string";
    case BasicJSON::value_t::boolean: return "bool";
    case BasicJSON::value_t::number_integer:
    case BasicJSON::value_t::number_unsigned:
    case BasicJSON::value_t::number_float: return "number";
    default: return "null";
  }
}

// The library's message without its "[json.exception.parse_error.101] " tag.
inline std::string JSONErrorText(const nlohmann::json::exception& e) {
  std::string_view w = e.what();
  if (auto p = w.find("] "); !w.empty() && w.front() == '[' && p != std::string_view::npos) w.remove_prefix(p + 2);
  return std::string(w);
}

// Parses one JSON text whose nesting is at most maxDepth levels deep (a bound on the memory a
// hostile file can make the parser build). The error is the parser's complaint.
template <class BasicJSON>
Result<BasicJSON> ParseJSON(std::string_view text, int maxDepth = 64) {
  struct tooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    typename BasicJSON::parser_callback_t limit = [maxDepth](int depth, typename BasicJSON::parse_event_t ev, BasicJSON&) {
      if ((ev == BasicJSON::parse_event_t::object_start || ev == BasicJSON::parse_event_t::array_start) &&
          depth >= maxDepth)
        throw tooDeep("nesting deeper than " + std::to_string(maxDepth) + " levels");
      return true;
    };
    return BasicJSON::parse(text, limit);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONErrorText(e));
  } catch (const tooDeep& e) {
    return Fail(e.what());
  }
}

// Decoding a record key by key: a present key replaces the default, a null or absent one keeps
// it, and a value of the wrong type throws JSONFieldError, which the record's reader catches at
// its top and returns as its error.
struct JSONFieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class BasicJSON>
[[noreturn]] void JSONMismatch(const BasicJSON& v, const std::string& key, const char* want) {
  throw JSONFieldError("json: cannot unmarshal " + std::string(JSONTypeName(v)) + " into " + key + " of type " + want);
}

// The member `name` of obj, or null when absent or null.
template <class BasicJSON>
const BasicJSON* JSONMember(const BasicJSON& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// `prefix` + `name` is the key's path in the error ("auth.username").
template <class BasicJSON>
void ReadJSONString(const BasicJSON& obj, const char* name, const std::string& prefix, std::string& out) {
  if (const BasicJSON* v = JSONMember(obj, name)) {
    if (!v->is_string()) JSONMismatch(*v, prefix + name, "string");
    out = v->template get<std::string>();
  }
}

template <class BasicJSON>
void ReadJSONBool(const BasicJSON& obj, const char* name, const std::string& prefix, bool& out) {
  if (const BasicJSON* v = JSONMember(obj, name)) {
    if (!v->is_boolean()) JSONMismatch(*v, prefix + name, "bool");
    out = v->template get<bool>();
  }
}

template <class BasicJSON>
void ReadJSONInt(const BasicJSON& obj, const char* name, const std::string& prefix, std::int64_t& out) {
  if (const BasicJSON* v = JSONMember(obj, name)) {
    if (!v->is_number_integer()) JSONMismatch(*v, prefix + name, "int");
    out = v->template get<std::int64_t>();
  }
}

}  // namespace qyl
