/*
 * Turns the JSON configuration file into a Config record and back. Loading runs in a fixed order:
 * read and parse with a size and depth bound, decode over the defaults, collect warnings from the
 * raw document, fill derived values, and at start settle the administrator password, which may
 * save the file again. Decoder, known-key tree and encoder describe the same set of keys and have
 * to change together. The encoder serves both saving and the comparison of two configurations for
 * a reload, so its choice of which keys to leave out affects both.
 */
#include "app/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/password.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/quote.hpp"

namespace qyl::app {

namespace {

using ojson = nlohmann::ordered_json;

// A configuration file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxConfigBytes = 4 << 20;
// Deeper nesting than any real section needs; bounds the recursion of copying and writing the
// sections kept as read.
constexpr int kMaxJSONDepth = 64;

// Creates the directory of a file unless it is the working directory.
Status ensureDirOf(const std::string& path) {
  std::string dir = DirOf(path);
  if (dir == ".") return {};
  // Mode 0700 keeps a newly made directory closed to other users. MkdirAll gives 0 on success and
  // an errno value otherwise.
  if (int e = MkdirAll(dir, 0700)) return Fail("app: creating " + dir + ": " + ErrnoText(e));
  return {};
}

// Writes path + ".tmp" with the given mode, fsynced, and renames it over path.
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  auto failed = WriteFileAtomic(path, content, mode);
  if (!failed) return {};
  const std::string cause = ErrnoText(failed->err);
  switch (failed->step) {
    case AtomicWriteFailure::Step::Write: return Fail("app: writing " + path + ".tmp: " + cause);
    case AtomicWriteFailure::Step::Replace: return Fail("app: replacing " + path + ": " + cause);
    default: return Fail("app: syncing " + DirOf(path) + ": " + cause);
  }
}

// ---- reading: present keys replace defaults, null and absent keys keep them ----

void readBytes(const ojson& obj, const char* name, const std::string& prefix, std::optional<std::int64_t>& out) {
  if (const ojson* v = JSONMember(obj, name)) {
    // JSONMismatch throws, so the assignment below sees only a non-negative integer. Counts and
    // seconds are read here as well as bytes. The optional keeps an explicit 0 apart from an
    // absent key, which matters because 0 can be a setting of its own.
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0) JSONMismatch(*v, prefix + name, "uint64");
    out = v->get<std::int64_t>();
  }
}

// A thread count: 0 (automatic) up to a bound far above any machine, so a typo cannot start a
// million threads.
void readThreads(const ojson& obj, const char* name, unsigned& out) {
  constexpr std::int64_t kMaxThreads = 1024;
  if (const ojson* v = JSONMember(obj, name)) {
    // Both ends are included: 0 and 1024 pass, -1 and 1025 are refused, and so is 4.0, which is
    // held as a floating-point number.
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > kMaxThreads)
      JSONMismatch(*v, std::string("threads.") + name, "integer 0-1024");
    out = static_cast<unsigned>(v->get<std::int64_t>());
  }
}

// A null result tells the caller to skip the section and keep its defaults. A section of the wrong
// type, such as "mqtt": 5, fails the whole load instead of being passed over.
const ojson* readObject(const ojson& obj, const char* name) {
  const ojson* v = JSONMember(obj, name);
  if (v && !v->is_object()) JSONMismatch(*v, name, "object");
  return v;
}

// A list of texts; null empties it.
void readStringList(const ojson& obj, const char* name, const std::string& path, std::vector<std::string>& out) {
  // Looks the key up directly because null has its own meaning here: it clears the list, while an
  // absent key leaves the default in place.
  auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) JSONMismatch(*it, path, "[]string");
  // Collected apart from out, so the default list is replaced only once every element has proved
  // to be a string.
  std::vector<std::string> list;
  for (const ojson& h : *it) {
    if (!h.is_string()) JSONMismatch(h, path, "string");
    list.push_back(h.get<std::string>());
  }
  out = std::move(list);
}

// Keeps a section as a private copy that outlives the parsed document. Only its being an object is
// checked here, not its contents. The copy is const, so copies of Config can share it through the
// pointer; to change the section, install a new object.
void readRaw(const ojson& obj, const char* name, std::shared_ptr<const ojson>& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  if (!it->is_object()) JSONMismatch(*it, name, "object");
  out = std::make_shared<const ojson>(*it);
}

// Fills c in place and throws at the first field of the wrong type, which can leave c half filled;
// the callers of readConfigFile drop the record in that case. A document that is just null counts
// as an empty one. A new key also needs an entry in knownKeys, or it is reported as ignored
// although it works, and one in encodeConfig, or the next save drops it.
void decodeConfig(const ojson& doc, Config& c) {
  if (doc.is_null()) return;
  if (!doc.is_object()) JSONMismatch(doc, "the configuration", "object");
  ReadJSONString(doc, "dataDir", "", c.DataDir);
  if (const ojson* a = readObject(doc, "auth")) {
    ReadJSONString(*a, "username", "auth.", c.Auth.Username);
    ReadJSONString(*a, "password", "auth.", c.Auth.Password);
    ReadJSONString(*a, "passwordHash", "auth.", c.Auth.PasswordHash);
  }
  if (const ojson* m = readObject(doc, "mqtt")) {
    ReadJSONString(*m, "tcp", "mqtt.", c.MQTT.TCP);
    ReadJSONString(*m, "tls", "mqtt.", c.MQTT.TLS);
  }
  if (const ojson* w = readObject(doc, "web")) {
    ReadJSONString(*w, "addr", "web.", c.Web.Addr);
    ReadJSONString(*w, "tlsAddr", "web.", c.Web.TLSAddr);
    readStringList(*w, "trustedProxies", "web.trustedProxies", c.Web.TrustedProxies);
    readStringList(*w, "mqttOrigins", "web.mqttOrigins", c.Web.MQTTOrigins);
    readBytes(*w, "maxConnections", "web.", c.Web.MaxConnections);
    readBytes(*w, "maxConnectionsPerAddress", "web.", c.Web.MaxConnectionsPerAddress);
    readBytes(*w, "headerTimeoutSeconds", "web.", c.Web.HeaderTimeoutSeconds);
  }
  if (const ojson* t = readObject(doc, "tls")) {
    ReadJSONString(*t, "cert", "tls.", c.TLS.Cert);
    ReadJSONString(*t, "key", "tls.", c.TLS.Key);
    ReadJSONBool(*t, "selfSigned", "tls.", c.TLS.SelfSigned);
    readStringList(*t, "hosts", "tls.hosts", c.TLS.Hosts);
  }
  ReadJSONString(doc, "logLevel", "", c.LogLevel);
  ReadJSONString(doc, "logFormat", "", c.LogFormat);
  ReadJSONBool(doc, "persistence", "", c.Persistence);
  ReadJSONBool(doc, "durableAcks", "", c.DurableAcks);
  if (const ojson* l = readObject(doc, "limits")) {
    readBytes(*l, "maxQueuedBytes", "limits.", c.Limits.MaxQueuedBytes);
    readBytes(*l, "maxOutgoingBytes", "limits.", c.Limits.MaxOutgoingBytes);
    readBytes(*l, "memoryBudget", "limits.", c.Limits.MemoryBudget);
    readBytes(*l, "maxConnectBytes", "limits.", c.Limits.MaxConnectBytes);
    readBytes(*l, "preLoginBudget", "limits.", c.Limits.PreLoginBudget);
  }
  if (const ojson* t = readObject(doc, "threads")) {
    readThreads(*t, "network", c.Threads.Network);
    readThreads(*t, "hashing", c.Threads.Hashing);
  }
  readRaw(doc, "smtp", c.SMTP);
  ReadJSONString(doc, "updateEndpoint", "", c.UpdateEndpoint);
  readRaw(doc, "mqttAuth", c.MQTTAuth);
  if (const ojson* g = readObject(doc, "geoip")) {
    if (const ojson* src = readObject(*g, "sources")) {
      for (const auto& [name, url] : src->items()) {
        // Unlike the plain text settings, a null address is an error here, since every entry must
        // be a string.
        if (!url.is_string()) JSONMismatch(url, "geoip.sources", "string");
        c.GeoSources[name] = url.get<std::string>();
      }
    }
  }
}

// The keys the decoder reads, as a tree: a null child is a leaf (or a section kept as read, whose
// keys belong to its own record).
const ojson& knownKeys() {
  // Built once on the first call and only read afterwards. The sections made from names have null
  // children, so the walk in unknownKeys goes no deeper than the listed names.
  static const ojson keys = [] {
    const ojson leaf;
    auto section = [&](std::initializer_list<const char*> names) {
      ojson o = ojson::object();
      for (const char* n : names) o[n] = leaf;
      return o;
    };
    ojson k = ojson::object();
    k["dataDir"] = leaf;
    k["auth"] = section({"username", "password", "passwordHash"});
    k["mqtt"] = section({"tcp", "tls"});
    k["web"] = section({"addr", "tlsAddr", "trustedProxies", "mqttOrigins", "maxConnections",
                        "maxConnectionsPerAddress", "headerTimeoutSeconds"});
    k["tls"] = section({"cert", "key", "selfSigned", "hosts"});
    k["logLevel"] = leaf;
    k["logFormat"] = leaf;
    k["persistence"] = leaf;
    k["durableAcks"] = leaf;
    k["limits"] = section({"maxQueuedBytes", "maxOutgoingBytes", "memoryBudget", "maxConnectBytes", "preLoginBudget"});
    k["threads"] = section({"network", "hashing"});
    k["smtp"] = leaf;
    k["updateEndpoint"] = leaf;
    k["mqttAuth"] = leaf;
    k["geoip"] = section({"sources"});
    return k;
  }();
  return keys;
}

// A file of thousands of stray keys gets this many lines and a count of the rest.
constexpr std::size_t kMaxKeyWarnings = 20;

void unknownKeys(const ojson& doc, const ojson& known, const std::string& prefix, std::vector<std::string>& out,
                 std::size_t& unknown) {
  // Ends the walk at a leaf. Keys inside smtp, mqttAuth and geoip.sources are therefore not
  // reported.
  if (!doc.is_object() || !known.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    auto it = known.find(key);
    if (it == known.end()) {
      // The counter goes on past the limit while the lines stop: 25 stray keys give 20 lines here,
      // and ConfigWarnings adds one line for the other 5. An unknown section counts once, because
      // the walk does not enter it.
      if (++unknown <= kMaxKeyWarnings) out.push_back("unknown key " + Quote(prefix + key) + " in the configuration is ignored");
      continue;
    }
    unknownKeys(value, *it, prefix + key + ".", out, unknown);
  }
}

// Builds the document from the record alone, so a stray key in the old file is gone after the next
// save. ConfigPath, Warnings and InitialPasswordFile are left out because they describe one run,
// not the settings.
ojson encodeConfig(const Config& c) {
  ojson doc = ojson::object();
  doc["dataDir"] = c.DataDir;
  ojson auth = ojson::object();
  auth["username"] = c.Auth.Username;
  // An empty password leaves no key behind, which is how the plaintext disappears from the file
  // once resolveAuth has hashed it.
  if (!c.Auth.Password.empty()) auth["password"] = c.Auth.Password;
  if (!c.Auth.PasswordHash.empty()) auth["passwordHash"] = c.Auth.PasswordHash;
  doc["auth"] = std::move(auth);
  // nlohmann takes a list of pairs that each begin with a string as an object, not as an array of
  // arrays.
  doc["mqtt"] = ojson{{"tcp", c.MQTT.TCP}, {"tls", c.MQTT.TLS}};
  doc["web"] = ojson{{"addr", c.Web.Addr}, {"tlsAddr", c.Web.TLSAddr}};
  if (!c.Web.TrustedProxies.empty()) doc["web"]["trustedProxies"] = c.Web.TrustedProxies;
  if (!c.Web.MQTTOrigins.empty()) doc["web"]["mqttOrigins"] = c.Web.MQTTOrigins;
  // Tests whether the optional is set, not its value, so a configured 0 is written back and not
  // mistaken for an absent key.
  if (c.Web.MaxConnections) doc["web"]["maxConnections"] = *c.Web.MaxConnections;
  if (c.Web.MaxConnectionsPerAddress) doc["web"]["maxConnectionsPerAddress"] = *c.Web.MaxConnectionsPerAddress;
  if (c.Web.HeaderTimeoutSeconds) doc["web"]["headerTimeoutSeconds"] = *c.Web.HeaderTimeoutSeconds;
  ojson tls = ojson::object();
  tls["cert"] = c.TLS.Cert;
  tls["key"] = c.TLS.Key;
  tls["selfSigned"] = c.TLS.SelfSigned;
  tls["hosts"] = c.TLS.Hosts;
  doc["tls"] = std::move(tls);
  doc["logLevel"] = c.LogLevel;
  doc["logFormat"] = c.LogFormat;
  doc["persistence"] = c.Persistence;
  // Absent reads back as false, the default, so leaving the key out loses nothing and an explicit
  // false compares equal to a missing key.
  if (c.DurableAcks) doc["durableAcks"] = true;
  // Written only when set, so a file that never had the section keeps its shape.
  ojson limits = ojson::object();
  if (c.Limits.MaxQueuedBytes) limits["maxQueuedBytes"] = *c.Limits.MaxQueuedBytes;
  if (c.Limits.MaxOutgoingBytes) limits["maxOutgoingBytes"] = *c.Limits.MaxOutgoingBytes;
  if (c.Limits.MemoryBudget) limits["memoryBudget"] = *c.Limits.MemoryBudget;
  if (c.Limits.MaxConnectBytes) limits["maxConnectBytes"] = *c.Limits.MaxConnectBytes;
  if (c.Limits.PreLoginBudget) limits["preLoginBudget"] = *c.Limits.PreLoginBudget;
  if (!limits.empty()) doc["limits"] = std::move(limits);
  ojson threads = ojson::object();
  // Here 0 is the default and means automatic, so it is left out; an explicit 0 vanishes on saving
  // without a change in meaning.
  if (c.Threads.Network) threads["network"] = c.Threads.Network;
  if (c.Threads.Hashing) threads["hashing"] = c.Threads.Hashing;
  if (!threads.empty()) doc["threads"] = std::move(threads);
  if (c.SMTP) doc["smtp"] = *c.SMTP;
  if (!c.UpdateEndpoint.empty()) doc["updateEndpoint"] = c.UpdateEndpoint;
  if (c.MQTTAuth) doc["mqttAuth"] = *c.MQTTAuth;
  if (!c.GeoSources.empty()) {
    ojson sources = ojson::object();
    for (const auto& [name, url] : c.GeoSources) sources[name] = url;
    doc["geoip"] = ojson{{"sources", std::move(sources)}};
  }
  return doc;
}

// Generates the first administrator password, writes it (only it) to the data directory and
// returns its hash; cfg.InitialPasswordFile names the file.
Result<std::string> makeInitialPassword(Config& cfg) {
  // 18 random bytes: 24 URL-safe characters, 144 bits.
  auto password = auth::NewToken(18);
  if (!password) return Fail(Error::Wrap(password.error(), "app: generating admin password: " + password.error().Text()));
  // Hashing comes before the file is written, so a hashing failure leaves no password file behind.
  auto hash = auth::HashPassword(*password);
  if (!hash) return Fail(Error::Wrap(hash.error(), "app: hashing admin password: " + hash.error().Text()));
  // The data directory may not exist yet on a first start.
  if (int e = MkdirAll(cfg.DataDir, 0700)) return Fail("app: creating " + cfg.DataDir + ": " + ErrnoText(e));
  const std::string file = joinPath(cfg.DataDir, kInitialPasswordFile);
  if (auto st = writeFileAtomic(file, *password + "\n", 0600); !st) return Fail(st.error());
  // Set only after the write has succeeded. resolveAuth relies on this: a non-empty name means
  // that this run wrote the file, and that it has to be removed if the hash cannot be saved.
  cfg.InitialPasswordFile = file;
  return *hash;
}

}  // namespace

// Works on the text of the path alone, without touching the disk or resolving links. An absolute
// name replaces dir, as std::filesystem joins paths that way. A trailing slash is cut, so "data"
// with "sub/" gives "data/sub", while the root "/" stays whole.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  std::string p = (std::filesystem::path(dir) / name).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::optional<std::string> LogLevelWarning(const std::string& level, const std::string& where) {
  // An empty level is accepted without a warning because normalise turns it into info.
  if (level.empty() || level == "debug" || level == "info" || level == "warn" || level == "error") return std::nullopt;
  return where + " " + Quote(level) + " is not one of debug, info, warn, error: using info";
}

// Works on the raw document because the decoded record no longer shows stray keys. Unknown keys
// come first in file order, then the count of those beyond the limit, then the log level and the
// log format.
std::vector<std::string> ConfigWarnings(const ojson& doc) {
  std::vector<std::string> out;
  std::size_t unknown = 0;
  unknownKeys(doc, knownKeys(), "", out, unknown);
  if (unknown > kMaxKeyWarnings)
    out.push_back(std::to_string(unknown - kMaxKeyWarnings) + " more unknown keys in the configuration are ignored");
  if (!doc.is_object()) return out;
  if (auto it = doc.find("logLevel"); it != doc.end() && it->is_string()) {
    if (auto w = LogLevelWarning(it->get<std::string>(), "logLevel")) out.push_back(std::move(*w));
  }
  if (auto it = doc.find("logFormat"); it != doc.end() && it->is_string()) {
    const std::string f = it->get<std::string>();
    if (!f.empty() && f != "text" && f != "json")
      out.push_back("logFormat " + Quote(f) + " is not one of text, json: using text");
  }
  return out;
}

// Compares the encoded forms, so two records that would be saved alike count as equal and the
// names reported are the keys of the file. Settings that encodeConfig leaves out at their default
// show up as present on one side only.
std::vector<std::string> RestartOnlyChanges(const Config& a, const Config& b) {
  // Applied by a reload, or read only once (the administrator account lives in its own holder,
  // smtp is copied into the settings once, selfSigned and hosts only shape a new certificate).
  static const std::vector<std::string> reloaded{"auth", "logLevel", "logFormat", "tls", "smtp", "mqttAuth"};
  const ojson ea = encodeConfig(a), eb = encodeConfig(b);
  std::vector<std::string> out;
  // A key on one side only is a difference; a key missing on both sides is not.
  auto differs = [](const ojson* x, const ojson* y) { return (x == nullptr) != (y == nullptr) || (x && *x != *y); };
  // Joins the keys of both objects without duplicates: x, y on one side and y, z on the other give
  // x, y, z.
  auto keysOf = [](const ojson& oa, const ojson& ob) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : oa.items()) keys.push_back(k);
    for (const auto& [k, v] : ob.items())
      if (!oa.contains(k)) keys.push_back(k);
    return keys;
  };
  for (const std::string& k : keysOf(ea, eb)) {
    if (std::find(reloaded.begin(), reloaded.end(), k) != reloaded.end()) continue;
    const ojson* x = JSONMember(ea, k.c_str());
    const ojson* y = JSONMember(eb, k.c_str());
    // Goes down one level when both sides have the section: a changed web address is reported as
    // "web.addr". A section that only one side has, such as limits, is reported by its bare name.
    // Anything deeper is compared whole, so one changed download address gives "geoip.sources".
    if (x && y && x->is_object() && y->is_object()) {
      for (const std::string& sub : keysOf(*x, *y)) {
        if (differs(JSONMember(*x, sub.c_str()), JSONMember(*y, sub.c_str()))) out.push_back(k + "." + sub);
      }
    } else if (differs(x, y)) {
      out.push_back(k);
    }
  }
  return out;
}

std::string Config::DatabasePath() const { return joinPath(DataDir, "broker.db"); }
std::string Config::StorePath() const { return joinPath(DataDir, "users.json"); }

// The data directory has to come first, because the certificate and key paths are built from it:
// with nothing set they become "data/cert.pem" and "data/key.pem". Values already present stay, so
// a second call changes nothing. An empty host list, for instance from "hosts": null, gets the
// local names back.
void normalise(Config& c) {
  if (c.DataDir.empty()) c.DataDir = "data";
  if (c.TLS.Cert.empty()) c.TLS.Cert = joinPath(c.DataDir, "cert.pem");
  if (c.TLS.Key.empty()) c.TLS.Key = joinPath(c.DataDir, "key.pem");
  if (c.TLS.Hosts.empty()) c.TLS.Hosts = {"localhost", "127.0.0.1", "::1"};
  if (c.LogLevel.empty()) c.LogLevel = "info";
  if (c.LogFormat.empty()) c.LogFormat = "text";
}

// The text is complete before the file is touched, so an encoding failure leaves the existing
// configuration as it was. Mode 0600 matters because the file carries the administrator's password
// hash.
Status SaveConfig(const std::string& path, const Config& cfg) {
  if (auto st = ensureDirOf(path); !st) return st;
  std::string text;
  try {
    // With the strict handler, text that is not valid UTF-8 throws and is reported below instead
    // of being altered on its way to the file. Other non-ASCII characters are written as they are,
    // not as escapes.
    text = encodeConfig(cfg).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("app: encoding config: ") + e.what());
  }
  text += '\n';
  return writeFileAtomic(path, text, 0600);
}

Status resolveAuth(Config& cfg, const std::string& path) {
  bool changed = false;
  if (cfg.Auth.Username.empty()) {
    cfg.Auth.Username = "admin";
    changed = true;
  }
  // A plaintext password wins over a stored hash and replaces it, so putting a value in
  // auth.password and restarting resets the account. It has to be handled before the checks below,
  // which then find a hash already in place.
  if (!cfg.Auth.Password.empty()) {
    auto hash = auth::HashPassword(cfg.Auth.Password);
    if (!hash) return Fail(Error::Wrap(hash.error(), "app: hashing admin password: " + hash.error().Text()));
    cfg.Auth.PasswordHash = std::move(*hash);
    cfg.Auth.Password.clear();
    changed = true;
  }
  if (cfg.Auth.PasswordHash.empty()) {
    // No built-in password: make a random one that only the owner of the data directory can read.
    auto hash = makeInitialPassword(cfg);
    if (!hash) return Fail(hash.error());
    cfg.Auth.PasswordHash = std::move(*hash);
    changed = true;
  } else if (!auth::ValidHash(cfg.Auth.PasswordHash)) {
    std::cerr << "warning: " << path
              << " has a plaintext value in auth.passwordHash; hashing it as the password. Put plaintext in "
                 "auth.password instead — it is hashed and cleared on start.\n";
    std::cerr.flush();
    auto hash = auth::HashPassword(cfg.Auth.PasswordHash);
    if (!hash) {
      return Fail(Error::Wrap(hash.error(), "app: hashing the value found in auth.passwordHash: " + hash.error().Text()));
    }
    cfg.Auth.PasswordHash = std::move(*hash);
    changed = true;
  }
  // An account that is already settled causes no write, so an ordinary start leaves the file
  // alone.
  if (!changed) return {};
  auto st = SaveConfig(path, cfg);
  if (!st && !cfg.InitialPasswordFile.empty()) {
    // The hash was not stored, so the file would name a password that does not work; the next
    // start makes a new one.
    ::unlink(cfg.InitialPasswordFile.c_str());
    cfg.InitialPasswordFile.clear();
  }
  return st;
}

namespace {

// Reads the file into cfg; false when it is missing (cfg keeps the defaults).
Result<bool> readConfigFile(const std::string& path, Config& cfg) {
  std::string text;
  if (int err = ReadFileLimited(path, kMaxConfigBytes, text)) {
    // Only a missing file gives false. Other read errors must stay failures, because LoadConfig
    // answers false by writing defaults, which would replace a file that exists but could not be
    // read.
    if (err == ENOENT) return false;
    // The limit of 4 << 20 is reported as 4194304 bytes.
    std::string cause = err == EFBIG ? "file is larger than " + std::to_string(kMaxConfigBytes) + " bytes"
                                     : ErrnoText(err);
    return Fail("app: reading " + path + ": " + cause);
  }
  auto doc = ParseJSON<ojson>(text, kMaxJSONDepth);
  if (!doc) return Fail("app: parsing " + path + ": " + doc.error().Text());
  try {
    decodeConfig(*doc, cfg);
  } catch (const JSONFieldError& e) {
    return Fail("app: parsing " + path + ": " + e.what());
  }
  // Reached only after decoding has succeeded, so a document with a mistyped field gives one error
  // and no warnings.
  cfg.Warnings = ConfigWarnings(*doc);
  return true;
}

}  // namespace

// A missing file is an error here, since a reload needs something to compare. resolveAuth is not
// called, so the result may still hold a plaintext password or lack a hash.
Result<Config> ReadConfig(const std::string& path) {
  Config cfg;
  auto found = readConfigFile(path, cfg);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("app: reading " + path + ": " + ErrnoText(ENOENT));
  normalise(cfg);
  cfg.ConfigPath = path;
  return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
  Config cfg;
  auto found = readConfigFile(path, cfg);
  if (!found) return Fail(found.error());
  if (!*found) {
    // Saved before normalise, so this first version has empty certificate paths. A new file has no
    // password hash either, so resolveAuth makes one and saves again, this time with the paths
    // filled in.
    if (auto st = SaveConfig(path, cfg); !st) return Fail(st.error());
  }
  normalise(cfg);
  cfg.ConfigPath = path;
  // Comes after normalise because a generated password is stored in the data directory, whose name
  // must be final by then. If this step fails, loading fails with it.
  if (auto st = resolveAuth(cfg, path); !st) return Fail(st.error());
  return cfg;
}

}  // namespace qyl::app
