// A bridge: this broker as an MQTT client of one remote broker, copying messages across by topic
// rules ("out": local to remote, "in": remote to local), reconnecting with back-off, reporting its
// state through the broker's events and log.
//
// Every bridge of a manager runs on the manager's one thread: its connection, reader, writer and
// timers. The broker's routing threads only hand it messages (a short lock on its queue).
// Forwarding at QoS 1 is at least once: a message stays in flight until the remote acknowledges
// it and is sent again, marked DUP, after a reconnection.
// See docs/perf/bridge.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include "broker/broker.hpp"
#include "mqtt/packets.hpp"
#include "net/tls.hpp"
#include "util/logger.hpp"
#include "util/timefmt.hpp"

namespace qyl::bridge {

namespace asio = boost::asio;

struct Rule {
  std::string Pattern;
  std::string Direction;  // "in", "out" or "both"; anything else makes the rule inert
  std::uint8_t QoS = 0;
  std::string LocalPrefix;
  std::string RemotePrefix;
  bool operator==(const Rule&) const = default;
};

struct Config {
  std::string Name;
  bool Enabled = false;
  std::string Address;
  bool TLS = false;
  bool TLSSkipVerify = false;
  std::string ClientID;
  std::string Username;
  std::string Password;
  std::uint8_t Version = 0;
  std::uint16_t KeepAlive = 0;
  bool CleanStart = false;
  std::vector<Rule> Rules;
  bool operator==(const Config&) const = default;
};

struct Status {
  std::string Name;
  bool Enabled = false;
  bool Connected = false;
  std::string Address;
  std::string LastError;
  Time Since{};
  std::uint64_t MsgsIn = 0, MsgsOut = 0, Dropped = 0;
};
void to_json(nlohmann::ordered_json& j, const Status& s);

// What the bridges of one manager share.
struct Env {
  asio::io_context* ctx = nullptr;  // the bridges' thread
  std::string caFile;               // trust for TLS remotes; empty: the system's CA paths
  std::size_t queueCapacity = 2048;
  std::chrono::milliseconds dialTimeout{15000};  // connecting, the TLS handshake and the CONNACK
};

// "host:port" as written, else with the default port (8883 with TLS, 1883 without); IPv6 literals
// are bracketed.
std::string effectiveAddress(const std::string& address, bool tls);
// "0 с", "59 с", "5 мин", "3 ч 5 мин", "2 сут 2 ч" (truncated).
std::string humanDuration(std::chrono::nanoseconds d);
// 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds backoff(int step);

// Why a connection ended, with what describeErr needs to explain it.
struct LinkError {
  LinkError() = default;
  explicit LinkError(std::string t, boost::system::error_code e = {}) : text(std::move(t)), ec(e) {}
  std::string text;
  boost::system::error_code ec;
  bool readDeadline = false;  // the remote was silent past the read deadline
  bool dialTimeout = false;   // connecting (TCP, TLS or the CONNACK) took too long
  bool resolve = false;       // the name did not resolve
  std::string host;
};
// The reason described for people (keep-alive figures for the silence text).
std::string describeErr(const LinkError& e, std::uint16_t keepAlive);

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static std::shared_ptr<Bridge> New(Config cfg, std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log,
                                     Env env);
  ~Bridge();

  void Start();
  // Stops and waits until the connection task has ended. Not on the bridges' thread.
  void Stop();
  // The two halves of Stop, so a manager can stop many bridges at once.
  void beginStop();
  void waitStopped();

  Status GetStatus() const;
  const Config& config() const { return given_; }

  // Called by the broker for every routed message; never blocks.
  void onLocalMessage(const broker::Message& m);

 private:
  struct compiledRule {
    Rule rule;
    std::string localFilter, remoteFilter;
    std::uint8_t qos = 0;
    bool in() const { return rule.Direction == "in" || rule.Direction == "both"; }
    bool out() const { return rule.Direction == "out" || rule.Direction == "both"; }
  };
  struct Outgoing {
    std::string topic;
    mqtt::Bytes payload;
    std::uint8_t qos = 0;
    bool retain = false;
  };
  // A QoS 1 message sent and not yet acknowledged (or waiting to be sent again).
  struct Inflight {
    std::uint16_t id = 0;
    Outgoing msg;
    bool onWire = false;  // sent on the current connection
  };
  struct Wire;

  Bridge(Config cfg, std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log, Env env);
  void warnAboutEcho();
  asio::awaitable<void> loop(std::shared_ptr<Bridge> self);
  asio::awaitable<std::optional<LinkError>> connectAndServe();
  asio::awaitable<std::optional<LinkError>> dial(std::shared_ptr<Wire>& w);
  asio::awaitable<std::optional<LinkError>> handshakeMQTT(const std::shared_ptr<Wire>& w);
  asio::awaitable<void> readLoop(std::shared_ptr<Wire> w);
  asio::awaitable<void> pingLoop(std::shared_ptr<Wire> w);
  void subscribeIn(const std::shared_ptr<Wire>& w);
  void handlePacket(const std::shared_ptr<Wire>& w, mqtt::Packet& p);
  void handleRemotePublish(const std::shared_ptr<Wire>& w, mqtt::Publish& p);
  // The first rule of the direction whose filter on the sending side matches `topic`; `mapped` is
  // the topic on the other side (one prefix taken off, the other put on).
  const compiledRule* mapTopic(bool incoming, std::string_view topic, std::string& mapped) const;
  void checkSuback(const mqtt::Suback& s);
  // Moves queued messages to the wire while the remote's window and the write buffer allow.
  void pump();
  bool writePublish(const std::shared_ptr<Wire>& w, const Outgoing& o, std::uint8_t qos, std::uint16_t id, bool dup);
  void report(const LinkError& e, bool wasUp);
  void noteDrop();
  void emit(const std::string& kind, const std::string& detail);
  std::string connectedDetail() const;
  std::chrono::nanoseconds uptime() const;
  std::uint16_t allocID();
  std::string versionName() const { return level_ == mqtt::Level5 ? "MQTT 5.0" : "MQTT 3.1.1"; }

  Config given_;  // as configured, for comparing on reload
  Config cfg_;    // after the replacements
  std::vector<compiledRule> rules_;
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<Logger> log_;
  Env env_;
  std::string origin_, addr_, host_, port_;
  std::uint8_t level_ = mqtt::Level311;
  std::uint32_t maxIn_ = 0;  // largest packet taken from the remote

  // The outgoing queue, filled by routing threads.
  mutable std::mutex qmu_;
  std::deque<Outgoing> queue_;
  bool wakePosted_ = false;

  // Bridge thread only.
  std::shared_ptr<Wire> wire_;  // the connection while up
  std::map<std::uint64_t, Inflight> inflight_;  // by send order
  std::unordered_map<std::uint16_t, std::uint64_t> inflightByID_;
  std::uint64_t sendSeq_ = 0;
  std::size_t onWire_ = 0;  // in flight on the current connection
  std::size_t unsent_ = 0;  // in flight, waiting to be sent again
  std::vector<std::uint8_t> scratch_;
  std::shared_ptr<net::TlsContext> tlsCtx_;
  bool sessionPresent_ = false;
  std::uint16_t nextID_ = 0;
  int retries_ = 0;
  std::string lastReason_;
  std::chrono::steady_clock::time_point downAt_{};
  std::uint16_t subID_ = 0;
  std::vector<std::string> subFilters_;
  // The remote's limits from its CONNACK.
  std::uint16_t window_ = 0;
  std::uint8_t remoteMaxQoS_ = 2;
  bool remoteRetain_ = true;
  std::uint32_t remoteMaxPacket_ = 0;
  std::uint16_t keepAlive_ = 30;  // in force: the server's when it set one
  std::unique_ptr<asio::steady_timer> backoffTimer_;

  std::function<void()> removeObserver_;
  std::mutex obsMu_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool loopDone_ = true;

  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> since_{0};
  std::atomic<std::uint64_t> msgsIn_{0}, msgsOut_{0}, dropped_{0};
  std::atomic<std::int64_t> lastDropAt_{0};
  mutable std::mutex errMu_;
  std::string lastErr_;
};

}  // namespace qyl::bridge
