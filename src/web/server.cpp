/*
 * Turns HTTP requests into answers, from a handler in the route table or, for GET and HEAD paths
 * not in it, from the static assets. The constructor fills the table; for each request dispatch
 * walks it, checks credentials and origin, and returns either a finished answer or a call to run,
 * with flags for the kind of thread it needs. Handle runs that result in place and adds the
 * security headers. Body parsing and answer building are shared helpers, so errors keep one JSON
 * shape. Session clean-up runs beside this as a timer chain on the worker pool.
 */
#include "web/server.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/threads.hpp"
#include "web/listener.hpp"
#include "web/mail.hpp"

namespace qyl::web {

namespace {

// Scripts load only from the server's own origin and inline script is refused, while inline styles
// are permitted. The ws: and wss: sources allow WebSocket connections to any host.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ws: wss:; font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Drops one leading slash and cuts at each later one, keeping empty segments. "/api/users" gives
// two segments, while "/api/users/" gives a third, empty one and so does not match the same route.
// Route patterns and request paths both pass through here, which lets dispatch compare them
// segment by segment.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The JSON text of a value with <, > and & escaped (so an answer can never be read as markup),
// ending with a newline. Invalid UTF-8 in texts is replaced rather than refused.
std::string encodeJSON(const ojson& v) {
  std::string raw = v.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    // These characters occur only inside strings in JSON text, so a plain replacement is exact.
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

// Where the first JSON value of text ends when it is an object or array; npos when it never
// closes. Strings and escapes are skipped so brackets inside them do not count.
std::size_t compoundEnd(std::string_view text, std::size_t start) {
  // Both bracket kinds share one counter, so "[}" also counts as closed; judging whether the cut
  // text is valid is left to the parser.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::shared_ptr<Server> Server::New(ServerOptions opts) { return std::shared_ptr<Server>(new Server(std::move(opts))); }

// The initializers read opts_ because opts has been moved from by then, so opts_ must stay
// declared before the members that use it. A thread count of 0 becomes 1. The login limiter lets a
// key make 8 calls at once and then one every 3 seconds (20 a minute).
Server::Server(ServerOptions opts)
    : opts_(std::move(opts)),
      log_(opts_.log ? opts_.log : DefaultLogger()),
      assets_(opts_.assets.empty() ? EmbeddedAssets() : opts_.assets),
      authBackend_(opts_.authBackend.empty() ? "internal" : opts_.authBackend),
      loginLimiter_(std::make_unique<limiter>(20, 8)),
      system_(std::make_unique<sysinfo::Collector>(opts_.dataDir)),
      workers_(opts_.workerThreads ? opts_.workerThreads : 1),
      outbound_(opts_.mailThreads ? opts_.mailThreads : 1) {
  NamePoolThreads(opts_.workerThreads ? opts_.workerThreads : 1, "web",
                  [this](std::function<void()> job) { boost::asio::post(workers_, std::move(job)); });
  NamePoolThreads(opts_.mailThreads ? opts_.mailThreads : 1, "outbound",
                  [this](std::function<void()> job) { boost::asio::post(outbound_, std::move(job)); });
  mailer_ = std::make_unique<Mailer>(opts_.store);
  addRoutes();
}

// Pool jobs and the sweep timer hold a bare this, so shutdown runs here, before the members are
// destroyed.
Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
}

// Purges expired sessions on the worker pool. Each step arms the timer, whose handler purges and
// then runs the step again, so the first purge comes one period after the start and later ones are
// a period plus the purge time apart. The step keeps only a weak pointer to itself, as a strong
// one would be a cycle that is never freed; the waiting handler carries the strong one that keeps
// the chain alive.
void Server::StartSessionSweeper(std::chrono::milliseconds period) {
  std::lock_guard lk(sweeperMu_);
  if (stopping_) return;
  sweeper_ = std::make_unique<boost::asio::steady_timer>(workers_.get_executor());
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, period, weak = std::weak_ptr<std::function<void()>>(step)] {
    std::lock_guard lk(sweeperMu_);
    if (!sweeper_ || stopping_) return;
    sweeper_->expires_after(period);
    sweeper_->async_wait([this, weak, s = weak.lock()](boost::system::error_code ec) {
      // A cancelled timer arrives here with ec set, and returning without another step ends the
      // chain. The purge itself runs without sweeperMu_, which only the arming takes.
      if (ec || stopping_) return;
      if (int n = opts_.store->PurgeExpiredSessions(); n > 0) log_->Debug("expired browser sessions purged", {{"count", n}});
      (*s)();
    });
  };
  // Posted rather than called, because the step locks sweeperMu_ and this function still holds it.
  boost::asio::post(workers_, [step] { (*step)(); });
}

// Returns a copy made under the shared lock, so the caller can go on using the name while
// setAuthBackendName replaces it.
std::string Server::authBackendName() const {
  std::shared_lock lk(authBackendMu_);
  return authBackend_;
}

void Server::setAuthBackendName(std::string name) {
  std::unique_lock lk(authBackendMu_);
  authBackend_ = std::move(name);
}

// The pattern is split once here, not on each request. New routes go to the end, so addRoutes can
// reach the one just added through routes_.back().
void Server::add(std::string method, std::string_view pattern, Handler h, Guard g, bool blocking) {
  routes_.push_back({std::move(method), splitPath(pattern), h, g, blocking});
}

// Routes not listed here are not served by this build: their paths answer as unknown ones do.
void Server::addRoutes() {
  const Guard pub = Guard::Public, authed = Guard::Authed, admin = Guard::AdminOnly;
  // Password checks, settings-file writes and database work block: they run on the workers. So
  // do the lists that can run to megabytes, which would stall every MQTT connection of the
  // network thread while they are built.
  constexpr bool blocking = true;
  add("POST", "/api/auth/login", &Server::handleLogin, pub, blocking);
  // Must directly follow its add call, since back() is the last route added. The hook runs inside
  // dispatch, so a refusal comes back as a finished answer and no handler call is made.
  routes_.back().pre = &Server::admitLogin;
  add("POST", "/api/auth/logout", &Server::handleLogout, pub, blocking);
  add("GET", "/api/auth/me", &Server::handleMe, pub);
  add("GET", "/api/config", &Server::handlePublicConfig, pub);
  add("GET", "/api/stats", &Server::handleStats, authed);
  add("GET", "/api/stats/history", &Server::handleHistory, authed, blocking);
  add("GET", "/api/listeners", &Server::handleListeners, authed);
  add("GET", "/api/update", &Server::handleUpdate, authed);
  add("POST", "/api/update/check", &Server::handleCheckUpdate, admin, true);
  add("GET", "/api/clients", &Server::handleClients, authed, blocking);
  add("GET", "/api/clients/{id}", &Server::handleClient, authed);
  add("POST", "/api/clients/{id}/kick", &Server::handleKickClient, admin);
  add("DELETE", "/api/clients/{id}", &Server::handleDropSession, admin);
  add("GET", "/api/subscriptions", &Server::handleSubscriptions, authed, blocking);
  add("GET", "/api/retained", &Server::handleRetained, authed, blocking);
  add("DELETE", "/api/retained", &Server::handleDeleteRetained, authed);
  add("POST", "/api/publish", &Server::handlePublish, authed);
  add("GET", "/api/events", &Server::handleEvents, authed);
  add("GET", "/api/messages", &Server::handleMessages, authed);
  add("GET", "/api/storage", &Server::handleStorage, admin, blocking);
  add("POST", "/api/storage/vacuum", &Server::handleVacuum, admin, blocking);
  add("PUT", "/api/profile", &Server::handleUpdateProfile, authed, blocking);
  add("PUT", "/api/profile/password", &Server::handleChangePassword, authed, blocking);
  add("GET", "/api/profile/sessions", &Server::handleProfileSessions, authed);
  add("GET", "/api/users", &Server::handleUsers, admin);
  add("POST", "/api/users", &Server::handleCreateUser, admin, blocking);
  add("PATCH", "/api/users/{name}", &Server::handlePatchUser, admin, blocking);
  add("DELETE", "/api/users/{name}", &Server::handleDeleteUser, admin, blocking);
  add("GET", "/api/tokens", &Server::handleAPITokens, admin);
  add("POST", "/api/tokens", &Server::handleCreateAPIToken, admin, blocking);
  add("DELETE", "/api/tokens/{name}", &Server::handleDeleteAPIToken, admin, blocking);
  // MQTT authentication backend, access guard, country filter and journal.
  add("GET", "/api/settings/mqtt-auth", &Server::handleAuthBackend, admin);
  add("POST", "/api/settings/mqtt-auth/test", &Server::handleTestAuthBackend, admin, blocking);
  add("PUT", "/api/settings/mqtt-auth", &Server::handleSetAuthBackend, admin, blocking);
  add("GET", "/api/access", &Server::handleAccess, admin);
  add("PUT", "/api/access/policy", &Server::handleSetAccessPolicy, admin, blocking);
  add("POST", "/api/access/rules", &Server::handleAddAccessRule, admin, blocking);
  add("DELETE", "/api/access/rules/{id}", &Server::handleDeleteAccessRule, admin, blocking);
  add("POST", "/api/access/clear-bans", &Server::handleClearAutoBans, admin, blocking);
  add("GET", "/api/geo", &Server::handleGeo, admin);
  add("PUT", "/api/geo", &Server::handleSetGeo, admin, blocking);
  add("POST", "/api/geo/update", &Server::handleUpdateGeo, admin);
  add("DELETE", "/api/geo", &Server::handleDeleteGeo, admin, blocking);
  add("GET", "/api/journal", &Server::handleJournal, admin, blocking);
  add("DELETE", "/api/journal", &Server::handleClearJournal, admin, blocking);
  add("PUT", "/api/settings/journal", &Server::handleSetJournal, admin, blocking);

  // Settings, bridges, rules, delayed messages and backups. Every change writes the settings
  // file; a test mail waits for a mail server, on the pool of outgoing connections.
  add("GET", "/api/settings", &Server::handleSettings, admin);
  add("PUT", "/api/settings/broker", &Server::handleSetBrokerSettings, admin, blocking);
  add("PUT", "/api/settings/web", &Server::handleSetWebSettings, admin, blocking);
  add("PUT", "/api/settings/smtp", &Server::handleSetSMTP, admin, blocking);
  add("POST", "/api/settings/smtp/test", &Server::handleTestSMTP, admin, blocking);
  routes_.back().outbound = true;
  add("GET", "/api/bridges", &Server::handleBridges, admin);
  add("PUT", "/api/bridges", &Server::handleSetBridges, admin, blocking);
  add("GET", "/api/bridges/status", &Server::handleBridgeStatus, admin);
  add("GET", "/api/rewrites", &Server::handleRewrites, admin);
  add("PUT", "/api/rewrites", &Server::handleSetRewrites, admin, blocking);
  add("POST", "/api/rewrites/test", &Server::handleTestRewrite, admin);
  add("GET", "/api/autosubs", &Server::handleAutoSubs, admin);
  add("PUT", "/api/autosubs", &Server::handleSetAutoSubs, admin, blocking);
  add("GET", "/api/limits", &Server::handleTopicLimits, admin);
  add("PUT", "/api/limits", &Server::handleSetTopicLimits, admin, blocking);
  add("POST", "/api/limits/reset", &Server::handleResetTopicLimitStats, admin);
  add("GET", "/api/delayed", &Server::handleDelayed, authed, blocking);
  add("DELETE", "/api/delayed", &Server::handleClearDelayed, admin, blocking);
  add("DELETE", "/api/delayed/{id}", &Server::handleCancelDelayed, admin, blocking);
  // Being a POST, the export goes through the read-only and origin checks that dispatch skips for
  // GET.
  add("POST", "/api/export", &Server::handleExport, admin, blocking);
  add("POST", "/api/import", &Server::handleImport, admin, blocking);
}

void Server::commonHeaders(Response& r) {
  r.Set("X-Content-Type-Options", "nosniff");
  // Tells browsers that do not know frame-ancestors the same thing the policy says: no framing.
  r.Set("X-Frame-Options", "DENY");
  r.Set("Referrer-Policy", "no-referrer");
  r.Set("Content-Security-Policy", kCSP);
}

Response Server::ok(const ojson& value) {
  Response r;
  r.Set("Content-Type", "application/json; charset=utf-8");
  r.body = encodeJSON(value);
  return r;
}

// Gives, for example, {"error":{"code":"not_found","message":"unknown endpoint"}}. Messages may
// quote text from the request, such as an unknown key, and encodeJSON escapes it.
Response Server::fail(int status, std::string_view code, std::string_view message) {
  Response r;
  r.status = status;
  r.Set("Content-Type", "application/json; charset=utf-8");
  r.body = encodeJSON(ojson{{"error", ojson{{"code", code}, {"message", message}}}});
  return r;
}

// Checks the top-level keys only; nested values are left to the caller. When nothing is returned,
// resp already holds the answer to send; on success resp is left untouched.
std::optional<ojson> Server::decode(const Request& req, Response& resp, std::initializer_list<std::string_view> allowed) {
  auto parsed = decodeAny(req, resp);
  if (!parsed) return parsed;
  for (const auto& [key, _] : parsed->items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      resp = fail(400, "bad_request", fmt::format("malformed JSON body: json: unknown field \"{}\"", key));
      return std::nullopt;
    }
  }
  return parsed;
}

// Accepts a body holding exactly one JSON object, with white space around it. The order of the
// checks decides which error is reported: size, empty body, unclosed bracket, syntax, wrong type,
// then text after the object.
std::optional<ojson> Server::decodeAny(const Request& req, Response& resp, std::size_t limit) {
  if (req.body.size() > limit) {
    resp = fail(413, "body_too_large", "request body is too large");
    return std::nullopt;
  }
  auto malformed = [&](std::string_view why) {
    resp = fail(400, "bad_request", fmt::format("malformed JSON body: {}", why));
    return std::nullopt;
  };
  std::string_view text = req.body;
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  if (start == text.size()) return malformed("EOF");
  std::size_t end = text.size();
  if (text[start] == '{' || text[start] == '[') {
    // Cutting the text at the end of the first value lets a body like {"a":1} x be reported as
    // more than one object, not as a syntax error. A bare scalar is not cut out, since it is
    // refused either way.
    end = compoundEnd(text, start);
    if (end == std::string_view::npos) return malformed("unexpected EOF");
  }
  auto parsed = ParseJSON<ojson>(text.substr(start, end - start));
  if (!parsed) return malformed(parsed.error().Text());
  if (!parsed->is_object()) return malformed(fmt::format("json: cannot unmarshal {} into an object", JSONTypeName(*parsed)));
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      resp = fail(400, "bad_request", "body must contain a single JSON object");
      return std::nullopt;
    }
  }
  return std::move(*parsed);
}

// The peer's own address, unless it is a configured proxy: then the last X-Forwarded-For entry,
// the one that proxy added itself (earlier entries are whatever the client wrote).
std::string Server::clientIP(const Request& req) const {
  std::string peer = req.remote;
  std::string host, port;
  // The last colon separates the port, so an IPv6 host keeps its own colons: "[x:y]:80" becomes
  // x:y once the brackets are dropped. The remote has to carry a port, because whatever follows
  // the last colon is cut off.
  if (auto colon = peer.rfind(':'); colon != std::string::npos) {
    host = peer.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    peer = host;
  }
  // Compared as plain text, so a proxy must be listed exactly as its address appears here, without
  // brackets or port; network ranges are not understood.
  if (std::find(opts_.trustedProxies.begin(), opts_.trustedProxies.end(), peer) == opts_.trustedProxies.end())
    return peer;
  std::string_view xff = req.Header("x-forwarded-for");
  // "a, b" gives b. An empty last entry falls back to the proxy's own address.
  if (auto comma = xff.rfind(','); comma != std::string_view::npos) xff = xff.substr(comma + 1);
  xff = TrimSpace(xff);
  return xff.empty() ? peer : std::string(xff);
}

// Takes an optional sign and decimal digits, nothing else. A space, a lone sign or a stray
// character gives def, not the part read so far: "12x" is def, not 12.
int Server::atoiOr(std::string_view text, int def) {
  if (text.empty()) return def;
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return def;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return def;
    v = v * 10 + (text[i] - '0');
    // Checked after each digit, so v is still small before the next multiplication and cannot
    // overflow. The limit applies before the sign is added: -2147483647 is accepted, -2147483648
    // gives def.
    if (v > 2147483647LL) return def;
  }
  return static_cast<int>(neg ? -v : v);
}

int Server::intParam(const Request& req, std::string_view name, int def) {
  // 0 stands for a missing or malformed value, so those, zero and negative numbers all give def.
  // Larger values are capped, 5000 becoming 2000, but def itself is not.
  int v = atoiOr(req.Query(name), 0);
  if (v > 0) return std::min(v, 2000);
  return def;
}

// Compares what follows "://" with the Host header, port included and letter case ignored; the
// scheme plays no part. An origin on host:8443 matches the header host:8443 but not host. The
// origin "null", which browsers send for opaque origins, has no "://" and matches nothing.
bool Server::sameHost(std::string_view origin, std::string_view host) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return false;
  return EqualFold(origin.substr(p + 3), host);
}

// Requests with these methods skip the read-only and origin checks, so a GET handler must not
// change state.
bool Server::isReadMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// An empty result covers a missing header, another scheme and a blank token alike; currentUser
// then tries the cookie.
std::string Server::bearerToken(const Request& req) {
  std::string_view h = req.Header("authorization");
  if (h.size() < 7 || !EqualFold(h.substr(0, 7), "bearer ")) return {};
  return std::string(TrimSpace(h.substr(7)));
}

// A bearer token decides alone: when it does not verify, the request counts as signed out even if
// it also has a valid session cookie. A cookie user carries no token name, which is how the origin
// checks tell the two apart.
std::optional<ctxUser> Server::currentUser(const Request& req) {
  if (std::string tok = bearerToken(req); !tok.empty()) {
    auto rec = opts_.store->VerifyAPIToken(tok);
    if (!rec) return std::nullopt;
    return ctxUser{"", rec->Name, rec->ReadOnly};
  }
  std::string cookie = req.Cookie(kSessionCookie);
  if (cookie.empty() || !opts_.store->ValidSession(cookie)) return std::nullopt;
  return ctxUser{cookie, "", false};
}

// Uses the first route whose path and method both fit, so order matters where a literal and a
// {name} pattern could match the same path. The returned call holds a reference to req, so the
// caller must keep req alive and in place until the call has run.
Server::Dispatch Server::dispatch(Request& req) {
  Dispatch d;
  const std::vector<std::string> segs = splitPath(req.path);
  bool pathMatched = false;
  std::string allow;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> values;
    bool match = true;
    for (std::size_t i = 0; i < segs.size() && match; ++i) {
      const std::string& p = r.segments[i];
      // The path is split while still percent-encoded, so an encoded slash stays inside its
      // segment: "a%2Fb" under {id} yields a/b. An empty or undecodable segment means the route
      // does not match.
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        std::string v;
        if (segs[i].empty() || !PercentDecode(segs[i], v)) match = false;
        else values[p.substr(1, p.size() - 2)] = std::move(v);
      } else if (p != segs[i]) {
        match = false;
      }
    }
    if (!match) continue;
    pathMatched = true;
    const bool methodOK = r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!methodOK) {
      // The search goes on after a wrong method, since another entry may serve the same path, and
      // the methods met are gathered for the Allow header. A POST to /api/bridges ends with "GET,
      // HEAD, PUT".
      if (!allow.empty()) allow += ", ";
      allow += r.method == "GET" ? "GET, HEAD" : r.method;
      continue;
    }
    // Set before the pre hook runs, so the hook can read the path values. It runs ahead of the
    // credential check, and an empty result lets the request continue.
    req.pathValues = std::move(values);
    if (r.pre) {
      if (auto answer = (this->*r.pre)(req)) {
        d.done = std::move(answer);
        return d;
      }
    }
    // Stays empty on public routes, even when the request carries a valid cookie, so their
    // handlers must look up the session themselves if they need it.
    ctxUser user;
    if (r.guard != Guard::Public) {
      auto u = currentUser(req);
      if (!u) {
        d.done = fail(401, "unauthorized", "sign in or present an API token");
        return d;
      }
      if (u->readOnly && !isReadMethod(req.method)) {
        d.done = fail(403, "read_only", "this API token is read-only");
        return d;
      }
      // Browsers send cookies with cross-site requests; API tokens are never sent by a browser
      // on its own.
      if (u->apiToken.empty() && !isReadMethod(req.method)) {
        // Only a request that names an origin is compared; one without the header goes on.
        std::string_view origin = req.Header("origin");
        if (!origin.empty() && !sameHost(origin, req.Header("host"))) {
          d.done = fail(403, "bad_origin", "cross-origin request rejected");
          return d;
        }
      }
      user = std::move(*u);
    }
    Handler h = r.handler;
    d.blocking = r.blocking;
    d.outbound = r.outbound;
    d.call = [this, h, &req, user = std::move(user)] { return (this->*h)(req, user); };
    return d;
  }
  // Unknown API paths also go this way and get a JSON 404 from serveStatic. Other methods on an
  // unknown path fall through to the 405 below: GET /api/nothing answers 404, POST /api/nothing
  // 405.
  if (!pathMatched && (req.method == "GET" || req.method == "HEAD")) {
    d.call = [this, &req] { return serveStatic(req, ctxUser{}); };
    return d;
  }
  Response r;
  r.status = 405;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("Allow", pathMatched ? allow : std::string("GET, HEAD"));
  r.body = "Method Not Allowed\n";
  d.done = std::move(r);
  return d;
}

// Grants the larger limit only to an import whose credentials, token rights and origin pass the
// same tests as in dispatch, so the two must be kept in step. The method and path are compared
// first, which spares other requests the session or token lookup.
std::size_t Server::bodyLimit(const Request& head) {
  if (head.method != "POST" || head.path != "/api/import") return kMaxBody;
  auto u = currentUser(head);
  if (!u || u->readOnly) return kMaxBody;
  if (u->apiToken.empty()) {
    std::string_view origin = head.Header("origin");
    if (!origin.empty() && !sameHost(origin, head.Header("host"))) return kMaxBody;
  }
  return kMaxImportBody;
}

Response Server::bodyTooLarge(std::string_view target) {
  // The target still has its query, which is cut off for the comparison; without a "?" find gives
  // npos and the whole target is used.
  if (target.substr(0, target.find('?')) == "/api/import")
    return fail(400, "bad_request", "could not read the backup file: request body is too large");
  return fail(413, "body_too_large", "request body is too large");
}

// Runs everything on the calling thread and ignores the blocking and outbound flags. Taking req by
// value keeps it alive for the reference held in d.call.
Response Server::Handle(Request req) {
  Dispatch d = dispatch(req);
  Response r = d.done ? std::move(*d.done) : d.call();
  commonHeaders(r);
  return r;
}

// Sends the asset the path names, or index.html when there is none, so a path known only to the
// dashboard's own script still opens the page. API paths are turned away first, or a mistyped
// endpoint would answer with HTML.
Response Server::serveStatic(Request& req, const ctxUser&) {
  if (req.path.starts_with("/api/")) return fail(404, "not_found", "unknown endpoint");
  std::string path;
  if (!PercentDecode(req.path, path)) path = "/";
  auto redirect = [&](std::string to) {
    Response r;
    r.status = 301;
    // Keeps the query: "/index.html?a=1" goes to "/?a=1".
    if (!req.query.empty()) to += "?" + req.query;
    r.Set("Location", std::move(to));
    r.Set("Content-Type", "text/html; charset=utf-8");
    return r;
  };
  if (path == "/index.html") return redirect("/");
  const Asset* file = nullptr;
  // A path ending in a slash is not looked up as a file and gets index.html. This also ends the
  // directory redirect below, which adds that slash.
  if (path != "/" && !path.ends_with("/")) {
    std::string_view rel = std::string_view(path).substr(1);
    file = assets_.File(rel);
    if (!file && assets_.IsDir(rel)) return redirect(path + "/");
  }
  Response r;
  if (!file) {
    file = assets_.File("index.html");
    // The page is fetched anew each time, so it shows a new build at once, while named files may
    // be reused for five minutes.
    r.Set("Cache-Control", "no-store");
    if (!file) return fail(404, "not_found", "no dashboard in this build");
  } else {
    r.Set("Cache-Control", "public, max-age=300");
  }
  // The tag depends on the content alone. std::hash promises equal results only within one run of
  // the program, so a tag may change after a restart, which costs just one more full download.
  const std::string etag = fmt::format("\"{:016x}\"", std::hash<std::string_view>{}(file->data));
  r.Set("ETag", etag);
  r.Set("Content-Type", std::string(ContentTypeOf(file->path)));
  // A substring search also finds the tag in a list or behind a W/ prefix; "*" is not recognised
  // and gets the full body. The headers are set before this point, so the 304 carries them too.
  if (std::string_view inm = req.Header("if-none-match"); !inm.empty() && inm.find(etag) != std::string_view::npos) {
    r.status = 304;
    return r;
  }
  r.body.assign(file->data);
  return r;
}

}  // namespace qyl::web
