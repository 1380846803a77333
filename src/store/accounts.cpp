// MQTT users, browser sessions and API tokens. Secrets are kept only as password hashes and
// token digests; hashing runs before any lock is taken.
#include <algorithm>

#include "store/store.hpp"

namespace qyl::store {

namespace {

// Fed to auth::NewToken for browser sessions and API tokens alike, so both kinds have the same
// strength.
constexpr std::size_t kTokenBytes = 32;
// Leading characters of an API token that stay readable in its record, so that a token can be
// recognised in a list although only its digest is kept.
constexpr std::size_t kTokenPrefix = 8;

Error invalid(std::string_view detail) { return Error::Detail(ErrInvalidInput(), detail); }

const char* const kUsernameRule = "username must be 1-64 characters of letters, digits, dot, dash or underscore";
const char* const kPasswordRule = "password must be at least 8 characters";

// now + hours, saturating instead of overflowing the clock for absurd lifetimes.
Time addHours(Time t, std::int64_t hours) {
  // 878,400 hours, about a hundred years. The clamp works in both directions, so a negative
  // lifetime gives a time before `t`.
  constexpr std::int64_t kMaxHours = 24 * 366 * 100;
  hours = std::clamp<std::int64_t>(hours, -kMaxHours, kMaxHours);
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::hours(hours));
}

// Builds a new vector because the stored ones are shared with snapshots and must not change under
// their readers. A position past the end gives a full copy.
template <class T>
std::vector<T> without(const std::vector<T>& v, std::size_t pos) {
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    if (i != pos) out.push_back(v[i]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- users

Result<std::string> Store::hashPassword(std::string_view password) const {
  if (opts_.hashIterations == auth::kHashIterations) return auth::HashPassword(password);
  return auth::hashPasswordWithIterations(password, opts_.hashIterations);
}

// The returned pointer aims at the list but owns the whole table, so it stays valid however long
// the caller keeps it. Later commits install another table and leave this one as it was.
Store::UserList Store::Users() const {
  auto table = snapshot()->Users;
  return UserList(std::shared_ptr<const std::vector<UserPtr>>(table, &table->list));  // shares the table
}

UserPtr Store::UserByName(std::string_view name) const { return snapshot()->Users->find(lookupKey(name)); }

// All checks and the hashing come before the commit. The password length is counted in bytes, so
// four two-byte characters are enough. `init` may set any field except the name, and runs inside
// the commit.
Result<UserPtr> Store::CreateUser(std::string_view username, std::string_view password,
                                  const std::function<void(MQTTUser&)>& init) {
  const std::string name(trimBlanks(username));
  if (!ValidUsername(name)) return Fail(invalid(kUsernameRule));
  if (password.size() < 8) return Fail(invalid(kPasswordRule));
  auto hash = hashPassword(password);
  if (!hash) return Fail(hash.error());
  const std::string key = lowerASCII(name);
  const Time created = now();
  UserPtr user;
  bool exists = false;
  Status st = commitAndSave([&](DB& db) {
    // The name is looked up inside the commit, in the very table being replaced, since another
    // caller may have taken it during the hashing. Keys are lower case, so "Bob" and "bob"
    // collide.
    if (db.Users->position(key) >= 0) {
      exists = true;
      return false;
    }
    MQTTUser u{name, *hash, true, {}, created};
    if (init) {
      init(u);
      u.Username = name;  // the name and its index entry stay as checked
    }
    user = std::make_shared<const MQTTUser>(std::move(u));
    std::vector<UserPtr> list = db.Users->list;
    list.push_back(user);
    // Appending moves nobody, so the old index can be copied and extended instead of lower-casing
    // every name again. With three users already there, the new entry maps to position 3.
    auto index = std::make_shared<UserTable::Index>(*db.Users->index);
    index->emplace(key, list.size() - 1);
    db.Users = makeUserTable(std::move(list), std::move(index));
    return true;
  });
  // Tested before the status, because the commit itself cannot tell a taken name from other
  // reasons for changing nothing.
  if (exists) return Fail(ErrUsernameExists());
  if (!st) return Fail(st.error());
  return user;
}

// Must run inside a commit, as it replaces db.Users. The change is made on a copy, so when
// `change` fails the table is untouched and its error is passed on; snapshots taken earlier keep
// showing the old record.
Result<UserPtr> Store::updateUserLocked(DB& db, const std::string& key,
                                        const std::function<Status(MQTTUser&)>& change) {
  std::ptrdiff_t pos = db.Users->position(key);
  if (pos < 0) return Fail(ErrNotFound());
  const UserPtr& old = db.Users->list[static_cast<std::size_t>(pos)];
  MQTTUser copy = *old;
  if (auto st = change(copy); !st) return Fail(st.error());
  auto updated = std::make_shared<const MQTTUser>(std::move(copy));
  std::vector<UserPtr> list = db.Users->list;
  // The index still holds when the name kept its key (the usual case: enabled, ACL, password).
  auto index = lowerASCII(updated->Username) == lowerASCII(old->Username) ? db.Users->index : nullptr;
  list[static_cast<std::size_t>(pos)] = updated;
  db.Users = makeUserTable(std::move(list), std::move(index));
  return UserPtr(updated);
}

// `out` starts as not found and carries the lookup's or the callback's own error out of the
// commit. It is looked at before the status, which then only has to report that saving failed.
Result<UserPtr> Store::UpdateUser(std::string_view name, const std::function<Status(MQTTUser&)>& change) {
  const std::string key = lookupKey(name);
  Result<UserPtr> out = Fail(ErrNotFound());
  Status st = commitAndSave([&](DB& db) {
    out = updateUserLocked(db, key, change);
    return out.has_value();
  });
  if (!out) return out;
  if (!st) return Fail(st.error());
  return out;
}

// The hash is computed before the user is looked up, so an unknown name costs a full hashing
// before ErrNotFound comes back.
Status Store::SetUserPassword(std::string_view name, std::string_view password) {
  if (password.size() < 8) return Fail(invalid(kPasswordRule));
  auto hash = hashPassword(password);
  if (!hash) return Fail(hash.error());
  auto r = UpdateUser(name, [&](MQTTUser& u) {
    u.PasswordHash = *hash;
    return Status{};
  });
  if (!r) return Fail(r.error());
  return {};
}

// Takes the users as given: names and hashes are not checked here, so the caller must have done
// it. If two names differ only in case, both stay in the list but lookups reach the first. The
// table is built before the commit to keep that short.
Status Store::ReplaceUsers(std::vector<MQTTUser> users) {
  std::vector<UserPtr> list;
  list.reserve(users.size());
  for (MQTTUser& u : users) list.push_back(std::make_shared<const MQTTUser>(std::move(u)));
  auto table = makeUserTable(std::move(list));
  return commitAndSave([&](DB& db) {
    db.Users = table;
    return true;
  });
}

Status Store::DeleteUser(std::string_view name) {
  const std::string key = lookupKey(name);
  bool found = false;
  Status st = commitAndSave([&](DB& db) {
    std::ptrdiff_t pos = db.Users->position(key);
    if (pos < 0) return false;
    found = true;
    // No index is passed, so it is rebuilt: removing position 1 of four moves the users at 2 and 3
    // down to 1 and 2, and the old entries would point at the wrong records.
    db.Users = makeUserTable(without(db.Users->list, static_cast<std::size_t>(pos)));
    return true;
  });
  if (!found) return Fail(ErrNotFound());
  return st;
}

// ---------------------------------------------------------------- browser sessions

namespace {

// Returns -1 when no session has the digest. The position holds only for the list searched.
std::ptrdiff_t findSession(const std::vector<SessionPtr>& list, const std::string& digest) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->TokenHash == digest) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace

// The plain token leaves only through the return value, and not at all when saving fails. The
// expiry is fixed here from the lifetime set at this moment: with 24 hours, a session made at
// 10:00 ends at 10:00 the next day however much it is used, and a later change of the setting does
// not touch it.
Result<std::string> Store::CreateSession(std::string_view ip, std::string_view userAgent) {
  auto token = auth::NewToken(kTokenBytes);
  if (!token) return Fail(token.error());
  const std::string digest = auth::HashToken(*token);
  Status st = commitAndSave([&](DB& db) {
    WebSession s;
    s.TokenHash = digest;
    s.Created = now();
    s.LastSeen = s.Created;
    s.Expires = addHours(s.Created, db.Web->SessionTtlHours);
    s.IP = ip;
    s.UserAgent = userAgent;
    std::vector<SessionPtr> list = *db.Sessions;
    list.push_back(share(std::move(s)));
    db.Sessions = share(std::move(list));
    return true;
  });
  if (!st) return Fail(st.error());
  return std::move(*token);
}

// Works in two steps: a lookup in the snapshot that answers most requests, then a commit only when
// the last use has to be recorded.
bool Store::ValidSession(std::string_view token) {
  const std::string digest = auth::HashToken(token);
  const Time t = now();
  // Unknown and expired tokens are answered from the snapshot, without the writers' mutex.
  {
    auto snap = snapshot();
    std::ptrdiff_t pos = findSession(*snap->Sessions, digest);
    if (pos < 0) return false;
    const WebSession& cur = *(*snap->Sessions)[static_cast<std::size_t>(pos)];
    if (t > cur.Expires) return false;
    // Checked on every request: the last use is recorded at most once per period, so the
    // document is not rewritten for each one.
    if (t >= cur.LastSeen && t - cur.LastSeen < kLastUsePeriod) return true;
  }
  bool valid = false;
  // Reached when the recorded use is at least one period old, or lies in the future after the
  // clock was set back. The session is searched again because its position may have changed since
  // the snapshot, and the answer comes from `valid`, set inside.
  commitDirty([&](DB& db) {
    std::ptrdiff_t pos = findSession(*db.Sessions, digest);
    if (pos < 0) return false;  // deleted meanwhile
    const SessionPtr& cur = (*db.Sessions)[static_cast<std::size_t>(pos)];
    if (t > cur->Expires) return false;
    valid = true;
    WebSession s = *cur;
    s.LastSeen = t;
    std::vector<SessionPtr> list = *db.Sessions;
    list[static_cast<std::size_t>(pos)] = share(std::move(s));
    db.Sessions = share(std::move(list));
    return true;
  });
  return valid;
}

// An unknown token changes nothing and, unlike an unknown name in DeleteUser, is not reported as
// ErrNotFound.
Status Store::DeleteSession(std::string_view token) {
  const std::string digest = auth::HashToken(token);
  return commitAndSave([&](DB& db) {
    std::ptrdiff_t pos = findSession(*db.Sessions, digest);
    if (pos < 0) return false;
    db.Sessions = share(without(*db.Sessions, static_cast<std::size_t>(pos)));
    return true;
  });
}

Status Store::DeleteAllSessions() {
  return commitAndSave([](DB& db) {
    db.Sessions = share(std::vector<SessionPtr>{});
    return true;
  });
}

// Expired sessions are only left out of the result; they stay in the document until
// PurgeExpiredSessions removes them.
std::vector<SessionPtr> Store::Sessions() const {
  const Time t = now();
  std::vector<SessionPtr> out;
  auto snap = snapshot();
  for (const SessionPtr& s : *snap->Sessions)
    if (s->Expires > t) out.push_back(s);
  return out;
}

int Store::PurgeExpiredSessions() {
  const Time t = now();
  int removed = 0;
  Status st = commitAndSave([&](DB& db) {
    std::vector<SessionPtr> kept;
    for (const SessionPtr& s : *db.Sessions)
      if (s->Expires > t) kept.push_back(s);
    // With five sessions of which two have expired, three are kept and `removed` is 2. With none
    // expired the current list stays in place.
    removed = static_cast<int>(db.Sessions->size() - kept.size());
    if (removed == 0) return false;
    db.Sessions = share(std::move(kept));
    return true;
  });
  if (!st) return 0;  // still there, and tried again at the next sweep
  return removed;
}

// ---------------------------------------------------------------- API tokens

namespace {

// `key` must already be lower case, since only the stored name is converted here.
std::ptrdiff_t findTokenByName(const std::vector<TokenPtr>& list, const std::string& key) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (lowerASCII(list[i]->Name) == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::ptrdiff_t findTokenByDigest(const std::vector<TokenPtr>& list, const std::string& digest) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->TokenHash == digest) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace

Store::TokenList Store::APITokens() const { return TokenList(snapshot()->APITokens); }

// The name limit counts bytes after trimming. A taken name, compared without regard to case, gives
// the same error as a taken username.
Result<Store::NewAPIToken> Store::CreateAPIToken(std::string_view name, bool readOnly) {
  const std::string trimmed(trimBlanks(name));
  if (trimmed.empty() || trimmed.size() > 64) return Fail(invalid("token name must be 1-64 characters"));
  auto token = auth::NewToken(kTokenBytes);
  if (!token) return Fail(token.error());
  const std::string key = lowerASCII(trimmed);
  TokenPtr record;
  bool exists = false;
  Status st = commitAndSave([&](DB& db) {
    if (findTokenByName(*db.APITokens, key) >= 0) {
      exists = true;
      return false;
    }
    APIToken t;
    t.Name = trimmed;
    t.TokenHash = auth::HashToken(*token);
    t.ReadOnly = readOnly;
    t.Created = now();
    t.Prefix = token->substr(0, kTokenPrefix);
    record = share(std::move(t));
    std::vector<TokenPtr> list = *db.APITokens;
    list.push_back(record);
    db.APITokens = share(std::move(list));
    return true;
  });
  if (exists) return Fail(ErrUsernameExists());
  if (!st) return Fail(st.error());
  // The caller's one chance to see the whole token: the record holds just its digest and prefix.
  return NewAPIToken{record, std::move(*token)};
}

// Returns the record, so the caller can read its ReadOnly flag, or null for an empty or unknown
// token. Tokens have no expiry here; they work until deleted. As in ValidSession, a recent use is
// answered from the snapshot alone.
TokenPtr Store::VerifyAPIToken(std::string_view token) {
  if (token.empty()) return nullptr;
  const std::string digest = auth::HashToken(token);
  const Time t = now();
  {
    auto snap = snapshot();
    std::ptrdiff_t pos = findTokenByDigest(*snap->APITokens, digest);
    if (pos < 0) return nullptr;
    const TokenPtr& cur = (*snap->APITokens)[static_cast<std::size_t>(pos)];
    if (t >= cur->LastUsed && t - cur->LastUsed < kLastUsePeriod) return cur;
  }
  // Stays null if the token was deleted between the snapshot and the commit, which then counts as
  // unknown.
  TokenPtr found;
  commitDirty([&](DB& db) {
    std::ptrdiff_t pos = findTokenByDigest(*db.APITokens, digest);
    if (pos < 0) return false;  // deleted meanwhile
    APIToken rec = *(*db.APITokens)[static_cast<std::size_t>(pos)];
    rec.LastUsed = t;
    found = share(std::move(rec));
    std::vector<TokenPtr> list = *db.APITokens;
    list[static_cast<std::size_t>(pos)] = found;
    db.APITokens = share(std::move(list));
    return true;
  });
  return found;
}

// `found` separates an unknown name from a failed save, which is returned as the commit's status.
Status Store::DeleteAPIToken(std::string_view name) {
  const std::string key = lookupKey(name);
  bool found = false;
  Status st = commitAndSave([&](DB& db) {
    std::ptrdiff_t pos = findTokenByName(*db.APITokens, key);
    if (pos < 0) return false;
    found = true;
    db.APITokens = share(without(*db.APITokens, static_cast<std::size_t>(pos)));
    return true;
  });
  if (!found) return Fail(ErrNotFound());
  return st;
}

}  // namespace qyl::store
