/*
 * Stores broker state in one SQLite database whose connection, once opened, belongs to a single
 * database thread. Callers submit jobs to a queue guarded by mu, and Run takes them in order
 * between its timed work. Retained changes skip that queue: they collect per topic in a map and
 * are flushed as a batch. Session snapshots and durable queue appends join an open group that is
 * committed in one transaction, after which the waiters hear the outcome. Storage faults keep such
 * batches for a retry, while other refusals go to the failure handler. Close drains the queue
 * before it closes the connection.
 */
#include "persist/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "broker/message_json.hpp"
#include "persist/db.hpp"
#include "util/threads.hpp"

namespace qyl::persist {

// Run on each Open, so each statement must be harmless when repeated. IF NOT EXISTS leaves a table
// that is already there unchanged: a column added here reaches existing databases only through an
// ALTER TABLE in Open, as with retained.prefix.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS retained (
  topic TEXT PRIMARY KEY,
  payload BLOB NOT NULL,
  qos INTEGER NOT NULL,
  props BLOB,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL DEFAULT 0,
  origin TEXT,
  prefix TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  client_id TEXT PRIMARY KEY,
  username TEXT,
  version INTEGER NOT NULL,
  expiry INTEGER NOT NULL,
  created INTEGER NOT NULL,
  last_connect INTEGER NOT NULL DEFAULT 0,
  last_disconnect INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL DEFAULT 0,
  will BLOB,
  will_delay INTEGER NOT NULL DEFAULT 0,
  next_packet_id INTEGER NOT NULL DEFAULT 0,
  receive_max INTEGER NOT NULL DEFAULT 0,
  msgs_sent INTEGER NOT NULL DEFAULT 0,
  msgs_recv INTEGER NOT NULL DEFAULT 0,
  bytes_sent INTEGER NOT NULL DEFAULT 0,
  bytes_recv INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS subscriptions (
  client_id TEXT NOT NULL,
  filter TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (client_id, filter)
);
CREATE TABLE IF NOT EXISTS queue (
  client_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (client_id, seq)
);
CREATE TABLE IF NOT EXISTS inflight (
  client_id TEXT NOT NULL,
  packet_id INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (client_id, packet_id)
);
CREATE TABLE IF NOT EXISTS incoming_qos2 (
  client_id TEXT NOT NULL,
  packet_id INTEGER NOT NULL,
  PRIMARY KEY (client_id, packet_id)
);
CREATE TABLE IF NOT EXISTS delayed (
  id INTEGER PRIMARY KEY,
  due INTEGER NOT NULL,
  source TEXT NOT NULL,
  data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  client_id TEXT,
  username TEXT,
  remote TEXT,
  listener TEXT,
  topic TEXT,
  detail TEXT,
  reason INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_retained_expires ON retained(expires);
CREATE INDEX IF NOT EXISTS idx_delayed_due ON delayed(due);
CREATE INDEX IF NOT EXISTS idx_events_at ON events(at);
CREATE INDEX IF NOT EXISTS idx_events_kind_at ON events(kind, at);
CREATE INDEX IF NOT EXISTS idx_events_remote ON events(remote);
)sql";

namespace {

constexpr auto kCheckpointPeriod = std::chrono::seconds(60);
// Spacing between retained flushes. A topic changed ten times within 200 ms takes one slot in the
// waiting map and costs one row write.
constexpr auto kRetainedFlushPeriod = std::chrono::milliseconds(200);
// While the storage fails, writes kept for a retry are tried again this often.
constexpr auto kRetryPeriod = std::chrono::seconds(1);
// A group is committed once it holds this many writes or is this old, even while grouped jobs
// keep coming.
constexpr std::size_t kGroupMax = 4096;
constexpr auto kGroupWindow = std::chrono::milliseconds(2);
// Appended queue rows start above this (see queueBase); snapshot rows count from 0.
constexpr std::int64_t kAppendedSeqFloor = std::int64_t{1} << 40;

using broker::WriteFailure;

}  // namespace

// ---------------------------------------------------------------- connection helpers

SQLite::Impl::~Impl() { Finalize(); }

// SQLite refuses to close a connection with live statements, so this has to run before
// sqlite3_close. Clearing the map makes a second call, such as the destructor's after Close, do
// nothing.
void SQLite::Impl::Finalize() {
  for (auto& [sql, s] : stmts) sqlite3_finalize(s);
  stmts.clear();
}

// Takes Msg() at the moment of the call, so use it right after the failing step, before another
// statement runs on the connection.
Error SQLite::Impl::Err(std::string_view prefix) const { return Error(std::string(prefix) + ": " + Msg()); }

// Compiles a statement on first use and keeps it for later calls with the same SQL. The cache owns
// the handle until Finalize; the returned Stmt borrows it. Meant for fixed SQL text, since entries
// stay until the database closes.
Result<Stmt> SQLite::Impl::Prepare(const char* sql) {
  auto it = stmts.find(sql);
  if (it == stmts.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return Fail(Msg());
    it = stmts.emplace(sql, s).first;
  }
  return Stmt(db, it->second);
}

// For SQL built at run time, which would otherwise fill the cache. The caller owns the statement
// and must finalize it on each path.
Result<sqlite3_stmt*> SQLite::Impl::PrepareOnce(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) return Fail(Msg());
  return s;
}

Status SQLite::Impl::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // SQLite allocated msg, so it is copied before sqlite3_free releases it. Freeing null is
    // allowed, which covers the fallback to Msg().
    std::string text = msg ? msg : Msg();
    sqlite3_free(msg);
    return Fail(std::move(text));
  }
  return {};
}

// IMMEDIATE takes the write lock at once, so a lock held elsewhere shows up here and not halfway
// through the batch.
Status SQLite::Impl::Begin(std::string_view failure) {
  if (auto st = Exec("BEGIN IMMEDIATE"); !st) return Fail(std::string(failure) + ": " + st.error().Text());
  return {};
}

Status SQLite::Impl::Commit(std::string_view failure) {
  if (auto st = Exec("COMMIT"); !st) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
    // error text was copied by Exec, so the rollback does not overwrite it.
    Rollback();
    return Fail(std::string(failure) + ": " + st.error().Text());
  }
  return {};
}

void SQLite::Impl::Rollback() {
  // SQLite ends the transaction itself on some errors, such as a full disk, and a ROLLBACK would
  // then be an error of its own. Autocommit being on means no transaction is open, so calling this
  // twice does no harm.
  if (!sqlite3_get_autocommit(db)) (void)Exec("ROLLBACK");
}

// ---------------------------------------------------------------- the database thread

bool SQLite::Impl::Submit(std::function<void()> job, bool grouped) {
  {
    std::lock_guard lk(mu);
    // Tested under the lock that Run holds when it decides to end, so a job accepted here still
    // runs before the thread exits. False means the job was dropped, and the caller has to report
    // that.
    if (stopping) return false;
    jobs.push_back(Job{std::move(job), grouped});
  }
  cv.notify_one();
  return true;
}

// Each pass picks one action under mu and carries it out after unlocking, so Submit never waits
// for disk work. The order of choice is a due retained flush, the open group, the next job, then
// stopping.
void SQLite::Impl::Run() {
  using std::chrono::steady_clock;
  auto nextCheckpoint = steady_clock::now() + kCheckpointPeriod;
  for (;;) {
    Job job;
    bool flush = false, stop = false, commit = false;
    {
      std::unique_lock lk(mu);
      for (;;) {
        const auto now = steady_clock::now();
        // A due flush goes first, so that a steady stream of jobs cannot hold retained changes back.
        if (retainedWaiting && now >= nextRetainedFlush) {
          retainedWaiting = false;
          flush = true;
          break;
        }
        // The open group is committed before any other job runs, so jobs keep their order; a
        // failed group waits for its retry (or a new waiter) and lets the other jobs pass.
        const bool retryWait = groupRetry && groupWaiters.empty() && now < nextGroupRetry;
        // With an empty queue nothing more can join, so the group is committed at once. Example:
        // three appends followed by a SaveDelayed join one by one, then the ungrouped job at the
        // front forces the commit before it runs. The size and age limits matter only while
        // grouped jobs keep coming.
        if (GroupOpen() && !retryWait &&
            (jobs.empty() || !jobs.front().grouped || group.size() >= kGroupMax || now - groupOpened >= kGroupWindow)) {
          commit = true;
          break;
        }
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
          break;
        }
        if (stopping) {
          stop = true;  // everything queued before Close has run
          break;
        }
        // Sleep until the nearest deadline. A due flush or group retry was already taken above, so
        // if this time has passed it is the checkpoint's, and the loop is left with nothing chosen
        // to let the check at the bottom run.
        auto until = nextCheckpoint;
        if (retainedWaiting) until = std::min(until, nextRetainedFlush);
        if (GroupOpen() && retryWait) until = std::min(until, nextGroupRetry);
        if (now >= until) break;
        cv.wait_until(lk, until);
      }
    }
    if (stop) {
      // A group waiting out its retry gets a last attempt now. The retained flush must come
      // second, because a failed CommitGroup puts its retained changes back into the map.
      if (GroupOpen()) CommitGroup();
      FlushRetained(true);
      return;
    }
    if (flush) {
      // Set before the flush, since a failed flush moves this deadline to kRetryPeriod from now;
      // setting it afterwards would cut that second down to 200 ms.
      nextRetainedFlush = steady_clock::now() + kRetainedFlushPeriod;
      FlushRetained();
    }
    if (commit) CommitGroup();
    if (job.fn) {
      // The age of a group counts from the first job that joins it, so this is read before the job
      // runs and opens the group.
      if (job.grouped && !GroupOpen()) groupOpened = steady_clock::now();
      job.fn();
    }
    if (steady_clock::now() >= nextCheckpoint) {
      Checkpoint();
      nextCheckpoint = steady_clock::now() + kCheckpointPeriod;
    }
  }
}

// Folds the write-ahead log into the file at most once a minute, and only after writes.
void SQLite::Impl::Checkpoint() {
  // The counter is atomic because Writes() reads it from other threads. Relaxed order is enough,
  // as no other data is published through it.
  const auto w = writes.load(std::memory_order_relaxed);
  if (w == checkpointed) return;
  checkpointed = w;
  (void)Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Works on the text because Error carries no result code here, so messages must keep SQLite's own
// wording after their prefix. "persist: committing group: database or disk is full" gives Full.
// Text that matches none of the codes, such as a constraint failure, gives None, which sends
// callers to writing items one by one.
Fault faultOf(const Error& e) {
  const std::string& t = e.Text();
  if (t.find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos) return Fault::Full;
  for (int rc : {SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_READONLY})
    if (t.find(sqlite3_errstr(rc)) != std::string::npos) return Fault::IO;
  return Fault::None;
}

// Tells the handler about the first fault of a run only: a disk that stays full through sixty
// retries causes one call. The handler is copied under the lock and called outside it, so it may
// itself replace the handler without a deadlock.
void SQLite::Impl::NoteFault(Fault f, const std::string& text) {
  const bool first = !failing;
  failing = true;
  if (!first) return;
  std::function<void(const broker::StorageHealth&)> fn;
  {
    std::lock_guard lk(healthMu);
    fn = onHealth;
  }
  if (fn) fn(broker::StorageHealth{true, f == Fault::Full, text});
}

// Ends the run that NoteFault began. The first batch committed after a fault sends a default
// StorageHealth, and a later fault is then reported afresh.
void SQLite::Impl::NoteWritten() {
  if (!failing) return;
  failing = false;
  std::function<void(const broker::StorageHealth&)> fn;
  {
    std::lock_guard lk(healthMu);
    fn = onHealth;
  }
  if (fn) fn(broker::StorageHealth{});
}

// Runs on whichever thread found the failure: the database thread for a job that failed, the
// caller's own for a write refused after closing. The handler must cope with both.
void SQLite::Impl::Report(WriteFailure::Op op, std::string key, Error err) {
  std::function<void(const WriteFailure&)> fn;
  {
    std::lock_guard lk(failMu);
    fn = onFailure;
  }
  if (fn) fn(WriteFailure{op, std::move(key), std::move(err)});
}

// ---------------------------------------------------------------- open and close

Result<std::shared_ptr<SQLite>> SQLite::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // Owner only: the file holds every retained message and queued payload. SQLite gives the -wal
  // and -shm files the main file's mode, so the main file is made 0600 before SQLite opens it
  // (created empty when missing: an empty file is an empty database); files left by an older
  // version are narrowed too.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);  // whatever the umask
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    const std::string f = path + suffix;
    // Acts on regular files that grant anything to group or others. Mode 0644 masked with 0077
    // leaves 0044, so the file is narrowed; 0600 leaves 0 and is left alone. A missing -wal or
    // -shm file fails stat and is passed over.
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) (void)::chmod(f.c_str(), 0600);
  }
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never use it at
  // once. Open uses it before the thread starts, Run's thread after that, and Close again after
  // the join.
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which holds the message and has to be closed.
    // With no handle, only the result code is left to describe the error.
    std::string msg = impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    sqlite3_close(impl->db);
    impl->db = nullptr;
    return Fail("persist: opening " + path + ": " + msg);
  }
  // The text argument is built before the call, so Msg() is read while the connection is still
  // open. Statements go first, or the close would be refused.
  auto fail = [&](std::string text) {
    impl->Finalize();
    sqlite3_close(impl->db);
    impl->db = nullptr;
    return Fail(std::move(text));
  };
  sqlite3_busy_timeout(impl->db, 5000);
  // The pragmas double as the connection check: a file that is not a database fails here.
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
    if (auto st = impl->Exec(p); !st) return fail("persist: connecting to " + path + ": " + st.error().Text());
  if (auto st = impl->Exec(kSchema); !st) return fail("persist: applying schema: " + st.error().Text());
  // Adds the column to tables created without it. Where it exists already, including a table
  // kSchema has just made, SQLite answers "duplicate column name", which counts as success; other
  // errors stop the open.
  if (auto st = impl->Exec("ALTER TABLE retained ADD COLUMN prefix TEXT");
      !st && st.error().Text().find("duplicate column") == std::string::npos)
    return fail("persist: migrating: " + st.error().Text());
  {
    auto q = impl->Prepare("SELECT COALESCE(MAX(seq), 0) FROM queue");
    if (!q || q->Step() != SQLITE_ROW) return fail("persist: reading queue positions: " + impl->Msg());
    // Starts this run's appends above the rows already stored. An empty table gives 0, so the
    // floor of 2^40 applies; a highest seq of 2^40 + 500 becomes the base itself.
    impl->queueBase = std::max(kAppendedSeqFloor, q->ColInt(0));
  }

  Impl* raw = impl.get();
  std::promise<void> started;
  auto ready = started.get_future();
  // threadID is written before the signal that Open waits for, so callers never see it unset. That
  // wait also keeps started, captured by reference, alive until the thread has used it. The raw
  // pointer holds because Close joins the thread before impl goes away.
  impl->thread = std::thread([raw, &started] {
    raw->threadID = std::this_thread::get_id();
    NameThisThread("db");
    started.set_value();
    raw->Run();
  });
  ready.wait();
  return std::shared_ptr<SQLite>(new SQLite(std::move(impl)));
}

SQLite::SQLite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SQLite::~SQLite() { (void)Close(); }

// closeMu makes a second caller wait for the first and then receive the same stored result, so the
// destructor may follow an explicit Close.
Status SQLite::Close() {
  std::lock_guard lk(impl_->closeMu);
  if (impl_->closeResult) return *impl_->closeResult;
  // A thread cannot join itself, so a job or handler calling Close on the database thread gets an
  // error and the database stays open.
  if (impl_->OnThread()) return Fail("persist: Close called on the database thread");
  {
    std::lock_guard ql(impl_->mu);
    // Set under mu so that Run cannot miss it between testing the flag and starting to wait.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  // After the join this thread is the sole user of the connection. The last jobs, group and
  // retained changes are written by now, so this checkpoint includes them.
  impl_->Checkpoint();
  impl_->Finalize();
  Status result;
  if (sqlite3_close(impl_->db) != SQLITE_OK) result = Fail("persist: closing: " + impl_->Msg());
  impl_->db = nullptr;
  impl_->closeResult = result;
  return result;
}

// Reports already under way may still call the previous handler, since Report works on a copy.
// What the old handler uses must outlive such a call. An empty function turns reports off.
void SQLite::SetFailureHandler(std::function<void(const WriteFailure&)> fn) {
  std::lock_guard lk(impl_->failMu);
  impl_->onFailure = std::move(fn);
}

// A handler set while the storage is already failing is not told at once; it is next called when a
// batch commits again.
void SQLite::SetHealthHandler(std::function<void(const broker::StorageHealth&)> fn) {
  std::lock_guard lk(impl_->healthMu);
  impl_->onHealth = std::move(fn);
}

// Commits an open group without waiting for its window or its retry time, then writes the retained
// changes still in the map. No result is returned: changes that meet a storage fault go back for a
// retry, and the handlers hear of failures.
void SQLite::Sync() {
  (void)impl_->Call<bool>([i = impl_.get()] {
    if (i->GroupOpen()) i->CommitGroup();
    i->FlushRetained();
    return Result<bool>(true);
  });
}

// Zero or a negative count sets 4294967294 in place of a limit. Writes that would pass the limit
// fail as a full database, which faultOf reports as Full. SQLite keeps this per connection, so it
// has to be set again after each Open.
Status SQLite::SetMaxPages(std::int64_t pages) {
  auto r = impl_->Call<bool>([i = impl_.get(), pages]() -> Result<bool> {
    const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages > 0 ? pages : 4294967294LL);
    if (auto st = i->Exec(sql.c_str()); !st) return Fail("persist: limiting pages: " + st.error().Text());
    return true;
  });
  if (!r) return Fail(r.error());
  return {};
}

std::uint64_t SQLite::Writes() const { return impl_->writes.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- upkeep

Result<persist::Stats> SQLite::Stats() {
  return impl_->Call<persist::Stats>([i = impl_.get()]() -> Result<persist::Stats> {
    // Writes waiting retained changes first so that the counts include them; changes that fail to
    // write are not counted.
    i->FlushRetained();
    persist::Stats s;
    const std::pair<const char*, std::int64_t*> counts[] = {
        {"retained", &s.Retained}, {"sessions", &s.Sessions}, {"subscriptions", &s.Subscriptions},
        {"queue", &s.Queued},      {"inflight", &s.Inflight}, {"delayed", &s.Delayed},
        {"events", &s.Events}};
    for (auto [table, dst] : counts) {
      // A table name cannot be bound as a parameter, so it is joined into the text; the names come
      // from the fixed list above.
      auto st = i->PrepareOnce(std::string("SELECT COUNT(*) FROM ") + table);
      if (!st) return Fail("persist: counting " + std::string(table) + ": " + st.error().Text());
      const int rc = sqlite3_step(*st);
      if (rc == SQLITE_ROW) *dst = sqlite3_column_int64(*st, 0);
      // Finalized before either return, because a statement left open would make Close fail.
      sqlite3_finalize(*st);
      if (rc != SQLITE_ROW) return Fail(i->Err("persist: counting " + std::string(table)));
    }
    std::int64_t pages = 0, size = 0;
    for (auto [pragma, dst, what] : {std::tuple{"PRAGMA page_count", &pages, "page count"},
                                     std::tuple{"PRAGMA page_size", &size, "page size"}}) {
      auto q = i->Prepare(pragma);
      if (!q) return Fail("persist: reading " + std::string(what) + ": " + q.error().Text());
      if (q->Step() != SQLITE_ROW) return Fail(i->Err(std::string("persist: reading ") + what));
      *dst = q->ColInt(0);
    }
    // For example, 250 pages of 4096 bytes give 1,024,000. Free pages inside the database count
    // too, until Vacuum gives them back.
    s.SizeBytes = pages * size;
    return s;
  });
}

// SQLite refuses VACUUM inside a transaction; as a job it runs between the batches, each of which
// ends its own. In WAL mode the rebuilt pages go through the log, so it is noted as a write.
Status SQLite::Vacuum() {
  auto r = impl_->Call<bool>([i = impl_.get()]() -> Result<bool> {
    i->FlushRetained();
    if (auto st = i->Exec("VACUUM"); !st) return Fail("persist: vacuum: " + st.error().Text());
    i->Wrote();
    return true;
  });
  if (!r) return Fail(r.error());
  return {};
}

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json{{"retained", s.Retained}, {"sessions", s.Sessions}, {"subscriptions", s.Subscriptions},
                     {"queued", s.Queued},     {"inflight", s.Inflight}, {"delayed", s.Delayed},
                     {"events", s.Events},     {"sizeBytes", s.SizeBytes}};
}

// ---------------------------------------------------------------- retained write-behind

namespace {

WriteFailure::Op failedOp(const RetainedChange& c) {
  // A message means a save, whatever Expired says; the flag only tells the two kinds of deletion
  // apart.
  if (c.Msg) return WriteFailure::Op::SaveRetained;
  return c.Expired ? WriteFailure::Op::DeleteExpiredRetained : WriteFailure::Op::DeleteRetained;
}

}  // namespace

// Keeps the newest change per topic: a save followed by a delete of the same topic before the
// flush leaves just the delete. The two locks are taken one after the other, never nested.
void SQLite::Impl::QueueRetained(std::string_view topic, RetainedChange c) {
  bool first = false, lost = false;
  {
    std::lock_guard lk(retainedMu);
    // After the last flush nothing would write the change, so it is reported as failed. c is moved
    // only in the other branch and is still whole for that report.
    if (retainedClosed) {
      lost = true;
    } else {
      // Only the change that finds the map empty wakes the thread; later ones ride on the flush
      // already requested.
      first = pendingRetained.empty();
      // Found in place while the topic waits already: no allocation on a busy topic.
      if (auto it = pendingRetained.find(topic); it != pendingRetained.end())
        it->second = std::move(c);
      else
        pendingRetained.emplace(std::string(topic), std::move(c));
    }
  }
  if (lost) {
    Report(failedOp(c), std::string(topic), Error("persist: database closed"));
    return;
  }
  if (first) {
    {
      std::lock_guard lk(mu);
      retainedWaiting = true;
    }
    cv.notify_one();
  }
}

void SQLite::SaveRetained(broker::MessagePtr m) {
  if (!m) return;
  const std::string_view topic = m->Topic;  // the message outlives the call: it moves into the change
  impl_->QueueRetained(topic, RetainedChange{std::move(m), false});
}

void SQLite::DeleteRetained(std::string topic, bool expired) {
  // The null message is what marks this change as a deletion.
  impl_->QueueRetained(topic, RetainedChange{nullptr, expired});
}

// Puts changes whose write failed back in front of the newer ones: a topic changed again since
// keeps its newer change. Tried again at the next flush, kRetryPeriod from now.
void SQLite::Impl::RequeueRetained(RetainedBatch&& batch) {
  // Leaving here keeps the deadline untouched. Otherwise a failed group that carried no retained
  // changes would hold back the next flush by a second.
  if (batch.empty()) return;
  {
    std::lock_guard lk(retainedMu);
    for (auto& [topic, c] : batch) pendingRetained.try_emplace(topic, std::move(c));
  }
  std::lock_guard lk(mu);
  retainedWaiting = true;
  nextRetainedFlush = std::chrono::steady_clock::now() + kRetryPeriod;
}

// Everything changed since the last flush, in one transaction. When the storage fails (full,
// I/O error) the changes are kept and tried again; should the batch fail otherwise, each change
// is tried on its own so that one bad row does not cost the others.
void SQLite::Impl::FlushRetained(bool last) {
  RetainedBatch batch;
  {
    std::lock_guard lk(retainedMu);
    // Taking the whole map by swap keeps the lock short, so callers can queue changes during the
    // disk work. Closing under the same lock means a change is either in this batch or refused and
    // reported.
    batch.swap(pendingRetained);
    if (last) retainedClosed = true;
  }
  if (batch.empty()) return;
  Status st = Begin("persist: beginning retained batch");
  if (st) {
    for (auto& [topic, c] : batch)
      if (st = WriteRetained(topic, c); !st) break;
    if (st) st = Commit("persist: committing retained batch");
    if (!st) Rollback();
  }
  if (st) {
    writes.fetch_add(batch.size(), std::memory_order_relaxed);
    NoteWritten();
    return;
  }
  if (const Fault f = faultOf(st.error()); f != Fault::None) {
    NoteFault(f, st.error().Text());
    // On the last flush there is no later retry, so even after a storage fault each change is
    // tried below and its failure reported.
    if (!last) {
      RequeueRetained(std::move(batch));
      return;
    }
  }
  for (auto& [topic, c] : batch) {
    // No transaction is open here, so each row commits by itself and stays even if the next one is
    // refused.
    if (auto one = WriteRetained(topic, c); !one) {
      Report(failedOp(c), topic, one.error());
    } else {
      Wrote();
    }
  }
}

// ---------------------------------------------------------------- group commit

void SQLite::AppendQueued(std::string clientID, std::uint64_t mark, broker::MessagePtr m) {
  if (!m) return;
  // The null Session marks this as an append. Its Order is given later, on the database thread, so
  // the numbers follow the order of the jobs.
  GroupWrite w{std::move(clientID), mark, std::move(m), nullptr};
  if (!impl_->Submit([i = impl_.get(), w = std::move(w)]() mutable { i->AddToGroup(std::move(w)); }, true))
    impl_->Report(WriteFailure::Op::SaveSessions, "", Error("persist: database closed"));
}

void SQLite::SaveSessionNow(broker::SessionSnapshot snap) {
  GroupWrite w;
  // Read before snap is moved into Session below. The shared pointer also lets the job be copied
  // without copying the snapshot.
  w.ClientID = snap.ClientID;
  w.Mark = snap.QueueMark;
  w.Session = std::make_shared<broker::SessionSnapshot>(std::move(snap));
  if (!impl_->Submit([i = impl_.get(), w = std::move(w)]() mutable { i->AddToGroup(std::move(w)); }, true))
    impl_->Report(WriteFailure::Op::SaveSessions, "", Error("persist: database closed"));
}

// As a grouped job it lands behind the writes submitted before it, so the outcome covers those
// still in the group. The call comes on the database thread, or on the caller's with Failed once
// closed. After a storage fault the waiter hears that first result and is not called again for the
// retry; a new waiter makes the group try again without waiting out the second.
void SQLite::WhenDurable(std::function<void(broker::DurableOutcome)> done) {
  if (!done) return;
  auto job = [i = impl_.get(), done] { i->groupWaiters.push_back(std::move(done)); };
  if (!impl_->Submit(std::move(job), true)) done(broker::DurableOutcome::Failed);
}

void SQLite::Impl::AddToGroup(GroupWrite w) {
  w.Order = ++groupSeq;
  group.push_back(std::move(w));
}

// Remembers how far a stored snapshot covers a client's appends. The larger mark wins: 5 followed
// by 3 leaves 5.
void SQLite::Impl::Supersede(const std::string& clientID, std::uint64_t mark) {
  if (mark == 0) return;  // no durable appends in this run
  // Only appends queued around the snapshot need the entry; a huge table is simply started over.
  if (snapshotMark.size() >= 65536) snapshotMark.clear();
  auto& m = snapshotMark[clientID];
  m = std::max(m, mark);
}

// Cancels the client's writes already in the group. If the last one has Order 4, then 1 to 4 are
// dropped for this client, while a write added after the deletion gets 5 and is kept. Forgetting
// the snapshot mark keeps a new session under the same id from being measured against the old one.
void SQLite::Impl::Deleted(const std::string& clientID) {
  snapshotMark.erase(clientID);
  if (!group.empty()) deletedAt[clientID] = groupSeq;
}

// Two grounds to drop a write: the client was deleted after it joined, or a stored snapshot
// already covers it. With a stored mark of 7, an append marked 7 is dropped and one marked 8 is
// written.
bool SQLite::Impl::IsSuperseded(const GroupWrite& w) const {
  if (auto it = deletedAt.find(w.ClientID); it != deletedAt.end() && w.Order <= it->second) return true;
  auto it = snapshotMark.find(w.ClientID);
  return it != snapshotMark.end() && w.Mark <= it->second;
}

Status SQLite::Impl::WriteGroupItem(const GroupWrite& w) {
  if (!w.Session) return WriteAppended(w);
  broker::SessionChanges ch;
  // Wraps the snapshot as a change set of one, so it goes through the shared session row writer.
  ch.Upserts.push_back(*w.Session);
  broker::SessionSave unused;
  return WriteSessionRows(ch, unused);
}

// The open group and every retained change waiting, in one transaction; then the waiters hear
// the outcome. On a storage fault nothing is lost: the group stays, the retained changes go back,
// and both are tried again.
void SQLite::Impl::CommitGroup() {
  auto waiters = std::move(groupWaiters);
  groupWaiters.clear();
  // Checked at each attempt, because a snapshot or a deletion may have overtaken these writes
  // while they waited for a retry.
  std::erase_if(group, [&](const GroupWrite& w) { return IsSuperseded(w); });
  RetainedBatch batch;
  {
    std::lock_guard lk(retainedMu);
    batch.swap(pendingRetained);
  }
  Status st = Begin("persist: beginning group commit");
  if (st) {
    for (const auto& w : group)
      if (st = WriteGroupItem(w); !st) break;
    if (st)
      for (auto& [topic, c] : batch)
        if (st = WriteRetained(topic, c); !st) break;
    if (st) st = Commit("persist: committing group");
    if (!st) Rollback();
  }
  broker::DurableOutcome out = broker::DurableOutcome::Stored;
  if (st) {
    writes.fetch_add(group.size() + batch.size(), std::memory_order_relaxed);
    // Recorded only after the commit: a snapshot that was rolled back must not cancel the appends
    // it would have covered.
    for (const auto& w : group)
      if (w.Session) Supersede(w.ClientID, w.Mark);
    group.clear();
    deletedAt.clear();
    groupRetry = false;
    NoteWritten();
  } else if (const Fault f = faultOf(st.error()); f != Fault::None) {
    NoteFault(f, st.error().Text());
    out = f == Fault::Full ? broker::DurableOutcome::Full : broker::DurableOutcome::Failed;
    // The group and deletedAt stay as they are, since the retry still has to know which of these
    // writes were cancelled by a deletion.
    RequeueRetained(std::move(batch));
    groupRetry = true;
    nextGroupRetry = std::chrono::steady_clock::now() + kRetryPeriod;
  } else {
    // A write the storage refuses for what it is: each on its own, so one bad row costs only itself.
    out = broker::DurableOutcome::Failed;
    // Of three writes with one refused, the other two stay stored, the bad one is reported with
    // its client id, and the waiters hear Failed.
    bool allOk = true;
    for (const auto& w : group) {
      if (auto one = WriteGroupItem(w); !one) {
        allOk = false;
        Report(WriteFailure::Op::SaveSessions, w.ClientID, one.error());
      } else {
        Wrote();
      }
    }
    group.clear();
    deletedAt.clear();
    groupRetry = false;
    // Retained changes go back to the map; FlushRetained tries them as a batch of their own and
    // sorts out a bad row there.
    RequeueRetained(std::move(batch));
    if (allOk) out = broker::DurableOutcome::Stored;
  }
  // Called last, with the group's state settled and no lock held, so a waiter may submit new work.
  for (auto& w : waiters) w(out);
}

// ---------------------------------------------------------------- delayed records

void SQLite::SaveDelayed(broker::DelayedMessage d) {
  auto job = [i = impl_.get(), d = std::move(d)] {
    std::string data;
    // dump throws on text that is not valid UTF-8. An exception leaving a job would end the
    // database thread and with it the process, so it becomes a report.
    try {
      data = nlohmann::json(d.Message).dump();
    } catch (const std::exception& e) {
      i->Report(WriteFailure::Op::SaveDelayed, d.Message.Topic, Error(std::string("persist: encoding delayed message: ") + e.what()));
      return;
    }
    // Saving an ID again replaces its row, so a message can be rescheduled without a delete first.
    auto q = i->Prepare(
        "INSERT INTO delayed (id, due, source, data) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET due = excluded.due, source = excluded.source, data = excluded.data");
    if (!q) {
      i->Report(WriteFailure::Op::SaveDelayed, d.Message.Topic, Error("persist: saving delayed message: " + q.error().Text()));
      return;
    }
    // SQLite integers are signed, so an ID of 2^63 or more is stored as a negative number.
    // DeleteDelayed casts the same way, and the two still match.
    q->Int(1, static_cast<std::int64_t>(d.ID)).Int(2, timeToMillis(d.Due)).Text(3, d.Source).Text(4, data);
    if (!q->Exec()) {
      i->Report(WriteFailure::Op::SaveDelayed, d.Message.Topic, i->Err("persist: saving delayed message"));
      return;
    }
    i->Wrote();
  };
  // The message has moved into the job by now, so the report carries an empty key instead of the
  // topic.
  if (!impl_->Submit(std::move(job)))
    impl_->Report(WriteFailure::Op::SaveDelayed, "", Error("persist: database closed"));
}

void SQLite::DeleteDelayed(std::uint64_t id) {
  auto job = [i = impl_.get(), id] {
    auto q = i->Prepare("DELETE FROM delayed WHERE id = ?");
    if (q) q->Int(1, static_cast<std::int64_t>(id));
    // Deleting an id that has no row is not an error in SQL and passes as success. When Prepare
    // itself failed there is no statement, and its own error text is used below.
    if (!q || !q->Exec()) {
      i->Report(WriteFailure::Op::DeleteDelayed, std::to_string(id),
                Error("persist: deleting delayed message " + std::to_string(id) + ": " + (q ? i->Msg() : q.error().Text())));
      return;
    }
    i->Wrote();
  };
  if (!impl_->Submit(std::move(job)))
    impl_->Report(WriteFailure::Op::DeleteDelayed, std::to_string(id), Error("persist: database closed"));
}

// Returns s as a JSON string with its quotes and escapes: a"b becomes "a\"b". Bytes that are not
// valid UTF-8 are replaced with U+FFFD, so unlike the dump in SaveDelayed this does not throw on
// them.
std::string quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qyl::persist
