// The JWT backend: logins carry a signed token (HS256/384/512 or RS256/384/512) whose claims give
// the identity, the superuser flag and the topic rules.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "authn/backend.hpp"
#include "authn/config.hpp"
#include "authn/rulecache.hpp"

namespace qyl::authn {

class JWTBackend final : public Backend, public Verifier {
 public:
  ~JWTBackend() override;

  // The rules cached at login for this identity and client, or none.
  Result<std::vector<Rule>> ACL(std::string_view username, std::string_view clientID) override;
  Status Close() override { return {}; }
  std::string HashFormat() const override { return "plain"; }
  std::string Name() const override { return "jwt"; }
  Result<StoredPassword> Password(std::string_view) override { return StoredPassword{}; }
  // The token is a credential: with "from" "username" the CONNECT user name must not be shown.
  bool UsernameIsCredential() const override { return cfg_.From == "username"; }

  Result<Verdict> Verify(const Credentials& c) override;

  // The effective settings (defaults applied, names normalised).
  const JWTConfig& config() const { return cfg_; }

  struct Key;  // the parsed RSA key, kept out of this header

 private:
  friend Result<std::shared_ptr<JWTBackend>> NewJWTBackend(JWTConfig cfg,
                                                          std::function<std::chrono::system_clock::time_point()> now,
                                                          std::function<ruleCache::Clock::time_point()> cacheNow);
  JWTBackend(JWTConfig cfg, std::function<std::chrono::system_clock::time_point()> now,
             std::function<ruleCache::Clock::time_point()> cacheNow);

  JWTConfig cfg_;
  std::unique_ptr<Key> key_;
  std::function<std::chrono::system_clock::time_point()> now_;
  ruleCache cache_;
};

// `now` and `cacheNow` stand in for the clocks in tests.
Result<std::shared_ptr<JWTBackend>> NewJWTBackend(JWTConfig cfg,
                                                 std::function<std::chrono::system_clock::time_point()> now = {},
                                                 std::function<ruleCache::Clock::time_point()> cacheNow = {});

}  // namespace qyl::authn
