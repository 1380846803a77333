// The load generator's run: connects the scenario's clients to a broker, drives them for a bounded
// time and measures what arrives. Everything runs on one or two network threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "histogram.hpp"
#include "util/error.hpp"

namespace qyl::bench {

enum class Scenario { FanIn, FanOut, Pairs, Idle };

struct Config {
  Scenario scenario = Scenario::Pairs;
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  // Subscribers on a second broker (port 0: the same one), e.g. the far end of a bridge from the
  // publishers' broker; its process id for its CPU time.
  std::string subHost;
  std::uint16_t subPort = 0;
  pid_t subBrokerPid = 0;
  std::uint8_t level = 4;  // MQTT protocol level: 4 (3.1.1) or 5
  std::uint8_t qos = 0;
  std::size_t size = 64;       // payload bytes, at least kMinPayload
  int publishers = 8;          // fan-in
  int subscribers = 100;       // fan-out
  int pairs = 100;             // pairs
  int conns = 1000;            // idle
  int topics = 0;              // fan-in and pairs: > 0 spreads the publications over this many topics in all
  bool retain = false;         // every publication retained
  double rate = 0;             // messages per second over all publishers; 0 = as fast as the window allows
  double duration = 3;         // measured seconds
  double warmup = 0.5;         // seconds of load before measuring
  double drain = 5;            // seconds to wait for the last messages after publishing stops
  int window = 64;             // messages a publisher may have in flight (not yet delivered / acknowledged)
  int threads = 1;             // network threads of the generator (1 or 2)
  int sources = 16;            // loopback source addresses 127.0.0.2.. (0 = let the kernel choose)
  int connectConcurrency = 100;  // connection handshakes in progress at once
  int keepAlive = 60;          // seconds, sent in CONNECT; PINGREQ every half of it
  pid_t brokerPid = 0;         // when set, the broker's CPU time and memory are read from /proc
  std::string user = "bench";
  std::string password = "bench";
  int users = 0;               // > 0: client i logs in as user + (i mod users)
  std::string label;           // copied into the result line (e.g. the broker's name)
  std::string clientIDs;       // non-empty: client i is <clientIDs><i> with a persistent session (clean start off)
  bool tls = false;            // MQTT over TLS (the server's certificate is not checked)
  bool ws = false;             // MQTT over WebSocket (subprotocol "mqtt"), over TLS too with tls
  std::string wsPath = "/mqtt";
};

// Timestamp (8 bytes), publisher index (4) and sequence number (4) lead every payload.
constexpr std::size_t kMinPayload = 16;

struct RunResult {
  // Messages.
  std::uint64_t sent = 0;        // PUBLISH packets written by the publishers
  std::uint64_t expected = 0;    // deliveries that should arrive (sent × recipients)
  std::uint64_t received = 0;    // deliveries that arrived (duplicates included)
  std::uint64_t lost = 0;        // expected deliveries that never arrived
  std::uint64_t duplicates = 0;  // deliveries seen twice
  std::uint64_t reordered = 0;   // deliveries that arrived after a later one of the same publisher
  std::uint64_t misrouted = 0;   // deliveries to a subscriber whose filter does not match
  std::uint64_t foreign = 0;     // PUBLISH packets that do not carry one of our payloads
  std::uint64_t windowDeliveries = 0;  // deliveries inside the measured interval
  std::uint64_t windowPublishes = 0;   // publishes inside the measured interval
  double measured = 0;           // length of the measured interval, seconds
  Histogram latency;             // nanoseconds, deliveries inside the measured interval
  std::uint64_t ackErrors = 0;   // PUBACK/PUBREC with a failure reason, refused subscriptions
  // Connections.
  int connected = 0;
  int connectFailed = 0;
  int dropped = 0;               // connections the broker closed while they should have stayed
  double connectSeconds = 0;     // first connect started to last CONNACK
  std::string firstError;
  bool completed = false;        // false when connecting or subscribing failed
  // The broker (when a pid was given): over the measured interval, and memory around the run.
  double brokerCPU = -1;
  double subBrokerCPU = -1;  // the subscribers' broker, with a second broker and its pid
  std::int64_t brokerRSSBefore = -1;  // KiB
  std::int64_t brokerRSSAfter = -1;   // KiB
  // The generator itself over the measured interval: CPU seconds of its busiest network thread.
  double genBusiestCPU = 0;
  double genCPU = 0;             // whole process
};

// Runs one scenario. Fails only when the run could not be set up (bad address, no broker).
Result<RunResult> Run(const Config& cfg);

}  // namespace qyl::bench
