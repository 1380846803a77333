// Asks a version service, once a day while enabled, whether a newer release exists, and keeps
// the answer for the dashboard. The service decides; the broker only reports its version.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/timefmt.hpp"

namespace qyl::update {

// Used when the configuration names no endpoint.
inline constexpr std::string_view kDefaultEndpoint = "https://updates.qylmqttbroker.net/api/version";

struct Info {
  bool Enabled = false;
  bool Available = false;
  std::string Latest, Released, InfoURL, Download;
  std::string Current;
  Time CheckedAt{};
  std::string Error;

  // The dashboard's form: empty texts left out, "checkedAt" always present.
  nlohmann::ordered_json JSON() const;
};

// The build's own platform: "linux/amd64", "linux/arm", ...
std::string_view BuildPlatform();
// The key of this platform's download in the service's "downloads": "linux-amd64",
// "linux-armhf", "linux-arm64", ...
std::string_view DownloadKey();
// "qylmqttbroker/<version> (linux/<arch>)".
std::string UserAgent(std::string_view version);

struct Schedule {
  std::chrono::milliseconds First{std::chrono::seconds(15)};
  std::chrono::milliseconds Retry{std::chrono::hours(1)};
  std::chrono::milliseconds Period{std::chrono::hours(24)};
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
};

class Checker {
 public:
  Checker(std::string current, std::string endpoint, bool enabled, std::shared_ptr<Logger> log, Schedule s = {});
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the schedule on a thread of its own; Stop ends it and aborts a check in flight.
  void Start();
  void Stop();

  // One check now (also the dashboard's manual check); blocks up to the timeout. Success without
  // a request when checks are off. Overlapping checks may run: the one started last wins, and a
  // check that ends after checks were switched off changes nothing.
  Status Check();
  Info Get() const;
  bool Enabled() const;
  // Switching on runs a check at once (on the schedule's thread).
  void SetEnabled(bool on);

 private:
  Result<Info> fetch();
  void loop();

  const std::string current_;
  const std::string endpoint_;
  std::shared_ptr<Logger> log_;
  const Schedule sched_;

  mutable std::shared_mutex mu_;
  Info info_;
  bool enabled_;
  std::uint64_t started_ = 0;  // checks begun
  std::uint64_t applied_ = 0;  // the newest check whose outcome is in info_

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
  bool stop_ = false;
  std::atomic<bool> abort_{false};
  std::thread thread_;
};

}  // namespace qyl::update
