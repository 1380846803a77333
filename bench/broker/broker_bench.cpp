// Subscription tree: matching cost against tree size and topic depth, subscribe/unsubscribe
// throughput, and memory per subscription. Prints figures; never fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "broker/trie.hpp"

using namespace qyl::broker;

namespace {

std::string num(const char* prefix, unsigned n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// A realistic mix, deterministic for a given size: deep device topics, "+" and "#" filters,
// user-style topics and shared worker groups.
std::vector<Sub> makeSubs(unsigned n) {
  std::mt19937 rng(42);
  const unsigned sites = std::max(4u, n / 2500);
  std::vector<Sub> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    std::string client = num("client-", i);
    unsigned site = rng() % sites, bld = rng() % 10, floor = rng() % 8, dev = rng() % 200;
    std::string base = num("site/", site) + num("/building/", bld);
    std::string filter;
    unsigned kind = rng() % 100;
    if (kind < 55) {  // one device's telemetry
      filter = base + num("/floor/", floor) + num("/device/", dev) + "/telemetry/temperature";
    } else if (kind < 70) {  // "+" in the middle
      filter = base + "/floor/+" + num("/device/", dev) + "/status";
    } else if (kind < 80) {  // "#" subtrees
      filter = rng() % 2 ? base + num("/floor/", floor) + "/#" : num("alerts/region", rng() % 50) + "/#";
    } else if (kind < 90) {  // home automation
      filter = num("home/user", rng() % (n / 4 + 1)) + (rng() % 2 ? "/+/temperature" : "/livingroom/light/state");
    } else if (kind < 95) {  // fleet
      filter = num("fleet/vehicle", rng() % (n / 2 + 1)) + "/gps";
    } else {  // shared worker groups
      filter = num("$share/workers", rng() % 20) + num("/jobs/queue", rng() % 100) + "/+";
    }
    out.push_back(NewSub(std::move(client), std::move(filter), static_cast<std::uint8_t>(rng() % 3), false, false, 0, 0));
  }
  return out;
}

std::vector<std::string> makeTopics(unsigned n) {
  std::mt19937 rng(7);
  const unsigned sites = std::max(4u, n / 2500);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    unsigned site = rng() % sites, bld = rng() % 10, floor = rng() % 8, dev = rng() % 200;
    std::string base = num("site/", site) + num("/building/", bld);
    switch (rng() % 6) {
      case 0:
      case 1:
        out.push_back(base + num("/floor/", floor) + num("/device/", dev) + "/telemetry/temperature");
        break;
      case 2:
        out.push_back(base + num("/floor/", floor) + num("/device/", dev) + "/status");
        break;
      case 3:
        out.push_back(num("home/user", rng() % (n / 4 + 1)) + "/kitchen/temperature");
        break;
      case 4:
        out.push_back(num("jobs/queue", rng() % 100) + num("/task", rng() % 1000));
        break;
      default:
        out.push_back(num("unrelated/topic/", rng() % 1000) + "/nobody/listens");
        break;
    }
  }
  return out;
}

struct Fixture {
  Trie tree;
  std::vector<std::string> topics;
};

Fixture& fixture(unsigned n) {
  static std::map<unsigned, std::unique_ptr<Fixture>> cache;
  auto& f = cache[n];
  if (!f) {
    f = std::make_unique<Fixture>();
    for (auto& s : makeSubs(n)) f->tree.Insert(std::move(s));
    f->topics = makeTopics(n);
  }
  return *f;
}

void BM_Match(benchmark::State& state) {
  auto& f = fixture(static_cast<unsigned>(state.range(0)));
  std::vector<SubPtr> buf;
  std::size_t i = 0, results = 0;
  for (auto _ : state) {
    buf.clear();
    f.tree.MatchInto(f.topics[i++ & 1023], buf);
    results += buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["results/match"] = static_cast<double>(results) / static_cast<double>(state.iterations());
  state.counters["subs"] = static_cast<double>(f.tree.Count());
}
BENCHMARK(BM_Match)->Arg(1000)->Arg(10000)->Arg(100000);

// The alternative result form: a copy of every matched record instead of a shared reference.
void BM_MatchAsCopies(benchmark::State& state) {
  auto& f = fixture(static_cast<unsigned>(state.range(0)));
  std::vector<SubPtr> buf;
  std::vector<Sub> copies;
  std::size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    copies.clear();
    f.tree.MatchInto(f.topics[i++ & 1023], buf);
    for (auto& s : buf) copies.push_back(*s);
    buf.clear();
    benchmark::DoNotOptimize(copies.data());
  }
}
BENCHMARK(BM_MatchAsCopies)->Arg(100000);

// One 8-level topic matched by exactly one subscription, the same in every tree: what is left
// is the walk itself.
void BM_MatchOneByTreeSize(benchmark::State& state) {
  auto& f = fixture(static_cast<unsigned>(state.range(0)));
  const std::string topic = "probe/a/b/c/d/e/f/g";
  f.tree.Insert(NewSub("probe-client", topic, 1, false, false, 0, 0));
  std::vector<SubPtr> buf;
  for (auto _ : state) {
    buf.clear();
    f.tree.MatchInto(topic, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["results/match"] = static_cast<double>(buf.size());
  f.tree.Remove("probe-client", topic);
}
BENCHMARK(BM_MatchOneByTreeSize)->Arg(1000)->Arg(100000);

// A topic with no subscribers at all, of growing depth: the cost follows the levels walked,
// whatever the tree's size.
void BM_MatchMissByDepth(benchmark::State& state) {
  auto& f = fixture(static_cast<unsigned>(state.range(0)));
  std::string topic = "site/1/building/2";
  for (int l = 4; l < state.range(1); ++l) topic += "/level";
  std::vector<SubPtr> buf;
  for (auto _ : state) {
    buf.clear();
    f.tree.MatchInto(topic, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["results/match"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_MatchMissByDepth)->ArgsProduct({{1000, 100000}, {4, 8, 16}});

// Subscribe and unsubscribe one filter on a full tree (a pair per iteration).
void BM_SubscribeUnsubscribe(benchmark::State& state) {
  auto& f = fixture(static_cast<unsigned>(state.range(0)));
  auto fresh = makeSubs(4096);
  std::vector<SubPtr> subs;
  for (auto& s : fresh) {
    s.ClientID = "bench-" + s.ClientID;
    subs.push_back(std::make_shared<const Sub>(s));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& s = subs[i++ & 4095];
    f.tree.Insert(s);
    f.tree.Remove(s->ClientID, s->Filter);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_SubscribeUnsubscribe)->Arg(100000);

// Building a whole tree: subscriptions inserted per second.
void BM_Build(benchmark::State& state) {
  auto n = static_cast<unsigned>(state.range(0));
  auto proto = makeSubs(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<SubPtr> subs;
    subs.reserve(n);
    for (auto& s : proto) subs.push_back(std::make_shared<const Sub>(s));
    auto t = std::make_unique<Trie>();
    state.ResumeTiming();
    for (auto& s : subs) t->Insert(s);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Build)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

long residentBytes() {
  long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident size before and after building a tree of 100 000 subscriptions, records included
// (each stored Sub is a fresh copy), measured before anything else has touched the heap.
void reportMemory() {
  constexpr unsigned n = 100000;
  const auto proto = makeSubs(n);
  long before = residentBytes();
  auto t = std::make_unique<Trie>();
  for (const auto& s : proto) t->Insert(Sub(s));
  long after = residentBytes();
  std::printf("memory: %u subscriptions in %zu nodes: resident %ld -> %ld bytes, %.0f bytes per subscription\n", n,
              t->NodeCount(), before, after, static_cast<double>(after - before) / n);
}

}  // namespace

int main(int argc, char** argv) {
  reportMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
