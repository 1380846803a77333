// The dashboard's HTTP front: the route table of the REST API, the sign-in guard, the origin
// check, the security headers, the JSON envelope, the body decoder, the sign-in rate limiter and
// the embedded static files. Connections are served on the network threads; handlers that block
// (password hashing, settings-file writes, database work) run on the server's own worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "authn/config.hpp"
#include "bridge/manager.hpp"
#include "broker/broker.hpp"
#include "geoip/update.hpp"
#include "net/netpool.hpp"
#include "net/tls.hpp"
#include "persist/sqlite.hpp"
#include "store/store.hpp"
#include "sysinfo/sysinfo.hpp"
#include "update/update.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "web/assets.hpp"
#include "web/http.hpp"
#include "web/ratelimit.hpp"

namespace qyl::web {

using ojson = nlohmann::ordered_json;

class httpConn;
class LiveFeed;
class Mailer;
struct listener;

// The dashboard administrator account.
class Account {
 public:
  virtual ~Account() = default;
  // Costs a full password hash.
  virtual Status SetPassword(std::string_view password) = 0;
  virtual std::string Username() const = 0;
  // Costs a full password check.
  virtual bool VerifyPassword(std::string_view password) const = 0;
};

// The network access guard as sign-in uses it.
class AccessGuard {
 public:
  struct Decision {
    bool allowed = true;
    std::string reason;
  };
  virtual ~AccessGuard() = default;
  virtual Decision Check(const std::string& ip) = 0;
  virtual void Success(const std::string& ip) = 0;
  virtual void Failure(const std::string& ip) = 0;
};

// Shows, tests and switches the MQTT authentication backend (the application implements it).
class AuthAdmin {
 public:
  virtual ~AuthAdmin() = default;
  // A copy of the configured backend settings, secrets in clear.
  virtual authn::Config AuthConfig() const = 0;
  // Builds and checks a backend from the settings without switching to it.
  virtual Status TestAuthConfig(const authn::Config& c) = 0;
  // Builds, checks, installs and stores the backend, then disconnects every MQTT client.
  virtual Status ApplyAuthConfig(const authn::Config& c) = 0;
};

// The running journal writer's retention.
class JournalControl {
 public:
  virtual ~JournalControl() = default;
  virtual void SetJournalPolicy(bool enabled, std::int64_t rows, std::int64_t days) = 0;
};

struct ServerOptions {
  std::shared_ptr<broker::Broker> broker;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Account> account;
  std::string authBackend;           // display name; "internal" when empty
  std::span<const Asset> assets;     // the embedded tree when empty
  std::shared_ptr<persist::SQLite> db;  // null: persistence off
  std::shared_ptr<Logger> log;       // the default logger when null
  std::string dataDir;
  std::shared_ptr<AccessGuard> guard;  // null: every address may sign in
  // Peers (exact addresses) whose X-Forwarded-For names the client; no other peer is believed.
  std::vector<std::string> trustedProxies;
  // Bounds on what one client can hold. Past maxConnections the longest-idle connection is
  // closed to make room; an address (other than a trusted proxy) may hold at most
  // maxConnectionsPerAddress, 0 for no such bound.
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerAddress = 64;
  std::chrono::milliseconds idleTimeout{120000};   // between requests
  // From the accept to the first request's last header; from a later request's first byte to
  // its last header.
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds bodyTimeout{30000};    // from the headers to the body's end
  std::chrono::milliseconds writeTimeout{30000};   // for one answer
  unsigned workerThreads = 2;
  std::shared_ptr<update::Checker> updates;  // null: this build has no update check
  // Origins a browser page may open "/mqtt" from; empty: any.
  std::vector<std::string> mqttOrigins;
  std::shared_ptr<AuthAdmin> auth;         // null: the backend cannot be switched at run time
  std::shared_ptr<JournalControl> journal;  // null: retention is only stored
  // The country database holder; null: no country filter. Not owned: it outlives Shutdown.
  geoip::Store* geo = nullptr;
  // Hands the holder's current database to the access guard (after an update or a removal).
  std::function<void()> geoApplied;
  // The running bridges, owned by the application and outliving the server; null: none.
  bridge::Manager* bridges = nullptr;
  // Test mails in progress at once (each holds one thread for up to its deadline).
  unsigned mailThreads = 2;
};

// The identity of an authenticated request.
struct ctxUser {
  std::string token;     // the browser session's token (cookie requests)
  std::string apiToken;  // the API token's name (bearer requests)
  bool readOnly = false;
};

inline constexpr std::size_t kMaxBody = 1048576;
// The one body allowed to be larger: a backup, for a signed-in POST /api/import.
inline constexpr std::size_t kMaxImportBody = 67108864;
inline constexpr const char* kSessionCookie = "qyl_session";
inline constexpr const char* kVersionText = "QYL MQTT Broker 1.0";

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers one request completely on the calling thread (blocking handlers included).
  Response Handle(Request req);

  // Listens at addr and serves on the pool's network threads; TLS when tls is set. Returns the
  // listener's actual address.
  Result<std::string> Listen(net::NetPool& pool, const std::string& addr, std::shared_ptr<net::TlsContext> tls);
  // Stops accepting, lets requests under way finish until the deadline, then closes every
  // connection and waits for the worker pool. Idempotent.
  void Shutdown(std::chrono::milliseconds grace);
  std::size_t OpenConnections() const { return open_.load(); }
  // Removes expired browser sessions every period (the first pass after one period) on the
  // worker pool, until Shutdown.
  void StartSessionSweeper(std::chrono::milliseconds period);

  std::string authBackendName() const;
  void setAuthBackendName(std::string name);

  // ---- helpers shared by the handlers (public for the tests)
  static Response ok(const ojson& value);
  static Response fail(int status, std::string_view code, std::string_view message);
  // The body as one JSON object whose keys are all in `allowed`; on failure `resp` holds the
  // answer.
  static std::optional<ojson> decode(const Request& req, Response& resp, std::initializer_list<std::string_view> allowed);
  // The same with the keys left to the caller, and a body limit of `limit` bytes.
  static std::optional<ojson> decodeAny(const Request& req, Response& resp, std::size_t limit = kMaxBody);
  std::string clientIP(const Request& req) const;
  static int intParam(const Request& req, std::string_view name, int def);
  static int atoiOr(std::string_view text, int def);
  static bool sameHost(std::string_view origin, std::string_view host);
  static bool isReadMethod(std::string_view method);
  static std::string bearerToken(const Request& req);
  std::optional<ctxUser> currentUser(const Request& req);

  // "/mqtt" and "/ws/live": the connection leaves the HTTP server after the handshake.
  static bool IsWebSocketRoute(const Request& req);
  // Answers a refused upgrade (`conn` untouched), or takes `conn` and the bytes read past the
  // request (`early`) and returns nothing.
  std::optional<Response> TakeOver(Request& req, std::unique_ptr<net::Conn>& conn, std::string& early);
  static constexpr std::size_t kMaxLiveFeeds = 16;
  // The access guard's refusal of `ip` (403, with the "blocked" event naming `remote`), or nothing.
  std::optional<Response> guardRefusal(const std::string& ip, const std::string& remote, std::string_view listener);

 private:
  explicit Server(ServerOptions opts);

  using Handler = Response (Server::*)(Request&, const ctxUser&);
  enum class Guard { Public, Authed, AdminOnly };
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" takes one segment
    Handler handler;
    Guard guard;
    bool blocking;  // runs on the worker pool
    bool outbound = false;  // runs on the pool of outgoing connections (mail) instead
    // Runs first, on the network thread, when set; an answer ends the request there.
    std::optional<Response> (Server::*pre)(Request&) = nullptr;
  };
  // The outcome of routing one request: an answer, or a handler still to run.
  struct Dispatch {
    std::optional<Response> done;
    std::function<Response()> call;
    bool blocking = false;
    bool outbound = false;
    std::size_t bodyLimit = kMaxBody;  // what the request's body may hold
  };
  friend class httpConn;
  friend class LiveFeed;
  void liveFeedEnded(LiveFeed* f);
  // Closes every open feed with 1001 (the broker is stopping).
  void closeLiveFeeds();
  std::mutex feedsMu_;
  std::vector<std::weak_ptr<LiveFeed>> feeds_;
  void addRoutes();
  void add(std::string method, std::string_view pattern, Handler h, Guard g, bool blocking = false);
  Dispatch dispatch(Request& req);
  // The body size a request may send, known from its headers: kMaxImportBody for a signed-in
  // POST /api/import, kMaxBody for everything else.
  std::size_t bodyLimit(const Request& head);
  static Response bodyTooLarge(std::string_view target);
  static void commonHeaders(Response& r);
  Response serveStatic(Request& req, const ctxUser&);
  void accept(listener* l);
  std::shared_ptr<httpConn> evictionVictimLocked();
  void releaseLocked(const std::string& ip);
  void connEnded(const std::shared_ptr<httpConn>& c);

  // ---- sign-in, sessions, profile, tokens (auth.cpp)
  Response handleLogin(Request& req, const ctxUser&);
  // The access guard and the rate limiter, checked as a sign-in arrives (before its password
  // check waits for a worker).
  std::optional<Response> admitLogin(Request& req);
  Response handleLogout(Request& req, const ctxUser&);
  Response handleMe(Request& req, const ctxUser&);
  Response handlePublicConfig(Request& req, const ctxUser&);
  Response handleUpdateProfile(Request& req, const ctxUser&);
  Response handleChangePassword(Request& req, const ctxUser&);
  Response handleProfileSessions(Request& req, const ctxUser&);
  Response handleAPITokens(Request& req, const ctxUser&);
  Response handleCreateAPIToken(Request& req, const ctxUser&);
  Response handleDeleteAPIToken(Request& req, const ctxUser&);
  ojson publicUser() const;
  // Creates a store session and sets its cookie; false (and logged) when the store failed.
  bool startSession(const Request& req, Response& resp);
  void setSessionCookie(const Request& req, Response& resp, const std::string& token, std::int64_t seconds);

  // ---- MQTT users (users.cpp)
  Response handleUsers(Request& req, const ctxUser&);
  Response handleCreateUser(Request& req, const ctxUser&);
  Response handlePatchUser(Request& req, const ctxUser&);
  Response handleDeleteUser(Request& req, const ctxUser&);
  void kickUserClients(const std::string& name, const std::string& reason);

  // ---- MQTT authentication backend (authbackend.cpp)
  Response handleAuthBackend(Request& req, const ctxUser&);
  Response handleTestAuthBackend(Request& req, const ctxUser&);
  Response handleSetAuthBackend(Request& req, const ctxUser&);
  // The request's configuration with masked secrets restored from the active one; on failure
  // `resp` holds the answer.
  std::optional<authn::Config> candidate(Request& req, Response& resp);

  // ---- access rules and the country filter (access.cpp)
  Response handleAccess(Request& req, const ctxUser&);
  Response handleSetAccessPolicy(Request& req, const ctxUser&);
  Response handleAddAccessRule(Request& req, const ctxUser&);
  Response handleDeleteAccessRule(Request& req, const ctxUser&);
  Response handleClearAutoBans(Request& req, const ctxUser&);
  Response handleGeo(Request& req, const ctxUser&);
  Response handleSetGeo(Request& req, const ctxUser&);
  Response handleUpdateGeo(Request& req, const ctxUser&);
  Response handleDeleteGeo(Request& req, const ctxUser&);
  // Waits for the running update to end, then calls geoApplied once.
  void watchGeoUpdate();

  // ---- the event journal (journal.cpp)
  Response handleJournal(Request& req, const ctxUser&);
  Response handleClearJournal(Request& req, const ctxUser&);
  Response handleSetJournal(Request& req, const ctxUser&);

  // ---- monitoring (monitor.cpp)
  Response handleStats(Request& req, const ctxUser&);
  Response handleHistory(Request& req, const ctxUser&);
  Response handleListeners(Request& req, const ctxUser&);
  Response handleClients(Request& req, const ctxUser&);
  Response handleClient(Request& req, const ctxUser&);
  Response handleKickClient(Request& req, const ctxUser&);
  Response handleDropSession(Request& req, const ctxUser&);
  Response handleSubscriptions(Request& req, const ctxUser&);
  Response handleRetained(Request& req, const ctxUser&);
  Response handleDeleteRetained(Request& req, const ctxUser&);
  Response handlePublish(Request& req, const ctxUser&);
  Response handleEvents(Request& req, const ctxUser&);
  Response handleMessages(Request& req, const ctxUser&);
  Response handleStorage(Request& req, const ctxUser&);
  Response handleVacuum(Request& req, const ctxUser&);
  Response handleUpdate(Request& req, const ctxUser&);
  Response handleCheckUpdate(Request& req, const ctxUser&);

  // ---- broker settings, bridges, rules, delayed messages (settings.cpp)
  Response handleSettings(Request& req, const ctxUser&);
  Response handleSetBrokerSettings(Request& req, const ctxUser&);
  Response handleSetWebSettings(Request& req, const ctxUser&);
  Response handleSetSMTP(Request& req, const ctxUser&);
  Response handleTestSMTP(Request& req, const ctxUser&);
  Response handleBridges(Request& req, const ctxUser&);
  Response handleSetBridges(Request& req, const ctxUser&);
  Response handleBridgeStatus(Request& req, const ctxUser&);
  Response handleRewrites(Request& req, const ctxUser&);
  Response handleSetRewrites(Request& req, const ctxUser&);
  Response handleTestRewrite(Request& req, const ctxUser&);
  Response handleAutoSubs(Request& req, const ctxUser&);
  Response handleSetAutoSubs(Request& req, const ctxUser&);
  Response handleTopicLimits(Request& req, const ctxUser&);
  Response handleSetTopicLimits(Request& req, const ctxUser&);
  Response handleResetTopicLimitStats(Request& req, const ctxUser&);
  Response handleDelayed(Request& req, const ctxUser&);
  Response handleClearDelayed(Request& req, const ctxUser&);
  Response handleCancelDelayed(Request& req, const ctxUser&);
  ojson limitViews() const;
  // Reads the stored broker section back and installs it into the broker.
  void applyStoredBrokerSettings();
  void reloadBridges();
  // ---- backup (backup.cpp)
  Response handleExport(Request& req, const ctxUser&);
  Response handleImport(Request& req, const ctxUser&);
  // One lock per settings section, held around its store, read back and apply, so two changes
  // cannot leave the broker running what the store no longer holds. The three rule lists are
  // applied together and share one. Taken in this order when several are needed (import).
  std::mutex brokerMu_, webMu_, smtpMu_, bridgesMu_, rulesMu_;
  std::atomic<bool> importing_{false};
  std::unique_ptr<Mailer> mailer_;

  ServerOptions opts_;
  std::shared_ptr<Logger> log_;
  AssetTree assets_;
  std::vector<Route> routes_;
  mutable std::shared_mutex authBackendMu_;
  std::string authBackend_;
  std::unique_ptr<limiter> loginLimiter_;
  std::unique_ptr<sysinfo::Collector> system_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool outbound_;

  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::mutex connsMu_;
  std::set<std::shared_ptr<httpConn>> conns_;
  std::unordered_map<std::string, std::size_t> perAddress_;  // open connections by direct peer
  std::vector<std::unique_ptr<listener>> listeners_;
  std::once_flag shutdownOnce_;
  std::unique_ptr<boost::asio::steady_timer> sweeper_;
  std::mutex sweeperMu_;
};

}  // namespace qyl::web
