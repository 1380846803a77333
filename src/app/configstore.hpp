// The loaded configuration behind a lock; changes reach memory only after they reach the file.
#pragma once

#include <functional>
#include <mutex>

#include "app/config.hpp"
#include "util/error.hpp"

namespace qyl::app {

class configStore {
 public:
  explicit configStore(Config cfg) : cfg_(std::move(cfg)) {}

  // A copy of the current configuration.
  Config Snapshot() const;

  // Applies change to a copy, saves the copy to its ConfigPath and only then makes it current.
  // The lock is held across the write, so updates never interleave; change must not call back
  // into this store.
  Status Update(const std::function<void(Config&)>& change);

  // Applies change in memory only: for what the file already holds (a reload read it there), so
  // a later Update writes it back as the operator left it.
  void Adopt(const std::function<void(Config&)>& change);

 private:
  mutable std::mutex mu_;
  Config cfg_;
};

}  // namespace qyl::app
