// The HTTP backend: every login is asked of an outside service (GET or POST), which answers allow
// or deny, optionally with a superuser flag and topic rules.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "authn/backend.hpp"
#include "authn/config.hpp"
#include "authn/hashpool.hpp"
#include "authn/rulecache.hpp"

namespace qyl::authn {

// Requests to the service at once; more logins wait in a short queue, then get "server busy".
inline constexpr unsigned kHTTPConnections = 8;
// The most of an answer read.
inline constexpr std::size_t kMaxHTTPBody = 1048576;

class HTTPBackend final : public Backend, public Verifier {
 public:
  ~HTTPBackend() override;

  // The rules cached at login for this identity and client, or none.
  Result<std::vector<Rule>> ACL(std::string_view username, std::string_view clientID) override;
  Status Close() override;
  std::string HashFormat() const override { return "plain"; }
  std::string Name() const override { return "http"; }
  Result<StoredPassword> Password(std::string_view) override { return StoredPassword{}; }
  std::shared_ptr<HashPool> LoginPool() const override { return pool_; }

  Result<Verdict> Verify(const Credentials& c) override;

  // The effective settings (defaults applied, names normalised).
  const HTTPConfig& config() const { return cfg_; }

  struct Answer {
    bool allow = false;
    bool superuser = false;
    std::vector<Rule> rules;
  };

 private:
  friend Result<std::shared_ptr<HTTPBackend>> NewHTTPBackend(HTTPConfig cfg,
                                                            std::function<ruleCache::Clock::time_point()> cacheNow);
  HTTPBackend(HTTPConfig cfg, std::function<ruleCache::Clock::time_point()> cacheNow);
  Result<Answer> ask(const std::string& address, const Credentials& c) const;

  HTTPConfig cfg_;
  std::vector<std::string> headers_;  // "Name: value", names canonical, after the defaults
  ruleCache cache_;
  std::shared_ptr<HashPool> pool_;
};

// `cacheNow` stands in for the rule cache's clock in tests.
Result<std::shared_ptr<HTTPBackend>> NewHTTPBackend(HTTPConfig cfg,
                                                   std::function<ruleCache::Clock::time_point()> cacheNow = {});

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string queryEscape(std::string_view s);

}  // namespace qyl::authn
