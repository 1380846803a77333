/*
 * Converts the mqttAuth settings between JSON and Config, and builds the backend they select.
 * ConfigFromJSON fills an optional section for each JSON section present, whichever backend is
 * named, and reports type errors as one failed Result. ConfigToJSON walks the same sections back
 * into an ordered object. Build picks its branch by the normalised Config::Name(), and checks that
 * the section this branch needs is there before it calls the backend's factory. Probe later
 * reaches the backend's optional reachability test.
 */
#include "authn/config.hpp"

#include <stdexcept>

#include "authn/csv.hpp"
#include "authn/http.hpp"
#include "authn/internal.hpp"
#include "authn/jwt.hpp"
#include "authn/sql.hpp"
#include "authn/text.hpp"
#include "store/document.hpp"
#include "util/json.hpp"

namespace qyl::authn {

namespace {

using ojson = nlohmann::ordered_json;

// The prefix ends with a dot, so a non-string value under X-Id in headers is named
// mqttAuth.http.headers.X-Id. Entries copied before a mismatch do no harm, because ConfigFromJSON
// then drops the whole Config.
void readMap(const ojson& obj, const char* name, const std::string& prefix, std::map<std::string, std::string>& out) {
  if (const ojson* v = JSONMember(obj, name)) {
    if (!v->is_object()) JSONMismatch(*v, prefix + name, "map[string]string");
    for (const auto& [k, val] : v->items()) {
      if (!val.is_string()) JSONMismatch(val, prefix + name + "." + k, "string");
      out[k] = val.get<std::string>();
    }
  }
}

// The section object, or null when absent; an error when it is not an object.
const ojson* section(const ojson& obj, const char* name) {
  const ojson* v = JSONMember(obj, name);
  if (v && !v->is_object()) JSONMismatch(*v, std::string("mqttAuth.") + name, "object");
  return v;
}

// Leaving out an empty string loses nothing, since the Config fields start out empty.
void putString(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putMap(ojson& j, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  j[key] = std::move(o);
}

// Zero is the default of these fields; a negative number is still written.
void putInt(ojson& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

std::string Config::Name() const {
  // Only the result is normalised: " SQLite " gives "sqlite" while Backend keeps its spelling,
  // which ConfigToJSON writes back.
  std::string n = store::lowerASCII(store::trimBlanks(Backend));
  return n.empty() ? "internal" : n;
}

Result<Config> ConfigFromJSON(const ojson& j) {
  Config c;
  // A null value gives the default Config, whose Name() is "internal".
  if (j.is_null()) return c;
  try {
    if (!j.is_object()) JSONMismatch(j, "mqttAuth", "object");
    ReadJSONString(j, "backend", "mqttAuth.", c.Backend);
    if (const ojson* s = section(j, "sql")) {
      // The section is created before its keys are read, so an empty "sql" object still counts as
      // present. Build then refuses it for its blank DSN, not for a missing section.
      SQLConfig& q = c.SQL.emplace();
      ReadJSONString(*s, "dsn", "mqttAuth.sql.", q.DSN);
      ReadJSONString(*s, "passwordQuery", "mqttAuth.sql.", q.PasswordQuery);
      ReadJSONString(*s, "aclQuery", "mqttAuth.sql.", q.ACLQuery);
      ReadJSONString(*s, "passwordHash", "mqttAuth.sql.", q.PasswordHash);
    }
    if (const ojson* s = section(j, "csv")) {
      CSVConfig& v = c.CSV.emplace();
      ReadJSONString(*s, "usersFile", "mqttAuth.csv.", v.UsersFile);
      ReadJSONString(*s, "aclFile", "mqttAuth.csv.", v.ACLFile);
      ReadJSONString(*s, "passwordHash", "mqttAuth.csv.", v.PasswordHash);
    }
    if (const ojson* s = section(j, "jwt")) {
      JWTConfig& w = c.JWT.emplace();
      const std::string p = "mqttAuth.jwt.";
      ReadJSONString(*s, "from", p, w.From);
      ReadJSONString(*s, "algorithm", p, w.Algorithm);
      ReadJSONString(*s, "secret", p, w.Secret);
      ReadJSONString(*s, "publicKeyFile", p, w.PublicKeyFile);
      ReadJSONString(*s, "issuer", p, w.Issuer);
      ReadJSONString(*s, "audience", p, w.Audience);
      readMap(*s, "verifyClaims", p, w.VerifyClaims);
      ReadJSONInt(*s, "clockSkewSeconds", p, w.ClockSkewSeconds);
    }
    if (const ojson* s = section(j, "http")) {
      HTTPConfig& h = c.HTTP.emplace();
      const std::string p = "mqttAuth.http.";
      ReadJSONString(*s, "url", p, h.URL);
      ReadJSONString(*s, "method", p, h.Method);
      ReadJSONString(*s, "aclUrl", p, h.ACLURL);
      readMap(*s, "headers", p, h.Headers);
      ReadJSONInt(*s, "timeoutSeconds", p, h.TimeoutSeconds);
      ReadJSONInt(*s, "cacheSeconds", p, h.CacheSeconds);
    }
  } catch (const JSONFieldError& e) {
    // One handler serves every reader above; the partly filled Config is discarded.
    return Fail(std::string("authn: ") + e.what());
  }
  return c;
}

ojson ConfigToJSON(const Config& c) {
  ojson j = ojson::object();
  // Written even when blank, as are dsn, usersFile and url within their sections; the other keys
  // appear only when set.
  j["backend"] = c.Backend;
  if (c.SQL) {
    ojson s = ojson::object();
    s["dsn"] = c.SQL->DSN;
    putString(s, "passwordQuery", c.SQL->PasswordQuery);
    putString(s, "aclQuery", c.SQL->ACLQuery);
    putString(s, "passwordHash", c.SQL->PasswordHash);
    j["sql"] = std::move(s);
  }
  if (c.CSV) {
    ojson s = ojson::object();
    s["usersFile"] = c.CSV->UsersFile;
    putString(s, "aclFile", c.CSV->ACLFile);
    putString(s, "passwordHash", c.CSV->PasswordHash);
    j["csv"] = std::move(s);
  }
  if (c.JWT) {
    ojson s = ojson::object();
    putString(s, "from", c.JWT->From);
    putString(s, "algorithm", c.JWT->Algorithm);
    putString(s, "secret", c.JWT->Secret);
    putString(s, "publicKeyFile", c.JWT->PublicKeyFile);
    putString(s, "issuer", c.JWT->Issuer);
    putString(s, "audience", c.JWT->Audience);
    putMap(s, "verifyClaims", c.JWT->VerifyClaims);
    putInt(s, "clockSkewSeconds", c.JWT->ClockSkewSeconds);
    j["jwt"] = std::move(s);
  }
  if (c.HTTP) {
    ojson s = ojson::object();
    s["url"] = c.HTTP->URL;
    putString(s, "method", c.HTTP->Method);
    putString(s, "aclUrl", c.HTTP->ACLURL);
    putMap(s, "headers", c.HTTP->Headers);
    putInt(s, "timeoutSeconds", c.HTTP->TimeoutSeconds);
    putInt(s, "cacheSeconds", c.HTTP->CacheSeconds);
    j["http"] = std::move(s);
  }
  return j;
}

Result<std::shared_ptr<Backend>> Build(const Config* c, std::shared_ptr<store::Store> store) {
  // A null c always resolves to "internal" and returns on the next line, so every later branch may
  // dereference c. Only that first branch uses the store.
  const std::string name = c ? c->Name() : "internal";
  if (name == "internal") return std::shared_ptr<Backend>(NewInternalBackend(std::move(store)));
  if (name == "csv") {
    if (!c->CSV || store::trimBlanks(c->CSV->UsersFile).empty())
      return Fail("authn: a users file is required for the csv backend");
    auto b = NewCSVBackend(c->CSV->UsersFile, c->CSV->ACLFile, c->CSV->PasswordHash);
    if (!b) return Fail(b.error());
    return std::shared_ptr<Backend>(std::move(*b));
  }
  if (name == "mysql" || name == "mariadb" || name == "sqlite") {
    if (!c->SQL || store::trimBlanks(c->SQL->DSN).empty())
      return Fail("authn: a connection string is required for the " + name + " backend");
    // "mariadb" is built as "mysql", though the error above keeps the configured name.
    auto b = NewSQLBackend(name == "sqlite" ? "sqlite" : "mysql", c->SQL->DSN, c->SQL->PasswordQuery, c->SQL->ACLQuery,
                           c->SQL->PasswordHash);
    if (!b) return Fail(b.error());
    return std::shared_ptr<Backend>(std::move(*b));
  }
  if (name == "jwt") {
    // Only the section's presence is checked here; an error from the factory is passed on.
    if (!c->JWT) return Fail("authn: jwt settings are required for the jwt backend");
    auto b = NewJWTBackend(*c->JWT);
    if (!b) return Fail(b.error());
    return std::shared_ptr<Backend>(std::move(*b));
  }
  if (name == "http") {
    if (!c->HTTP) return Fail("authn: http settings are required for the http backend");
    auto b = NewHTTPBackend(*c->HTTP);
    if (!b) return Fail(b.error());
    return std::shared_ptr<Backend>(std::move(*b));
  }
  // Quotes the name as configured, not its trimmed, lower-cased form.
  return Fail("authn: unknown mqtt auth backend " + goQuoted(c->Backend));
}

const std::vector<std::string>& Backends() {
  // Must match the names Build compares against: a backend added there is not offered until it is
  // listed here too.
  static const std::vector<std::string> names{"internal", "mysql", "mariadb", "sqlite", "csv", "jwt", "http"};
  return names;
}

Status Probe(Backend& b) {
  // Prober is not a base of Backend, so the ability is found by a cast at run time. A backend
  // without it yields a default Status.
  if (auto* p = dynamic_cast<Prober*>(&b)) return p->Probe();
  return {};
}

}  // namespace qyl::authn
