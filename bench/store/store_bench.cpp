// Settings store on its hot paths: user look-up by name among 10 000 users, and the latency a
// reader sees while a writer keeps rewriting the whole 10 000-user document. Prints figures;
// never fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"

using namespace qyl;
using namespace qyl::store;

namespace {

constexpr int kUsers = 10000;
// A valid stored hash; its cost does not matter here.
constexpr const char* kHash = "pbkdf2-sha256$1000$ABEiM0RVZneImaq7zN3u/w$TFgFUmhoyRWky6Q9dexrCg";

struct Fixture {
  std::string dir;
  std::shared_ptr<Store> store;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    OpenOptions o;
    o.log = std::make_shared<Logger>(LogLevel::Error, false);
    auto s = Store::Open(dir + "/users.json", o);
    if (!s) std::abort();
    store = *s;
    std::vector<MQTTUser> users;
    users.reserve(kUsers);
    for (int i = 0; i < kUsers; ++i)
      users.push_back({"device-" + std::to_string(i), kHash, true, {{"devices/" + std::to_string(i) + "/#", "readwrite", true}},
                       Clock::now()});
    if (!store->ReplaceUsers(std::move(users))) std::abort();
  }
  ~Fixture() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
};

// Names as clients send them: mixed case, spread over the whole list.
std::vector<std::string> queries() {
  std::vector<std::string> q;
  for (int i = 0; i < 1024; ++i) q.push_back((i % 2 ? "Device-" : "device-") + std::to_string((i * 7919) % kUsers));
  return q;
}

void BM_UserByName(benchmark::State& state) {
  Fixture f;
  auto q = queries();
  std::size_t i = 0;
  for (auto _ : state) {
    auto u = f.store->UserByName(q[i++ & 1023]);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UserByName);

// One change to one user: the new snapshot, then the whole file written and fsynced.
void BM_UpdateUserRewritesFile(benchmark::State& state) {
  Fixture f;
  int n = 0;
  for (auto _ : state) {
    auto r = f.store->UpdateUser("device-" + std::to_string(n++ % kUsers), [](MQTTUser& u) {
      u.Enabled = !u.Enabled;
      return Status{};
    });
    if (!r) state.SkipWithError("update failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(f.dir + "/users.json"));
}
BENCHMARK(BM_UpdateUserRewritesFile)->Unit(benchmark::kMillisecond)->Iterations(50);

// Reader latency while another thread rewrites the 10 000-user document without pause.
void BM_UserByNameWhileRewriting(benchmark::State& state) {
  Fixture f;
  auto q = queries();
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      (void)f.store->UpdateUser("device-" + std::to_string(n % kUsers), [](MQTTUser& u) {
        u.Enabled = !u.Enabled;
        return Status{};
      });
      ++writes;
    }
  });
  std::vector<std::int64_t> ns;
  ns.reserve(1 << 22);
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto u = f.store->UserByName(q[i++ & 1023]);
    benchmark::DoNotOptimize(u);
    if (ns.size() < ns.capacity())
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  writer.join();
  std::sort(ns.begin(), ns.end());
  auto pct = [&](double p) { return static_cast<double>(ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1))]); };
  state.counters["p50_ns"] = pct(0.50);
  state.counters["p99_ns"] = pct(0.99);
  state.counters["p999_ns"] = pct(0.999);
  state.counters["max_ns"] = static_cast<double>(ns.back());
  state.counters["rewrites_per_s"] = static_cast<double>(writes.load()) / secs;
}
BENCHMARK(BM_UserByNameWhileRewriting)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
