// MQTT user administration: the internal users of the settings document.
#include "auth/password.hpp"
#include "mqtt/topic.hpp"
#include "web/decodeutil.hpp"

namespace qyl::web {

namespace {

// The password hash is left out on purpose: list, create and patch replies all take their user
// objects from here, so a field added here shows up in all three.
ojson userJSON(const store::MQTTUser& u) {
  ojson acl = ojson::array();
  for (const auto& r : u.ACL) acl.push_back(ojson{{"filter", r.Filter}, {"access", r.Access}, {"allow", r.Allow}});
  return ojson{{"username", u.Username}, {"enabled", u.Enabled}, {"acl", std::move(acl)}, {"created", FormatRFC3339(u.Created)}};
}

// Stops at the first bad rule and returns its message; no value means the list may be stored. An
// empty list passes. Access is compared exactly, so "Read" is refused where "read" is accepted.
std::optional<std::string> validateACL(const std::vector<store::ACLRule>& rules) {
  for (const auto& r : rules) {
    if (!mqtt::ValidTopicFilter(r.Filter)) return "invalid ACL topic filter: " + r.Filter;
    if (r.Access != "read" && r.Access != "write" && r.Access != "readwrite")
      return std::string("ACL access must be read, write or readwrite");
  }
  return std::nullopt;
}

// "acl": a list of {"filter", "access", "allow"}; null leaves it absent.
void readACL(const ojson& j, std::optional<std::vector<store::ACLRule>>& out) {
  const ojson* v = JSONMember(j, "acl");
  if (!v) return;
  if (!v->is_array()) JSONMismatch(*v, "acl", "[]ACLRule");
  std::vector<store::ACLRule> rules;
  for (const auto& item : *v) {
    checkKeys(item, "acl", {"filter", "access", "allow"});
    store::ACLRule r;
    ReadJSONString(item, "filter", "acl.", r.Filter);
    ReadJSONString(item, "access", "acl.", r.Access);
    ReadJSONBool(item, "allow", "acl.", r.Allow);
    rules.push_back(std::move(r));
  }
  // Assigned only once the whole list has been read. An empty array therefore gives a present but
  // empty list, which replaces a user's rules with none, while an absent key leaves the optional
  // unset and the rules alone.
  out = std::move(rules);
}

// The optional "enabled" and "acl" of a create or change request.
void readChange(const ojson& j, std::optional<bool>& enabled, std::optional<std::vector<store::ACLRule>>& acl) {
  // Presence is tested first so that a missing key stays unset; without the test, the default
  // false below would disable the user on any change that omits the flag.
  if (JSONMember(j, "enabled")) {
    bool e = false;
    ReadJSONBool(j, "enabled", "", e);
    enabled = e;
  }
  readACL(j, acl);
}

}  // namespace

// Matches names ignoring case and skips sessions that are offline. Call it after the store has
// changed: a client kicked earlier could reconnect on the old record.
void Server::kickUserClients(const std::string& name, const std::string& reason) {
  for (const auto& s : opts_.broker->Sessions()) {
    if (s->Online() && EqualFold(s->Username(), name)) opts_.broker->KickClient(s->ClientID, 0x98, reason);
  }
}

Response Server::handleUsers(Request&, const ctxUser&) {
  ojson list = ojson::array();
  for (const auto& u : opts_.store->Users()) list.push_back(userJSON(*u));
  return ok(ojson{{"users", std::move(list)}});
}

Response Server::handleCreateUser(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"username", "password", "enabled", "acl"});
  if (!body) return resp;
  std::string username, password;
  std::optional<bool> enabled;
  std::optional<std::vector<store::ACLRule>> acl;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "username", "", username);
        ReadJSONString(j, "password", "", password);
        readChange(j, enabled, acl);
      }))
    return resp;
  // Both names are trimmed and compared ignoring case, so " Admin " clashes with an administrator
  // called "admin".
  if (EqualFold(TrimSpace(username), TrimSpace(opts_.account->Username())))
    return fail(409, "reserved", "this name is reserved for the administrator");
  if (acl) {
    if (auto err = validateACL(*acl)) return fail(400, "invalid_input", *err);
  }
  // Flag and rules go in with the user: one write, so a failed one leaves no user behind.
  auto created = opts_.store->CreateUser(username, password, [&](store::MQTTUser& u) {
    // An omitted field is not assigned, so the record keeps the value it held when this callback
    // ran.
    if (enabled) u.Enabled = *enabled;
    if (acl) u.ACL = *acl;
  });
  if (!created) {
    const Error& e = created.error();
    // Only a taken name and bad input are explained to the caller; other errors go to the log and
    // get a general 500 reply.
    if (e.Is(store::ErrUsernameExists())) return fail(409, "duplicate", "a user with this name already exists");
    if (e.Is(store::ErrInvalidInput())) return fail(400, "invalid_input", e.Text());
    log_->Error("creating mqtt user", {{"err", e.Text()}});
    return fail(500, "internal", "could not create the user");
  }
  store::UserPtr user = *created;
  // Sessions may already be online under this name; dropping them makes their clients sign in
  // again against the new record.
  kickUserClients(user->Username, "credentials changed");
  log_->Info("mqtt user created", {{"user", user->Username}});
  return ok(ojson{{"user", userJSON(*user)}});
}

Response Server::handlePatchUser(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"password", "enabled", "acl"});
  if (!body) return resp;
  std::string password;
  std::optional<bool> enabled;
  std::optional<std::vector<store::ACLRule>> acl;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "password", "", password);
        readChange(j, enabled, acl);
      }))
    return resp;
  const std::string name = req.PathValue("name");
  // Answers 404 before the cost of hashing. The user can still be deleted between here and the
  // update, which is why the update's own not-found error is handled as well.
  if (!opts_.store->UserByName(name)) return fail(404, "not_found", "no such user");
  if (acl) {
    if (auto err = validateACL(*acl)) return fail(400, "invalid_input", *err);
  }
  // Everything is checked, and the new password hashed, before anything is stored; one update
  // then applies the whole change.
  std::optional<std::string> hash;
  // An empty password counts as not given and keeps the stored hash.
  if (!password.empty()) {
    // Length has to be checked here, because UpdateUser's callback receives only the hash: a size
    // of 7 is refused, 8 passes.
    if (password.size() < 8)
      return fail(400, "invalid_input", Error::Detail(store::ErrInvalidInput(), "password must be at least 8 characters").Text());
    auto h = auth::HashPassword(password);
    if (!h) {
      log_->Error("updating mqtt user", {{"err", h.error().Text()}});
      return fail(500, "internal", "could not update the user");
    }
    hash = std::move(*h);
  }
  auto updated = opts_.store->UpdateUser(name, [&](store::MQTTUser& u) -> Status {
    if (enabled) u.Enabled = *enabled;
    if (acl) u.ACL = *acl;
    if (hash) u.PasswordHash = *hash;
    return {};
  });
  if (!updated) {
    if (updated.error().Is(store::ErrNotFound())) return fail(404, "not_found", "no such user");
    log_->Error("updating mqtt user", {{"err", updated.error().Text()}});
    return fail(500, "internal", "could not update the user");
  }
  // Follows each successful update, whichever fields were sent, so changed rules or a cleared
  // enabled flag also reach clients that were already connected.
  kickUserClients((*updated)->Username, "credentials changed");
  log_->Info("mqtt user updated", {{"user", (*updated)->Username}});
  return ok(ojson{{"user", userJSON(**updated)}});
}

Response Server::handleDeleteUser(Request& req, const ctxUser&) {
  const std::string name = req.PathValue("name");
  // Looked up before the delete, while the stored spelling of the name can still be read. A
  // missing user is not refused here; DeleteUser reports that.
  auto existing = opts_.store->UserByName(name);
  if (auto st = opts_.store->DeleteUser(name); !st) {
    if (st.error().Is(store::ErrNotFound())) return fail(404, "not_found", "no such user");
    log_->Error("deleting mqtt user", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not delete the user");
  }
  // Reached only when the delete succeeded, so a failed one leaves clients connected. The name
  // from the path stands in if the lookup found nothing.
  kickUserClients(existing ? existing->Username : name, "account deleted");
  log_->Info("mqtt user deleted", {{"user", name}});
  return ok(ojson{{"ok", true}});
}

}  // namespace qyl::web
