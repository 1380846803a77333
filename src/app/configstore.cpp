/*
 * Hands out whole copies of the configuration under one mutex; a failed save discards the edited
 * copy, so readers keep seeing the earlier settings.
 */
#include "app/configstore.hpp"

namespace qyl::app {

Config configStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Status configStore::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  Config next = cfg_;
  change(next);
  if (auto st = SaveConfig(next.ConfigPath, next); !st) return st;
  cfg_ = std::move(next);
  return {};
}

void configStore::Adopt(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  change(cfg_);
}

}  // namespace qyl::app
