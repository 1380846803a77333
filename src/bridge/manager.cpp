/*
 * Keeps a set of named bridges in step with a list of configurations, all served by one background
 * thread that runs a single io_context. Reload sorts bridges into kept, stopped and started,
 * finishes the stops before the first start, then swaps in the new map. One mutex is held
 * throughout Reload, GetStatus and Close, so a status query waits while a reload is stopping
 * bridges.
 */
#include "bridge/manager.hpp"

#include <exception>

#include "util/threads.hpp"

namespace qyl::bridge {

namespace {

// Stops the bridges at once, then waits for each.
void stopAll(const std::vector<std::shared_ptr<Bridge>>& bs) {
  for (const auto& b : bs) b->beginStop();
  for (const auto& b : bs) b->waitStopped();
}

}  // namespace

Manager::Manager(std::shared_ptr<broker::Broker> b, std::shared_ptr<Logger> log, Options opts)
    : broker_(std::move(b)), log_(log ? std::move(log) : DefaultLogger()), opts_(std::move(opts)),
      work_(asio::make_work_guard(ctx_)) {
  thread_ = std::thread([this] {
    NameThisThread("bridge");
    for (;;) {
      try {
        // The work guard keeps run() from returning while there is no bridge. After an exception
        // the loop enters run() again, so one failed handler does not end the thread for the
        // others.
        ctx_.run();
        return;
      } catch (const std::exception& e) {
        log_->Error("bridge thread fault", {{"err", e.what()}});
      }
    }
  });
}

Manager::~Manager() {
  // The bridges must stop while the thread still runs, since their tasks end on it.
  Close();
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

void Manager::Reload(const std::vector<Config>& configs) {
  std::lock_guard lk(mu_);
  std::map<std::string, std::shared_ptr<Bridge>> next;
  std::vector<std::shared_ptr<Bridge>> stop, start;
  Env env{&ctx_, opts_.caFile, opts_.queueCapacity, opts_.dialTimeout};
  int enabled = 0;
  for (const auto& c : configs) {
    if (c.Name.empty()) continue;
    std::shared_ptr<Bridge> b;
    if (auto it = bridges_.find(c.Name); it != bridges_.end() && it->second->config() == c) {
      b = it->second;
      bridges_.erase(it);
    } else {
      b = Bridge::New(c, broker_, log_, env);
      start.push_back(b);
    }
    if (auto dup = next.find(c.Name); dup != next.end()) {
      // A name given twice: the later configuration wins, and the earlier bridge must not run on.
      std::erase(start, dup->second);
      // The replaced bridge may be one kept from before and still running, or a new one that was
      // never started.
      stop.push_back(dup->second);
      dup->second = b;
    } else {
      next.emplace(c.Name, b);
    }
  }
  // Entries still here were not claimed above: their name is gone or their configuration differs.
  for (auto& [name, b] : bridges_) stop.push_back(b);
  stopAll(stop);
  for (const auto& b : start) b->Start();
  for (const auto& [name, b] : next)
    if (b->config().Enabled) ++enabled;
  bridges_ = std::move(next);
  log_->Info("bridges reloaded", {{"count", bridges_.size()},
                                  {"enabled", enabled},
                                  {"restarted", start.size()},
                                  {"kept", bridges_.size() - start.size()}});
}

std::vector<Status> Manager::GetStatus() const {
  std::lock_guard lk(mu_);
  std::vector<Status> out;
  for (const auto& [name, b] : bridges_) out.push_back(b->GetStatus());
  return out;
}

void Manager::Close() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Bridge>> all;
  for (auto& [name, b] : bridges_) all.push_back(b);
  stopAll(all);
  bridges_.clear();
}

}  // namespace qyl::bridge
