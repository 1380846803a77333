/*
 * Asks an HTTP endpoint which release is the latest and keeps the outcome in one Info that other
 * threads copy out. A background thread sleeps until a deadline or a wake-up, then runs a check;
 * the request goes out with no lock held, and its result is stored under mu_. Tickets order checks
 * that overlap, so an older answer can't replace a newer one. The thread's stop and wake flags
 * have their own mutex, and an atomic flag cuts a running transfer short so that Stop can join
 * promptly.
 */
#include "update/update.hpp"

#include "util/httpstatus.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace qyl::update {

namespace {

constexpr std::size_t kMaxBody = 65536;

std::string_view arch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* p) const { curl_free(p); }
};

// Plus signs become spaces before the percent-decoding, so an encoded plus survives: "a+b%2Bc"
// gives "a b+c". The length curl reports is used, which keeps decoded zero bytes.
std::string unescape(CURL* c, std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  int n = 0;
  std::unique_ptr<char, curlFree> p(curl_easy_unescape(c, plus.data(), static_cast<int>(plus.size()), &n));
  return p ? std::string(p.get(), static_cast<std::size_t>(n)) : std::string();
}

// curl reads a length of 0 as "use strlen", so even an empty view must point at terminated text;
// requestURL passes std::string values.
std::string escape(CURL* c, std::string_view s) {
  std::unique_ptr<char, curlFree> p(curl_easy_escape(c, s.data(), static_cast<int>(s.size())));
  return p ? std::string(p.get()) : std::string();
}

// The endpoint with its "current" parameter set to `version`, the other parameters kept and the
// query written with its keys in order.
Result<std::string> requestURL(CURL* c, const std::string& endpoint, std::string_view version) {
  std::unique_ptr<CURLU, curlFree> u(curl_url());
  // No flags are given, so an endpoint without a scheme is refused here instead of completed by a
  // guess.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK)
    return Fail("bad update endpoint: " + std::string(curl_url_strerror(rc)));
  char* raw = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0);
  std::unique_ptr<char, curlFree> scheme(raw);
  const std::string_view sch = scheme ? scheme.get() : "";
  if (sch != "http" && sch != "https") return Fail("bad update endpoint: only http and https are supported");

  std::vector<std::pair<std::string, std::string>> params;
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw) {
    std::unique_ptr<char, curlFree> q(raw);
    std::string_view rest = q.get();
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      std::string key = unescape(c, part.substr(0, eq));
      // Compared after decoding and dropped each time it occurs, so one "current" remains:
      // "b=2&current=0&a=1" with version 1.5 becomes "a=1&b=2&current=1.5".
      if (key == "current") continue;
      params.emplace_back(std::move(key), eq == std::string_view::npos ? "" : unescape(c, part.substr(eq + 1)));
    }
  }
  params.emplace_back("current", std::string(version));
  // Stable, so the values of a repeated key stay in their given order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += escape(c, k) + "=" + escape(c, v);
  }
  // Keys and values are already escaped, so curl isn't asked to encode the query again.
  curl_url_set(u.get(), CURLUPART_QUERY, query.c_str(), 0);
  raw = nullptr;
  curl_url_get(u.get(), CURLUPART_URL, &raw, 0);
  std::unique_ptr<char, curlFree> full(raw);
  return std::string(full ? full.get() : "");
}

struct transfer {
  std::string body;
  std::string status;  // "404 Not Found"
  const std::atomic<bool>* abort = nullptr;
};

// Returning less than was delivered makes curl stop with CURLE_WRITE_ERROR, which fetch accepts
// when the body is full. With 65000 bytes held, a chunk of 1000 adds 536 and ends the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  const std::size_t len = size * n;
  if (t->body.size() >= kMaxBody) return 0;  // enough: the rest is not read
  t->body.append(p, std::min(len, kMaxBody - t->body.size()));
  return t->body.size() >= kMaxBody ? 0 : len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  // Every response's status line starts over (a 100 Continue before the answer).
  if (auto status = HTTPStatusText(std::string_view(p, size * n))) t->status = std::string(*status);
  return size * n;
}

// A non-zero result makes curl abandon the transfer. curl also calls this while no data arrives,
// so Stop needn't wait for the timeout.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(ud)->abort->load() ? 1 : 0;
}

// A missing or null key gives an empty string; another type throws, and fetch then rejects the
// whole answer.
std::string text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

}  // namespace

// Empty texts are left out, not sent as "". checkedAt is the time of the last successful check,
// even when error tells of a later failure.
nlohmann::ordered_json Info::JSON() const {
  nlohmann::ordered_json j;
  j["enabled"] = Enabled;
  j["available"] = Available;
  if (!Latest.empty()) j["latest"] = Latest;
  if (!Released.empty()) j["released"] = Released;
  if (!InfoURL.empty()) j["infoUrl"] = InfoURL;
  if (!Download.empty()) j["download"] = Download;
  j["current"] = Current;
  j["checkedAt"] = FormatRFC3339(CheckedAt);
  if (!Error.empty()) j["error"] = Error;
  return j;
}

std::string_view BuildPlatform() {
  static const std::string p = "linux/" + std::string(arch());
  return p;
}

// 32-bit ARM has a different name here than in BuildPlatform: "linux-armhf" against "linux/arm".
std::string_view DownloadKey() {
  static const std::string k = "linux-" + std::string(arch() == "arm" ? "armhf" : arch());
  return k;
}

std::string UserAgent(std::string_view version) {
  return "qylmqttbroker/" + std::string(version) + " (" + std::string(BuildPlatform()) + ")";
}

Checker::Checker(std::string current, std::string endpoint, bool enabled, std::shared_ptr<Logger> log, Schedule s)
    : current_(std::move(current)),
      endpoint_(endpoint.empty() ? std::string(kDefaultEndpoint) : std::move(endpoint)),
      log_(std::move(log)),
      sched_(s),
      enabled_(enabled) {
  // Done before Start can launch the thread, so curl's global set-up is finished when the first
  // check runs.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  info_.Enabled = enabled;
  info_.Current = current_;
}

Checker::~Checker() { Stop(); }

void Checker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    NameThisThread("update");
    loop();
  });
}

// Final: nothing here resets stop_ or abort_, so a thread started afterwards ends at once. stop_
// is set under wakeMu_ so that the loop can't miss it between testing its condition and going to
// sleep.
void Checker::Stop() {
  {
    std::lock_guard lk(wakeMu_);
    stop_ = true;
  }
  abort_ = true;
  wakeCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checker::loop() {
  auto next = std::chrono::steady_clock::now() + sched_.First;
  std::unique_lock lk(wakeMu_);
  while (true) {
    wakeCv_.wait_until(lk, next, [&] { return stop_ || wake_; });
    if (stop_) return;
    wake_ = false;
    // Released during the request, so Stop and SetEnabled don't block on it. A wake-up that comes
    // meanwhile stays in wake_ and ends the next wait immediately.
    lk.unlock();
    bool failed = false;
    if (Enabled()) failed = !Check();
    lk.lock();
    next = std::chrono::steady_clock::now() + (failed ? sched_.Retry : sched_.Period);
  }
}

Result<Info> Checker::fetch() {
  std::unique_ptr<CURL, curlFree> c(curl_easy_init());
  if (!c) return Fail(std::string("update check: no HTTP client"));
  auto url = requestURL(c.get(), endpoint_, current_);
  if (!url) return Fail(url.error());
  transfer t;
  t.abort = &abort_;
  const std::string ua = UserAgent(current_);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  // curl keeps only a pointer to the header list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hguard(headers, &curl_slist_free_all);
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  // Only http and https, also for redirects, which are not followed; certificates are checked
  // (libcurl's default, kept).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(sched_.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // curl calls onProgress only when this is off; without it abort_ would have no effect on a
  // transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(h);
  // A body cut at the limit ends the transfer on purpose; what came is decoded.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.body.size() >= kMaxBody))
    return Fail(std::string(curl_easy_strerror(rc)));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A redirect ends here too, since it isn't followed.
  if (code != 200) return Fail("version service answered " + (t.status.empty() ? std::to_string(code) : t.status));

  Info in;
  // Broken JSON, a field of the wrong type and a body cut off at the limit all end in the same
  // error. Missing fields are accepted and keep their defaults.
  try {
    const nlohmann::json doc = nlohmann::json::parse(t.body);
    if (!doc.is_object()) throw std::invalid_argument("not an object");
    in.Latest = text(doc, "version");
    in.Released = text(doc, "released");
    in.InfoURL = text(doc, "infoUrl");
    if (auto it = doc.find("updateAvailable"); it != doc.end() && !it->is_null()) in.Available = it->get<bool>();
    if (auto it = doc.find("downloads"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) throw std::invalid_argument("downloads");
      in.Download = text(*it, std::string(DownloadKey()).c_str());
    }
  } catch (const std::exception&) {
    return Fail(std::string("version service returned something that is not JSON"));
  }
  return in;
}

Status Checker::Check() {
  std::uint64_t ticket;
  {
    std::unique_lock lk(mu_);
    if (!enabled_) return {};
    ticket = ++started_;
  }
  auto r = fetch();
  std::unique_lock lk(mu_);
  // Switched off meanwhile, or a later check already finished: this outcome is stale.
  const bool stale = !enabled_ || ticket < applied_;
  if (!r) {
    if (!stale) {
      applied_ = ticket;
      // Only the error changes: the release found by an earlier check stays visible.
      info_.Error = r.error().Text();
    }
    lk.unlock();
    if (log_) log_->Debug("update check failed", {{"endpoint", endpoint_}, {"err", r.error().Text()}});
    return Fail(r.error());
  }
  if (stale) return {};
  applied_ = ticket;
  Info& in = *r;
  in.Enabled = true;
  in.Current = current_;
  in.CheckedAt = Clock::now();
  // Replaces the whole record, which also clears the error of an earlier failure.
  info_ = in;
  lk.unlock();
  if (in.Available && log_) log_->Info("a newer release is available", {{"current", current_}, {"latest", in.Latest}});
  return {};
}

Info Checker::Get() const {
  std::shared_lock lk(mu_);
  return info_;
}

bool Checker::Enabled() const {
  std::shared_lock lk(mu_);
  return enabled_;
}

void Checker::SetEnabled(bool on) {
  bool wasOff;
  {
    std::unique_lock lk(mu_);
    wasOff = !enabled_;
    enabled_ = on;
    info_.Enabled = on;
    // Withdraws the notice and the error but keeps the other details of the last answer.
    if (!on) {
      info_.Available = false;
      info_.Error.clear();
    }
  }
  // Only a change from off to on asks for an immediate check. mu_ is already released, so the two
  // mutexes are not held together.
  if (on && wasOff) {
    std::lock_guard lk(wakeMu_);
    wake_ = true;
    wakeCv_.notify_all();
  }
}

}  // namespace qyl::update
