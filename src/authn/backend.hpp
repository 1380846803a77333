// The contract every MQTT authentication backend fulfils, and its two optional abilities.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authn/rule.hpp"
#include "util/error.hpp"

namespace qyl::authn {

class HashPool;

// What a verifying backend receives.
struct Credentials {
  std::string Username;
  std::string Password;
  std::string ClientID;
  std::string Remote;
};

// What a verifying backend answers.
struct Verdict {
  bool OK = false;
  std::string Identity;
  bool Superuser = false;
  std::vector<Rule> Rules;
};

// The stored password form of a user; found is false for unknown or disabled users.
struct StoredPassword {
  std::string value;
  bool found = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The rules for this user and client in evaluation order; an empty list denies everything.
  virtual Result<std::vector<Rule>> ACL(std::string_view username, std::string_view clientID) = 0;
  virtual Status Close() = 0;
  // The format name of the values Password returns ("plain", "sha256", "bcrypt", "pbkdf2", ...).
  virtual std::string HashFormat() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<StoredPassword> Password(std::string_view username) = 0;

  // ---- what the authenticator uses to keep logins cheap

  // True when Password and ACL answer from memory without blocking, so they may run on a
  // network thread.
  virtual bool InMemory() const { return false; }
  // Changes whenever users or rules change (0: never tracked). A connection compares it with the
  // value its rules were compiled at.
  virtual std::uint64_t Version() const { return 0; }
  // The rules from memory, without touching files or services; nullopt when the backend cannot
  // answer that way (the compiled rules then stay as they were).
  virtual std::optional<std::vector<Rule>> CachedACL(std::string_view, std::string_view) { return std::nullopt; }
  // True when the CONNECT user name carries a credential (a token): it is then never shown in
  // events or logs, the identity stands in for it.
  virtual bool UsernameIsCredential() const { return false; }
  // A pool of the backend's own, sized to its connection limit, for logins that wait on a
  // database or service; null: the authenticator's pool.
  virtual std::shared_ptr<HashPool> LoginPool() const { return nullptr; }
};

// A backend that decides logins itself; its Password is never consulted.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Result<Verdict> Verify(const Credentials& c) = 0;
};

// A backend with a cheap reachability test.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual Status Probe() = 0;
};

}  // namespace qyl::authn
