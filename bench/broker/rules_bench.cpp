// What the rule sets cost a publication: none installed, 100 rewrite rules of which one matches,
// 100 topic limits of which none matches; and the one-second tick with 10 000 delayed messages
// pending.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/broker.hpp"

namespace qyl::broker {
namespace {

const std::string kTopic = "site/7/sensors/temp";

void BM_NoRules(benchmark::State& state) {
  Rewriter rw;
  TopicLimiter tl;
  Message m;
  m.Topic = kTopic;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rw.Empty());
    benchmark::DoNotOptimize(tl.Admit(m, "c", Time{}));
  }
}
BENCHMARK(BM_NoRules);

void BM_Rewrite100OneMatches(benchmark::State& state) {
  std::vector<RewriteRule> rules;
  for (int i = 0; i < 99; ++i) {
    const std::string n = std::to_string(i);
    rules.push_back({"publish", "zone" + n + "/#", "^zone" + n + "/(.*)$", "z/" + n + "/$1"});
  }
  rules.push_back({"publish", "site/+/sensors/#", "^site/(\\w+)/sensors/(.*)$", "devices/$1/$2"});
  Rewriter rw;
  rw.Set(rules);
  for (auto _ : state) benchmark::DoNotOptimize(rw.Apply(kTopic, "publish", "alice", "c1"));
}
BENCHMARK(BM_Rewrite100OneMatches);

void BM_Limits100NoneMatch(benchmark::State& state) {
  std::vector<TopicLimitRule> rules;
  for (int i = 0; i < 100; ++i) rules.push_back({"zone" + std::to_string(i) + "/#", "thin", 10, "topic", true});
  TopicLimiter tl;
  tl.Set(rules);
  Message m;
  m.Topic = kTopic;
  for (auto _ : state) benchmark::DoNotOptimize(tl.Admit(m, "c", Time{}));
}
BENCHMARK(BM_Limits100NoneMatch);

// One tick's release step with 10 000 messages pending, none of them due.
void BM_DelayedTick10000Pending(benchmark::State& state) {
  auto b = Broker::New(DefaultOptions());
  const Time now = Clock::now();
  Message m;
  m.Topic = "d/t";
  m.Payload = mqtt::Bytes::Copy(std::string(64, 'x'));
  for (int i = 0; i < 10000; ++i) b->delayed().Add(m, "$delayed/3600/d/t", now + std::chrono::seconds(60 + i), 0);
  for (auto _ : state) b->releaseDelayed(now);
  state.counters["pending"] = static_cast<double>(b->delayed().Count());
}
BENCHMARK(BM_DelayedTick10000Pending);

}  // namespace
}  // namespace qyl::broker

BENCHMARK_MAIN();
