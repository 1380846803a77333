// The "mqttAuth" settings of config.json, and the factory that builds a backend from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authn/backend.hpp"
#include "util/error.hpp"

namespace qyl::store {
class Store;
}

namespace qyl::authn {

struct SQLConfig {
  std::string DSN, PasswordQuery, ACLQuery, PasswordHash;
  bool operator==(const SQLConfig&) const = default;
};

struct CSVConfig {
  std::string UsersFile, ACLFile, PasswordHash;
  bool operator==(const CSVConfig&) const = default;
};

struct JWTConfig {
  std::string From, Algorithm, Secret, PublicKeyFile, Issuer, Audience;
  std::map<std::string, std::string> VerifyClaims;
  std::int64_t ClockSkewSeconds = 0;
  bool operator==(const JWTConfig&) const = default;
};

struct HTTPConfig {
  std::string URL, Method, ACLURL;
  std::map<std::string, std::string> Headers;
  std::int64_t TimeoutSeconds = 0, CacheSeconds = 0;
  bool operator==(const HTTPConfig&) const = default;
};

struct Config {
  std::string Backend;  // blank: "internal"
  std::optional<SQLConfig> SQL;
  std::optional<CSVConfig> CSV;
  std::optional<JWTConfig> JWT;
  std::optional<HTTPConfig> HTTP;

  // The trimmed, lower-cased backend name; "internal" when blank.
  std::string Name() const;
  // A deep copy (the record holds no shared parts).
  Config Clone() const { return *this; }
  bool operator==(const Config&) const = default;
};

// Unknown keys are ignored; a value of the wrong type is an error naming the key.
Result<Config> ConfigFromJSON(const nlohmann::ordered_json& j);
// Empty strings, zero numbers, empty maps and absent sections are left out.
nlohmann::ordered_json ConfigToJSON(const Config& c);

// The backend the settings name; an absent configuration builds the internal backend.
Result<std::shared_ptr<Backend>> Build(const Config* c, std::shared_ptr<store::Store> store);
// The backend names offered to administrators, in order.
const std::vector<std::string>& Backends();
// The backend's own Probe when it has one.
Status Probe(Backend& b);

}  // namespace qyl::authn
