// The journal writer: moves broker events into the event journal of the database in batches,
// and trims the journal by age and by row count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "broker/events.hpp"
#include "persist/sqlite.hpp"
#include "util/logger.hpp"

namespace qyl::app {

class journalWriter {
 public:
  // Events waiting for the writer; connects and refusals must not be lost to a burst of others.
  static constexpr std::size_t kQueueCapacity = 8192;
  static constexpr std::size_t kBatch = 200;
  static constexpr std::chrono::seconds kFlushPeriod{2};
  static constexpr std::chrono::seconds kPurgePeriod{3600};

  struct Policy {
    bool enabled = true;
    std::int64_t keep = 0;           // rows; 0 or less: no row limit
    std::chrono::nanoseconds maxAge{0};  // 0 or less: no age limit
  };

  journalWriter(std::shared_ptr<persist::SQLite> db, std::shared_ptr<Logger> log, Policy p);
  ~journalWriter();
  journalWriter(const journalWriter&) = delete;
  journalWriter& operator=(const journalWriter&) = delete;

  void SetPolicy(bool enabled, std::int64_t keep, std::chrono::nanoseconds maxAge);
  Policy policy() const;

  // Subscribes to the kinds it keeps and starts the writer thread.
  void Start(broker::EventBus& bus);
  // Writes what is queued and batched, then ends the thread. Call before the database closes.
  void Stop();
  // Trims the journal once.
  void purge();
  // Events that arrived while the queue was full.
  std::uint64_t Missed() const;

  // Kinds never journalled.
  static bool kept(const broker::Event& e);

 private:
  void run();
  void flush(std::vector<broker::Event>& batch);

  std::shared_ptr<persist::SQLite> db_;
  std::shared_ptr<Logger> log_;
  mutable std::mutex mu_;
  Policy policy_;
  broker::Subscription<broker::Event> sub_;
  std::thread thread_;
  std::uint64_t missedLogged_ = 0;
};

}  // namespace qyl::app
