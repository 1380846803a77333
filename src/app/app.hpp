// The application: owns every part, opens the listeners, runs until the stop signal, shuts down
// in a fixed order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/authadmin.hpp"
#include "app/config.hpp"
#include "app/configstore.hpp"
#include "app/credentials.hpp"
#include "access/guard.hpp"
#include "app/journal.hpp"
#include "geoip/update.hpp"
#include "authn/backend.hpp"
#include "authn/hashpool.hpp"
#include "bridge/manager.hpp"
#include "broker/broker.hpp"
#include "net/netpool.hpp"
#include "net/tls.hpp"
#include "persist/sqlite.hpp"
#include "store/store.hpp"
#include "update/update.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "web/server.hpp"

namespace qyl::app {

namespace asio = boost::asio;

// Fires once; Wait blocks the calling (main) thread until then.
class StopSignal {
 public:
  void Fire();
  void Wait();
  bool Fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

class App {
 public:
  static Result<std::unique_ptr<App>> New(Config cfg);
  ~App();

  // Starts everything, waits for the stop signal, shuts down.
  Status Run(StopSignal& stop);
  // Runs its body at most once.
  void Close();

  // Applies a configuration read again from the file (`read`, as the file holds it; `overrides`
  // puts the command line's settings over it): log level and format, the MQTT TLS listener's
  // certificate for new connections, and the MQTT authentication section when it changed. Logs
  // what was applied and what needs a restart. A configuration that cannot be applied in full
  // (an invalid authentication section, a certificate that does not load) changes nothing.
  // Called from the signal thread only, never before Run has opened the listeners.
  void Reload(Config read, const std::function<void(Config&)>& overrides);
  // True from the end of Run's start-up until Close.
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // `tls` is the server configuration of a "tls" listener; null for "tcp".
  Status serveMQTT(const std::string& kind, const std::string& addr, std::shared_ptr<net::TlsContext> tls = nullptr);
  // The TLS server configuration of the certificate settings (made self-signed when allowed).
  Result<std::shared_ptr<net::TlsContext>> buildTLS();
  // Serves the dashboard and the REST API at addr; HTTPS when tls is set.
  Status serveWeb(const std::string& addr, std::shared_ptr<net::TlsContext> tls = nullptr);
  void logBanner();

  broker::Broker& broker() { return *broker_; }
  bridge::Manager& bridges() { return *bridges_; }
  update::Checker& updates() { return *updates_; }
  // The database; null when persistence is off.
  persist::SQLite* database() { return db_.get(); }
  // The journal policy (the writer exists only with the database). Days and rows beyond what
  // can mean anything are taken as the largest accepted values.
  void SetJournalPolicy(bool enabled, std::int64_t rows, std::int64_t days);
  static journalWriter::Policy journalPolicy(bool enabled, std::int64_t rows, std::int64_t days);
  Logger& log() { return *log_; }
  access::Guard& guard() { return *guard_; }
  store::Store& settings() { return *store_; }
  // Exists from New until Close.
  geoip::Store& countries() { return *geo_; }
  // Hands the country database in use (or none) to the guard.
  void applyGeoDB();
  // The actual addresses of the open MQTT listeners, in opening order.
  std::vector<std::string> ListenerAddrs() const;
  // The actual addresses of the dashboard servers, in opening order.
  std::vector<std::string> WebAddrs() const { return webAddrs_; }
  web::Server& webServer() { return *web_; }
  authAdmin& authAdministration() { return *authAdmin_; }

 private:
  friend class authAdmin;
  App() = default;
  struct Listener {
    std::string kind;
    std::string addr;
    // One per network thread, all on the same listening socket: each thread accepts the
    // connections it will serve, so a connect never crosses threads.
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    bool secure = false;
    // The server configuration; a reload replaces it for the connections accepted after.
    std::atomic<std::shared_ptr<net::TlsContext>> tls;
    asio::ip::tcp protocol = asio::ip::tcp::v4();  // of the listening address, for TLS sockets
  };
  void acceptLoop(Listener* l, std::size_t i);  // i: the acceptor, and network thread, to accept on
  void acceptWaiting(Listener* l, std::size_t i);
  void accepted(Listener* l, std::size_t i, int fd, std::string remote);
  // Opens broker.db in the data directory and restores the broker's state from it.
  Status openDatabase();
  Status installAuthenticator();
  // An authenticator over the backend, with the broker's anonymous-access option read anew at
  // each login.
  std::shared_ptr<broker::Authenticator> makeAuthenticator(std::shared_ptr<authn::Backend> backend);
  // Hands every MQTT login's outcome to the guard, in order, off the network threads.
  void watchAuthFailures();
  // The guard's ban callback: logs the ban and announces it as a "banned" event.
  void announceBan(const std::string& addr, Time until, int failures);

  Config cfg_;
  std::shared_ptr<Logger> log_;
  // Declared before the broker: destroyed after it.
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<broker::Broker> broker_;
  std::shared_ptr<authn::Backend> authBackend_;  // replaced under authAdmin_'s lock
  std::shared_ptr<authAdmin> authAdmin_;
  std::shared_ptr<authn::HashPool> hashPool_;
  std::shared_ptr<persist::SQLite> db_;
  std::unique_ptr<journalWriter> journal_;
  std::unique_ptr<bridge::Manager> bridges_;
  std::shared_ptr<update::Checker> updates_;
  std::unique_ptr<configStore> config_;
  std::shared_ptr<Credentials> account_;
  std::shared_ptr<access::Guard> guard_;
  std::unique_ptr<geoip::Store> geo_;  // after the guard: destroyed first, its task ended
  std::jthread guardUpkeep_;
  std::unique_ptr<net::NetPool> pool_;
  // Declared after the network threads: its listening sockets go before their io_contexts.
  std::shared_ptr<web::Server> web_;
  std::vector<std::string> webAddrs_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<int> acceptLoops_{0};
  std::atomic<bool> running_{false};
  // The certificate and key files as the TLS listener loaded them: a reload swaps the context
  // only when they changed.
  std::string tlsLoaded_;
  std::once_flag closeOnce_;
};

std::shared_ptr<Logger> newLogger(const Config& cfg);
// Copies the memory bounds set in config.json into the broker options.
void applyLimits(const LimitsSection& l, broker::Options& o);

// The entry point: parses `args` (without the program name), answers -version / -service,
// runs the application until SIGINT or SIGTERM (SIGHUP reloads the configuration). Returns the
// exit status.
int Main(const std::vector<std::string>& args);

}  // namespace qyl::app
