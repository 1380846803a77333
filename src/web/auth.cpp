// Sign-in and sign-out, the browser session cookie, the profile and the API tokens.
#include <ctime>

#include <fmt/format.h>

#include "auth/password.hpp"
#include "broker/build.hpp"
#include "web/decodeutil.hpp"

namespace qyl::web {

// There is a single administrator account, so the role is fixed, and language and theme come from
// the server-wide web settings, not from a per-user record.
ojson Server::publicUser() const {
  auto ws = opts_.store->WebSettings();
  return ojson{{"username", opts_.account->Username()}, {"role", "admin"}, {"locale", ws.DefaultLocale}, {"theme", ws.DefaultTheme}};
}

// Secure whenever the request itself came over TLS: a browser drops a Secure cookie set over plain
// HTTP, whatever other addresses the server has.
void Server::setSessionCookie(const Request& req, Response& resp, const std::string& token, std::int64_t seconds) {
  std::string c = fmt::format("{}={}; Path=/", kSessionCookie, token);
  // A positive lifetime is sent both as a date and as a number of seconds. Zero sends Max-Age=0,
  // which makes the browser drop the cookie; sign-out relies on this.
  if (seconds > 0) c += fmt::format("; Expires={}; Max-Age={}", FormatHTTPDate(Clock::now() + std::chrono::seconds(seconds)), seconds);
  else c += "; Max-Age=0";
  c += "; HttpOnly";
  if (req.tls) c += "; Secure";
  c += "; SameSite=Strict";
  resp.Add("Set-Cookie", std::move(c));
}

// Creates the session first and adds the cookie to resp if that worked. The cookie is a header on
// resp, so callers must put their final answer into resp beforehand: assigning it afterwards would
// throw the cookie away. With a setting of 24 hours the cookie lives 86,400 seconds.
bool Server::startSession(const Request& req, Response& resp) {
  const std::int64_t hours = opts_.store->WebSettings().SessionTtlHours;
  auto tok = opts_.store->CreateSession(clientIP(req), req.Header("user-agent"));
  if (!tok) {
    log_->Error("creating session", {{"err", tok.error().Text()}});
    return false;
  }
  setSessionCookie(req, resp, *tok, hours * 3600);
  return true;
}

// An empty result means the sign-in may go on. The guard is asked first, so an address it refuses
// never reaches the rate limiter.
std::optional<Response> Server::admitLogin(Request& req) {
  const std::string ip = clientIP(req);
  if (auto refused = guardRefusal(ip, ip, "web")) return refused;
  if (!loginLimiter_->allow(ip)) return fail(429, "rate_limited", "too many attempts, try again later");
  return std::nullopt;
}

Response Server::handleLogin(Request& req, const ctxUser&) {
  const std::string ip = clientIP(req);
  Response resp;
  auto body = decode(req, resp, {"login", "password"});
  if (!body) return resp;
  std::string login, password;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "login", "", login);
        ReadJSONString(j, "password", "", password);
      }))
    return resp;
  // The password is checked whatever the name, so the answer's timing does not tell names apart.
  const bool passOK = opts_.account->VerifyPassword(password);
  // The name is trimmed and compared without regard to letter case; the password is taken exactly
  // as typed.
  const std::string name(TrimSpace(login));
  const std::string admin = opts_.account->Username();
  if (passOK && EqualFold(name, admin)) {
    // The guard hears of both outcomes, success here and failure below, under the same address
    // that admitLogin checks.
    if (opts_.guard) opts_.guard->Success(ip);
    broker::Event e;
    e.Kind = "connect";
    e.Username = admin;
    e.Remote = ip;
    e.Listener = "web";
    e.Detail = "вход в панель";
    opts_.broker->events().Publish(std::move(e));
    // The body must be in place before startSession, which adds the cookie header to this same
    // object. If the session cannot be created, the prepared answer is dropped for a 500.
    resp = ok(ojson{{"user", publicUser()}});
    if (!startSession(req, resp)) return fail(500, "internal", "could not create the session");
    return resp;
  }
  broker::Event e;
  e.Kind = "auth_fail";
  // The failure event carries the name as typed, after trimming, while the success event uses the
  // account's own spelling.
  e.Username = name;
  e.Remote = ip;
  e.Listener = "web";
  e.Detail = "неверный логин или пароль";
  opts_.broker->events().Publish(std::move(e));
  if (opts_.guard) opts_.guard->Failure(ip);
  // A wrong name and a wrong password get the same answer, so it does not reveal which of them was
  // at fault.
  return fail(401, "bad_credentials", "wrong login or password");
}

Response Server::handleLogout(Request& req, const ctxUser&) {
  // A failed deletion is ignored on purpose: the browser's cookie is cleared and the answer is ok
  // in either case, also when no cookie was sent.
  if (std::string c = req.Cookie(kSessionCookie); !c.empty()) (void)opts_.store->DeleteSession(c);
  Response resp = ok(ojson{{"ok", true}});
  setSessionCookie(req, resp, "", 0);
  return resp;
}

Response Server::handleMe(Request& req, const ctxUser&) {
  // Looks the user up from the request itself instead of using the context argument, and so can
  // answer 401 on its own.
  if (!currentUser(req)) return fail(401, "unauthorized", "not signed in");
  return ok(ojson{{"user", publicUser()}});
}

Response Server::handlePublicConfig(Request&, const ctxUser&) {
  auto ws = opts_.store->WebSettings();
  const broker::BuildInfo b = broker::Build();
  return ok(ojson{{"brokerName", ws.BrokerName},
                  {"defaultLocale", ws.DefaultLocale},
                  {"defaultTheme", ws.DefaultTheme},
                  {"version", kVersionText},
                  {"build", ojson{{"version", b.Version}, {"build", b.Build}, {"builtAt", FormatRFC3339(b.BuiltAt)}}},
                  {"authBackend", authBackendName()}});
}

Response Server::handleUpdateProfile(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"locale", "theme"});
  if (!body) return resp;
  std::string locale, theme;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "locale", "", locale);
        ReadJSONString(j, "theme", "", theme);
      }))
    return resp;
  // The whole record is read, changed and written back, so the other web settings survive. A
  // locale or theme outside the known values is skipped without an error: "pt" with "dark" changes
  // the theme alone, and the answer shows the values now in effect.
  auto ws = opts_.store->WebSettings();
  static constexpr std::string_view kLocales[] = {"ru", "en", "de", "es", "fr", "it", "zh"};
  if (std::find(std::begin(kLocales), std::end(kLocales), locale) != std::end(kLocales)) ws.DefaultLocale = locale;
  if (theme == "dark" || theme == "light") ws.DefaultTheme = theme;
  if (auto st = opts_.store->SetWebSettings(ws); !st) return fail(500, "internal", "could not save preferences");
  log_->Info("profile updated", {{"locale", ws.DefaultLocale}, {"theme", ws.DefaultTheme}});
  return ok(ojson{{"user", publicUser()}});
}

Response Server::handleChangePassword(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"current", "new"});
  if (!body) return resp;
  std::string current, next;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "current", "", current);
        ReadJSONString(j, "new", "", next);
      }))
    return resp;
  // The current password is asked for even though the caller is signed in, so a session by itself
  // is not enough to change it.
  if (!opts_.account->VerifyPassword(current)) return fail(403, "bad_credentials", "current password is wrong");
  if (next.size() < 8) return fail(400, "invalid_input", "password must be at least 8 characters");
  if (auto st = opts_.account->SetPassword(next); !st) {
    log_->Error("changing the administrator password", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not change the password");
  }
  // The order matters: old sessions go after the new password is stored and before startSession
  // creates a fresh one, which would otherwise be deleted too. A failure here is just logged,
  // because the password has already changed by then.
  if (auto st = opts_.store->DeleteAllSessions(); !st) log_->Error("deleting browser sessions", {{"err", st.error().Text()}});
  log_->Info("administrator password changed");
  resp = ok(ojson{{"ok", true}});
  if (!startSession(req, resp)) return fail(500, "internal", "could not create the session");
  return resp;
}

Response Server::handleProfileSessions(Request&, const ctxUser& u) {
  // Session records hold a hash of the token, so the caller's token is hashed before comparing. A
  // request that carries no token leaves this empty, and then no entry is marked as current.
  const std::string mine = u.token.empty() ? std::string() : auth::HashToken(u.token);
  ojson list = ojson::array();
  for (const auto& s : opts_.store->Sessions()) {
    list.push_back(ojson{{"created", FormatRFC3339(s->Created)},
                         {"lastSeen", FormatRFC3339(s->LastSeen)},
                         {"expires", FormatRFC3339(s->Expires)},
                         {"ip", s->IP},
                         {"userAgent", s->UserAgent},
                         {"current", !mine.empty() && s->TokenHash == mine}});
  }
  return ok(ojson{{"sessions", std::move(list)}});
}

namespace {

// Shows the stored prefix so that a token can be recognised in the list; the secret itself is not
// part of this form.
ojson tokenJSON(const store::APIToken& t) {
  return ojson{{"name", t.Name},
               {"readOnly", t.ReadOnly},
               {"created", FormatRFC3339(t.Created)},
               {"lastUsed", FormatRFC3339(t.LastUsed)},
               {"prefix", t.Prefix}};
}

}  // namespace

Response Server::handleAPITokens(Request&, const ctxUser&) {
  ojson list = ojson::array();
  for (const auto& t : opts_.store->APITokens()) list.push_back(tokenJSON(*t));
  return ok(ojson{{"tokens", std::move(list)}});
}

Response Server::handleCreateAPIToken(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"name", "readOnly"});
  if (!body) return resp;
  std::string name;
  bool readOnly = false;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "name", "", name);
        ReadJSONBool(j, "readOnly", "", readOnly);
      }))
    return resp;
  auto created = opts_.store->CreateAPIToken(name, readOnly);
  if (!created) {
    // A taken name and invalid input are the caller's mistakes, answered with 409 and 400; the
    // store reports a duplicate token name with the same error as a duplicate user name. Anything
    // else is logged and becomes a 500.
    const Error& e = created.error();
    if (e.Is(store::ErrUsernameExists())) return fail(409, "duplicate", "a token with that name already exists");
    if (e.Is(store::ErrInvalidInput())) return fail(400, "invalid_input", e.Text());
    log_->Error("creating api token", {{"err", e.Text()}});
    return fail(500, "internal", "could not create the token");
  }
  log_->Info("api token created", {{"name", created->record->Name}, {"readOnly", readOnly}});
  // The secret is returned beside the record in this answer; the token list offers no way to read
  // it again.
  return ok(ojson{{"token", tokenJSON(*created->record)}, {"secret", created->token}});
}

Response Server::handleDeleteAPIToken(Request& req, const ctxUser&) {
  const std::string name = req.PathValue("name");
  // Tokens are addressed by name, which creation keeps unique, so the name from the path
  // identifies one record.
  if (auto st = opts_.store->DeleteAPIToken(name); !st) {
    if (st.error().Is(store::ErrNotFound())) return fail(404, "not_found", "no such token");
    log_->Error("revoking api token", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not revoke the token");
  }
  log_->Info("api token revoked", {{"name", name}});
  return ok(ojson{{"ok", true}});
}

}  // namespace qyl::web
