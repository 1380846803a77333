/*
 * Keeps the settings document in memory as a published immutable snapshot and gets its changes to
 * disk. Getters copy from the current snapshot; setters hand an edit to commitAndSave, which
 * writes the file first and publishes only if that worked. commitDirty publishes at once and
 * leaves the write to the flush thread that Open starts. fileMu_ covers a whole write and is taken
 * before mu_, which covers the change of snapshot; comparing gen with savedGen_ tells whether the
 * file is behind.
 */
#include "store/store.hpp"

#include <cerrno>

#include "util/files.hpp"
#include "util/threads.hpp"

namespace qyl::store {

Status CreateDataDir(const std::string& dir) {
  if (int e = MkdirAll(dir, 0700)) return Fail(ErrnoText(e));
  return {};
}

Store::Store(std::string path, OpenOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), log_(opts_.log ? opts_.log : DefaultLogger()) {}

// Stops the thread without writing; changes still waiting for a flush reach the file only if Close
// ran first.
Store::~Store() { stopFlush(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, OpenOptions opts) {
  std::shared_ptr<Store> s(new Store(path, std::move(opts)));
  std::string text;
  DB db;
  bool fresh = false, migrated = false;
  // Only a missing file starts a fresh document. Any other read error fails the open, so settings
  // that merely could not be read are not replaced by defaults.
  if (int e = ReadFileLimited(path, kMaxDocumentBytes, text); e == ENOENT) {
    db = defaultDB();
    fresh = true;
  } else if (e != 0) {
    return Fail("store: reading " + path + ": " +
                (e == EFBIG ? "larger than " + std::to_string(kMaxDocumentBytes) + " bytes" : ErrnoText(e)));
  } else {
    auto decoded = decodeDB(text);
    if (!decoded) return Fail(Error::Wrap(decoded.error(), "store: parsing " + path + ": " + decoded.error().Text()));
    db = std::move(*decoded);
  }
  migrated = applyDefaults(db);
  db.gen = s->lastGen_ = 1;
  s->publish(std::make_shared<const DB>(std::move(db)));
  if (fresh) {
    if (auto st = s->writeFile(*s->snapshot()); !st) return Fail(st.error());
    s->savedGen_ = 1;
  } else if (migrated) {
    s->dirty_ = true;  // the flush thread writes the migrated document
  } else {
    s->savedGen_ = 1;
  }
  // Started last, when the snapshot is in place. It holds a raw pointer because a shared one would
  // keep the Store alive as long as the thread runs; the destructor joins the thread before the
  // object goes away.
  s->flusher_ = std::thread([raw = s.get()] {
    NameThisThread("store");
    raw->flushLoop();
  });
  return s;
}

// The flag is set under stopMu_ so the loop cannot miss it between its test and its wait. A second
// call, from the destructor after Close, finds nothing to join.
void Store::stopFlush() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

Status Store::Close() {
  stopFlush();
  std::lock_guard lk(fileMu_);
  auto snap = snapshot();
  Status st = writeFile(*snap);
  if (st) savedGen_ = snap->gen;
  return st;
}

void Store::flushLoop() {
  bool failing = false;
  std::unique_lock lk(stopMu_);
  while (!stopCv_.wait_for(lk, opts_.flushPeriod, [this] { return stopping_; })) {
    // Cleared before the snapshot is taken: a change that lands during the write sets it again and
    // is picked up next period.
    if (!dirty_.exchange(false)) continue;
    lk.unlock();
    if (savedGen_.load() < snapshot()->gen) {
      std::lock_guard flk(fileMu_);
      // Read again under fileMu_, since a commitAndSave may have published while this thread
      // waited for the lock.
      auto snap = snapshot();
      Status st = writeFile(*snap);
      if (st) {
        savedGen_ = snap->gen;
        if (failing) log_->Info("settings flush recovered", {{"path", path_}});
        failing = false;
      } else {
        // Bans and last uses live only here until written: try again next period, and say it
        // once rather than every period.
        dirty_ = true;
        if (!failing) log_->Error("settings flush failed", {{"path", path_}, {"err", st.error().Text()}});
        failing = true;
      }
    }
    lk.lock();
  }
}

Status Store::commitAndSave(const std::function<bool(DB&)>& edit) {
  // One change at a time from its edit to the end of its write: the file always receives
  // exactly the document readers are about to see, so a failed write can simply be forgotten.
  std::lock_guard flk(fileMu_);
  std::shared_ptr<const DB> written;
  {
    std::lock_guard lk(mu_);
    DB next = *snapshot();
    if (!edit(next)) return {};
    next.gen = ++lastGen_;
    written = std::make_shared<const DB>(std::move(next));
    staged_ = written;
  }
  Status st = writeFile(*written);
  std::lock_guard lk(mu_);
  if (st) {
    // The generation written, not that of staged_: if 5 was being written while commitDirty
    // published 6 and staged 7, savedGen_ becomes 5 and the next flush still sees 7 as unsaved.
    savedGen_ = written->gen;
    // The written change, with the timestamp-only changes made while it was on its way (those
    // are already visible and reach the file with the next flush).
    publish(staged_);
  }
  staged_.reset();
  return st;
}

// The edit may run twice, on the published document and on the one being written, so it must make
// the same change each time and not use up what it captured.
void Store::commitDirty(const std::function<bool(DB&)>& edit) {
  std::lock_guard lk(mu_);
  DB next = *snapshot();
  if (!edit(next)) return;
  next.gen = ++lastGen_;
  publish(std::make_shared<const DB>(std::move(next)));
  // A change being written must not drop this one when it is published.
  if (staged_) {
    DB s = *staged_;
    if (edit(s)) {
      s.gen = ++lastGen_;
      staged_ = std::make_shared<const DB>(std::move(s));
    }
  }
  dirty_ = true;
}

Status Store::writeFile(const DB& db) {
  auto bytes = encodeDB(db);
  if (!bytes) return Fail(bytes.error());
  const std::string dir = DirOf(path_);
  if (int e = MkdirAll(dir, 0700)) return Fail("store: creating " + dir + ": " + ErrnoText(e));
  auto failed = WriteFileAtomic(path_, *bytes, 0600);
  if (!failed) {
    fileWrites_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  switch (failed->step) {
    case AtomicWriteFailure::Step::Write: return Fail("store: writing " + path_ + ".tmp: " + ErrnoText(failed->err));
    case AtomicWriteFailure::Step::Replace: return Fail("store: replacing " + path_ + ": " + ErrnoText(failed->err));
    default: return Fail("store: syncing " + dir + ": " + ErrnoText(failed->err));
  }
}

// ---------------------------------------------------------------- sections

BrokerSettings Store::BrokerSettings() const { return *snapshot()->Broker; }

// Inside the class, BrokerSettings names the member function, hence store:: for the type.
Status Store::SetBrokerSettings(store::BrokerSettings s) {
  clampBroker(s);
  return commitAndSave([&](DB& db) {
    db.Broker = share(s);
    return true;
  });
}

WebSettings Store::WebSettings() const { return *snapshot()->Web; }

Status Store::SetWebSettings(store::WebSettings s) {
  if (s.SessionTtlHours <= 0) s.SessionTtlHours = 1;
  if (!ValidLocale(s.DefaultLocale)) s.DefaultLocale = "ru";
  if (s.DefaultTheme != "dark" && s.DefaultTheme != "light") s.DefaultTheme = "dark";
  return commitAndSave([&](DB& db) {
    if (s.BrokerName.empty()) s.BrokerName = db.Web->BrokerName;
    db.Web = share(s);
    return true;
  });
}

SMTPSettings Store::SMTP() const { return *snapshot()->SMTP; }

Status Store::SetSMTP(SMTPSettings s) {
  return commitAndSave([&](DB& db) {
    // An empty password means keep the stored one, but just for the same host, port and user name.
    if (s.Password.empty() && SameSMTPTarget(s, *db.SMTP)) s.Password = db.SMTP->Password;
    db.SMTP = share(s);
    return true;
  });
}

std::vector<BridgeConfig> Store::Bridges() const {
  auto snap = snapshot();
  return snap->Bridges ? *snap->Bridges : std::vector<BridgeConfig>{};
}

Status Store::SetBridges(std::vector<BridgeConfig> bridges) {
  return commitAndSave([&](DB& db) {
    if (db.Bridges) {
      for (BridgeConfig& b : bridges) {
        if (!b.Password.empty()) continue;
        for (const BridgeConfig& old : *db.Bridges) {
          // The first stored bridge with this name decides; if its address, user name or TLS
          // setting differs, the password stays empty.
          if (old.Name == b.Name) {
            if (SameBridgeTarget(old, b)) b.Password = old.Password;
            break;
          }
        }
      }
    }
    // Moving out of the capture works because commitAndSave runs its edit once. Even an empty list
    // replaces a null here.
    db.Bridges = share(std::move(bridges));
    return true;
  });
}

// The list is copied before the temporary snapshot is released at the end of the statement.
std::vector<RewriteRule> Store::Rewrites() const { return *snapshot()->Rewrites; }

Status Store::SetRewrites(std::vector<RewriteRule> rules) { return replaceList(&DB::Rewrites, std::move(rules)); }

std::vector<AutoSubRule> Store::AutoSubs() const { return *snapshot()->AutoSubs; }

Status Store::SetAutoSubs(std::vector<AutoSubRule> rules) { return replaceList(&DB::AutoSubs, std::move(rules)); }

std::vector<TopicLimitRule> Store::TopicLimits() const { return *snapshot()->TopicLimits; }

Status Store::SetTopicLimits(std::vector<TopicLimitRule> rules) { return replaceList(&DB::TopicLimits, std::move(rules)); }

JournalSettings Store::Journal() const { return *snapshot()->Journal; }

Status Store::SetJournal(JournalSettings j) {
  if (j.KeepDays < 0) j.KeepDays = 0;
  if (j.KeepRows < 0) j.KeepRows = 0;
  return commitAndSave([&](DB& db) {
    db.Journal = share(j);
    return true;
  });
}

}  // namespace qyl::store
