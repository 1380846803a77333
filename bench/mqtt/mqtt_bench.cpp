// Micro-benchmarks of the wire library's hot paths: PUBLISH encode and decode, topic matching.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mqtt/codec.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/topic.hpp"

namespace {

using namespace qyl::mqtt;

// Times PUBLISH encoding, PUBLISH decoding by two routes, and topic matching, with Google
// Benchmark running each registered function. The three PUBLISH benchmarks share the message built
// here, and their argument chooses whether it carries MQTT 5 properties. Inputs are prepared
// before each timed loop, so only the work inside it counts.
Publish makePublish(bool withProps) {
  Publish p;
  p.QoS = 1;
  p.PacketID = 4242;
  p.Topic = "factory/line-3/press-12/sensors/temperature";
  p.Payload = Bytes::Copy(std::string(64, 'x'));
  if (withProps) {
    Properties pr;
    pr.PayloadFormat = 1;
    pr.MessageExpiry = 3600;
    pr.ContentType = "application/json";
    pr.ResponseTopic = "factory/line-3/press-12/replies";
    pr.CorrelationData = Bytes::Copy(std::string(16, 'c'));
    pr.User = {{"site", "plant-a"}, {"schema", "v2"}};
    p.Props = std::move(pr);
  }
  return p;
}

void BM_EncodePublish(benchmark::State& state) {
  const bool props = state.range(0) != 0;
  const Publish p = makePublish(props);
  std::vector<std::uint8_t> out;
  // Reserved once, and clear() keeps the capacity, so the loop measures encoding without buffer
  // growth.
  out.reserve(1024);
  for (auto _ : state) {
    out.clear();
    p.Encode(Level5, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * out.size()));
  state.SetLabel(props ? "with properties" : "no properties");
}
BENCHMARK(BM_EncodePublish)->Arg(0)->Arg(1);

// The blocking reader over memory: header, one body buffer, decode.
void BM_ReadPacketPublish(benchmark::State& state) {
  const bool props = state.range(0) != 0;
  const std::vector<std::uint8_t> wire = makePublish(props).Encode(Level5);
  for (auto _ : state) {
    // Reading consumes the stream, so each pass needs a new one; its construction is part of the
    // time.
    MemoryStream s(wire);
    ReadResult r = ReadPacket(s, Level5, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * wire.size()));
  state.SetLabel(props ? "with properties" : "no properties");
}
BENCHMARK(BM_ReadPacketPublish)->Arg(0)->Arg(1);

// The non-blocking path as the broker uses it: the body is already in a shared buffer.
void BM_DecodePublishBody(benchmark::State& state) {
  const bool props = state.range(0) != 0;
  const std::vector<std::uint8_t> wire = makePublish(props).Encode(Level5);
  // Unwrapped without a check because wire was just produced by Encode.
  const FixedHeader h = **ParseFixedHeader(wire);
  const Bytes body = Bytes::Copy(std::span(wire).subspan(h.headerLen));
  for (auto _ : state) {
    auto p = DecodePacket(h.type, h.flags, body, Level5);
    benchmark::DoNotOptimize(p);
  }
  // Counts the whole packet, fixed header included, to keep throughput comparable with
  // BM_ReadPacketPublish.
  state.SetBytesProcessed(std::int64_t(state.iterations() * wire.size()));
  state.SetLabel(props ? "with properties" : "no properties");
}
BENCHMARK(BM_DecodePublishBody)->Arg(0)->Arg(1);

void BM_TopicMatch(benchmark::State& state) {
  struct Pair {
    const char* filter;
    const char* topic;
  };
  // Covers an exact match, single-level wildcards, a trailing #, a mismatch at the second level, a
  // shared-subscription prefix and a $ topic, which MQTT keeps from matching a leading wildcard.
  // Results are discarded, so correctness is not tested here.
  static const Pair pairs[] = {
      {"factory/line-3/press-12/sensors/temperature", "factory/line-3/press-12/sensors/temperature"},
      {"factory/+/press-12/sensors/+", "factory/line-3/press-12/sensors/temperature"},
      {"factory/line-3/#", "factory/line-3/press-12/sensors/temperature"},
      {"factory/line-4/#", "factory/line-3/press-12/sensors/temperature"},
      {"$share/workers/factory/+/+/sensors/#", "factory/line-3/press-12/sensors/temperature"},
      {"#", "$SYS/broker/uptime"},
  };
  const Pair& p = pairs[state.range(0)];
  // Views are built outside the loop to keep the length scan out of the timing.
  const std::string_view f = p.filter, t = p.topic;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TopicMatch(f, t));
  }
  state.SetLabel(p.filter);
}
// The range indexes pairs directly; extend it when adding a row.
BENCHMARK(BM_TopicMatch)->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
