// The country database: built from the regional Internet registries' delegation statistics,
// kept in geoip.bin, answered from memory.
//
// A built or loaded DB never changes, so look-ups take no lock. Nested and overlapping ranges
// of the registries' files are flattened when the database is built (the innermost, or the
// later-starting, range decides), so every address lies in at most one range and a look-up is
// one binary search.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/ipaddr.hpp"
#include "util/timefmt.hpp"

namespace qyl::geoip {

// Longest line of a registry file.
inline constexpr std::size_t kMaxLine = 1048576;

struct V4Range {
  std::uint32_t start = 0, end = 0;  // both inclusive
  std::uint16_t country = 0;
  bool operator==(const V4Range&) const = default;
};

struct V6Range {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t bits = 0;
  std::uint16_t country = 0;
  bool operator==(const V6Range&) const = default;
};

struct Stats {
  Time builtAt{};
  std::int64_t v4Ranges = 0;
  std::int64_t v6Ranges = 0;
  std::vector<std::string> countries;  // sorted
};
void to_json(nlohmann::json& j, const Stats& s);

class DB {
 public:
  Time builtAt{};
  std::vector<std::array<char, 2>> countries;  // ranges refer to it by index
  std::vector<V4Range> v4;                     // sorted by start, disjoint
  std::vector<V6Range> v6;                     // sorted by address, disjoint

  // The address's two-letter country code; the view lives as long as the database.
  std::optional<std::string_view> Lookup(const IPAddr& a) const;
  std::optional<std::string> Lookup(std::string_view address) const;
  geoip::Stats Stats() const;
  // Serialises the database and replaces the file at path atomically (mode 0644).
  Status Save(const std::string& path) const;
};

// The statistics of a database, or zeros and no countries when there is none.
Stats StatsOf(const DB* db);

// Reads one registry file after another as it streams in and collects their ranges.
class Builder {
 public:
  // Starts the file of the named registry; the previous one must have been finished.
  void Begin(std::string registry);
  // Bytes of the current file, in any pieces.
  Status Feed(std::string_view chunk);
  // The end of the current file (its last line may lack a line end).
  Status Finish();
  // The flattened, sorted database; fails when no range at all was found.
  Result<DB> Build();

 private:
  Status line(std::string_view l);
  std::uint16_t countryIndex(std::string_view cc, bool& ok);

  std::string registry_;
  std::string partial_;  // an unfinished line
  std::vector<std::array<char, 2>> countries_;
  std::map<std::array<char, 2>, std::uint16_t> index_;
  struct Span {
    unsigned __int128 start, end;
    std::uint16_t country;
  };
  std::vector<Span> v4_, v6_;
};

// Builds from whole files by registry name (the registries' own order first).
Result<DB> Build(const std::map<std::string, std::string>& files);

// The database in the file; null without error when the file does not exist.
Result<std::shared_ptr<const DB>> Load(const std::string& path);
// The same from the file's bytes; `name` is used in error texts.
Result<std::shared_ptr<const DB>> Parse(std::string_view bytes, const std::string& name);

}  // namespace qyl::geoip
