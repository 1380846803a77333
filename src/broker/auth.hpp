// The contract through which the broker authenticates and authorises clients.
#pragma once

#include <cstdint>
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

struct AuthResult {
  std::uint8_t Reason = 0;  // 0 = success, otherwise the CONNECT refusal code
  bool Continue = false;
  std::string AuthData;
  std::string Identity;  // empty: the user name serves as identity
  bool Superuser = false;
};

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
};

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
