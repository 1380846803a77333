/*
 * Decides logins by asking an HTTP service through libcurl and remembers the rules it answers
 * with. NewHTTPBackend() checks the configuration and prepares the header lines once. Verify()
 * calls ask() for the main address and then, if one is set, for the ACL address. ask() blocks its
 * thread while it sends the request, gathers the reply in a Transfer through two callbacks and
 * passes a 2xx body to decodeAnswer(). The rules of an accepted client go into cache_, the only
 * place ACL() looks.
 */
#include "authn/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "authn/text.hpp"
#include "store/document.hpp"
#include "util/httpstatus.hpp"
#include "util/json.hpp"

namespace qyl::authn {

using ojson = nlohmann::ordered_json;

namespace {

// The characters HTTP allows in a header name. A colon, blank or line break is not among them, as
// it would change how the line is split.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "content-type" → "Content-Type".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The letter after a hyphen becomes upper case and the others lower: "x-API-key" turns into
    // "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

bool httpAddress(std::string_view url) {
  const std::string lower = store::lowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// libcurl's global set-up has to be done before handles are used; call_once makes backends created
// at the same time wait for it.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Error texts must not carry the password, whatever the library put in them.
std::string redact(std::string text, std::string_view password) {
  // An empty search text would match at every position and the loop below would not end.
  if (password.empty()) return text;
  // Both spellings are replaced because a GET request carries the password in escaped form.
  // Searching goes on three characters later, past the inserted "xxx", so a password of "x" does
  // not match its own replacement.
  for (const std::string& p : {std::string(password), queryEscape(password)}) {
    for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 3)) text.replace(at, p.size(), "xxx");
  }
  return text;
}

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::string status;  // "500 Internal Server Error"
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The size is tested before appending, so the body never exceeds the limit. Returning a count
  // other than len makes curl fail the transfer, and ask() uses tooLarge to tell this case from
  // other errors.
  if (t->body.size() + len > kMaxHTTPBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// curl calls this for each header line. A later status line replaces an earlier one, so the final
// response's text is what remains.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto status = HTTPStatusText(std::string_view(data, size * n))) t->status = std::string(*status);
  return size * n;
}

// A missing or null member reads as empty text. Another type clears ok, which is never set back to
// true here, so one flag can cover several calls.
std::string memberText(const ojson& o, const char* name, bool& ok) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

// A 2xx body: {"result": string, "is_superuser": bool, "acl": [{"permission", "action", "topic"}]}.
Result<HTTPBackend::Answer> decodeAnswer(std::string_view body) {
  HTTPBackend::Answer a;
  a.allow = true;
  // A 2xx answer with a blank body lets the client in, without rules and without superuser rights
  // being set.
  if (store::trimBlanks(body).empty()) return a;
  auto j = ParseJSON<ojson>(body, 16);
  if (!j) return Fail("authn: decoding http auth response: " + j.error().Text());
  if (!j->is_object()) return Fail(std::string("authn: decoding http auth response: the answer is a JSON ") + JSONTypeName(*j));
  bool ok = true;
  // Blanks around the word and its letter case do not matter: " Allow " counts as "allow".
  const std::string result = store::lowerASCII(store::trimBlanks(memberText(*j, "result", ok)));
  if (!ok) return Fail("authn: decoding http auth response: \"result\" is not a string");
  if (auto su = j->find("is_superuser"); su != j->end() && !su->is_null()) {
    if (!su->is_boolean()) return Fail("authn: decoding http auth response: \"is_superuser\" is not a boolean");
    a.superuser = su->get<bool>();
  }
  if (auto acl = j->find("acl"); acl != j->end() && !acl->is_null()) {
    if (!acl->is_array()) return Fail("authn: decoding http auth response: \"acl\" is not an array");
    for (const ojson& e : *acl) {
      if (!e.is_object()) return Fail("authn: decoding http auth response: an \"acl\" entry is not an object");
      const std::string topic = memberText(e, "topic", ok), action = memberText(e, "action", ok),
                        permission = memberText(e, "permission", ok);
      if (!ok) return Fail("authn: decoding http auth response: an \"acl\" member is not a string");
      if (topic.empty()) continue;
      const Action act = parseAction(action);
      a.rules.push_back(Rule{topic, act.read, act.write, parsePermission(permission)});
    }
  }
  // Only a plain success or an explicit "allow" lets the client in.
  if (result.empty() || result == "allow") return a;
  // "ignore" refuses the client just as "deny" does. Any other word is an error, so a misspelt
  // "alow" neither admits the client nor passes for a plain refusal.
  if (result == "deny" || result == "ignore") {
    a.allow = false;
    return a;
  }
  return Fail("authn: http auth service answered the unknown result " + goQuoted(result));
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned because a negative char would give a negative index into hex.
  // "a b/c" becomes "a%20b%2Fc": a blank is 0x20, so hex[2] and hex[0] follow the percent sign.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// cache_ reads cfg_, so cfg_ must be declared before it in the class. The pool has room for twice
// as many waiting jobs as it has threads, and a nice value of 0 makes run() leave their priority
// alone.
HTTPBackend::HTTPBackend(HTTPConfig cfg, std::function<ruleCache::Clock::time_point()> cacheNow)
    : cfg_(std::move(cfg)),
      cache_(std::chrono::seconds(cfg_.CacheSeconds), std::move(cacheNow)),
      pool_(std::make_shared<HashPool>(HashPool::Options{kHTTPConnections, 2 * kHTTPConnections, 0, "auth"})) {}

HTTPBackend::~HTTPBackend() { pool_->Stop(); }

Status HTTPBackend::Close() {
  pool_->Stop();
  return {};
}

Result<std::shared_ptr<HTTPBackend>> NewHTTPBackend(HTTPConfig cfg, std::function<ruleCache::Clock::time_point()> cacheNow) {
  cfg.URL = std::string(store::trimBlanks(cfg.URL));
  cfg.ACLURL = std::string(store::trimBlanks(cfg.ACLURL));
  if (cfg.URL.empty()) return Fail("authn: http.url is required for the http backend");
  cfg.Method = upperASCII(store::trimBlanks(cfg.Method));
  if (cfg.Method.empty()) cfg.Method = "POST";
  if (cfg.Method != "POST" && cfg.Method != "GET")
    return Fail("authn: http.method must be POST or GET, got " + goQuoted(cfg.Method));
  // Another scheme (file, ftp, ...) would turn a login into a read of something else.
  if (!httpAddress(cfg.URL)) return Fail("authn: http.url must be an http or https address");
  if (!cfg.ACLURL.empty() && !httpAddress(cfg.ACLURL)) return Fail("authn: http.aclUrl must be an http or https address");
  // Zero and negative values mean the default, five seconds here and one hour for the cache.
  if (cfg.TimeoutSeconds <= 0) cfg.TimeoutSeconds = 5;
  if (cfg.CacheSeconds <= 0) cfg.CacheSeconds = 3600;
  // A day at most: the values only have to stay far from overflowing the clocks.
  cfg.TimeoutSeconds = std::min<std::int64_t>(cfg.TimeoutSeconds, 86400);
  // The cache limit is 31,536,000 seconds, which is 365 days.
  cfg.CacheSeconds = std::min<std::int64_t>(cfg.CacheSeconds, 86400 * 365);

  // The defaults come first so that a configured header of the same name replaces its value in
  // place: "accept" becomes "Accept" and is found in the list.
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
  if (cfg.Method == "POST") headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : cfg.Headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar))
      return Fail("authn: http.headers: invalid header name " + goQuoted(name));
    // A line break would let the value add headers or end the request early.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
      return Fail("authn: http.headers: the value of " + goQuoted(name) + " holds a line break");
    const std::string canon = canonicalHeader(name);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == canon; });
    if (it != headers.end()) {
      it->second = value;
    } else {
      headers.emplace_back(canon, value);
    }
  }
  initCurl();
  std::shared_ptr<HTTPBackend> b(new HTTPBackend(std::move(cfg), std::move(cacheNow)));
  // curl sends "Name;" as a header with an empty value, while "Name:" with nothing after it
  // removes the header. The Expect line below relies on the second form.
  for (const auto& [name, value] : headers)
    b->headers_.push_back(value.empty() ? name + ";" : name + ": " + value);
  b->headers_.push_back("Expect:");  // no 100-continue round trip
  return b;
}

// Sends no request: a client without a cached entry gets an empty list, not an error.
Result<std::vector<Rule>> HTTPBackend::ACL(std::string_view username, std::string_view clientID) {
  auto rules = cache_.get(username, clientID);
  return rules ? std::move(*rules) : std::vector<Rule>{};
}

Result<HTTPBackend::Answer> HTTPBackend::ask(const std::string& address, const Credentials& c) const {
  std::string url = address, body;
  if (cfg_.Method == "GET") {
    url += "?username=" + queryEscape(c.Username) + "&clientid=" + queryEscape(c.ClientID) +
           "&password=" + queryEscape(c.Password) + "&peerhost=" + queryEscape(c.Remote);
  } else {
    ojson j = ojson::object();
    j["clientid"] = c.ClientID;
    j["password"] = c.Password;
    j["peerhost"] = c.Remote;
    j["username"] = c.Username;
    // dump() throws on text that is not valid UTF-8, which a client's name or password may
    // contain.
    try {
      body = j.dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail("authn: encoding http auth request: " + JSONErrorText(e));
    }
  }
  // Each request has its own handle, so concurrent calls share no curl state.
  CURL* h = curl_easy_init();
  if (!h) return Fail("authn: building http auth request: out of memory");
  curl_slist* list = nullptr;
  for (const std::string& line : headers_) list = curl_slist_append(list, line.c_str());
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // At the limit of 86,400 seconds this is 86,400,000 ms, which fits even a 32-bit long.
  const long timeoutMs = long(cfg_.TimeoutSeconds) * 1000;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the credentials go only to the configured address; a 3xx status
  // ends as an error below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store of every OpenSSL program; SSL_CERT_FILE names another bundle.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (cfg_.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so body must stay unchanged until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // An address that curl cannot take in is treated like a malformed one, and no transfer is
  // started.
  const CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK ? curl_easy_perform(h) : CURLE_URL_MALFORMAT;
  long status = 0;
  // The status has to be read before the clean-up frees the handle. The header list is freed after
  // the handle that refers to it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    why = redact(std::move(why), c.Password);
    // Tested first because curl reports the callback's stop only as a general write error.
    if (t.tooLarge) return Fail("authn: reading http auth response: larger than " + std::to_string(kMaxHTTPBody) + " bytes");
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return Fail("authn: building http auth request: " + why);
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) return Fail("authn: reading http auth response: " + why);
    return Fail("authn: http auth request failed: " + why);
  }
  if (status >= 200 && status <= 299) return decodeAnswer(t.body);
  // These two statuses are a refusal by the service, not a failure of the request. Whatever is
  // neither 2xx nor one of them becomes an error.
  if (status == 401 || status == 403) return Answer{};
  return Fail("authn: http auth service returned " + (t.status.empty() ? std::to_string(status) : t.status));
}

Result<Verdict> HTTPBackend::Verify(const Credentials& c) {
  auto first = ask(cfg_.URL, c);
  if (!first) return Fail(first.error());
  if (!first->allow) return Verdict{};
  Verdict v;
  v.OK = true;
  v.Identity = c.Username.empty() ? c.ClientID : c.Username;
  v.Superuser = first->superuser;
  v.Rules = std::move(first->rules);
  // The second answer can only replace the rules. If it refuses, the rules of the first stay; if
  // it fails, the whole login fails. Superuser comes from the first answer alone.
  if (!cfg_.ACLURL.empty()) {
    auto second = ask(cfg_.ACLURL, c);
    if (!second) return Fail(second.error());
    if (second->allow) v.Rules = std::move(second->rules);
  }
  // ACL() finds these rules only under v.Identity, which is the client id when the client gave no
  // user name.
  cache_.put(v.Identity, c.ClientID, v.Rules);
  return v;
}

}  // namespace qyl::authn
