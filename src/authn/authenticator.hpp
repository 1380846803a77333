// The Authenticator: decides MQTT logins and topic rights with one backend.
//
// Logins stay cheap under a reconnect storm: password checks run on a bounded HashPool (a full
// queue refuses the CONNECT at once with "server busy"), concurrent logins with the same
// credentials share one check, verified logins are remembered in a LoginCache, and unknown users
// cost a dummy check through the same pool. At login the user's rules are compiled into a Grant
// that the connection keeps: the check of each PUBLISH walks that short list without a look-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "authn/backend.hpp"
#include "authn/hashpool.hpp"
#include "authn/logincache.hpp"
#include "broker/auth.hpp"
#include "util/logger.hpp"

namespace qyl::authn {

// MQTT 5.0 reason codes of the answers (level 4 gets their return codes).
inline constexpr std::uint8_t kBadCredentials = 0x86;      // return code 4
inline constexpr std::uint8_t kNotAuthorized = 0x87;       // return code 5
inline constexpr std::uint8_t kServerUnavailable = 0x88;   // return code 3
inline constexpr std::uint8_t kServerBusy = 0x89;          // return code 3
inline constexpr std::uint8_t kBadAuthMethod = 0x8C;

struct AuthenticatorOptions {
  std::shared_ptr<HashPool> pool;  // null: a pool of its own, stopped with the authenticator
  LoginCache::Options cache;
};

class ruleTable;

class Authenticator final : public broker::Authenticator, public std::enable_shared_from_this<Authenticator> {
 public:
  // `anonymous` answers whether anonymous clients are allowed now; asked at every decision.
  static std::shared_ptr<Authenticator> New(std::shared_ptr<Backend> backend, std::function<bool()> anonymous,
                                            std::shared_ptr<Logger> log = nullptr, AuthenticatorOptions o = {});
  ~Authenticator() override;

  // Decides in place, password check included: for callers that may block.
  broker::AuthResult Authenticate(const broker::AuthRequest& req) override;
  // Enhanced authentication is not offered: always "Bad authentication method".
  broker::AuthResult Continue(const broker::AuthRequest& req) override;
  // The look-up form, for connections without a grant.
  bool Authorize(std::string_view username, std::string_view clientID, std::string_view topic, bool write) override;
  bool Deferred() const override { return true; }
  void AuthenticateAsync(const broker::AuthRequest& req, broker::AuthDone done) override;

  // Refuses what is still queued ("server unavailable") and stops a pool of its own and the
  // backend's login pool. Nothing
  // queued may complete after the network threads are gone: stop the pool before them.
  void Stop();

  Backend& backend() { return *backend_; }

  // What the logins cost so far.
  struct Counters {
    std::atomic<std::uint64_t> checks{0};     // password hashes checked (known users)
    std::atomic<std::uint64_t> burns{0};      // dummy checks for unknown users
    std::atomic<std::uint64_t> cacheHits{0};  // logins verified from the cache
    std::atomic<std::uint64_t> shared{0};     // logins that waited for an identical check
    std::atomic<std::uint64_t> busy{0};       // CONNECTs refused with "server busy"
  };
  const Counters& counters() const { return counters_; }

 private:
  Authenticator(std::shared_ptr<Backend> backend, std::function<bool()> anonymous, std::shared_ptr<Logger> log,
                AuthenticatorOptions o);

  // A login that needs its password checked.
  struct Attempt {
    std::string username, password, clientID;
    std::string stored;
    bool found = false;
    LoginCache::Digest digest{};
  };
  struct Waiter {
    Attempt attempt;
    broker::AuthDone done;
  };
  using Prepared = std::variant<broker::AuthResult, Attempt>;

  // What needs no backend: an authentication method, an anonymous login.
  std::optional<broker::AuthResult> early(const broker::AuthRequest& req) const;
  // The whole decision, backend look-ups included (Authenticate without the marks).
  broker::AuthResult login(const broker::AuthRequest& req);
  broker::AuthResult verify(const broker::AuthRequest& req);
  // Looks the user up and consults the cache.
  Prepared prepare(const broker::AuthRequest& req);
  bool check(const Attempt& a);
  broker::AuthResult conclude(const Attempt& a, bool ok);
  std::unique_ptr<broker::Grant> grantFor(std::string_view identity, std::vector<Rule> rules, std::uint64_t version);
  // Runs the attempt's check on the pool, shared with identical attempts already waiting.
  void submitCheck(Attempt a, broker::AuthDone done);
  bool expensive() const { return expensive_; }

  std::shared_ptr<Backend> backend_;
  Verifier* verifier_ = nullptr;
  std::shared_ptr<const std::function<bool()>> anonymous_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<HashPool> pool_;
  bool ownPool_ = false;
  std::string format_;
  bool expensive_ = false;
  LoginCache cache_;
  std::shared_ptr<HashPool> loginPool_;  // the backend's own, or null
  std::shared_ptr<ruleTable> rules_;     // the compiled rules connections share
  bool hideUsername_ = false;
  Counters counters_;
  std::atomic<bool> stopped_{false};

  std::mutex flightsMu_;
  std::unordered_map<std::string, std::vector<Waiter>> flights_;  // by digest
};

// A dummy check costing about what a real one of the format costs; the result is discarded.
void burn(std::string_view format, std::string_view password);

// Whether a check of the format costs real CPU time (bcrypt, PBKDF2).
bool expensiveFormat(std::string_view format);

}  // namespace qyl::authn
