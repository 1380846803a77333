#include "authn/internal.hpp"

namespace qyl::authn {

namespace {

// "read" and "readwrite" read, "write" and "readwrite" write, exactly; any other value (READ
// included) gives a rule that never matches.
Rule ruleOf(const store::ACLRule& r) {
  Rule out;
  out.Filter = r.Filter;
  out.Read = r.Access == "read" || r.Access == "readwrite";
  out.Write = r.Access == "write" || r.Access == "readwrite";
  out.Allow = r.Allow;
  return out;
}

}  // namespace

std::shared_ptr<InternalBackend> NewInternalBackend(std::shared_ptr<store::Store> store) {
  return std::make_shared<InternalBackend>(std::move(store));
}

// The store hands out immutable records; what a look-up needs is copied out at once all the same,
// so nothing here depends on the record after the call.
Result<StoredPassword> InternalBackend::Password(std::string_view username) {
  const store::UserPtr u = store_->UserByName(username);
  if (!u || !u->Enabled) return StoredPassword{};
  return StoredPassword{u->PasswordHash, true};
}

Result<std::vector<Rule>> InternalBackend::ACL(std::string_view username, std::string_view clientID) {
  return *CachedACL(username, clientID);
}

std::optional<std::vector<Rule>> InternalBackend::CachedACL(std::string_view username, std::string_view) {
  std::vector<Rule> out;
  const store::UserPtr u = store_->UserByName(username);
  if (!u) return out;
  out.reserve(u->ACL.size());
  for (const store::ACLRule& r : u->ACL) out.push_back(ruleOf(r));
  return out;
}

}  // namespace qyl::authn
