// The broker database (broker.db): retained messages, sessions, delayed messages and the event
// journal in one SQLite file.
//
// One thread owns the single connection and runs a first-in first-out queue of jobs; nothing
// else touches SQLite. The broker's writes are queued and return at once (retained changes are
// collected per topic and written in one transaction per batch); the calls that return a result
// queue their job and wait for it, so they must not be made on a network thread.
// See docs/perf/persistence.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "broker/events.hpp"
#include "broker/persist.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace qyl::persist {

// Row counts of the tables and the file size (page count × page size).
struct Stats {
  std::int64_t Retained = 0;
  std::int64_t Sessions = 0;
  std::int64_t Subscriptions = 0;
  std::int64_t Queued = 0;
  std::int64_t Inflight = 0;
  std::int64_t Delayed = 0;
  std::int64_t Events = 0;
  std::int64_t SizeBytes = 0;
};
void to_json(nlohmann::json& j, const Stats& s);

// The journal filter. Zero times and empty texts do not filter.
struct EventQuery {
  std::vector<std::string> Kinds{};
  std::string Search{};
  Time From{};
  Time To{};
  std::string Remote{};
  std::int64_t Limit = 0;   // 1 … 1000, otherwise 200
  std::int64_t Offset = 0;  // negative counts as 0
};

struct EventPage {
  std::vector<broker::Event> Events;  // newest first
  std::int64_t Total = 0;             // every event matching the filter
  std::int64_t Limit = 0, Offset = 0;  // as applied
};

class SQLite final : public broker::Persistence, public broker::DelayedPersistence {
 public:
  // Opens or creates the file, applies the schema and the migration, starts the database thread.
  static Result<std::shared_ptr<SQLite>> Open(const std::string& path);
  ~SQLite() override;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  // ---- broker storage ----
  Result<broker::Loaded<broker::Message>> LoadRetained() override;
  Result<broker::Loaded<broker::SessionSnapshot>> LoadSessions() override;
  void SaveRetained(broker::MessagePtr m) override;
  void DeleteRetained(std::string topic, bool expired = false) override;
  void SaveSessions(broker::SessionChanges changes, std::function<void(const broker::SessionSave&)> done = {}) override;
  void DeleteSessionRecord(std::string clientID) override;
  void SetFailureHandler(std::function<void(const broker::WriteFailure&)> fn) override;
  void SetHealthHandler(std::function<void(const broker::StorageHealth&)> fn) override;
  void AppendQueued(std::string clientID, std::uint64_t mark, broker::MessagePtr m) override;
  void SaveSessionNow(broker::SessionSnapshot s) override;
  void WhenDurable(std::function<void(broker::DurableOutcome)> done) override;
  // Writes everything queued, stops the thread and closes the file; later calls do nothing.
  Status Close() override;

  void SaveDelayed(broker::DelayedMessage d) override;
  void DeleteDelayed(std::uint64_t id) override;
  Result<broker::Loaded<broker::DelayedMessage>> LoadDelayed() override;

  // ---- upkeep ----
  Result<persist::Stats> Stats();
  // Queued behind the writes before it; the writes after it land after it.
  Status Vacuum();
  // Waits until every write queued before the call has been made (or has failed).
  void Sync();
  // Successful write operations so far.
  std::uint64_t Writes() const;
  // Caps the file at `pages` database pages (0: SQLite's own limit); past it writes fail as on a
  // full disk. For tests of a full database.
  Status SetMaxPages(std::int64_t pages);

  // ---- event journal ----
  Status AppendEvents(std::vector<broker::Event> events);
  Result<EventPage> Events(const EventQuery& q);
  // Deletes events older than `olderThan` (unless zero) and all but the newest `keep` (when
  // above 0), in chunks of PurgeChunk rows, each its own job, so other work is not held up.
  Result<std::int64_t> PurgeEvents(Time olderThan, std::int64_t keep);
  Status ClearEvents();
  void SetPurgeChunk(int rows);

 private:
  struct Impl;
  explicit SQLite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Milliseconds since the epoch, 0 for the zero time (sub-millisecond parts truncated).
inline std::int64_t timeToMillis(Time t) { return UnixMilli(t); }

}  // namespace qyl::persist
