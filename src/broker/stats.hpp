// Broker-wide counters and gauges, updated lock-free from every task, and the history of
// once-a-second samples behind the dashboard's charts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/shardedcounter.hpp"
#include "util/timefmt.hpp"

namespace qyl::broker {

struct Sample {
  std::int64_t T = 0;  // milliseconds since the Unix epoch
  std::int64_t Connected = 0;
  double MsgIn = 0;
  double MsgOut = 0;
  double BytesIn = 0;
  double BytesOut = 0;
  std::int64_t Subs = 0;
  std::int64_t Retained = 0;
  std::int64_t Inflight = 0;
  double Dropped = 0;
};

void to_json(nlohmann::json& j, const Sample& s);
void to_json(nlohmann::ordered_json& j, const Sample& s);

class Stats {
 public:
  using Counter = ShardedCounter;
  using Gauge = std::atomic<std::int64_t>;

  // NewStats: Start is now; the history keeps `historySize` samples (none when below 1).
  explicit Stats(std::int64_t historySize, Time now = Clock::now());
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  const Time Start;
  Counter BytesReceived{0};
  Counter BytesSent{0};
  Counter PacketsReceived{0};
  Counter PacketsSent{0};
  Counter MessagesRecv{0};
  Counter MessagesSent{0};
  Counter Throttled{0};
  Counter MessagesDropped{0};
  Counter PublishRecv{0};
  Counter PublishSent{0};
  Gauge ClientsConnected{0};
  Gauge ClientsTotal{0};
  Gauge ClientsMaximum{0};
  Counter ClientsExpired{0};
  Counter ConnectionsAccepted{0};
  Counter ConnectionsRejected{0};
  Gauge Subscriptions{0};
  Gauge Retained{0};
  Gauge Inflight{0};
  Counter Errors{0};
  Gauge StorageFailing{0};  // 1 while the database cannot be written

  // Takes one sample of rates since the previous one and appends it to the history.
  broker::Sample Sample() { return SampleAt(Clock::now()); }
  broker::Sample SampleAt(Time now);
  // A copy of the history, oldest first.
  std::vector<broker::Sample> History() const;

  // Raises ClientsMaximum to at least `connected` (never lowers it).
  void NoteConnected(std::int64_t connected);

 private:
  mutable std::shared_mutex histMu_;
  std::deque<broker::Sample> samples_;
  std::size_t size_;
  std::uint64_t lastMsgIn_ = 0, lastMsgOut_ = 0, lastBytesIn_ = 0, lastBytesOut_ = 0, lastDropped_ = 0;
  Time lastAt_;
};

}  // namespace qyl::broker
