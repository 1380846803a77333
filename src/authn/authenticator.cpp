#include "authn/authenticator.hpp"

#include <crypt.h>

#include <cstring>

#include "auth/backendpassword.hpp"
#include "auth/password.hpp"
#include "mqtt/topic.hpp"
#include "store/document.hpp"

namespace qyl::authn {

using broker::AuthRequest;
using broker::AuthResult;

namespace {

AuthResult answer(std::uint8_t reason) {
  AuthResult r;
  r.Reason = reason;
  return r;
}

// The anonymous client's rights: every topic or filter outside "$". A subscription's shared filter
// is judged by its filter proper, as rule lists judge it: "$share/g/t" is open, "$share/g/$SYS/#"
// is not.
bool anonymousMay(std::string_view topic, bool write) {
  const std::string_view t = write ? topic : mqtt::ParseShared(topic).filter;
  return t.empty() ? !topic.starts_with('$') : t.front() != '$';
}

// The anonymous client's grant, while anonymous access is on.
class anonymousGrant final : public broker::Grant {
 public:
  explicit anonymousGrant(std::shared_ptr<const std::function<bool()>> allowed) : allowed_(std::move(allowed)) {}
  bool Allows(std::string_view topic, bool write, std::string_view) override {
    return (*allowed_)() && anonymousMay(topic, write);
  }

 private:
  std::shared_ptr<const std::function<bool()>> allowed_;
};

}  // namespace

// A login's rules compiled for its identity, shared by every connection of that identity that
// got the same rules: thousands of devices under one account hold one copy.
struct sharedRules {
  std::shared_ptr<ruleTable> table;  // where it is kept, for the next compilation
  std::string identity;
  std::uint64_t version;     // of the backend's rules when compiled; 0: never recompiled
  std::vector<Rule> source;  // to recognise the same rules at the next login
  CompiledRules compiled;
};

// The compiled rules of each identity, held weakly: they live as long as a connection uses them.
class ruleTable : public std::enable_shared_from_this<ruleTable> {
 public:
  explicit ruleTable(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  Backend& backend() { return *backend_; }

  // The identity's compiled rules: the kept ones when they are alive and came from the same
  // rules and version, else newly compiled ones, kept from now on.
  std::shared_ptr<const sharedRules> intern(std::string_view identity, std::uint64_t version, std::vector<Rule> rules) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(identity);
    if (it != kept_.end()) {
      auto shared = it->second.lock();
      if (shared && shared->version == version && shared->source == rules) return shared;
    }
    CompiledRules compiled(rules, identity);
    auto shared = std::make_shared<const sharedRules>(
        sharedRules{shared_from_this(), std::string(identity), version, std::move(rules), std::move(compiled)});
    if (it != kept_.end()) {
      it->second = shared;
      return shared;
    }
    // Identities whose connections have all gone leave expired entries: swept when the table
    // has doubled since the last sweep.
    if (kept_.size() >= sweepAt_) {
      std::erase_if(kept_, [](const auto& e) { return e.second.expired(); });
      sweepAt_ = std::max<std::size_t>(1024, 2 * kept_.size());
    }
    kept_.emplace(std::string(identity), shared);
    return shared;
  }

 private:
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<Backend> backend_;
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const sharedRules>, textHash, std::equal_to<>> kept_;
  std::size_t sweepAt_ = 1024;
};

namespace {

// A logged-in user's rules and its client identifier. When the backend's version moves on (a
// user or rule changed), the rules are compiled again from memory at the next check, and shared
// again with the identity's other connections.
class ruleGrant final : public broker::Grant {
 public:
  explicit ruleGrant(std::shared_ptr<const sharedRules> rules) : rules_(std::move(rules)) {}

  // Called on the connection's own thread only; the shared part is never changed.
  bool Allows(std::string_view topic, bool publish, std::string_view clientID) override {
    if (rules_->version != 0) {
      ruleTable& t = *rules_->table;
      const std::uint64_t v = t.backend().Version();
      if (v != rules_->version) {
        auto rules = t.backend().CachedACL(rules_->identity, clientID);
        rules_ = t.intern(rules_->identity, v, rules ? std::move(*rules) : rules_->source);
      }
    }
    return rules_->compiled.Allows(topic, publish, clientID);
  }

 private:
  std::shared_ptr<const sharedRules> rules_;
};

std::string normalFormat(std::string_view f) { return store::lowerASCII(store::trimBlanks(f)); }

// The fixed dummy hash of the PBKDF2 burn: 210000 iterations, a salt of 16 zero bytes and a key
// of 32 zero bytes.
constexpr std::string_view kDummyPBKDF2 =
    "pbkdf2-sha256$210000$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A bcrypt hash of cost 10 of a fixed ten-character text, made once.
const std::string& dummyBcrypt() {
  static const std::string hash = [] {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) return std::string();
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* h = crypt_r("qyl-dummy!", setting, &data);
    return h && h[0] != '*' ? std::string(h) : std::string();
  }();
  return hash;
}

}  // namespace

bool expensiveFormat(std::string_view format) {
  const std::string f = normalFormat(format);
  return f == "bcrypt" || f == "pbkdf2" || f == "pbkdf2-sha256";
}

void burn(std::string_view format, std::string_view password) {
  const std::string f = normalFormat(format);
  if (f == "bcrypt") {
    (void)auth::verifyPassword("bcrypt", dummyBcrypt(), password);
  } else if (f == "pbkdf2" || f == "pbkdf2-sha256") {
    (void)auth::VerifyPassword(kDummyPBKDF2, password);
  } else {
    (void)auth::sha256Sum(password);
  }
}

// ---------------------------------------------------------------- construction

std::shared_ptr<Authenticator> Authenticator::New(std::shared_ptr<Backend> backend, std::function<bool()> anonymous,
                                                  std::shared_ptr<Logger> log, AuthenticatorOptions o) {
  return std::shared_ptr<Authenticator>(
      new Authenticator(std::move(backend), std::move(anonymous), std::move(log), std::move(o)));
}

Authenticator::Authenticator(std::shared_ptr<Backend> backend, std::function<bool()> anonymous,
                             std::shared_ptr<Logger> log, AuthenticatorOptions o)
    : backend_(std::move(backend)),
      verifier_(dynamic_cast<Verifier*>(backend_.get())),
      anonymous_(std::make_shared<const std::function<bool()>>(anonymous ? std::move(anonymous)
                                                                          : std::function<bool()>([] { return false; }))),
      log_(log ? std::move(log) : DefaultLogger()),
      pool_(std::move(o.pool)),
      format_(backend_->HashFormat()),
      expensive_(expensiveFormat(format_)),
      cache_(std::move(o.cache)),
      loginPool_(backend_->LoginPool()),
      rules_(std::make_shared<ruleTable>(backend_)),
      hideUsername_(backend_->UsernameIsCredential()) {
  if (!pool_) {
    pool_ = std::make_shared<HashPool>();
    ownPool_ = true;
  }
}

Authenticator::~Authenticator() { Stop(); }

void Authenticator::Stop() {
  stopped_.store(true, std::memory_order_release);
  if (ownPool_) pool_->Stop();
  if (loginPool_) loginPool_->Stop();
}

// ---------------------------------------------------------------- authentication

std::optional<AuthResult> Authenticator::early(const AuthRequest& req) const {
  if (!req.AuthMethod.empty()) return answer(kBadAuthMethod);
  const bool anonymous = verifier_ ? req.Username.empty() && req.Password.empty() : req.Username.empty();
  if (!anonymous) return std::nullopt;
  if (!(*anonymous_)()) return answer(kNotAuthorized);
  AuthResult r;
  r.Access = std::make_unique<anonymousGrant>(anonymous_);
  return r;
}

AuthResult Authenticator::verify(const AuthRequest& req) {
  auto v = verifier_->Verify(Credentials{req.Username, req.Password, req.ClientID, req.Remote});
  if (!v) {
    log_->Warn("mqtt credential rejected", {{"backend", backend_->Name()}, {"client", req.ClientID}, {"err", v.error().Text()}});
    return answer(kBadCredentials);
  }
  if (!v->OK) return answer(kBadCredentials);
  AuthResult r;
  r.Identity = v->Identity;
  r.Superuser = v->Superuser;
  if (!r.Superuser) r.Access = grantFor(r.Identity, std::move(v->Rules), 0);
  return r;
}

Authenticator::Prepared Authenticator::prepare(const AuthRequest& req) {
  auto pw = backend_->Password(req.Username);
  if (!pw) {
    // The backend failed, not the client: no failed login.
    log_->Error("auth backend password lookup failed", {{"backend", backend_->Name()}, {"err", pw.error().Text()}});
    return answer(kServerUnavailable);
  }
  Attempt a;
  a.username = req.Username;
  a.password = req.Password;
  a.clientID = req.ClientID;
  a.found = pw->found;
  a.stored = std::move(pw->value);
  // Unknown users get a digest of their own kind, which is never cached.
  a.digest = LoginCache::digest(req.Username, a.found ? std::string_view(a.stored) : std::string_view("\0", 1),
                                req.Password);
  if (a.found && cache_.hit(a.username, a.digest)) {
    counters_.cacheHits.fetch_add(1, std::memory_order_relaxed);
    return conclude(a, true);
  }
  return a;
}

bool Authenticator::check(const Attempt& a) {
  if (!a.found) {
    counters_.burns.fetch_add(1, std::memory_order_relaxed);
    burn(format_, a.password);
    return false;
  }
  counters_.checks.fetch_add(1, std::memory_order_relaxed);
  return auth::verifyPassword(format_, a.stored, a.password);
}

AuthResult Authenticator::conclude(const Attempt& a, bool ok) {
  if (!ok) return answer(kBadCredentials);
  cache_.put(a.username, a.digest);
  const std::uint64_t version = backend_->Version();  // before the rules: a change in between recompiles
  auto rules = backend_->ACL(a.username, a.clientID);
  if (!rules) {
    log_->Error("auth backend acl lookup failed", {{"backend", backend_->Name()}, {"err", rules.error().Text()}});
    return answer(kServerUnavailable);
  }
  AuthResult r;
  r.Identity = a.username;
  r.Access = grantFor(a.username, std::move(*rules), version);
  return r;
}

std::unique_ptr<broker::Grant> Authenticator::grantFor(std::string_view identity, std::vector<Rule> rules,
                                                       std::uint64_t version) {
  return std::make_unique<ruleGrant>(rules_->intern(identity, version, std::move(rules)));
}

AuthResult Authenticator::Authenticate(const AuthRequest& req) {
  AuthResult r = login(req);
  r.HideUsername = hideUsername_;
  return r;
}

AuthResult Authenticator::login(const AuthRequest& req) {
  if (auto r = early(req)) return std::move(*r);
  if (verifier_) return verify(req);
  Prepared p = prepare(req);
  if (auto* r = std::get_if<AuthResult>(&p)) return std::move(*r);
  const Attempt& a = std::get<Attempt>(p);
  return conclude(a, check(a));
}

AuthResult Authenticator::Continue(const AuthRequest&) { return answer(kBadAuthMethod); }

void Authenticator::AuthenticateAsync(const AuthRequest& req, broker::AuthDone done) {
  if (hideUsername_) {
    done = [inner = std::move(done)](AuthResult r) mutable {
      r.HideUsername = true;
      inner(std::move(r));
    };
  }
  if (stopped_.load(std::memory_order_acquire)) return done(answer(kServerUnavailable));
  if (auto r = early(req)) return done(std::move(*r));
  if (verifier_ || !backend_->InMemory()) {
    // Look-ups that may block go to a pool whole: the backend's own when it waits on a database
    // or service (sized to its connections), else the hashing pool (signature checks).
    auto self = shared_from_this();
    auto pending = std::make_shared<broker::AuthDone>(std::move(done));
    HashPool::Job job = [self, req, pending](bool cancelled) {
      (*pending)(cancelled ? answer(kServerUnavailable) : self->login(req));
    };
    HashPool& pool = loginPool_ ? *loginPool_ : *pool_;
    if (!pool.TrySubmit(job)) {
      counters_.busy.fetch_add(1, std::memory_order_relaxed);
      (*pending)(answer(kServerBusy));
    }
    return;
  }
  Prepared p = prepare(req);
  if (auto* r = std::get_if<AuthResult>(&p)) return done(std::move(*r));
  Attempt& a = std::get<Attempt>(p);
  if (!expensive()) return done(conclude(a, check(a)));
  submitCheck(std::move(a), std::move(done));
}

void Authenticator::submitCheck(Attempt a, broker::AuthDone done) {
  const std::string key(reinterpret_cast<const char*>(a.digest.data()), a.digest.size());
  {
    std::lock_guard lk(flightsMu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      counters_.shared.fetch_add(1, std::memory_order_relaxed);
      it->second.push_back(Waiter{std::move(a), std::move(done)});
      return;
    }
    flights_[key].push_back(Waiter{std::move(a), std::move(done)});
  }
  auto takeWaiters = [this, key] {
    std::lock_guard lk(flightsMu_);
    auto node = flights_.extract(key);
    return node ? std::move(node.mapped()) : std::vector<Waiter>{};
  };
  auto self = shared_from_this();
  HashPool::Job job = [self, key, takeWaiters](bool cancelled) {
    // The first waiter's attempt stands for all: they share user, stored hash and password.
    Attempt first;
    {
      std::lock_guard lk(self->flightsMu_);
      auto it = self->flights_.find(key);
      if (it != self->flights_.end() && !it->second.empty()) first = it->second.front().attempt;
    }
    const bool ok = !cancelled && self->check(first);
    for (Waiter& w : takeWaiters())
      w.done(cancelled ? answer(kServerUnavailable) : self->conclude(w.attempt, ok));
  };
  if (!pool_->TrySubmit(job)) {
    for (Waiter& w : takeWaiters()) {
      counters_.busy.fetch_add(1, std::memory_order_relaxed);
      w.done(answer(kServerBusy));
    }
  }
}

// ---------------------------------------------------------------- authorisation

bool Authenticator::Authorize(std::string_view username, std::string_view clientID, std::string_view topic, bool write) {
  if (username.empty()) return (*anonymous_)() && anonymousMay(topic, write);
  auto rules = backend_->ACL(username, clientID);
  if (!rules) {
    log_->Error("auth backend acl lookup failed", {{"backend", backend_->Name()}, {"err", rules.error().Text()}});
    return false;
  }
  return decide(*rules, username, clientID, topic, write);
}

}  // namespace qyl::authn
