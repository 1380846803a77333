// Internals shared by the persist sources: the connection owned by the database thread, its
// cached statements and the job queue. Not part of the module's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>

#include "broker/persist.hpp"
#include "persist/sqlite.hpp"
#include "util/error.hpp"
#include "util/texthash.hpp"

namespace qyl::persist {

// A cached statement in use: bound on creation of the holder, reset and cleared when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  Stmt& Int(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Text(int i, std::string_view v) {
    sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // Borrowed: `v` must outlive the statement's use.
  Stmt& Blob(int i, std::span<const std::uint8_t> v) {
    sqlite3_bind_blob64(s_, i, v.empty() ? static_cast<const void*>("") : v.data(), v.size(), SQLITE_STATIC);
    return *this;
  }
  Stmt& Null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  // Runs to completion; false on an error.
  bool Exec() {
    int rc;
    while ((rc = Step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
  }

  std::int64_t ColInt(int i) const { return sqlite3_column_int64(s_, i); }
  bool ColNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::string_view ColText(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
  }
  std::span<const std::uint8_t> ColBlob(int i) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
    return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))
             : std::span<const std::uint8_t>();
  }
  int Changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

// A retained change waiting to be written: the newest message of the topic, or its deletion.
struct RetainedChange {
  broker::MessagePtr Msg;  // null: delete
  bool Expired = false;
};

// A write that waits for the next group commit: one message appended to a session's saved queue,
// or one session whole. Kept in the order queued, and kept after a failed commit to be tried again.
struct GroupWrite {
  std::string ClientID;
  std::uint64_t Mark = 0;
  broker::MessagePtr Msg;                          // an appended message, or
  std::shared_ptr<broker::SessionSnapshot> Session;  // a whole session
  std::uint64_t Order = 0;                           // position among the group's writes
};

// Why a write failed, as far as a retry can help.
enum class Fault { None, Full, IO };
Fault faultOf(const Error& e);

struct SQLite::Impl {
  ~Impl();

  // ---- the connection (database thread only, or before the thread starts) ----
  sqlite3* db = nullptr;
  std::string path;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;

  // A cached statement for `sql` (a string literal: cached by its address).
  Result<Stmt> Prepare(const char* sql);
  // A statement compiled for this one use (built texts).
  Result<sqlite3_stmt*> PrepareOnce(const std::string& sql);
  // Runs statements without results; the error carries SQLite's message.
  Status Exec(const char* sql);
  Error Err(std::string_view prefix) const;
  std::string Msg() const { return sqlite3_errmsg(db); }
  // Begin/commit/rollback of one transaction.
  Status Begin(std::string_view failure);
  Status Commit(std::string_view failure);
  void Rollback();
  void Finalize();

  // ---- the job queue ----
  std::thread thread;
  std::thread::id threadID;
  std::mutex mu;
  std::condition_variable cv;
  struct Job {
    std::function<void()> fn;
    bool grouped = false;  // only adds to the open group; its commit may wait for the next jobs
  };
  std::deque<Job> jobs;
  bool stopping = false;
  bool closed = false;
  std::mutex closeMu;
  std::optional<Status> closeResult;

  void Run();
  // Queues a job; false once Close has begun.
  bool Submit(std::function<void()> job, bool grouped = false);
  bool OnThread() const { return std::this_thread::get_id() == threadID; }
  // Runs fn on the database thread and waits for its result.
  template <class T>
  Result<T> Call(std::function<Result<T>()> fn) {
    if (OnThread()) return fn();
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(fn));
    auto fut = task->get_future();
    if (!Submit([task] { (*task)(); })) return Fail("persist: database closed");
    return fut.get();
  }

  // ---- upkeep ----
  std::atomic<std::uint64_t> writes{0};
  std::uint64_t checkpointed = 0;
  void Wrote() { writes.fetch_add(1, std::memory_order_relaxed); }
  void Checkpoint();

  // ---- failures of queued writes ----
  std::mutex failMu;
  std::function<void(const broker::WriteFailure&)> onFailure;
  void Report(broker::WriteFailure::Op op, std::string key, Error err);

  // ---- retained write-behind ----
  // A flush writes every topic changed since the one before, and flushes are kRetainedFlushPeriod
  // (200 ms) apart: a topic republished many times a second costs one row write per period, not one
  // per message, and an acknowledged change reaches the file within that period and one flush.
  // Readers through the database (Sync, Stats, Vacuum) flush first.
  using RetainedBatch = std::unordered_map<std::string, RetainedChange, TextHash, std::equal_to<>>;
  std::mutex retainedMu;
  RetainedBatch pendingRetained;
  bool retainedClosed = false;  // under retainedMu: the last flush has run, later changes are lost
  bool retainedWaiting = false;  // under mu: changes wait for the next flush
  std::chrono::steady_clock::time_point nextRetainedFlush{};  // database thread only
  void QueueRetained(std::string_view topic, RetainedChange c);
  void RequeueRetained(RetainedBatch&& batch);
  // `last`: the database thread is ending; changes after it are reported lost.
  void FlushRetained(bool last = false);
  Status WriteRetained(const std::string& topic, const RetainedChange& c);

  // ---- sessions ----
  Status WriteSessions(const broker::SessionChanges& ch, broker::SessionSave& out);
  // The rows of changed and removed sessions, inside a transaction the caller holds.
  Status WriteSessionRows(const broker::SessionChanges& ch, broker::SessionSave& out);
  // Appended queue rows get seq = queueBase + mark: above every row of an earlier run (read at
  // open) and above every snapshot's positions, so they load after them, in mark order.
  std::int64_t queueBase = 0;
  Status WriteAppended(const GroupWrite& w);

  // ---- group commit (database thread only) ----
  // Appends and whole sessions for durable acknowledgements, and the calls waiting for them.
  // A group is committed when no grouped job waits behind it, when it has grown to kGroupMax
  // writes, or kGroupWindow after it opened; a failed group is kept and tried again.
  std::vector<GroupWrite> group;
  std::vector<std::function<void(broker::DurableOutcome)>> groupWaiters;
  std::chrono::steady_clock::time_point groupOpened{};
  std::chrono::steady_clock::time_point nextGroupRetry{};
  bool groupRetry = false;  // the group failed; tried again at nextGroupRetry or with new waiters
  bool GroupOpen() const { return !group.empty() || !groupWaiters.empty(); }
  void CommitGroup();
  void AddToGroup(GroupWrite w);
  Status WriteGroupItem(const GroupWrite& w);
  // Group writes that a session job has made useless: a snapshot written with mark M holds
  // every message queued to it with a mark up to M (an append of one of them, queued a moment
  // after the snapshot, would load it twice); a deleted session loses the group's writes queued
  // before the delete ran (only a group kept after a failure can hold such writes).
  std::uint64_t groupSeq = 0;
  std::unordered_map<std::string, std::uint64_t> snapshotMark;
  std::unordered_map<std::string, std::uint64_t> deletedAt;  // groupSeq when the delete ran
  void Supersede(const std::string& clientID, std::uint64_t mark);
  void Deleted(const std::string& clientID);
  bool IsSuperseded(const GroupWrite& w) const;

  // ---- storage health ----
  std::mutex healthMu;
  std::function<void(const broker::StorageHealth&)> onHealth;
  bool failing = false;  // database thread only
  // A write failed for want of room or by an I/O error, or a write succeeded.
  void NoteFault(Fault f, const std::string& text);
  void NoteWritten();

  // ---- journal ----
  std::atomic<int> purgeChunk{5000};
};

// A text double-quoted with escapes, for error messages.
std::string quote(const std::string& s);

// The schema script, applied on every open.
extern const char* const kSchema;

}  // namespace qyl::persist
