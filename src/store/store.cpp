#include "store/store.hpp"

#include <cerrno>

#include "util/files.hpp"

namespace qyl::store {

Status CreateDataDir(const std::string& dir) {
  if (int e = MkdirAll(dir, 0700)) return Fail(ErrnoText(e));
  return {};
}

Store::Store(std::string path, OpenOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), log_(opts_.log ? opts_.log : DefaultLogger()) {}

Store::~Store() { stopFlush(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, OpenOptions opts) {
  std::shared_ptr<Store> s(new Store(path, std::move(opts)));
  std::string text;
  DB db;
  bool fresh = false, migrated = false;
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
  db.gen = 1;
  s->publish(std::make_shared<const DB>(std::move(db)));
  if (fresh) {
    if (auto st = s->saveCovering(1); !st) return Fail(st.error());
  } else if (migrated) {
    s->dirty_ = true;  // the flush thread writes the migrated document
  } else {
    s->savedGen_ = 1;
  }
  s->flusher_ = std::thread([raw = s.get()] { raw->flushLoop(); });
  return s;
}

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
  attemptResult_ = writeFile(*snap);
  attemptedGen_ = snap->gen;
  if (attemptResult_) savedGen_ = snap->gen;
  return attemptResult_;
}

void Store::flushLoop() {
  std::unique_lock lk(stopMu_);
  while (!stopCv_.wait_for(lk, opts_.flushPeriod, [this] { return stopping_; })) {
    if (!dirty_.exchange(false)) continue;
    lk.unlock();
    if (savedGen_.load() < snapshot()->gen) {
      std::lock_guard flk(fileMu_);
      auto snap = snapshot();
      Status st = writeFile(*snap);
      attemptedGen_ = snap->gen;
      attemptResult_ = st;
      if (st) {
        savedGen_ = snap->gen;
      } else {
        // Not retried until the next change or Close; say so rather than lose it silently.
        log_->Error("settings flush failed", {{"path", path_}, {"err", st.error().Text()}});
      }
    }
    lk.lock();
  }
}

std::uint64_t Store::commit(const std::function<bool(DB&)>& edit) {
  std::lock_guard lk(mu_);
  auto cur = snapshot();
  DB next = *cur;
  if (!edit(next)) return 0;
  next.gen = cur->gen + 1;
  const std::uint64_t gen = next.gen;
  publish(std::make_shared<const DB>(std::move(next)));
  return gen;
}

Status Store::commitAndSave(const std::function<bool(DB&)>& edit) {
  std::uint64_t gen = commit(edit);
  if (gen == 0) return {};
  return saveCovering(gen);
}

void Store::commitDirty(const std::function<bool(DB&)>& edit) {
  if (commit(edit) != 0) dirty_ = true;
}

Status Store::saveCovering(std::uint64_t gen) {
  std::lock_guard lk(fileMu_);
  // A write that started after this change was published already carried it.
  if (attemptedGen_ >= gen) return attemptResult_;
  auto snap = snapshot();
  attemptResult_ = writeFile(*snap);
  attemptedGen_ = snap->gen;
  if (attemptResult_) savedGen_ = snap->gen;
  return attemptResult_;
}

Status Store::writeFile(const DB& db) {
  auto bytes = encodeDB(db);
  if (!bytes) return Fail(bytes.error());
  const std::string dir = DirOf(path_);
  if (int e = MkdirAll(dir, 0700)) return Fail("store: creating " + dir + ": " + ErrnoText(e));
  auto failed = WriteFileAtomic(path_, *bytes, 0600);
  if (!failed) return {};
  switch (failed->step) {
    case AtomicWriteFailure::Step::Write: return Fail("store: writing " + path_ + ".tmp: " + ErrnoText(failed->err));
    case AtomicWriteFailure::Step::Replace: return Fail("store: replacing " + path_ + ": " + ErrnoText(failed->err));
    default: return Fail("store: syncing " + dir + ": " + ErrnoText(failed->err));
  }
}

// ---------------------------------------------------------------- sections

BrokerSettings Store::BrokerSettings() const { return *snapshot()->Broker; }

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
          if (old.Name == b.Name) {
            if (SameBridgeTarget(old, b)) b.Password = old.Password;
            break;
          }
        }
      }
    }
    db.Bridges = share(std::move(bridges));
    return true;
  });
}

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
