#include "app/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/smtpseed.hpp"
#include "app/tls.hpp"
#include "authn/authenticator.hpp"
#include "authn/config.hpp"
#include "broker/build.hpp"
#include "net/conn.hpp"
#include "net/listen.hpp"
#include "store/brokersettings.hpp"
#include "util/files.hpp"
#include "util/flags.hpp"
#include "util/threads.hpp"
#include "util/timefmt.hpp"
#include "web/settings.hpp"

namespace qyl::app {

void StopSignal::Fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void StopSignal::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_.load(); });
}

std::shared_ptr<Logger> newLogger(const Config& cfg) {
  return std::make_shared<Logger>(ParseLogLevel(cfg.LogLevel), cfg.LogFormat == "json");
}

// The memory bounds of config.json's "limits" over the broker's defaults.
void applyLimits(const LimitsSection& l, broker::Options& o) {
  if (l.MaxQueuedBytes) o.MaxQueuedBytes = *l.MaxQueuedBytes;
  if (l.MaxOutgoingBytes) o.MaxOutgoingBytes = *l.MaxOutgoingBytes;
  if (l.MemoryBudget) o.MemoryBudget = *l.MemoryBudget;
  if (l.MaxConnectBytes)
    o.MaxConnectBytes = static_cast<std::uint32_t>(std::min<std::int64_t>(*l.MaxConnectBytes, UINT32_MAX));
  if (l.PreLoginBudget) o.PreLoginBudget = *l.PreLoginBudget;
}

namespace {

// The administrator account as the web server uses it.
class adminAccount final : public web::Account {
 public:
  explicit adminAccount(std::shared_ptr<Credentials> c) : c_(std::move(c)) {}
  Status SetPassword(std::string_view password) override { return c_->SetPassword(password); }
  std::string Username() const override { return c_->Username(); }
  bool VerifyPassword(std::string_view password) const override { return c_->VerifyPassword(password); }

 private:
  std::shared_ptr<Credentials> c_;
};

// The access guard as the dashboard's sign-in and "/mqtt" use it.
class webGuard final : public web::AccessGuard {
 public:
  explicit webGuard(std::shared_ptr<access::Guard> g) : g_(std::move(g)) {}
  Decision Check(const std::string& ip) override {
    auto d = g_->Check(ip);
    return {d.Allowed, d.Reason};
  }
  void Success(const std::string& ip) override { g_->Success(ip); }
  void Failure(const std::string& ip) override { g_->Failure(ip); }

 private:
  std::shared_ptr<access::Guard> g_;
};

// The journal writer's retention as the web server sets it.
class journalControl final : public web::JournalControl {
 public:
  explicit journalControl(App* a) : a_(a) {}
  void SetJournalPolicy(bool enabled, std::int64_t rows, std::int64_t days) override { a_->SetJournalPolicy(enabled, rows, days); }

 private:
  App* a_;
};

}  // namespace

Result<std::unique_ptr<App>> App::New(Config cfg) {
  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  a->log_ = newLogger(a->cfg_);
  SetDefaultLogger(a->log_);
  for (const auto& w : a->cfg_.Warnings) a->log_->Warn(w, {{"config", a->cfg_.ConfigPath}});
  if (!a->cfg_.InitialPasswordFile.empty()) {
    a->log_->Info("generated the initial administrator password", {{"user", a->cfg_.Auth.Username}, {"file", a->cfg_.InitialPasswordFile}});
  }
  // The settings document comes before the broker: the broker's options start from it.
  if (auto st = store::CreateDataDir(a->cfg_.DataDir); !st)
    return Fail(Error::Wrap(st.error(), "app: creating data directory: " + st.error().Text()));
  store::OpenOptions storeOpts;
  storeOpts.log = a->log_;
  auto settings = store::Store::Open(a->cfg_.StorePath(), std::move(storeOpts));
  if (!settings) return Fail(settings.error());
  a->store_ = std::move(*settings);
  seedSMTP(a->cfg_.SMTP.get(), *a->store_, *a->log_);
  broker::Options opts = broker::DefaultOptions();
  store::ApplyBrokerSettings(opts, a->store_->BrokerSettings());
  applyLimits(a->cfg_.Limits, opts);
  a->broker_ = broker::Broker::New(std::move(opts), nullptr, a->log_);
  if (auto st = a->installAuthenticator(); !st) return Fail(st.error());
  if (a->cfg_.Persistence) {
    if (auto st = a->openDatabase(); !st) return Fail(st.error());
  }
  a->bridges_ = std::make_unique<bridge::Manager>(a->broker_, a->log_);
  a->updates_ = std::make_shared<update::Checker>(broker::ReleaseVersion(), a->cfg_.UpdateEndpoint,
                                                  a->store_->WebSettings().UpdateCheck, a->log_);
  const store::RuleErrors ruleErrs = store::ApplyRules(*a->broker_, *a->store_);
  for (const Error& e : ruleErrs.rewrites) a->log_->Error("skipping invalid topic rewrite rule", {{"err", e.Text()}});
  for (const Error& e : ruleErrs.limits) a->log_->Error("skipping invalid topic limit rule", {{"err", e.Text()}});
  a->guard_ = std::make_shared<access::Guard>(a->store_);
  geoip::StoreOptions geoOpts;
  for (auto& src : geoOpts.sources) {
    if (auto it = a->cfg_.GeoSources.find(src.name); it != a->cfg_.GeoSources.end()) src.url = it->second;
  }
  geoOpts.installed = [raw = a.get()] { raw->applyGeoDB(); };
  geoOpts.timeLimit = std::chrono::seconds(300);
  a->geo_ = std::make_unique<geoip::Store>((std::filesystem::path(a->cfg_.DataDir) / "geoip.bin").string(), a->log_,
                                           std::move(geoOpts));
  a->applyGeoDB();
  a->guard_->OnBan([raw = a.get()](const std::string& addr, Time until, int failures) {
    raw->announceBan(addr, until, failures);
  });
  a->config_ = std::make_unique<configStore>(a->cfg_);
  a->account_ = std::make_shared<Credentials>(*a->config_, a->cfg_.Auth.Username, a->cfg_.Auth.PasswordHash);
  web::ServerOptions wo;
  wo.broker = a->broker_;
  wo.store = a->store_;
  wo.account = std::make_shared<adminAccount>(a->account_);
  wo.db = a->db_;
  wo.log = a->log_;
  wo.dataDir = a->cfg_.DataDir;
  wo.trustedProxies = a->cfg_.Web.TrustedProxies;
  wo.guard = std::make_shared<webGuard>(a->guard_);
  wo.updates = a->updates_;
  wo.mqttOrigins = a->cfg_.Web.MQTTOrigins;
  a->authAdmin_ = std::make_shared<authAdmin>(*a);
  wo.auth = a->authAdmin_;
  // The configured name, as a switch sets it ("mariadb" stays "mariadb").
  wo.authBackend = a->authAdmin_->AuthConfig().Name();
  wo.journal = std::make_shared<journalControl>(a.get());
  wo.geo = a->geo_.get();
  wo.geoApplied = [raw = a.get()] { raw->applyGeoDB(); };
  if (const auto& n = a->cfg_.Web.MaxConnections; n && *n > 0) wo.maxConnections = std::size_t(*n);
  if (const auto& n = a->cfg_.Web.MaxConnectionsPerAddress) wo.maxConnectionsPerAddress = std::size_t(*n);
  if (const auto& n = a->cfg_.Web.HeaderTimeoutSeconds; n && *n > 0)
    wo.headerTimeout = std::chrono::seconds(std::min<std::int64_t>(*n, 3600));
  wo.bridges = a->bridges_.get();
  if (wo.mqttOrigins.empty() && a->broker_->AllowAnonymous() && !(a->cfg_.Web.Addr.empty() && a->cfg_.Web.TLSAddr.empty()))
    a->log_->Warn("anonymous MQTT is allowed and web.mqttOrigins is empty: any web page can reach the broker "
                  "through a visitor's browser over /mqtt");
  a->pool_ = std::make_unique<net::NetPool>(a->cfg_.Threads.Network);
  a->log_->Info("threads", {{"cpus", std::uint64_t{UsableCPUs()}},
                            {"network", std::uint64_t{a->pool_->Size()}},
                            {"hashing", std::uint64_t{a->hashPool_->Threads()}}});
  a->web_ = web::Server::New(std::move(wo));
  return a;
}

// The backend named by "mqttAuth" (blank or absent: the internal users) and the authenticator
// over it, installed before any listener opens.
Status App::installAuthenticator() {
  authn::Config ac;
  if (cfg_.MQTTAuth) {
    auto parsed = authn::ConfigFromJSON(*cfg_.MQTTAuth);
    if (!parsed) return Fail(parsed.error());
    ac = std::move(*parsed);
  }
  auto backend = authn::Build(&ac, store_);
  if (!backend) return Fail(backend.error());
  authBackend_ = std::move(*backend);
  log_->Info("mqtt auth backend", {{"backend", authBackend_->Name()}});
  authn::HashPool::Options hashOpts;
  hashOpts.threads = cfg_.Threads.Hashing;
  hashPool_ = std::make_shared<authn::HashPool>(hashOpts);
  broker_->SetAuthenticator(makeAuthenticator(authBackend_));
  return {};
}

std::shared_ptr<broker::Authenticator> App::makeAuthenticator(std::shared_ptr<authn::Backend> backend) {
  std::weak_ptr<broker::Broker> weak = broker_;
  auto anonymous = [weak] {
    auto b = weak.lock();
    return b && b->AllowAnonymous();
  };
  return authn::Authenticator::New(std::move(backend), anonymous, log_, {hashPool_, {}});
}

Status App::openDatabase() {
  std::error_code ec;
  std::filesystem::create_directories(cfg_.DataDir, ec);
  if (!ec)
    std::filesystem::permissions(cfg_.DataDir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return Fail("app: creating data directory: " + ec.message());
  auto db = persist::SQLite::Open(cfg_.DatabasePath());
  if (!db) return Fail(db.error());
  if (auto st = broker_->SetPersistence(*db); !st) {
    (void)(*db)->Close();
    return Fail(st.error());
  }
  broker_->SetDurableAcks(cfg_.DurableAcks);
  db_ = std::move(*db);
  const store::JournalSettings js = store_->Journal();
  journal_ = std::make_unique<journalWriter>(db_, log_, journalPolicy(js.Enabled, js.KeepRows, js.KeepDays));
  return {};
}

namespace {

// The country database as the guard's look-up.
class countryLookup final : public access::CountryDB {
 public:
  explicit countryLookup(std::shared_ptr<const geoip::DB> db) : db_(std::move(db)) {}
  std::optional<std::string_view> Lookup(const IPAddr& a) const override { return db_->Lookup(a); }

 private:
  std::shared_ptr<const geoip::DB> db_;
};

}  // namespace

void App::applyGeoDB() {
  auto db = geo_->DB();
  guard_->SetGeoDB(db ? std::make_shared<countryLookup>(std::move(db)) : nullptr);
}

void App::announceBan(const std::string& addr, Time until, int failures) {
  log_->Warn("address banned", {{"addr", addr}, {"attempts", failures}, {"until", FormatRFC3339(until)}});
  broker::Event e;
  e.Kind = "banned";
  e.Remote = addr;
  e.Detail = std::to_string(failures) + " неудачных попыток, блокировка до " + FormatRFC3339(until);
  broker_->events().Publish(std::move(e));
}

void App::watchAuthFailures() {
  // Counted on the connection's own thread before its CONNACK goes out: counting and banning
  // never wait for the settings file, and a client cannot get its next connection in ahead of
  // its last failure, so an address is banned at exactly its N-th failure.
  std::weak_ptr<access::Guard> weak = guard_;
  broker_->SetLoginHook([weak](const broker::LoginReport& r) {
    // Dashboard sign-ins are counted by the web server itself.
    if (r.Listener == "web" || r.Remote.empty()) return;
    auto g = weak.lock();
    if (!g) return;
    if (!r.OK) {
      (void)g->Failure(r.Remote, r.Username);
    } else if (g->HasFailures()) {
      // Without a failure recorded anywhere a success has nothing to forget: a reconnect storm
      // then costs one look at the table per login.
      g->Success(r.Remote, r.Username);
    }
  });
}

journalWriter::Policy App::journalPolicy(bool enabled, std::int64_t rows, std::int64_t days) {
  // A hand-edited users.json may hold anything: days × 24 h in nanoseconds must not wrap into a
  // short maximum age that purges the journal.
  constexpr std::int64_t kMaxDays = 36500, kMaxRows = 10'000'000;
  return journalWriter::Policy{enabled, std::clamp<std::int64_t>(rows, 0, kMaxRows),
                               std::chrono::hours(24 * std::clamp<std::int64_t>(days, 0, kMaxDays))};
}

void App::SetJournalPolicy(bool enabled, std::int64_t rows, std::int64_t days) {
  if (!journal_) return;
  const journalWriter::Policy p = journalPolicy(enabled, rows, days);
  journal_->SetPolicy(p.enabled, p.keep, p.maxAge);
}

App::~App() { Close(); }

Result<std::shared_ptr<net::TlsContext>> App::buildTLS() { return app::buildTLS(cfg_.TLS, *log_); }

Status App::serveMQTT(const std::string& kind, const std::string& addr, std::shared_ptr<net::TlsContext> tls) {
  auto acc = net::Listen(pool_->At(0), addr);
  if (!acc) return Fail("app: listening on " + addr + ": " + acc.error().Text());
  auto l = std::make_unique<Listener>();
  l->kind = kind;
  l->secure = tls != nullptr;
  l->tls.store(std::move(tls));
  l->acceptors.push_back(std::make_unique<asio::ip::tcp::acceptor>(std::move(*acc)));
  l->addr = net::FormatEndpoint(l->acceptors.front()->local_endpoint());
  l->protocol = l->acceptors.front()->local_endpoint().protocol();
  for (std::size_t i = 1; i < pool_->Size(); ++i) {
    auto more = net::ShareListener(pool_->At(i), *l->acceptors.front());
    if (!more) return Fail("app: listening on " + addr + ": " + more.error().Text());
    l->acceptors.push_back(std::make_unique<asio::ip::tcp::acceptor>(std::move(*more)));
  }
  broker_->RegisterListener(kind, l->addr, "mqtt", kind == "tls");
  log_->Info("mqtt listener started", {{"kind", kind}, {"addr", l->addr}});
  Listener* raw = l.get();
  listeners_.push_back(std::move(l));
  for (std::size_t i = 0; i < raw->acceptors.size(); ++i) {
    acceptLoops_.fetch_add(1);
    acceptLoop(raw, i);
  }
  return {};
}

// Accepts connections onto the acceptor's own network thread, where they will live. The wait
// completes once for any number of arrivals, so each wake takes all that are waiting.
void App::acceptLoop(Listener* l, std::size_t i) {
  auto* acc = l->acceptors[i].get();
  acc->async_wait(asio::socket_base::wait_read, [this, l, i, acc](boost::system::error_code ec) {
    if (ec || !acc->is_open() || broker_->Done()) {
      acceptLoops_.fetch_sub(1);
      return;
    }
    acceptWaiting(l, i);
  });
}

void App::acceptWaiting(Listener* l, std::size_t i) {
  auto* acc = l->acceptors[i].get();
  auto ec = net::AcceptWaiting(*acc, 64, [&](int fd, std::string remote) { accepted(l, i, fd, std::move(remote)); });
  if (ec == asio::error::would_block) return acceptLoop(l, i);
  if (!acc->is_open() || broker_->Done()) {
    acceptLoops_.fetch_sub(1);
    return;
  }
  if (!ec) {
    // More may wait: take them after what else the thread has to do.
    asio::post(acc->get_executor(), [this, l, i] { acceptWaiting(l, i); });
    return;
  }
  log_->Warn("accept failed", {{"listener", l->kind}, {"err", ec.message()}});
  // Those still waiting bring no new wake-up: look again after a pause.
  auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(20));
  t->async_wait([this, l, i, t](boost::system::error_code) { acceptWaiting(l, i); });
}

void App::accepted(Listener* l, std::size_t i, int fd, std::string remote) {
  // The guard sees the peer before anything is read or written: no TLS handshake for a refused
  // address.
  auto d = guard_->Check(remote);
  if (!d.Allowed) {
    broker::Event e;
    e.Kind = "blocked";
    e.Remote = std::move(remote);
    e.Listener = l->kind;
    e.Detail = d.Reason;
    broker_->events().Publish(std::move(e));
    ::close(fd);
    return;
  }
  if (!l->secure) {
    broker_->HandleConn(std::make_unique<net::TcpConn>(pool_->At(i), fd), l->kind, {}, std::move(remote));
    return;
  }
  boost::system::error_code ec;
  net::TcpConn::Socket sock(pool_->At(i));
  sock.assign(l->protocol, fd, ec);
  if (ec) {
    ::close(fd);
    log_->Warn("accept failed", {{"listener", l->kind}, {"err", ec.message()}});
  } else if (auto conn = net::TlsConn::Accept(*l->tls.load(), std::move(sock))) {
    // The handshake runs on the connection's first read, under the broker's connect deadline.
    broker_->HandleConn(std::move(*conn), l->kind, {}, std::move(remote));
  } else {
    log_->Warn("accept failed", {{"listener", l->kind}, {"err", conn.error().Text()}});
  }
}

namespace {

// The certificate and key files' contents (empty when unreadable), to tell whether a reload brings
// a new certificate.
std::string tlsFiles(const TLSSection& t) {
  constexpr std::size_t kMaxPEM = 1 << 20;
  std::string cert, key;
  (void)ReadFileLimited(t.Cert, kMaxPEM, cert);
  (void)ReadFileLimited(t.Key, kMaxPEM, key);
  return t.Cert + '\n' + t.Key + '\n' + cert + '\n' + key;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

void App::Reload(Config read, const std::function<void(Config&)>& overrides) {
  for (const auto& w : read.Warnings) log_->Warn(w, {{"config", read.ConfigPath}});
  Config next = read;
  if (overrides) overrides(next);
  // Everything that can fail is prepared first, so a bad section leaves all as it was.
  const Config current = config_->Snapshot();
  const auto sameJSON = [](const std::shared_ptr<const nlohmann::ordered_json>& a,
                           const std::shared_ptr<const nlohmann::ordered_json>& b) {
    return (a == nullptr) == (b == nullptr) && (!a || *a == *b);
  };
  std::optional<authn::Config> auth;
  if (!sameJSON(read.MQTTAuth, current.MQTTAuth)) {
    auth.emplace();
    if (read.MQTTAuth) {
      auto parsed = authn::ConfigFromJSON(*read.MQTTAuth);
      if (!parsed) {
        log_->Error("configuration not reloaded", {{"config", read.ConfigPath}, {"err", "mqttAuth: " + parsed.error().Text()}});
        return;
      }
      auth = std::move(*parsed);
    }
    // An unknown backend or a setting it refuses shows here; reaching its service is left to
    // the switch itself.
    auto built = authn::Build(&*auth, store_);
    if (!built) {
      log_->Error("configuration not reloaded", {{"config", read.ConfigPath}, {"err", "mqttAuth: " + built.error().Text()}});
      return;
    }
    (void)(*built)->Close();
  }
  std::vector<Listener*> tlsListeners;
  for (auto& l : listeners_)
    if (l->secure) tlsListeners.push_back(l.get());
  std::shared_ptr<net::TlsContext> tls;
  std::string tlsNow;
  if (!tlsListeners.empty() || !cfg_.Web.TLSAddr.empty()) {
    tlsNow = tlsFiles(next.TLS);
    if (tlsNow != tlsLoaded_) {
      // Certificate creation (self-signed) and loading happen here, on the signal thread.
      auto built = app::buildTLS(next.TLS, *log_);
      if (!built) {
        log_->Error("configuration not reloaded", {{"config", read.ConfigPath}, {"err", built.error().Text()}});
        return;
      }
      tls = std::move(*built);
      tlsNow = tlsFiles(next.TLS);  // a self-signed certificate may just have been made
    }
  }

  std::vector<std::string> applied;
  std::vector<std::string> restart = RestartOnlyChanges(cfg_, next);
  // The file as it now is becomes what the administration endpoints write back; the account and
  // the authentication section stay theirs.
  config_->Adopt([&](Config& c) {
    Config adopted = read;
    adopted.Auth = c.Auth;
    adopted.MQTTAuth = c.MQTTAuth;
    adopted.InitialPasswordFile = c.InitialPasswordFile;
    adopted.Warnings.clear();
    c = std::move(adopted);
  });
  const LogLevel level = ParseLogLevel(next.LogLevel);
  if (level != log_->Level()) {
    log_->SetLevel(level);
    applied.push_back("logLevel");
  }
  if ((next.LogFormat == "json") != log_->JSON()) {
    log_->SetJSON(next.LogFormat == "json");
    applied.push_back("logFormat");
  }
  cfg_.LogLevel = next.LogLevel;
  cfg_.LogFormat = next.LogFormat;
  if (tls) {
    for (Listener* l : tlsListeners) l->tls.store(tls);
    tlsLoaded_ = std::move(tlsNow);
    cfg_.TLS = next.TLS;
    if (!tlsListeners.empty()) applied.push_back("tls certificate (new MQTT TLS connections)");
    // The dashboard's HTTPS server keeps the context it was started with.
    if (!cfg_.Web.TLSAddr.empty()) restart.push_back("tls certificate (dashboard HTTPS)");
  }
  if (auth) {
    if (auto st = authAdmin_->ApplyAuthConfig(*auth); st) {
      applied.push_back("mqttAuth");
    } else {
      log_->Error("mqttAuth not applied", {{"config", read.ConfigPath}, {"err", st.error().Text()}});
    }
  }
  log_->Info("configuration reloaded", {{"config", read.ConfigPath}, {"applied", applied.empty() ? "nothing changed" : joined(applied)}});
  if (!restart.empty())
    log_->Warn("configuration changes need a restart", {{"config", read.ConfigPath}, {"settings", joined(restart)}});
}

Status App::serveWeb(const std::string& addr, std::shared_ptr<net::TlsContext> tls) {
  const bool secure = tls != nullptr;
  auto actual = web_->Listen(*pool_, addr, std::move(tls));
  if (!actual) return Fail("app: listening on " + addr + ": " + actual.error().Text());
  webAddrs_.push_back(*actual);
  log_->Info("dashboard started", {{"url", std::string(secure ? "https" : "http") + "://" + *actual}});
  return {};
}

std::vector<std::string> App::ListenerAddrs() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->addr);
  return out;
}

void App::logBanner() { log_->Info(broker::Build().String() + " ready"); }

Status App::Run(StopSignal& stop) {
  pool_->Start();
  broker_->Start();
  watchAuthFailures();
  guardUpkeep_ = std::jthread([g = guard_](std::stop_token st) {
    NameThisThread("guard");
    g->Run(st);
  });
  std::shared_ptr<net::TlsContext> tls;
  if (!cfg_.MQTT.TLS.empty() || !cfg_.Web.TLSAddr.empty()) {
    auto t = buildTLS();
    if (!t) return Fail(t.error());
    tls = std::move(*t);
    tlsLoaded_ = tlsFiles(cfg_.TLS);
  }
  if (!cfg_.MQTT.TCP.empty()) {
    if (auto st = serveMQTT("tcp", cfg_.MQTT.TCP); !st) return st;
  }
  if (!cfg_.MQTT.TLS.empty()) {
    if (auto st = serveMQTT("tls", cfg_.MQTT.TLS, tls); !st) return st;
  }
  if (!cfg_.Web.Addr.empty()) {
    if (auto st = serveWeb(cfg_.Web.Addr); !st) return st;
  }
  if (!cfg_.Web.TLSAddr.empty()) {
    if (auto st = serveWeb(cfg_.Web.TLSAddr, tls); !st) return st;
  }
  if (listeners_.empty() && webAddrs_.empty()) return Fail("app: no listeners configured");
  logBanner();
  running_.store(true, std::memory_order_release);
  updates_->Start();
  web_->StartSessionSweeper(std::chrono::hours(1));
  if (journal_) journal_->Start(broker_->events());
  std::vector<bridge::Config> bridges;
  for (const auto& b : store_->Bridges()) bridges.push_back(web::toBridgeConfig(b));
  bridges_->Reload(bridges);
  stop.Wait();
  log_->Info("shutting down");
  Close();
  return {};
}

void App::Close() {
  std::call_once(closeOnce_, [this] {
    running_.store(false, std::memory_order_release);
    for (auto& l : listeners_) {
      for (auto& a : l->acceptors) {
        asio::post(a->get_executor(), [acc = a.get()] {
          boost::system::error_code ec;
          acc->close(ec);
        });
      }
    }
    if (updates_) updates_->Stop();
    // Requests under way get up to 5 seconds to finish.
    if (web_) web_->Shutdown(std::chrono::seconds(5));
    if (bridges_) bridges_->Close();
    if (broker_) broker_->SetLoginHook(nullptr);
    if (broker_) broker_->Stop();
    // Password checks still queued are refused now: none may complete after the network threads.
    if (hashPool_) hashPool_->Stop();
    if (authBackend_)
      if (auto p = authBackend_->LoginPool()) p->Stop();
    for (int i = 0; i < 2000 && acceptLoops_.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Let connections send their final DISCONNECT before the network threads stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pool_) pool_->Stop();
    // The connections have ended: their events go to the journal, and the final session save
    // sees them offline. The database closes last.
    if (journal_) journal_->Stop();
    if (broker_) broker_->Close();
    if (authAdmin_) {
      if (auto st = authAdmin_->closeBackend(); !st) log_->Error("closing the auth backend", {{"err", st.error().Text()}});
    }
    geo_.reset();  // aborts a running download and waits for its task
    // The upkeep's last flush of hit counts goes to the store before it closes.
    if (guardUpkeep_.joinable()) {
      guardUpkeep_.request_stop();
      guardUpkeep_.join();
    }
    if (store_) {
      if (auto st = store_->Close(); !st) log_->Error("closing user store", {{"err", st.error().Text()}});
    }
    if (log_) log_->Info("stopped");
  });
}

// ---------------------------------------------------------------- entry point

namespace {

constexpr const char* kServiceMessage =
    "service management is a Windows feature; on Linux use systemd — see deploy/qylmqttbroker.service";

}  // namespace

int Main(const std::vector<std::string>& args) {
  std::string configPath = "config.json", dataDir, mqttAddr, tlsAddr, webAddr, logLevel, service;
  bool version = false;
  FlagSet fs("qylmqttbroker");
  fs.Bool("version", &version, "print the version and exit");
  fs.String("service", &service, "manage the Windows service (Windows only)");
  fs.String("config", &configPath, "path to the configuration file");
  fs.String("data", &dataDir, "override the data directory");
  fs.String("mqtt", &mqttAddr, "override the MQTT TCP listen address");
  fs.String("mqtt-tls", &tlsAddr, "override the MQTT TLS listen address");
  fs.String("web", &webAddr, "override the dashboard listen address");
  fs.String("log", &logLevel, "override the log level (debug, info, warn, error)");
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::cerr << fs.Usage();
      return 0;
    case FlagSet::Outcome::Error:
      std::cerr << fs.Message() << "\n" << fs.Usage();
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  if (version) {
    std::cout << broker::Build().String() << "\n";
    return 0;
  }
  if (!service.empty()) {
    std::cerr << "error: " << kServiceMessage << "\n";
    return 1;
  }

  // Signals stay captured until shutdown has finished, so a second one cannot cut it short.
  // SIGHUP reloads the configuration; it never ends the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started from here inherits the mask
  StopSignal stop;
  // The running application, once its listeners are open; the reload runs here on the signal
  // thread, never on a network thread, and a stop signal waits until it is done.
  std::mutex appMu;
  App* running = nullptr;
  auto overrides = [&](Config& c) {
    if (!dataDir.empty()) c.DataDir = dataDir;
    if (!mqttAddr.empty()) c.MQTT.TCP = mqttAddr;
    if (!tlsAddr.empty()) c.MQTT.TLS = tlsAddr;
    if (!webAddr.empty()) c.Web.Addr = webAddr;
    if (!logLevel.empty()) c.LogLevel = logLevel;
  };
  std::thread waiter([&] {
    NameThisThread("signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      std::lock_guard lk(appMu);
      if (running == nullptr || !running->Running()) {
        std::cerr << "warning: SIGHUP before the broker is ready: the configuration is not reloaded\n";
        continue;
      }
      auto read = ReadConfig(configPath);
      if (!read) {
        running->log().Error("configuration not reloaded", {{"config", configPath}, {"err", read.error().Text()}});
        continue;
      }
      if (auto w = LogLevelWarning(logLevel, "-log")) read->Warnings.push_back(std::move(*w));
      running->Reload(std::move(*read), overrides);
    }
    stop.Fire();
  });

  auto fail = [&](const std::string& text) {
    std::cerr << "error: " << text << "\n";
    std::cerr.flush();
    std::_Exit(1);  // the signal waiter thread must not keep the process alive
  };

  auto cfg = LoadConfig(configPath);
  if (!cfg) fail(cfg.error().Text());
  overrides(*cfg);
  if (auto w = LogLevelWarning(logLevel, "-log")) cfg->Warnings.push_back(std::move(*w));

  auto app = App::New(std::move(*cfg));
  if (!app) fail(app.error().Text());
  {
    std::lock_guard lk(appMu);
    running = app->get();
  }
  auto st = (*app)->Run(stop);
  if (!st) fail(st.error().Text());
  {
    std::lock_guard lk(appMu);
    running = nullptr;
  }
  app->reset();
  // The waiter has returned from sigwait (the stop signal fired); join it.
  waiter.join();
  return 0;
}

}  // namespace qyl::app
