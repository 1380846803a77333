// The access guard's check of one accepted connection: an empty policy against 1 000 deny rules
// (addresses and blocks of many lengths) with the country filter over 100 000 ranges. Prints
// figures; never fails.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "access/guard.hpp"
#include "geoip/geoip.hpp"
#include "store/store.hpp"

using namespace qyl;

namespace {

// Adapts the geoip table to the lookup interface the guard takes; the shared pointer keeps the
// table alive as long as the guard holds this object.
class countries final : public access::CountryDB {
 public:
  explicit countries(std::shared_ptr<const geoip::DB> db) : db_(std::move(db)) {}
  std::optional<std::string_view> Lookup(const IPAddr& a) const override { return db_->Lookup(a); }

 private:
  std::shared_ptr<const geoip::DB> db_;
};

struct Fixture {
  std::string dir;
  std::shared_ptr<store::Store> st;
  std::unique_ptr<access::Guard> guard;

  // The process id and the g/e suffix keep the two variants' directories apart, and anything left
  // under that name is removed first so the store starts empty. Unguarded, it stops before any
  // rule or table is added.
  explicit Fixture(bool guarded) {
    dir = (std::filesystem::temp_directory_path() / ("qyl-guard-bench-" + std::to_string(::getpid()) + (guarded ? "g" : "e"))).string();
    std::filesystem::remove_all(dir);
    st = *store::Store::Open(dir + "/users.json");
    guard = std::make_unique<access::Guard>(st);
    if (!guarded) return;
    for (int i = 0; i < 1000; ++i) {
      store::AccessRule r;
      r.CIDR = i % 2 ? "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"
                     : "172." + std::to_string(16 + i % 16) + "." + std::to_string(i / 16 % 256) + ".0/" + std::to_string(20 + i % 13);
      r.Action = "deny";
      (void)st->AddAccessRule(r);
    }
    (void)st->SetGeo("deny", {"CN"}, false);
    std::string file = "r|QQ|ipv4|127.0.0.0|16777216\n";
    for (int i = 0; i < 100000; ++i) {
      const unsigned start = 0x01000000u + unsigned(i) * 256;
      file += std::string("r|") + (i % 2 ? "CN" : "DE") + "|ipv4|" + std::to_string(start >> 24) + "." +
              std::to_string(start >> 16 & 255) + "." + std::to_string(start >> 8 & 255) + ".0|256\n";
    }
    auto db = geoip::Build({{"ripencc", file}});
    guard->SetGeoDB(std::make_shared<countries>(std::make_shared<const geoip::DB>(std::move(*db))));
  }
  ~Fixture() {
    // The guard was built on the store, so it goes before the store is closed and its files are
    // deleted.
    guard.reset();
    (void)st->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_Check(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  const std::string peers[] = {"127.0.0.2:40001", "127.0.0.3:40002", "127.0.0.9:40003", "127.1.0.1:40004"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask cycles through the peers and works only while their number is a power of two.
    auto d = f.guard->Check(peers[i++ & 3]);
    if (!d.Allowed) state.SkipWithError("loopback refused");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Check)->Arg(0)->Arg(1)->ArgName("guarded");

}  // namespace

BENCHMARK_MAIN();
