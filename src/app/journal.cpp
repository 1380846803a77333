/*
 * Drains a broker event subscription on one background thread and appends the events to the
 * database in batches, trimming the journal at startup and then hourly. Start subscribes and
 * launches run, which calls flush and purge; Stop closes the queue and joins once the last batch
 * has been handled. The mutex guards the policy alone, so SetPolicy works while the writer runs,
 * but Start and Stop need one calling thread.
 */
#include "app/journal.hpp"

#include "util/threads.hpp"

namespace qyl::app {

journalWriter::journalWriter(std::shared_ptr<persist::SQLite> db, std::shared_ptr<Logger> log, Policy p)
    : db_(std::move(db)), log_(std::move(log)), policy_(p) {}

journalWriter::~journalWriter() { Stop(); }

void journalWriter::SetPolicy(bool enabled, std::int64_t keep, std::chrono::nanoseconds maxAge) {
  std::lock_guard lk(mu_);
  policy_ = Policy{enabled, keep, maxAge};
}

journalWriter::Policy journalWriter::policy() const {
  std::lock_guard lk(mu_);
  return policy_;
}

bool journalWriter::kept(const broker::Event& e) {
  // A list of exclusions: a new event kind is journalled unless it is named here.
  return e.Kind != "publish" && e.Kind != "subscribe" && e.Kind != "unsubscribe";
}

void journalWriter::Start(broker::EventBus& bus) {
  if (thread_.joinable()) return;
  // Subscribing comes before the thread because run dereferences sub_.Queue.
  sub_ = bus.SubscribeEvents(kQueueCapacity, &journalWriter::kept);
  thread_ = std::thread([this] {
    NameThisThread("journal");
    run();
  });
}

void journalWriter::Stop() {
  if (!thread_.joinable()) return;
  // Closing the queue ends the writer once it has taken everything still queued.
  if (sub_.Cancel) sub_.Cancel();
  thread_.join();
}

std::uint64_t journalWriter::Missed() const { return sub_.Queue ? sub_.Queue->Missed() : 0; }

void journalWriter::run() {
  using SteadyClock = std::chrono::steady_clock;
  std::vector<broker::Event> batch;
  batch.reserve(kBatch);
  auto nextFlush = SteadyClock::now() + kFlushPeriod;
  auto nextPurge = SteadyClock::now() + kPurgePeriod;
  purge();
  auto& q = *sub_.Queue;
  for (;;) {
    const auto wait = std::min(nextFlush, nextPurge) - SteadyClock::now();
    if (auto e = q.PopFor(std::max<SteadyClock::duration>(wait, SteadyClock::duration::zero()))) {
      if (policy().enabled) {
        batch.push_back(std::move(*e));
        if (batch.size() >= kBatch) flush(batch);
      }
    } else if (q.Closed() && q.Size() == 0) {
      flush(batch);
      return;
    }
    // Checked after each pop as well as each timeout, so steady traffic cannot postpone a flush or
    // purge.
    const auto now = SteadyClock::now();
    if (now >= nextPurge) {
      // Batched events go in first so that the row limit counts them too.
      flush(batch);
      purge();
      nextPurge = now + kPurgePeriod;
    }
    if (now >= nextFlush) {
      flush(batch);
      nextFlush = now + kFlushPeriod;
    }
  }
}

void journalWriter::flush(std::vector<broker::Event>& batch) {
  // Missed is a running total: with 5 already logged, a total of 12 warns of 7 more. Testing it
  // before the empty check reports losses even when there is nothing to write.
  if (const auto missed = Missed(); missed != missedLogged_) {
    log_->Warn("journal missed events", {{"missed", missed - missedLogged_}});
    missedLogged_ = missed;
  }
  if (batch.empty()) return;
  if (auto st = db_->AppendEvents(batch); !st)
    log_->Error("writing journal", {{"err", st.error().Text()}, {"events", batch.size()}});
  batch.clear();
}

void journalWriter::purge() {
  const Policy p = policy();
  if (p.keep < 1 && p.maxAge.count() <= 0) return;
  Time cutoff{};
  if (p.maxAge.count() > 0) cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(p.maxAge);
  auto removed = db_->PurgeEvents(cutoff, p.keep);
  if (!removed) {
    log_->Error("purging journal", {{"err", removed.error().Text()}});
    return;
  }
  if (*removed > 0) log_->Info("journal trimmed", {{"removed", static_cast<std::int64_t>(*removed)}});
}

}  // namespace qyl::app
