// The contract through which the broker authenticates and authorises clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qyl::broker {

struct AuthRequest {
  std::string ClientID;
  std::string Username;
  std::string Password;  // bytes
  std::string Remote;
  std::string Listener;
  std::uint8_t Version = 0;
  std::string AuthMethod;
  std::string AuthData;  // bytes
};

// What an authenticator prepared for one login (its access rules, compiled): the connection keeps
// it and asks it instead of the authenticator, so the check of each PUBLISH needs no look-up.
// Used only on the connection's own thread. The connection passes its client identifier with each
// question, so that a grant, kept for as long as the connection, need not hold a copy.
class Grant {
 public:
  virtual ~Grant() = default;
  // publish = true for publishing, false for subscribing (a filter, possibly shared). `clientID`
  // is that of the login the grant was made for.
  virtual bool Allows(std::string_view topic, bool publish, std::string_view clientID) = 0;
};

struct AuthResult {
  std::uint8_t Reason = 0;  // 0 = success, otherwise the CONNECT refusal code
  bool Continue = false;
  std::string AuthData;
  std::string Identity;  // empty: the user name serves as identity
  bool Superuser = false;
  std::unique_ptr<Grant> Access;  // null: the connection asks Authorize
  // The CONNECT user name is a credential (a token): events, logs and the session show the
  // identity instead, and a refusal shows no user name.
  bool HideUsername = false;
};

// Receives the answer of a deferred authentication, exactly once, on any thread.
using AuthDone = std::move_only_function<void(AuthResult)>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual AuthResult Authenticate(const AuthRequest& req) = 0;
  // publish = true for publishing, false for subscribing.
  virtual bool Authorize(std::string_view identity, std::string_view clientID, std::string_view topic,
                         bool publish) = 0;
  virtual AuthResult Continue(const AuthRequest& req) = 0;
  // True when a call may block (network or database look-ups): the broker then runs it on its
  // worker pool instead of the connection's network thread.
  virtual bool Blocking() const { return false; }
  // True when CONNECTs go through AuthenticateAsync: the authenticator then runs slow checks on a
  // bounded pool of its own and may refuse at once when that pool is saturated.
  virtual bool Deferred() const { return false; }
  // Never blocks the caller; `done` may run before it returns.
  virtual void AuthenticateAsync(const AuthRequest& req, AuthDone done) { done(Authenticate(req)); }
};

// The outcome of one login, reported by the handshake the moment it is known. Outages of the user
// source ("server unavailable", "server busy") are no outcome and are not reported.
struct LoginReport {
  std::string Remote;
  std::string Listener;
  std::string Username;
  bool OK = false;
};
// Called on the connection's network thread: it must not block.
using LoginHook = std::function<void(const LoginReport&)>;

// Admits everyone: the user name is the identity and every action is allowed.
class AllowAll final : public Authenticator {
 public:
  AuthResult Authenticate(const AuthRequest& req) override {
    AuthResult r;
    r.Identity = req.Username;
    return r;
  }
  bool Authorize(std::string_view, std::string_view, std::string_view, bool) override { return true; }
  AuthResult Continue(const AuthRequest&) override { return {}; }
};

}  // namespace qyl::broker
