// MQTT authentication administration: the active backend's settings (secrets masked), a test of
// new settings, and the switch, which the application's AuthAdmin carries out.
#include "web/authbackend.hpp"

#include "authn/sql.hpp"
#include "web/decodeutil.hpp"

namespace qyl::web {

namespace {

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// scheme, host and port of a URL, lower-cased, the port filled in from the scheme; empty when
// the text has no scheme.
std::string origin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest, port;
  // An IPv6 address in brackets contains colons of its own, so a port is looked for after the
  // closing bracket.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + lower(host) + ":" + std::string(port);
}

// An empty field counts as masked as well: leaving a secret blank means keeping the active one.
bool masked(std::string_view v) { return v.empty() || v == kSecretMask; }

// Whether header values kept from the active settings would go only to the servers they were
// set for: every address the candidate sends them to is one of the active addresses.
bool sameServers(const authn::HTTPConfig& cand, const authn::HTTPConfig& active) {
  auto known = [&](const std::string& url) {
    // Text without a scheme has an empty origin, which must not match; otherwise two unreadable
    // addresses would pass as the same server.
    const std::string o = origin(url);
    return !o.empty() && (o == origin(active.URL) || (!active.ACLURL.empty() && o == origin(active.ACLURL)));
  };
  return known(cand.URL) && (cand.ACLURL.empty() || known(cand.ACLURL));
}

// The body's "mqttAuth" with every object's keys checked against its record.
authn::Config readConfig(const ojson& body) {
  // Without the member a default Config is returned. Keys are checked section by section before
  // parsing, so a misspelt key is refused and not silently ignored.
  const ojson* c = JSONMember(body, "mqttAuth");
  if (!c) return {};
  checkKeys(*c, "mqttAuth", {"backend", "sql", "csv", "jwt", "http"});
  auto section = [&](const char* name, std::initializer_list<std::string_view> keys) {
    if (const ojson* s = JSONMember(*c, name)) checkKeys(*s, std::string("mqttAuth.") + name, keys);
  };
  section("sql", {"dsn", "passwordQuery", "aclQuery", "passwordHash"});
  section("csv", {"usersFile", "aclFile", "passwordHash"});
  section("jwt", {"from", "algorithm", "secret", "publicKeyFile", "issuer", "audience", "verifyClaims", "clockSkewSeconds"});
  section("http", {"url", "method", "aclUrl", "headers", "timeoutSeconds", "cacheSeconds"});
  auto parsed = authn::ConfigFromJSON(*c);
  if (!parsed) throw JSONFieldError(parsed.error().Text());
  return std::move(*parsed);
}

}  // namespace

// Example: "app:p@ss@tcp(db)/mqtt" gives user "app", password "p@ss" and rest "tcp(db)/mqtt".
// Without an "@", or without a colon before it, split stays false and the other fields stay empty.
dsnParts splitDSN(std::string_view dsn) {
  dsnParts p;
  const std::size_t at = dsn.rfind('@');
  if (at == std::string_view::npos) return p;
  const std::size_t colon = dsn.substr(0, at).find(':');
  if (colon == std::string_view::npos) return p;
  p.user = std::string(dsn.substr(0, colon));
  p.password = std::string(dsn.substr(colon + 1, at - colon - 1));
  p.rest = std::string(dsn.substr(at + 1));
  p.split = true;
  return p;
}

// Text that does not split is returned unchanged. An empty password is shown as the mask too;
// restoreDSNPassword turns it back into an empty one.
std::string maskDSNPassword(std::string_view dsn) {
  const dsnParts p = splitDSN(dsn);
  if (!p.split) return std::string(dsn);
  return p.user + ":" + std::string(kSecretMask) + "@" + p.rest;
}

Result<std::string> restoreDSNPassword(std::string_view candidate, std::string_view active) {
  const dsnParts c = splitDSN(candidate);
  // A newly typed password, or text with no password part, is used as it stands.
  if (!c.split || !masked(c.password)) return std::string(candidate);
  const dsnParts a = splitDSN(active);
  // There is no active password to keep, so the field becomes empty; otherwise the bullets would
  // be used as a real password.
  if (!a.split || a.password.empty()) return c.user + ":@" + c.rest;
  // The stored password belongs to that server and database; it never follows a changed one.
  if (c.rest != a.rest) return Fail(std::string(kSecretAgain));
  return c.user + ":" + a.password + "@" + c.rest;
}

// Works on a clone, so the active configuration keeps its secrets. Empty JWT secrets and header
// values stay empty, which lets the form show that they are not set.
authn::Config maskAuthConfig(const authn::Config& in) {
  authn::Config c = in.Clone();
  if (c.SQL) c.SQL->DSN = maskDSNPassword(c.SQL->DSN);
  if (c.JWT && !c.JWT->Secret.empty()) c.JWT->Secret = std::string(kSecretMask);
  if (c.HTTP)
    for (auto& [_, v] : c.HTTP->Headers)
      if (!v.empty()) v = std::string(kSecretMask);
  return c;
}

Result<authn::Config> unmaskAuthConfig(const authn::Config& candidate, const authn::Config& active) {
  authn::Config c = candidate.Clone();
  if (c.SQL) {
    auto dsn = restoreDSNPassword(c.SQL->DSN, active.SQL ? std::string_view(active.SQL->DSN) : std::string_view());
    if (!dsn) return Fail(dsn.error());
    c.SQL->DSN = std::move(*dsn);
  }
  // Falls back to an empty secret when no JWT section is active, so the mask is never stored as a
  // key.
  if (c.JWT && masked(c.JWT->Secret)) c.JWT->Secret = active.JWT ? active.JWT->Secret : std::string();
  if (c.HTTP) {
    for (auto& [name, v] : c.HTTP->Headers) {
      // A header with a new value needs no look-up and is free to go to a new server.
      if (!masked(v)) continue;
      std::string kept;
      if (active.HTTP)
        if (auto it = active.HTTP->Headers.find(name); it != active.HTTP->Headers.end()) kept = it->second;
      // A non-empty kept value proves that active.HTTP exists, so the dereference holds. A header
      // the active settings do not have ends up empty, which sends no stored value anywhere and so
      // needs no server check.
      if (!kept.empty() && !sameServers(*c.HTTP, *active.HTTP)) return Fail(std::string(kSecretAgain));
      v = std::move(kept);
    }
  }
  return c;
}

// Turns the request body into a complete configuration with the kept secrets filled in. An empty
// result means resp already holds the error. It uses opts_.auth without checking it, so callers
// must do that first.
std::optional<authn::Config> Server::candidate(Request& req, Response& resp) {
  auto body = decode(req, resp, {"mqttAuth"});
  if (!body) return std::nullopt;
  authn::Config cand;
  if (!readFields(*body, resp, [&](const ojson& j) { cand = readConfig(j); })) return std::nullopt;
  auto restored = unmaskAuthConfig(cand, opts_.auth->AuthConfig());
  if (!restored) {
    resp = fail(400, "invalid_input", restored.error().Text());
    return std::nullopt;
  }
  return std::move(*restored);
}

namespace {

Response unsupported() {
  return Server::fail(501, "unsupported", "this build cannot switch backends at runtime");
}

}  // namespace

Response Server::handleAuthBackend(Request&, const ctxUser&) {
  if (!opts_.auth) return unsupported();
  const authn::Config active = opts_.auth->AuthConfig();
  // The configuration passes through maskAuthConfig before it becomes JSON; any new answer that
  // shows these settings has to do the same.
  return ok(ojson{{"mqttAuth", authn::ConfigToJSON(maskAuthConfig(active))},
                  {"active", active.Name()},
                  {"backends", authn::Backends()},
                  {"defaultPasswordQuery", authn::kDefaultPasswordQuery},
                  {"defaultAclQuery", authn::kDefaultACLQuery}});
}

Response Server::handleTestAuthBackend(Request& req, const ctxUser&) {
  if (!opts_.auth) return unsupported();
  Response resp;
  auto cand = candidate(req, resp);
  if (!cand) return resp;
  // The test runs on the configuration with its secrets restored, prepared the same way as for the
  // switch, so both see the same values.
  if (auto st = opts_.auth->TestAuthConfig(*cand); !st) return fail(502, "auth_backend_failed", st.error().Text());
  return ok(ojson{{"backend", cand->Name()}});
}

Response Server::handleSetAuthBackend(Request& req, const ctxUser&) {
  if (!opts_.auth) return unsupported();
  Response resp;
  auto cand = candidate(req, resp);
  if (!cand) return resp;
  // The name shown elsewhere changes after the switch has succeeded; on failure the handler
  // returns before touching it.
  if (auto st = opts_.auth->ApplyAuthConfig(*cand); !st) return fail(502, "auth_backend_failed", st.error().Text());
  setAuthBackendName(cand->Name());
  log_->Info("mqtt auth backend changed", {{"backend", cand->Name()}});
  // Settings are read back from the backend and masked again, since the candidate now contains
  // real secrets.
  return ok(ojson{{"mqttAuth", authn::ConfigToJSON(maskAuthConfig(opts_.auth->AuthConfig()))}, {"active", cand->Name()}});
}

}  // namespace qyl::web
