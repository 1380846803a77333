// The start-up configuration file (config.json): its record, loading with defaults, the
// administrator password settlement and the atomic write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace qyl::app {

struct AuthSection {
  std::string Username = "admin";
  std::string Password;      // plaintext to install; hashed and cleared at start
  std::string PasswordHash;  // the stored hash format of auth::HashPassword
};

struct MQTTSection {
  std::string TCP = ":1883";
  std::string TLS = ":8883";
};

struct WebSection {
  std::string Addr = ":8567";
  std::string TLSAddr;
  // Addresses of reverse proxies whose X-Forwarded-For is believed (its last entry).
  std::vector<std::string> TrustedProxies;
  // Origins (scheme://host[:port]) whose pages may open MQTT over WebSocket; empty: any.
  std::vector<std::string> MQTTOrigins;
  // Connection bounds of the dashboard servers; absent keys keep the web server's defaults
  // (1024, 64 per address with 0 for no such bound, 10 s).
  std::optional<std::int64_t> MaxConnections;
  std::optional<std::int64_t> MaxConnectionsPerAddress;
  std::optional<std::int64_t> HeaderTimeoutSeconds;
};

struct TLSSection {
  std::string Cert;
  std::string Key;
  bool SelfSigned = true;
  std::vector<std::string> Hosts{"localhost", "127.0.0.1", "::1"};
};

// Memory bounds of queued messages in bytes; absent keys keep the broker's defaults, 0 lifts a
// bound.
struct LimitsSection {
  std::optional<std::int64_t> MaxQueuedBytes;    // one session's queue
  std::optional<std::int64_t> MaxOutgoingBytes;  // one connection's unsent packets
  std::optional<std::int64_t> MemoryBudget;      // all queues of the broker together
  std::optional<std::int64_t> MaxConnectBytes;   // one CONNECT, before the login
  std::optional<std::int64_t> PreLoginBudget;    // all connections not yet logged in together
};

// Thread counts; 0 sizes the pool from the CPUs the process may use (its affinity mask and
// cgroup CPU quota).
struct ThreadsSection {
  unsigned Network = 0;  // MQTT network threads; 0: one per CPU
  unsigned Hashing = 0;  // password-hashing threads; 0: half the CPUs, at least one
};

struct Config {
  std::string DataDir = "data";
  AuthSection Auth;
  MQTTSection MQTT;
  WebSection Web;
  TLSSection TLS;
  std::string LogLevel = "info";
  std::string LogFormat = "text";
  bool Persistence = true;
  // With persistence: acknowledge a QoS 1/2 message that had to be stored (retained, or queued
  // for an offline persistent session) only once it is committed to broker.db.
  bool DurableAcks = false;
  LimitsSection Limits;
  ThreadsSection Threads;
  // Kept as read (a JSON object) until their own records exist; null = absent.
  std::shared_ptr<const nlohmann::ordered_json> SMTP;
  std::string UpdateEndpoint;
  // "geoip": {"sources": {registry name: address}}: where the country database is downloaded
  // from; registries left out keep their own servers (a local mirror serves offline sites).
  std::map<std::string, std::string> GeoSources;
  std::shared_ptr<const nlohmann::ordered_json> MQTTAuth;

  // Not stored. The path the configuration was loaded from.
  std::string ConfigPath;
  // Not stored. What the file holds that is ignored (unknown keys, values outside their set),
  // one text each, for the start-up and reload logs.
  std::vector<std::string> Warnings;
  // Not stored. Set when loading generated the initial administrator password: the file that
  // holds it, for the start-up log (the password itself is never logged).
  std::string InitialPasswordFile;

  // Data-directory files: "broker.db" and "users.json".
  std::string DatabasePath() const;
  std::string StorePath() const;
};

// Name of the file in the data directory that receives a generated administrator password.
inline constexpr const char* kInitialPasswordFile = "admin-password.txt";

// Reads the file at path (written with defaults when missing), normalises it, and settles the
// administrator password. The result's ConfigPath is path.
Result<Config> LoadConfig(const std::string& path);

// Reads and normalises the file at path without touching it (no defaults written, no password
// settled): the configuration a reload compares with the running one.
Result<Config> ReadConfig(const std::string& path);

// The keys of doc this program does not read, by path ("mqtt.tpc"), and the log level and format
// outside their sets, one warning text each, in the order of the file.
std::vector<std::string> ConfigWarnings(const nlohmann::ordered_json& doc);

// A warning for a log level outside "debug", "info", "warn", "error" (which is then taken as
// info), named `where` ("logLevel", "-log"); nothing for an accepted one.
std::optional<std::string> LogLevelWarning(const std::string& level, const std::string& where);

// The settings that differ between a and b and take effect only at the next start, by path
// ("mqtt.tcp", "dataDir"), in the order of the file.
std::vector<std::string> RestartOnlyChanges(const Config& a, const Config& b);

// Writes the configuration to path atomically (path + ".tmp", then rename), mode 0600.
Status SaveConfig(const std::string& path, const Config& cfg);

// Fills derived defaults: data directory, certificate paths, host list, log level and format.
void normalise(Config& cfg);

// Settles the administrator account: default user name, hashing a plaintext password, and a
// generated initial password when none is configured; saves to path when anything changed.
Status resolveAuth(Config& cfg, const std::string& path);

// dir joined with name, cleaned ("./data/" + "x" gives "data/x").
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace qyl::app
