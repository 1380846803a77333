/*
 * Builds the broker's status topics as text and hands them out as messages. PublishSys asks
 * SysValues for the whole list, then wraps each pair in a retained message for the sink, so all
 * messages of one call share one reading and one timestamp. Nothing is stored here between calls.
 */
#include "broker/sys.hpp"

#include <cstdio>
#include <ctime>

namespace qyl::broker {

std::string FormatLocalRFC3339(Time t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // Seconds east of UTC as localtime_r found them for this very time, so daylight saving is
  // included.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, since division and remainder of a
  // negative number would both be negative. An offset of 19800 gives +05:30 and -12600 gives
  // -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
  return out + buf;
}

std::vector<std::pair<std::string, std::string>> SysValues(const Stats& st, Time now, std::int64_t subscriptions,
                                                           std::int64_t retained) {
  auto n = [](auto v) { return std::to_string(v); };
  auto c = [](const Stats::Counter& v) { return std::to_string(v.load(std::memory_order_relaxed)); };
  auto g = [](const Stats::Gauge& v) { return v.load(std::memory_order_relaxed); };
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - st.Start).count();
  // Both gauges are read once, so the disconnected count published below is exactly the difference
  // of the two published numbers, even if clients come and go meanwhile.
  std::int64_t connected = g(st.ClientsConnected);
  std::int64_t total = g(st.ClientsTotal);
  return {
      {"$SYS/broker/version", SysVersion},
      {"$SYS/broker/uptime", n(uptime) + " seconds"},
      {"$SYS/broker/time", FormatLocalRFC3339(now)},
      {"$SYS/broker/clients/connected", n(connected)},
      {"$SYS/broker/clients/total", n(total)},
      {"$SYS/broker/clients/maximum", n(g(st.ClientsMaximum))},
      {"$SYS/broker/clients/expired", c(st.ClientsExpired)},
      {"$SYS/broker/clients/disconnected", n(total - connected)},
      {"$SYS/broker/subscriptions/count", n(subscriptions)},
      {"$SYS/broker/retained messages/count", n(retained)},
      {"$SYS/broker/messages/received", c(st.MessagesRecv)},
      {"$SYS/broker/messages/sent", c(st.MessagesSent)},
      {"$SYS/broker/messages/dropped", c(st.MessagesDropped)},
      {"$SYS/broker/messages/inflight", n(g(st.Inflight))},
      {"$SYS/broker/publish/messages/received", c(st.PublishRecv)},
      {"$SYS/broker/publish/messages/sent", c(st.PublishSent)},
      {"$SYS/broker/packets/received", c(st.PacketsReceived)},
      {"$SYS/broker/packets/sent", c(st.PacketsSent)},
      {"$SYS/broker/bytes/received", c(st.BytesReceived)},
      {"$SYS/broker/bytes/sent", c(st.BytesSent)},
      {"$SYS/broker/connections/accepted", c(st.ConnectionsAccepted)},
      {"$SYS/broker/connections/rejected", c(st.ConnectionsRejected)},
      {"$SYS/broker/errors", c(st.Errors)},
      {"$SYS/broker/storage/error", n(g(st.StorageFailing))},
  };
}

void PublishSys(const Stats& st, Time now, std::int64_t subscriptions, std::int64_t retained,
                const std::function<void(Message)>& sink) {
  // The list is a temporary that lives until the loop ends and belongs to nobody else, which is
  // why its topics can be moved out.
  for (auto& [topic, text] : SysValues(st, now, subscriptions, retained)) {
    Message m;
    m.Topic = std::move(topic);
    m.Payload = mqtt::Bytes::Copy(text);
    m.QoS = 0;
    m.Retain = true;
    m.Created = now;
    sink(std::move(m));
  }
}

}  // namespace qyl::broker
