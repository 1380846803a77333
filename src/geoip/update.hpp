// The holder of the country database in use, and its download from the registries.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geoip/geoip.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/timefmt.hpp"

namespace qyl::geoip {

struct Source {
  std::string name;
  std::string url;
};
// The five registries' latest delegation statistics, in their fixed order.
std::vector<Source> DefaultSources();

struct State {
  bool running = false;
  std::string step;  // the registry being fetched
  int done = 0;
  int total = 5;
  std::string error;
  Time at{};  // when the last update ended
};
void to_json(nlohmann::json& j, const State& s);

struct StoreOptions {
  std::vector<Source> sources = DefaultSources();
  // The limit of all network work of one update.
  std::chrono::seconds timeLimit{600};
  // The largest registry file accepted.
  std::size_t maxBody = 64u << 20;
  // Called from the update's task after a new database was installed.
  std::function<void()> installed;
};

class Store {
 public:
  // Loads the file at once; a damaged file is logged and kept in the state's error.
  Store(std::string path, std::shared_ptr<Logger> log, StoreOptions o = {});
  // Aborts a running update and waits for it.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::shared_ptr<const geoip::DB> DB() const;
  geoip::State State() const;
  // Starts a background update and returns at once.
  Status Update();
  // Forgets the database and removes the file.
  Status Delete();

 private:
  void run();
  // Streams one registry file into the builder.
  Status fetch(const Source& src, Builder& b, std::chrono::steady_clock::time_point deadline);
  void fail(std::string error);

  const std::string path_;
  const std::shared_ptr<Logger> log_;
  const StoreOptions opts_;
  mutable std::shared_mutex mu_;  // db_ and state_
  std::shared_ptr<const geoip::DB> db_;
  geoip::State state_;
  std::atomic<bool> running_{false};
  std::atomic<bool> abort_{false};
  std::mutex taskMu_;  // task_
  std::thread task_;
};

}  // namespace qyl::geoip
