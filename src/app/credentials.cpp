#include "app/credentials.hpp"

#include "auth/password.hpp"

namespace qyl::app {

std::string Credentials::Username() const {
  std::lock_guard lock(mu_);
  return username_;
}

bool Credentials::VerifyPassword(std::string_view password) const {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    hash = hash_;
  }
  return auth::VerifyPassword(hash, password);
}

Status Credentials::SetPassword(std::string_view password) {
  // Hashing is slow; it needs no lock, so sign-ins are not held up meanwhile.
  auto hash = auth::HashPassword(password);
  if (!hash) return Fail(hash.error());
  std::lock_guard lock(mu_);
  auto st = store_.Update([&](Config& c) {
    c.Auth.Username = username_;
    c.Auth.Password.clear();
    c.Auth.PasswordHash = *hash;
  });
  if (!st) return st;
  hash_ = std::move(*hash);
  return {};
}

}  // namespace qyl::app
