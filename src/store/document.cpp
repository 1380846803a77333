/*
 * Converts the store's JSON document to the in-memory DB and back. decodeDB parses the text and
 * walks it with the overloaded `read` functions; records are read through the key lists in
 * `fields`, and any mismatch is thrown with its path and returned as a failed Result.
 * applyDefaults then repairs empty or out-of-range values and upgrades older formats, for which it
 * needs the version as decoded. encodeDB writes the sections back and dereferences them all except
 * the bridges without a check, so defaultDB and decodeDB fill in each of those.
 */
#include "store/document.hpp"

#include <concepts>
#include <limits>
#include <stdexcept>

#include "store/fields.hpp"
#include "util/json.hpp"

namespace qyl::store {

namespace {

// Deeper than any real document; bounds the memory a hostile file can make the parser build.
constexpr int kMaxDepth = 64;

// ---- decoding: a type mismatch anywhere fails the whole document

struct decodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a value sits ("users[3].acl[0].allow"); the text is built only for an error.
struct Path {
  // Points at the path of the enclosing value, which lives on the caller's stack. A Path is
  // therefore valid only during the read call it is passed to, and costs no allocation.
  const Path* parent = nullptr;
  const char* key = nullptr;  // null: an array element
  std::size_t index = 0;

  Path at(const char* k) const { return {this, k, 0}; }
  Path at(std::size_t i) const { return {this, nullptr, i}; }
  // The root contributes nothing to its children's text, so the key "users" gives "users", element
  // 3 below it "users[3]" and the key "acl" below that "users[3].acl".
  std::string text() const {
    if (!parent) return "the document";
    std::string out = parent->parent ? parent->text() : std::string();
    if (key) {
      if (!out.empty()) out += '.';
      out += key;
    } else {
      out += "[" + std::to_string(index) + "]";
    }
    return out;
  }
};

// A number is quoted with its value, since it may have the right type and fail only by its range.
[[noreturn]] void mismatch(const ojson& v, const Path& p, const char* want) {
  std::string what = JSONTypeName(v);
  if (v.is_number()) what += " " + v.dump();
  throw decodeError("json: cannot unmarshal " + what + " into " + p.text() + " of type " + want);
}

void read(const ojson& v, std::string& out, const Path& p) {
  if (!v.is_string()) mismatch(v, p, "string");
  out = v.get_ref<const std::string&>();
}

void read(const ojson& v, bool& out, const Path& p) {
  if (!v.is_boolean()) mismatch(v, p, "bool");
  out = v.get<bool>();
}

// For the error text only; types not listed are reported as int64.
template <class I>
constexpr const char* intName() {
  if constexpr (std::same_as<I, std::uint8_t>) return "uint8";
  if constexpr (std::same_as<I, std::uint16_t>) return "uint16";
  if constexpr (std::same_as<I, std::uint32_t>) return "uint32";
  return "int64";
}

// bool also satisfies std::integral, so it is excluded and left to its own overload.
template <std::integral I>
  requires(!std::same_as<I, bool>)
void read(const ojson& v, I& out, const Path& p) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this test must come first. Each branch then needs one bound: for uint8, 256 fails here
  // against 255, and -1 fails below against 0.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) mismatch(v, p, intName<I>());
    out = static_cast<I>(u);
  } else if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min())) mismatch(v, p, intName<I>());
    out = static_cast<I>(s);
  } else {
    mismatch(v, p, intName<I>());  // fractions included: 5.0 is no integer here
  }
}

void read(const ojson& v, double& out, const Path& p) {
  if (!v.is_number()) mismatch(v, p, "float64");
  out = v.get<double>();
}

// A value that is no string and a string that is no time give different errors; the second quotes
// the text.
void read(const ojson& v, Time& out, const Path& p) {
  if (!v.is_string()) mismatch(v, p, "time");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) throw decodeError("json: " + p.text() + ": not an RFC 3339 time: " + v.dump());
  out = *t;
}

const ojson& object(const ojson& v, const Path& p) {
  if (!v.is_object()) mismatch(v, p, "object");
  return v;
}

// Absent and null keys leave `out` as it is.
template <class T>
void field(const ojson& obj, const char* key, T& out, const Path& p) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  read(*it, out, p.at(key));
}

// Replaces the contents of `out`. A null element becomes a zero value instead of failing, so the
// others keep their positions: [1, null, 3] is read as 1, 0, 3.
template <class T>
void read(const ojson& v, std::vector<T>& out, const Path& p) {
  if (!v.is_array()) mismatch(v, p, "array");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (!v[i].is_null()) read(v[i], item, p.at(i));
    out.push_back(std::move(item));
  }
}

// A record: the keys that fields() lists for it.
struct decoder {
  const ojson& o;
  const Path& p;
  template <class T>
  void operator()(const char* key, T& out) {
    field(o, key, out, p);
  }
  // The OmitZero mark makes no difference when reading: an absent key leaves the field alone
  // either way.
  template <class T>
  void operator()(const char* key, T& out, OmitZero) {
    field(o, key, out, p);
  }
};

// Holds for types that have a `fields` overload, which keeps the record reader apart from those
// for plain values.
template <class R>
concept Record = requires(decoder& d, R& r) { fields(d, r); };

// Keys that `fields` does not list are ignored, and listed ones that are absent keep what `r`
// already holds. That is how the broker section gets its defaults.
template <Record R>
void read(const ojson& v, R& r, const Path& p) {
  decoder d{object(v, p), p};
  fields(d, r);
}

// A list of shared records, read as plain records.
template <class T>
void field(const ojson& obj, const char* key, std::vector<std::shared_ptr<const T>>& out, const Path& p) {
  // The records become const once shared, so they are filled in first. Unlike the general `field`,
  // an absent or null key empties `out`.
  std::vector<T> plain;
  field(obj, key, plain, p);
  out.clear();
  out.reserve(plain.size());
  for (T& item : plain) out.push_back(std::make_shared<const T>(std::move(item)));
}

}  // namespace

// Once a non-blank has been found, the search from the end cannot fail. In "  ab " the first is at
// 2 and the last at 3, giving length 2.
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects a key already in lower case, as the index is built; -1 means there is no such user.
std::ptrdiff_t UserTable::position(const std::string& key) const {
  auto it = index->find(key);
  return it == index->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

UserPtr UserTable::find(const std::string& key) const {
  std::ptrdiff_t i = position(key);
  return i < 0 ? nullptr : list[static_cast<std::size_t>(i)];
}

// A given index is used unchecked, so it must match the positions in `list`. Pass none after
// removing, reordering or renaming users, and it is built here.
std::shared_ptr<const UserTable> makeUserTable(std::vector<UserPtr> list,
                                               std::shared_ptr<const UserTable::Index> index) {
  auto t = std::make_shared<UserTable>();
  t->list = std::move(list);
  if (!index) {
    auto idx = std::make_shared<UserTable::Index>();
    idx->reserve(t->list.size());
    for (std::size_t i = 0; i < t->list.size(); ++i) idx->emplace(lowerASCII(t->list[i]->Username), i);  // first wins
    index = std::move(idx);
  }
  t->index = std::move(index);
  return t;
}

// Carries the current version, so applyDefaults does not treat a fresh database as an old format.
DB defaultDB() {
  DB db;
  db.Version = kDocumentVersion;
  db.Users = makeUserTable({});
  db.Sessions = share(std::vector<SessionPtr>{});
  db.Broker = share(DefaultBrokerSettings());
  db.Web = share(DefaultWebSettings());
  db.SMTP = share(DefaultSMTPSettings());
  db.Rewrites = share(std::vector<RewriteRule>{});
  db.AutoSubs = share(std::vector<AutoSubRule>{});
  db.TopicLimits = share(std::vector<TopicLimitRule>{});
  db.APITokens = share(std::vector<TokenPtr>{});
  db.Journal = share(DefaultJournalSettings());
  db.Access = share(DefaultAccessSettings());
  return db;
}

Result<DB> decodeDB(std::string_view text) {
  auto parsed = ParseJSON<ojson>(text, kMaxDepth);
  if (!parsed) return Fail(parsed.error());
  try {
    const ojson& doc = *parsed;
    const Path root;
    // Everything starts from zero values except the broker section, whose zeros would break
    // the protocol (a receive maximum of 0) and whose keys take their defaults.
    std::vector<UserPtr> users;
    std::vector<SessionPtr> sessions;
    BrokerSettings broker = DefaultBrokerSettings();
    WebSettings web;
    SMTPSettings smtp;
    std::vector<BridgeConfig> bridges;
    // Keeps a missing or null list apart from an empty one: db.Bridges stays unset here, and
    // encodeDB writes that as null again.
    bool haveBridges = false;
    std::vector<RewriteRule> rewrites;
    std::vector<AutoSubRule> autoSubs;
    std::vector<TopicLimitRule> topicLimits;
    std::vector<TokenPtr> tokens;
    JournalSettings journal;
    AccessSettings access;
    DB db;
    // A document that is just null is accepted and treated like one without keys.
    if (!doc.is_null()) {
      const ojson& o = object(doc, root);
      field(o, "version", db.Version, root);
      field(o, "users", users, root);
      field(o, "sessions", sessions, root);
      field(o, "broker", broker, root);
      field(o, "web", web, root);
      field(o, "smtp", smtp, root);
      if (auto it = o.find("bridges"); it != o.end() && !it->is_null()) {
        read(*it, bridges, root.at("bridges"));
        haveBridges = true;
      }
      field(o, "rewrites", rewrites, root);
      field(o, "autoSubs", autoSubs, root);
      field(o, "topicLimits", topicLimits, root);
      field(o, "apiTokens", tokens, root);
      field(o, "journal", journal, root);
      field(o, "access", access, root);
    }
    // Reached only if every section was read, so a failure never yields a half-filled DB.
    db.Users = makeUserTable(std::move(users));
    db.Sessions = share(std::move(sessions));
    db.Broker = share(std::move(broker));
    db.Web = share(std::move(web));
    db.SMTP = share(std::move(smtp));
    if (haveBridges) db.Bridges = share(std::move(bridges));
    db.Rewrites = share(std::move(rewrites));
    db.AutoSubs = share(std::move(autoSubs));
    db.TopicLimits = share(std::move(topicLimits));
    db.APITokens = share(std::move(tokens));
    db.Journal = share(std::move(journal));
    db.Access = share(std::move(access));
    return db;
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONErrorText(e));
  } catch (const decodeError& e) {
    return Fail(e.what());
  }
}

// A receive maximum of 0 goes back to the default rather than to 1, unlike the inflight limit. A
// negative queue length becomes 1.
void clampBroker(BrokerSettings& b) {
  if (b.MaxQoS > 2) b.MaxQoS = 2;
  if (b.MaxQueue < 1) b.MaxQueue = 1;
  if (b.MaxInflight == 0) b.MaxInflight = 1;
  if (b.ReceiveMaximum == 0) b.ReceiveMaximum = DefaultBrokerSettings().ReceiveMaximum;
}

// Returns true only if the version changed; values filled in for a document of the current version
// do not count. The sections are shared and const, so they are edited as copies and put back at
// the end.
bool applyDefaults(DB& db) {
  const WebSettings webDefaults = DefaultWebSettings();
  WebSettings web = *db.Web;
  if (web.SessionTtlHours == 0) web.SessionTtlHours = webDefaults.SessionTtlHours;
  if (web.DefaultLocale.empty()) web.DefaultLocale = webDefaults.DefaultLocale;
  if (web.DefaultTheme.empty()) web.DefaultTheme = webDefaults.DefaultTheme;
  if (web.BrokerName.empty()) web.BrokerName = webDefaults.BrokerName;

  SMTPSettings smtp = *db.SMTP;
  if (smtp.TLSMode.empty()) smtp.TLSMode = DefaultSMTPSettings().TLSMode;
  if (smtp.BaseURL.empty()) smtp.BaseURL = kDefaultSMTPBaseURL;

  BrokerSettings broker = *db.Broker;
  clampBroker(broker);
  // Every value other than "disconnect" ends up as "ignore", including an empty or misspelt one.
  if (broker.ACLDenyAction != "disconnect") broker.ACLDenyAction = "ignore";

  AccessSettings access = *db.Access;
  if (access.Geo.Mode != "deny" && access.Geo.Mode != "allow") access.Geo.Mode = "off";

  // Each older format lacked these keys, so their zeros mean "never set".
  const std::int64_t v = db.Version;
  if (v < 1) {
    broker.MaxDelayed = 10000;
    broker.DelayedAvailable = true;
  }
  if (v < 2) broker.SysAvailable = true;
  if (v < 4) web.UpdateCheck = true;
  if (v < 3) db.TopicLimits = share(std::vector<TopicLimitRule>{});  // the old rule form is not carried over

  db.Web = share(std::move(web));
  db.SMTP = share(std::move(smtp));
  db.Broker = share(std::move(broker));
  db.Access = share(std::move(access));
  if (db.Version == kDocumentVersion) return false;
  db.Version = kDocumentVersion;
  return true;
}

Result<std::string> encodeDB(const DB& db) {
  std::string text;
  try {
    ojson doc = ojson::object();
    doc["version"] = db.Version;
    // Each array is filled before the next key is added, because a reference into `doc` need not
    // survive the object growing.
    ojson& users = doc["users"] = ojson::array();
    for (const UserPtr& u : db.Users->list) users.push_back(*u);
    ojson& sessions = doc["sessions"] = ojson::array();
    for (const SessionPtr& s : *db.Sessions) sessions.push_back(*s);
    doc["broker"] = *db.Broker;
    doc["web"] = *db.Web;
    doc["smtp"] = *db.SMTP;
    doc["bridges"] = db.Bridges ? ojson(*db.Bridges) : ojson(nullptr);
    doc["rewrites"] = *db.Rewrites;
    doc["autoSubs"] = *db.AutoSubs;
    doc["topicLimits"] = *db.TopicLimits;
    ojson& tokens = doc["apiTokens"] = ojson::array();
    for (const TokenPtr& t : *db.APITokens) tokens.push_back(*t);
    doc["journal"] = *db.Journal;
    doc["access"] = *db.Access;
    // Invalid UTF-8 (a browser's user-agent text, say) becomes U+FFFD instead of making every
    // later write of the document fail.
    text = doc.dump(2, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail("store: encoding: " + std::string(e.what()));
  }
  // These characters occur only inside strings, so the whole text can be escaped at once.
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '<' && c != '>' && c != '&') continue;
    out.append(text, from, i - from);
    out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    from = i + 1;
  }
  // The rest after the last escaped character, or the whole text if there was none.
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace qyl::store
