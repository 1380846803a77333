// The default backend: the MQTT users of the settings store (users.json).
#pragma once

#include <memory>

#include "authn/backend.hpp"
#include "store/store.hpp"

namespace qyl::authn {

class InternalBackend final : public Backend {
 public:
  explicit InternalBackend(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // A disabled user still gets its rules (it cannot log in anyway); an unknown user none.
  Result<std::vector<Rule>> ACL(std::string_view username, std::string_view clientID) override;
  Status Close() override { return {}; }
  std::string HashFormat() const override { return "pbkdf2"; }
  std::string Name() const override { return "internal"; }
  // Found only for an enabled user.
  Result<StoredPassword> Password(std::string_view username) override;

  bool InMemory() const override { return true; }
  std::uint64_t Version() const override { return store_->UsersVersion(); }
  std::optional<std::vector<Rule>> CachedACL(std::string_view username, std::string_view clientID) override;

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<InternalBackend> NewInternalBackend(std::shared_ptr<store::Store> store);

}  // namespace qyl::authn
