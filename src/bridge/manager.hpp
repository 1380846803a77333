// The running bridges: created from the stored bridge list, reloaded when it changes, stopped at
// shutdown. The bridges run on the manager's own thread; reloads and stops run on the caller's
// thread (never a network thread), and stop the bridges that go all at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/bridge.hpp"

namespace qyl::bridge {

class Manager {
 public:
  struct Options {
    std::string caFile;  // trust for TLS remotes; empty: the system's CA paths
    std::size_t queueCapacity = 2048;
    std::chrono::milliseconds dialTimeout{15000};
  };

  Manager(std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log, Options opts);
  Manager(std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log) : Manager(std::move(b), std::move(log), Options()) {}
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Brings the running bridges in line with `configs`: a bridge whose configuration is unchanged
  // keeps its connection and its queue; the others are stopped (together) and started anew.
  // Configurations without a name are skipped; of two with the same name the later one counts.
  void Reload(const std::vector<Config>& configs);
  std::vector<Status> GetStatus() const;
  // Stops every bridge.
  void Close();

 private:
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<Logger> log_;
  Options opts_;
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Bridge>> bridges_;
};

}  // namespace qyl::bridge
