// qylbench: an MQTT load generator. Runs one scenario against a broker on a loopback address and
// prints one JSON line with the figures. See docs/benchmarks.md.
// See docs/perf/load-generator.md.
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loadgen.hpp"
#include "util/flags.hpp"

namespace {

using qyl::bench::Config;
using qyl::bench::Scenario;

// Turns command-line flags into a Config, hands it to Run and prints the RunResult as one JSON
// line on stdout, while help and errors go to stderr. Numeric flags arrive as text and pass
// through parseInt and parseDouble, which accept only fully consumed text within inclusive bounds
// and otherwise leave the output untouched. main carries one ok flag and one err string through
// its parsing lambdas, so the first bad value is the one reported. The exit status is 0 for help
// or a completed run, 1 when the run failed or did not complete, and 2 for bad arguments.
bool parseInt(const std::string& name, const std::string& text, long lo, long hi, long& out, std::string& err) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    if (used == text.size() && v >= lo && v <= hi) {
      out = v;
      return true;
    }
  } catch (...) {
  }
  err = "invalid value \"" + text + "\" for flag -" + name + ": an integer from " + std::to_string(lo) + " to " +
        std::to_string(hi) + " is expected";
  return false;
}

// Works as parseInt does, but std::stod also reads words such as "inf" and "nan", which the
// isfinite test turns away. The bounds in the message come from std::to_string, so 0.1 shows as
// 0.100000.
bool parseDouble(const std::string& name, const std::string& text, double lo, double hi, double& out,
                 std::string& err) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size() && std::isfinite(v) && v >= lo && v <= hi) {
      out = v;
      return true;
    }
  } catch (...) {
  }
  err = "invalid value \"" + text + "\" for flag -" + name + ": a number from " + std::to_string(lo) + " to " +
        std::to_string(hi) + " is expected";
  return false;
}

// These names must stay equal to the words main accepts for -scenario, so that the result line can
// be fed back as a flag. There is no default case; a value outside the enum yields an empty
// string.
const char* scenarioName(Scenario s) {
  switch (s) {
    case Scenario::FanIn: return "fanin";
    case Scenario::FanOut: return "fanout";
    case Scenario::Pairs: return "pairs";
    case Scenario::Idle: return "idle";
  }
  return "";
}

// Many connections need many descriptors: take the hard limit.
void raiseFileLimit() {
  // Best effort: a failure of either call is ignored and the run goes on with the old soft limit.
  // Raising the soft limit up to the hard one needs no privilege.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Keeps three decimals: 1.23456 becomes 1235 / 1000 = 1.235.
double round3(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

int main(int argc, char** argv) {
  // Numbers are held as text so that the range checks below can quote the offending input with its
  // flag name. Each of these values overwrites its Config field, so the defaults that apply to
  // this program are these, not the initializers in Config; change both together.
  std::string scenario = "pairs", addr = "127.0.0.1:1883", mqttVersion = "3.1.1", qos = "0", size = "64",
              pubs = "8", subs = "100", pairs = "100", conns = "1000", rate = "0", duration = "3", warmup = "0.5",
              drain = "5", topics = "0", window = "64", threads = "1", sources = "16", concurrency = "100", keepAlive = "60",
              pid = "0", subAddr, subPid = "0", user = "bench", password = "bench", users = "0", label, clientIDs;
  qyl::FlagSet fs("qylbench");
  fs.String("scenario", &scenario, "fanin (P publishers to 1 wildcard subscriber), fanout (1 to N), pairs (K pairs), idle (C held connections)");
  fs.String("addr", &addr, "broker address, a loopback IPv4 address and port");
  fs.String("mqtt", &mqttVersion, "protocol version: 3.1.1 or 5");
  fs.String("qos", &qos, "quality of service of publications and subscriptions: 0, 1 or 2");
  fs.String("size", &size, "payload bytes (at least 16: timestamp, publisher, sequence)");
  fs.String("pubs", &pubs, "fanin: publishers");
  fs.String("subs", &subs, "fanout: subscribers");
  fs.String("pairs", &pairs, "pairs: publisher/subscriber pairs, each on its own topic");
  fs.String("conns", &conns, "idle: connections to hold");
  fs.String("topics", &topics, "fanin, pairs: N > 0 spreads the publications over N topics in all, each publisher cycling over its share under its own prefix");
  bool retain = false;
  fs.Bool("retain", &retain, "publish every message retained");
  fs.String("rate", &rate, "messages per second over all publishers; 0 = full speed (bounded by -window)");
  fs.String("duration", &duration, "measured seconds (idle: seconds the connections are held)");
  fs.String("warmup", &warmup, "seconds of load before measuring");
  fs.String("drain", &drain, "seconds to wait at most for the last messages after publishing stops");
  fs.String("window", &window, "messages each publisher may have in flight (sent, not yet delivered or acknowledged)");
  fs.String("threads", &threads, "network threads of the generator: 1 or 2");
  fs.String("sources", &sources, "loopback source addresses 127.0.0.2.. to spread connections over (0 = kernel's choice)");
  fs.String("connect-concurrency", &concurrency, "connection handshakes in progress at once");
  fs.String("keepalive", &keepAlive, "keep-alive seconds sent in CONNECT (PINGREQ every half); 0 = none");
  fs.String("pid", &pid, "broker process id: its CPU time and resident memory are read from /proc");
  fs.String("sub-addr", &subAddr, "subscribers connect to this broker instead (e.g. the far end of a bridge); publishers to -addr");
  fs.String("sub-pid", &subPid, "with -sub-addr: that broker's process id, for its CPU time");
  fs.String("user", &user, "user name sent in CONNECT");
  fs.String("users", &users, "N > 0: client i sends the user name <user><i mod N> (N users sharing the password)");
  fs.String("password", &password, "password sent in CONNECT");
  fs.String("label", &label, "text copied into the result line (e.g. the broker's name)");
  fs.String("client-ids", &clientIDs, "non-empty: client i (subscribers first, then publishers) is <prefix><i> and keeps its session (clean start off), resuming one saved before");
  bool tls = false;
  fs.Bool("tls", &tls, "MQTT over TLS (the broker's certificate is not checked)");
  bool ws = false;
  std::string wsPath = "/mqtt";
  fs.Bool("ws", &ws, "MQTT over WebSocket (subprotocol mqtt); with -tls over wss");
  fs.String("ws-path", &wsPath, "with -ws: the path of the upgrade request");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case qyl::FlagSet::Outcome::Help:
      std::cerr << fs.Usage();
      return 0;
    case qyl::FlagSet::Outcome::Error:
      std::cerr << fs.Message() << "\n" << fs.Usage();
      return 2;
    case qyl::FlagSet::Outcome::Ok:
      break;
  }
  if (!fs.Rest().empty()) {
    std::cerr << "unexpected argument \"" << fs.Rest().front() << "\"\n";
    return 2;
  }

  Config cfg;
  std::string err;
  // Scratch values shared by the lambdas below; a target is written only after its own parse has
  // succeeded.
  long n = 0;
  double d = 0;
  bool ok = true;
  if (scenario == "fanin") cfg.scenario = Scenario::FanIn;
  else if (scenario == "fanout") cfg.scenario = Scenario::FanOut;
  else if (scenario == "pairs") cfg.scenario = Scenario::Pairs;
  else if (scenario == "idle") cfg.scenario = Scenario::Idle;
  else ok = false, err = "invalid value \"" + scenario + "\" for flag -scenario: fanin, fanout, pairs or idle";
  if (ok) {
    if (mqttVersion == "3.1.1" || mqttVersion == "4") cfg.level = 4;
    else if (mqttVersion == "5" || mqttVersion == "5.0") cfg.level = 5;
    else ok = false, err = "invalid value \"" + mqttVersion + "\" for flag -mqtt: 3.1.1 or 5";
  }
  auto hostPort = [&](const char* name, const std::string& text, std::string& host, std::uint16_t& port) {
    if (!ok) return;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      ok = false, err = "invalid value \"" + text + "\" for flag -" + name + ": host:port expected";
      return;
    }
    host = text.substr(0, colon);
    ok = parseInt(name, text.substr(colon + 1), 1, 65535, n, err);
    // Runs even when parseInt failed and n is stale, which does no harm because main returns on
    // !ok before cfg is used.
    port = std::uint16_t(n);
  };
  hostPort("addr", addr, cfg.host, cfg.port);
  // Without the flag subPort stays 0, which Config defines as the same broker. A given address
  // must have a port of at least 1, so subPort != 0 later serves as the test for a second broker.
  if (!subAddr.empty()) hostPort("sub-addr", subAddr, cfg.subHost, cfg.subPort);
  // Once ok is false, the short circuit skips further parsing and keeps the first message. The
  // unary plus promotes small types, so for the 8-bit qos the cast is to int before the assignment
  // narrows it; the bounds passed in must therefore fit the target's type.
  auto num = [&](const char* name, const std::string& text, long lo, long hi, auto& target) {
    if (ok && (ok = parseInt(name, text, lo, hi, n, err))) target = decltype(+target)(n);
  };
  auto real = [&](const char* name, const std::string& text, double lo, double hi, double& target) {
    if (ok && (ok = parseDouble(name, text, lo, hi, d, err))) target = d;
  };
  num("qos", qos, 0, 2, cfg.qos);
  std::size_t sz = 0;
  // The lower bound leaves room for the timestamp, publisher index and sequence number that lead
  // every payload; the upper one is 16 × 1048576 = 16777216 bytes.
  num("size", size, long(qyl::bench::kMinPayload), 16L << 20, sz);
  cfg.size = sz;
  num("pubs", pubs, 1, 10000, cfg.publishers);
  num("subs", subs, 1, 19000, cfg.subscribers);
  num("pairs", pairs, 1, 9500, cfg.pairs);
  num("conns", conns, 1, 1000000, cfg.conns);
  num("topics", topics, 0, 1000000, cfg.topics);
  real("rate", rate, 0, 1e9, cfg.rate);
  real("duration", duration, 0.1, 3600, cfg.duration);
  real("warmup", warmup, 0, 600, cfg.warmup);
  real("drain", drain, 0, 600, cfg.drain);
  num("window", window, 1, 65535, cfg.window);
  num("threads", threads, 1, 2, cfg.threads);
  num("sources", sources, 0, 250, cfg.sources);
  num("connect-concurrency", concurrency, 1, 100000, cfg.connectConcurrency);
  num("keepalive", keepAlive, 0, 65535, cfg.keepAlive);
  num("pid", pid, 0, 1L << 30, cfg.brokerPid);
  num("sub-pid", subPid, 0, 1L << 30, cfg.subBrokerPid);
  num("users", users, 0, 1000000, cfg.users);
  // Checked even without -ws. The path goes into an HTTP request line, where a space or line break
  // would end it early.
  if (ok && (wsPath.empty() || wsPath[0] != '/' || wsPath.size() > 1024 ||
             wsPath.find_first_of(" \t\r\n") != std::string::npos)) {
    ok = false, err = "invalid value \"" + wsPath + "\" for flag -ws-path: a path starting with / and without spaces";
  }
  if (!ok) {
    std::cerr << err << "\n";
    return 2;
  }
  cfg.user = user;
  cfg.password = password;
  cfg.label = label;
  if (clientIDs.size() > 1000) {
    std::cerr << "invalid value for flag -client-ids: at most 1000 bytes\n";
    return 2;
  }
  cfg.clientIDs = clientIDs;
  cfg.retain = retain;
  cfg.tls = tls;
  cfg.ws = ws;
  cfg.wsPath = wsPath;
  // Has to precede Run, which opens the connections that need the descriptors.
  raiseFileLimit();

  auto res = qyl::bench::Run(cfg);
  // Only a run that could not be set up ends here, with no JSON on stdout. A run that started but
  // failed to connect or subscribe still prints its line, with completed false, and also exits
  // with 1.
  if (!res) {
    std::cerr << "qylbench: " << res.error().Text() << "\n";
    return 1;
  }
  const qyl::bench::RunResult& r = *res;

  // The ordered variant keeps keys in insertion order, so the order of the assignments below is
  // the order in the output.
  nlohmann::ordered_json j;
  j["tool"] = "qylbench";
  j["label"] = cfg.label;
  j["scenario"] = scenarioName(cfg.scenario);
  j["tls"] = cfg.tls;
  j["ws"] = cfg.ws;
  j["mqtt"] = cfg.level == 5 ? "5" : "3.1.1";
  j["qos"] = cfg.qos;
  j["size"] = cfg.size;
  // Reports the client counts the scenario implies rather than every flag: fan-in has one
  // subscriber whatever -subs says, and pairs uses the same number on both sides.
  switch (cfg.scenario) {
    case Scenario::FanIn: j["publishers"] = cfg.publishers, j["subscribers"] = 1; break;
    case Scenario::FanOut: j["publishers"] = 1, j["subscribers"] = cfg.subscribers; break;
    case Scenario::Pairs: j["publishers"] = cfg.pairs, j["subscribers"] = cfg.pairs; break;
    case Scenario::Idle: j["connections"] = cfg.conns; break;
  }
  j["retain"] = cfg.retain;
  j["topics"] = cfg.topics;
  j["rate"] = cfg.rate;
  j["window"] = cfg.window;
  j["threads"] = cfg.threads;
  if (cfg.subPort != 0) j["sub_addr"] = subAddr;
  j["completed"] = r.completed;
  j["connected"] = r.connected;
  j["connect_failed"] = r.connectFailed;
  j["dropped"] = r.dropped;
  j["connect_s"] = round3(r.connectSeconds);
  j["connects_per_s"] = r.connectSeconds > 0 ? std::round(r.connected / r.connectSeconds) : 0.0;
  j["measured_s"] = round3(r.measured);
  // Falls back to 1 when nothing was measured, so the divisions below stay finite.
  const double secs = r.measured > 0 ? r.measured : 1;
  double rateOut = 0;
  if (cfg.scenario != Scenario::Idle) {
    // Counts only deliveries inside the measured interval, whereas sent, received and lost cover
    // the run's totals. Kept unrounded for the ceiling calculation further down.
    rateOut = double(r.windowDeliveries) / secs;
    j["sent"] = r.sent;
    j["expected"] = r.expected;
    j["received"] = r.received;
    j["lost"] = r.lost;
    j["duplicates"] = r.duplicates;
    j["reordered"] = r.reordered;
    j["misrouted"] = r.misrouted;
    j["foreign"] = r.foreign;
    j["ack_errors"] = r.ackErrors;
    j["msgs_per_s"] = std::round(rateOut);
    j["publishes_per_s"] = std::round(double(r.windowPublishes) / secs);
    // Latencies are recorded in nanoseconds; dividing by 1000 gives microseconds, and the three
    // decimals kept still resolve single nanoseconds.
    j["lat_p50_us"] = round3(double(r.latency.Quantile(0.50)) / 1000);
    j["lat_p99_us"] = round3(double(r.latency.Quantile(0.99)) / 1000);
    j["lat_max_us"] = round3(double(r.latency.Max()) / 1000);
    j["lat_samples"] = r.latency.Total();
  }
  // A negative value means the CPU time was not read, and then the keys are left out instead of
  // printed as zero. As an example, 1.5 CPU seconds over 300000 deliveries is 5 microseconds per
  // message. An idle run has no deliveries, so its cost is spread over the connections.
  if (r.brokerCPU >= 0) {
    j["broker_cpu_s"] = round3(r.brokerCPU);
    if (cfg.scenario == Scenario::Idle) {
      j["broker_cpu_us_per_conn"] = r.connected > 0 ? round3(r.brokerCPU * 1e6 / r.connected) : 0.0;
    } else {
      j["broker_cpu_us_per_msg"] = r.windowDeliveries > 0 ? round3(r.brokerCPU * 1e6 / double(r.windowDeliveries)) : 0.0;
      j["broker_cores"] = round3(r.brokerCPU / secs);
    }
  }
  if (r.subBrokerCPU >= 0 && cfg.scenario != Scenario::Idle) {
    j["sub_broker_cpu_s"] = round3(r.subBrokerCPU);
    j["sub_broker_cpu_us_per_msg"] =
        r.windowDeliveries > 0 ? round3(r.subBrokerCPU * 1e6 / double(r.windowDeliveries)) : 0.0;
    j["sub_broker_cores"] = round3(r.subBrokerCPU / secs);
  }
  if (r.brokerRSSBefore >= 0) j["broker_rss_before_kib"] = r.brokerRSSBefore;
  if (r.brokerRSSAfter >= 0) j["broker_rss_after_kib"] = r.brokerRSSAfter;
  // Needs both memory readings and at least one connection to divide by. Growth of 20480 KiB over
  // 1000 connections is 20971520 / 1000, printed as 20972 bytes each. The difference is signed, so
  // a broker that shrank gives a negative figure.
  if (cfg.scenario == Scenario::Idle && r.brokerRSSBefore >= 0 && r.brokerRSSAfter >= 0 && r.connected > 0) {
    j["rss_per_conn_bytes"] = std::round(double(r.brokerRSSAfter - r.brokerRSSBefore) * 1024 / r.connected);
  }
  // The generator's own ceiling: the rate it would reach with its busiest thread fully used. A
  // result whose busiest thread was near 100% measured the generator, not the broker.
  const double busy = r.genBusiestCPU / secs;
  j["gen_cpu_s"] = round3(r.genCPU);
  j["gen_busiest_thread"] = round3(busy);
  if (cfg.scenario != Scenario::Idle) {
    // Scales linearly: 40000 messages per second with the busiest thread at 0.5 gives a ceiling of
    // 80000. Zero stands for no CPU time recorded.
    j["gen_ceiling_msgs_per_s"] = busy > 0 ? std::round(rateOut / busy) : 0.0;
  }
  j["gen_limited"] = busy >= 0.9;
  if (!r.firstError.empty()) j["error"] = r.firstError;
  std::cout << j.dump() << std::endl;
  // An incomplete run fails the process even though its figures were printed, so a calling script
  // should look at the status as well as the line.
  return r.completed ? 0 : 1;
}
