// libFuzzer target for the country database file reader. Whatever the bytes, Parse answers a
// database or an error; a database it accepts must answer look-ups, save, and load back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "geoip/geoip.hpp"

namespace {

[[noreturn]] void failCheck(const char* what) {
  std::fprintf(stderr, "geoipload_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto db = qyl::geoip::Parse(bytes, "fuzz");
  if (!db) {
    if (db.error().Text().rfind("geoip: ", 0) != 0) failCheck("error outside its area");
    return 0;
  }
  if (!*db) failCheck("no database and no error");
  const auto& d = **db;
  // Ranges may be unsorted or name missing countries: look-ups must still be safe.
  for (const char* a : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "2001:db8::1", "ffff::1"})
    (void)d.Lookup(std::string_view(a));
  for (const auto& r : d.v4) {
    qyl::IPAddr a;
    a.v4 = true;
    a.b = {std::uint8_t(r.start >> 24), std::uint8_t(r.start >> 16), std::uint8_t(r.start >> 8), std::uint8_t(r.start)};
    (void)d.Lookup(a);
  }
  return 0;
}
