// Settings records read from request bodies and backups (web handlers only): the keys of each
// record are the ones the settings document declares (store/fields.hpp), an undeclared key or a
// value of the wrong type is refused, and the keys a body left out can be listed.
#pragma once

#include <concepts>
#include <limits>
#include <string>
#include <vector>

#include "store/fields.hpp"
#include "web/decodeutil.hpp"

namespace qyl::web {

namespace records {

// Set while a backup is read: keys a record does not declare are ignored there, not refused.
inline thread_local bool lenient = false;
struct Lenient {
  bool was = lenient;
  Lenient() { lenient = true; }
  ~Lenient() { lenient = was; }
  Lenient(const Lenient&) = delete;
  Lenient& operator=(const Lenient&) = delete;
};

inline void read(const ojson& v, std::string& out, const std::string& path) {
  if (!v.is_string()) JSONMismatch(v, path, "string");
  out = v.get_ref<const std::string&>();
}

inline void read(const ojson& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) JSONMismatch(v, path, "bool");
  out = v.get<bool>();
}

template <std::integral I>
  requires(!std::same_as<I, bool>)
void read(const ojson& v, I& out, const std::string& path) {
  const char* want = std::is_signed_v<I> ? "int" : "uint";
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) JSONMismatch(v, path, want);
    out = static_cast<I>(u);
  } else if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min())) JSONMismatch(v, path, want);
    out = static_cast<I>(s);
  } else {
    JSONMismatch(v, path, want);
  }
}

inline void read(const ojson& v, double& out, const std::string& path) {
  if (!v.is_number()) JSONMismatch(v, path, "float64");
  out = v.get<double>();
}

inline void read(const ojson& v, Time& out, const std::string& path) {
  if (!v.is_string()) JSONMismatch(v, path, "time");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) throw JSONFieldError("json: " + path + ": not an RFC 3339 time");
  out = *t;
}

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
// A record of the settings document (a struct with its fields() list).
template <class R>
concept Record = std::is_class_v<R> && !isVector<R>::value && !std::same_as<R, std::string> && !std::same_as<R, Time>;

template <Record R>
void read(const ojson& v, R& r, const std::string& path, std::vector<std::string>* missing = nullptr);

template <class T>
void read(const ojson& v, std::vector<T>& out, const std::string& path) {
  if (!v.is_array()) JSONMismatch(v, path, "array");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T x{};
    if (!item.is_null()) read(item, x, path);
    out.push_back(std::move(x));
  }
}

// One record: every key present is read (null keeps the zero value), keys not declared are
// refused, and the declared keys left out go to `missing` when it is given.
struct reader {
  const ojson& o;
  const std::string& path;
  std::vector<std::string>* missing;
  std::vector<std::string_view> declared;
  template <class T>
  void operator()(const char* key, T& out) {
    declared.push_back(key);
    auto it = o.find(key);
    if (it == o.end()) {
      if (missing) missing->push_back(key);
      return;
    }
    if (it->is_null()) return;
    read(*it, out, path.empty() ? std::string(key) : path + "." + key);
  }
  template <class T>
  void operator()(const char* key, T& out, store::OmitZero) {
    (*this)(key, out);
  }
};

template <Record R>
void read(const ojson& v, R& r, const std::string& path, std::vector<std::string>* missing) {
  if (!v.is_object()) JSONMismatch(v, path.empty() ? std::string("the body") : path, "object");
  reader rd{v, path, missing, {}};
  store::fields(rd, r);
  if (lenient) return;
  for (const auto& [k, _] : v.items())
    if (std::find(rd.declared.begin(), rd.declared.end(), k) == rd.declared.end())
      throw JSONFieldError(fmt::format("json: unknown field \"{}\"", k));
}

}  // namespace records

// The record in j; throws JSONFieldError (readFields turns it into the decoder's 400).
template <class R>
R readRecord(const ojson& j, const std::string& path = "", std::vector<std::string>* missing = nullptr) {
  R r{};
  records::read(j, r, path, missing);
  return r;
}

// The list under `key` of j (absent or null: empty).
template <class R>
std::vector<R> readList(const ojson& j, const char* key) {
  std::vector<R> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  records::read(*it, out, key);
  return out;
}

}  // namespace qyl::web
