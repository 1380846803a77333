// The broker's own "$SYS/broker/" topics: their values, built from the statistics, and the
// decision each tick of the $SYS task takes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "broker/message.hpp"
#include "broker/stats.hpp"

namespace qyl::broker {

inline constexpr const char* SysVersion = "QYL MQTT Broker 1.0";

// The 24 topics with their payload texts at `now`. `subscriptions` and `retained` are the
// subscription tree's and the retained store's counts.
std::vector<std::pair<std::string, std::string>> SysValues(const Stats& st, Time now, std::int64_t subscriptions,
                                                           std::int64_t retained);

// publishSys without the routing: hands each value to `sink` as a retained QoS 0 message made
// by the broker (no origin, Created = now). The caller routes them and then sets the Retained
// gauge.
void PublishSys(const Stats& st, Time now, std::int64_t subscriptions, std::int64_t retained,
                const std::function<void(Message)>& sink);

// Whether a retained message on `topic` belongs to the broker's own $SYS tree.
inline bool IsSysTopic(std::string_view topic) { return topic.starts_with("$SYS/"); }

// What one tick of the $SYS task does, given whether SysAvailable is on: publish while on, and
// purge the retained $SYS messages once when it turns off.
class SysSwitch {
 public:
  enum class Action { None, Publish, Purge };
  // The state at the task's start counts as the previous tick.
  explicit SysSwitch(bool onAtStart) : wasOn_(onAtStart) {}
  Action Tick(bool on) {
    Action a = on ? Action::Publish : (wasOn_ ? Action::Purge : Action::None);
    wasOn_ = on;
    return a;
  }

 private:
  bool wasOn_;
};

// RFC 3339 to the second in the local time zone with its offset ("Z" when the offset is zero).
std::string FormatLocalRFC3339(Time t);

}  // namespace qyl::broker
