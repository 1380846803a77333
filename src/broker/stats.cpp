/*
 * Turns the running totals into per-second rates and keeps a bounded history of them. SampleAt
 * compares the totals with those of the previous call under histMu_, and History copies the same
 * deque under a shared hold of that lock. The counters are updated outside the lock, so the values
 * of one sample may stem from slightly different moments.
 */
#include "broker/stats.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace qyl::broker {

namespace {

template <class J>
J sampleJSON(const Sample& s) {
  J j = J::object();
  j["t"] = s.T;
  j["connected"] = s.Connected;
  j["msgIn"] = s.MsgIn;
  j["msgOut"] = s.MsgOut;
  j["bytesIn"] = s.BytesIn;
  j["bytesOut"] = s.BytesOut;
  j["subs"] = s.Subs;
  j["retained"] = s.Retained;
  j["inflight"] = s.Inflight;
  j["dropped"] = s.Dropped;
  return j;
}

// A total below the previous one yields 0, because the unsigned subtraction would wrap to a huge
// number. With 150 now, 100 before and 2 seconds the rate is 25.
double rate(std::uint64_t now, std::uint64_t last, double dt) {
  return now < last ? 0 : static_cast<double>(now - last) / dt;
}

}  // namespace

void to_json(nlohmann::json& j, const Sample& s) { j = sampleJSON<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const Sample& s) { j = sampleJSON<nlohmann::ordered_json>(s); }

Stats::Stats(std::int64_t historySize, Time now)
    : Start(now), size_(historySize > 0 ? static_cast<std::size_t>(historySize) : 0), lastAt_(now) {}

broker::Sample Stats::SampleAt(Time now) {
  std::unique_lock lk(histMu_);
  double dt = std::chrono::duration<double>(now - lastAt_).count();
  // Two calls at the same instant, or a clock set back, would divide by zero or turn rates
  // negative, so one second is assumed.
  if (dt <= 0) dt = 1;
  std::uint64_t in = MessagesRecv.load(std::memory_order_relaxed);
  std::uint64_t out = MessagesSent.load(std::memory_order_relaxed);
  std::uint64_t bin = BytesReceived.load(std::memory_order_relaxed);
  std::uint64_t bout = BytesSent.load(std::memory_order_relaxed);
  std::uint64_t drop = MessagesDropped.load(std::memory_order_relaxed);

  broker::Sample s;
  s.T = UnixMilli(now);
  s.Connected = ClientsConnected.load(std::memory_order_relaxed);
  s.MsgIn = rate(in, lastMsgIn_, dt);
  s.MsgOut = rate(out, lastMsgOut_, dt);
  s.BytesIn = rate(bin, lastBytesIn_, dt);
  s.BytesOut = rate(bout, lastBytesOut_, dt);
  s.Subs = Subscriptions.load(std::memory_order_relaxed);
  s.Retained = Retained.load(std::memory_order_relaxed);
  s.Inflight = Inflight.load(std::memory_order_relaxed);
  s.Dropped = rate(drop, lastDropped_, dt);

  // The baseline is shared by all callers: an additional call shortens the span the next sample
  // covers.
  lastMsgIn_ = in;
  lastMsgOut_ = out;
  lastBytesIn_ = bin;
  lastBytesOut_ = bout;
  lastDropped_ = drop;
  lastAt_ = now;

  if (size_ > 0) {
    samples_.push_back(s);
    while (samples_.size() > size_) samples_.pop_front();
  }
  return s;
}

std::vector<broker::Sample> Stats::History() const {
  std::shared_lock lk(histMu_);
  return {samples_.begin(), samples_.end()};
}

void Stats::NoteConnected(std::int64_t connected) {
  std::int64_t cur = ClientsMaximum.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once another thread has stored a maximum at
  // least as high.
  while (connected > cur && !ClientsMaximum.compare_exchange_weak(cur, connected, std::memory_order_relaxed)) {
  }
}

}  // namespace qyl::broker
