/*
 * Holds the database in use and replaces it by streaming the registry files over HTTP into one
 * Builder on a background thread. A finished database is saved to disk and then swapped in under
 * mu_; when a step fails, the old one stays in use. running_ admits one update at a time and is
 * cleared as the last step of a run, while abort_ lets the destructor stop a transfer.
 */
#include "geoip/update.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/threads.hpp"

namespace qyl::geoip {

// run feeds the sources in this order, and of two identical ranges the later fed wins, so moving
// an entry can change look-ups.
std::vector<Source> DefaultSources() {
  return {
      {"ripencc", "https://ftp.ripe.net/pub/stats/ripencc/delegated-ripencc-latest"},
      {"arin", "https://ftp.arin.net/pub/stats/arin/delegated-arin-extended-latest"},
      {"apnic", "https://ftp.apnic.net/stats/apnic/delegated-apnic-latest"},
      {"lacnic", "https://ftp.lacnic.net/pub/stats/lacnic/delegated-lacnic-latest"},
      {"afrinic", "https://ftp.afrinic.net/pub/stats/afrinic/delegated-afrinic-latest"},
  };
}

void to_json(nlohmann::json& j, const State& s) {
  j = nlohmann::json{{"running", s.running}};
  if (!s.step.empty()) j["step"] = s.step;
  j["done"] = s.done;
  j["total"] = s.total;
  if (!s.error.empty()) j["error"] = s.error;
  if (!IsZero(s.at)) j["at"] = FormatRFC3339(s.at);
}

Store::Store(std::string path, std::shared_ptr<Logger> log, StoreOptions o)
    : path_(std::move(path)), log_(log ? std::move(log) : DefaultLogger()), opts_(std::move(o)) {
  // A function-local static runs curl's global set-up once, even when several stores are
  // constructed at the same time.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curlReady;
  auto loaded = Load(path_);
  if (!loaded) {
    log_->Warn("country database not loaded", {{"path", path_}, {"err", loaded.error().Text()}});
    state_.error = loaded.error().Text();
  } else if (*loaded) {
    db_ = std::move(*loaded);
    log_->Info("country database loaded", {{"ranges", db_->v4.size() + db_->v6.size()},
                                            {"countries", db_->countries.size()},
                                            {"built", FormatRFC3339(db_->builtAt)}});
  }
}

Store::~Store() {
  // Set before joining: onProgress sees it and makes curl give up. Otherwise the join could last
  // until the update's time limit.
  abort_ = true;
  std::lock_guard lk(taskMu_);
  if (task_.joinable()) task_.join();
}

std::shared_ptr<const DB> Store::DB() const {
  std::shared_lock lk(mu_);
  return db_;
}

State Store::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

Status Store::Update() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return Fail("geoip: an update is already running");
  {
    std::unique_lock lk(mu_);
    state_.running = true;
    state_.done = 0;
    state_.total = 5;
  }
  std::lock_guard lk(taskMu_);
  if (task_.joinable()) task_.join();  // the previous update has ended: its flag was clear
  task_ = std::thread([this] {
    NameThisThread("geoip");
    run();
  });
  return {};
}

// Must be called before running_ is cleared; after that a new update could already have written
// state_, and this would overwrite it. db_ is not touched, so look-ups go on with the old
// database.
void Store::fail(std::string error) {
  std::unique_lock lk(mu_);
  state_.running = false;
  state_.step.clear();
  state_.total = 5;
  state_.error = std::move(error);
  state_.at = Clock::now();
}

void Store::run() {
  const auto deadline = std::chrono::steady_clock::now() + opts_.timeLimit;
  Builder b;
  for (std::size_t i = 0; i < opts_.sources.size(); ++i) {
    const Source& src = opts_.sources[i];
    {
      std::unique_lock lk(mu_);
      state_.running = true;
      state_.step = src.name;
      state_.done = int(i);
      state_.total = 5;
    }
    b.Begin(src.name);
    Status st = fetch(src, b, deadline);
    if (st) st = b.Finish();
    if (!st) {
      log_->Error("country database update failed", {{"registry", src.name}, {"err", st.error().Text()}});
      fail(src.name + ": " + st.error().Text());
      running_ = false;
      return;
    }
  }
  auto built = b.Build();
  // Saved before it is installed, so a failed write leaves the old database in use. Save only
  // reads *built, which is moved from afterwards.
  Status saved = built ? built->Save(path_) : Fail(built.error());
  if (!saved) {
    log_->Error("country database update failed", {{"err", saved.error().Text()}});
    fail(saved.error().Text());
    running_ = false;
    return;
  }
  auto db = std::make_shared<const geoip::DB>(std::move(*built));
  {
    std::unique_lock lk(mu_);
    db_ = db;
    state_ = geoip::State{};
    state_.done = 5;
    state_.at = Clock::now();
  }
  log_->Info("country database updated", {{"ranges", db->v4.size() + db->v6.size()}, {"countries", db->countries.size()}});
  // Called while running_ is still set, so an Update from inside it is refused. It runs on the
  // task's own thread and must not destroy the Store, whose destructor would join that very
  // thread.
  if (opts_.installed) opts_.installed();
  running_ = false;
}

namespace {

// What the transfer callbacks share.
struct Transfer {
  CURL* curl = nullptr;
  Builder* builder = nullptr;
  std::size_t received = 0;
  std::size_t limit = 0;
  long status = 0;
  Status err;
  const std::atomic<bool>* abort = nullptr;
};

// Returning anything but len makes curl stop with a general write error, so the real reason is
// left in err or status. A chunk may end in the middle of a line; Feed joins the parts.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) return 0;  // the body of an error answer is not a registry file
  t->received += len;
  if (t->received > t->limit) {
    t->err = Fail("file larger than " + std::to_string(t->limit) + " bytes");
    return 0;
  }
  if (auto st = t->builder->Feed(std::string_view(data, len)); !st) {
    t->err = st;
    return 0;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort->load() ? 1 : 0;
}

}  // namespace

Status Store::fetch(const Source& src, Builder& b, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A remainder of 0 must not reach curl, which takes a timeout of 0 as no limit at all.
  if (left.count() <= 0) return Fail("time limit exceeded");
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("cannot start an HTTP transfer");
  Transfer t;
  t.curl = curl.get();
  t.builder = &b;
  t.limit = opts_.maxBody;
  t.abort = &abort_;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, src.url.c_str());
  // Plain and TLS HTTP only, also for redirects; certificates are checked (libcurl's default,
  // stated so that it stays).
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qylmqttbroker");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
  // With 600 s allowed and 450 s used, the transfer gets 150 s and connecting 30 s; with 10 s
  // left, both get 10 s.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(std::min<std::int64_t>(left.count(), 30000)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this curl does not call onProgress, and abort_ would go unnoticed during a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // The order picks the most telling error. A chunk refused for its size or by Feed has its reason
  // in err. A 404 with a body reaches rc only as a write error, so the status is tested before rc.
  // If no body arrived, onBody never set the status, hence the second query.
  if (!t.err) return t.err;
  if (t.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 0 && t.status != 200) return Fail("HTTP " + std::to_string(t.status));
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  return {};
}

Status Store::Delete() {
  {
    std::unique_lock lk(mu_);
    db_.reset();
    state_ = geoip::State{};
  }
  // Done outside the lock, so readers do not wait for the disk. A file that is already gone counts
  // as success.
  if (std::remove(path_.c_str()) != 0 && errno != ENOENT)
    return Fail("geoip: removing " + path_ + ": " + ErrnoText(errno));
  return {};
}

}  // namespace qyl::geoip
