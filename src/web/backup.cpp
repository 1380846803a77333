// Backup export and import: the MQTT users, the seven settings sections and the retained
// messages as one JSON document. An import runs the same checks as the settings endpoints, one
// import at a time, and reads the retained messages entry by entry rather than as one tree.
#include <nlohmann/json.hpp>

#include "auth/password.hpp"
#include "mqtt/properties_json.hpp"
#include "mqtt/topic.hpp"
#include "store/brokersettings.hpp"
#include "util/base64.hpp"
#include "web/records.hpp"
#include "web/settings.hpp"

namespace qyl::web {

namespace {

// A backup nests a few levels; deeper input is refused before it costs memory.
constexpr int kMaxBackupDepth = 32;

// Starts from an explicit array, so an empty vector is written as [] and not as null.
template <class T>
ojson listJSON(const std::vector<T>& list) {
  ojson out = ojson::array();
  for (const auto& x : list) out.push_back(ojson(x));
  return out;
}

// The properties a publisher may set on a message; the others (a topic alias, subscription
// identifiers, the connection's properties) are no part of a stored message.
bool publishable(const mqtt::Properties& p) {
  // Copies just the permitted fields and compares the result with the original: any other property
  // that is set makes the two differ. A property added to the type later is therefore refused
  // until it is listed here.
  mqtt::Properties allowed;
  allowed.PayloadFormat = p.PayloadFormat;
  allowed.MessageExpiry = p.MessageExpiry;
  allowed.ContentType = p.ContentType;
  allowed.ResponseTopic = p.ResponseTopic;
  allowed.CorrelationData = p.CorrelationData;
  allowed.User = p.User;
  return allowed == p;
}

// One "retained" entry as a message to inject; nothing when any part of it is unusable.
std::optional<broker::Message> retainedEntry(const ojson& e) {
  if (!e.is_object()) return std::nullopt;
  // Returns a pointer into the entry, without a copy, or null when the member is missing or no
  // string. It is valid while the entry lives.
  auto str = [&](const char* k) -> const std::string* {
    auto it = e.find(k);
    return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* topic = str("topic");
  const std::string* payload = str("payload");
  // Topics starting with "$" are refused along with invalid names, so a backup cannot plant
  // messages under the broker's own "$SYS/" tree.
  if (!topic || topic->empty() || topic->front() == '$' || !mqtt::ValidTopicName(*topic)) return std::nullopt;
  if (!payload) return std::nullopt;
  broker::Message m;
  m.Topic = *topic;
  m.Retain = true;
  if (auto q = e.find("qos"); q != e.end() && !q->is_null()) {
    // Negative numbers and fractions fail the unsigned test. The range is checked on the 64-bit
    // value before narrowing, because 256 cast to eight bits would pass as 0. A missing or null
    // "qos" keeps the message's default.
    if (!q->is_number_unsigned() || q->get<std::uint64_t>() > 2) return std::nullopt;
    m.QoS = static_cast<std::uint8_t>(q->get<std::uint64_t>());
  }
  auto bytes = DecodeBase64(*payload);
  if (!bytes) return std::nullopt;
  m.Payload = mqtt::Bytes::Copy(*bytes);
  if (auto p = e.find("properties"); p != e.end() && !p->is_null()) {
    // Goes through text because the property reader takes the plain JSON type while the entry is
    // an ojson.
    auto props = mqtt::PropertiesFromJSON(nlohmann::json::parse(p->dump()));
    if (!props || !publishable(*props)) return std::nullopt;
    m.Props = std::move(*props);
  }
  return m;
}

// Checks an imported user list as creating each user would: valid and unique names (letter case
// ignored), none the administrator's, and hashes this build can check.
std::optional<std::string> validateUsers(std::vector<store::MQTTUser>& users, const std::string& admin) {
  std::vector<std::string> seen;
  for (auto& u : users) {
    // The trimmed name is written back into the list, so what gets stored is what was checked.
    u.Username = std::string(store::trimBlanks(u.Username));
    if (!store::ValidUsername(u.Username)) return "invalid user name: " + u.Username;
    // Uniqueness is judged by the look-up key and not by the spelling, so "Bob" followed by "bob "
    // is reported as a duplicate. The first problem found ends the check and becomes the error
    // text.
    const std::string key = store::lookupKey(u.Username);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return "duplicate user name: " + u.Username;
    seen.push_back(key);
    if (key == store::lookupKey(admin)) return "this name is reserved for the administrator: " + u.Username;
    if (!auth::ValidHash(u.PasswordHash)) return "unknown password hash format for user " + u.Username;
  }
  return std::nullopt;
}

}  // namespace

Response Server::handleExport(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"users", "settings", "retained", "password"});
  if (!body) return resp;
  bool wantUsers = false, wantSettings = false, wantRetained = false;
  std::string password;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONBool(j, "users", "", wantUsers);
        ReadJSONBool(j, "settings", "", wantSettings);
        ReadJSONBool(j, "retained", "", wantRetained);
        ReadJSONString(j, "password", "", password);
      }))
    return resp;
  // A request that selects nothing means a full backup.
  if (!wantUsers && !wantSettings && !wantRetained) wantUsers = wantSettings = wantRetained = true;
  // Mail and bridge passwords are in clear: they leave only with the administrator's password,
  // not with a session or token alone.
  const bool secrets = !password.empty() && opts_.account->VerifyPassword(password);
  ojson doc{{"version", 1}, {"exportedAt", FormatRFC3339(Clock::now())}};
  // A running estimate of settings and retained messages, used to stop early. Users are not
  // counted in it; the check of the finished body covers them.
  std::size_t size = 0;
  if (wantUsers) {
    ojson users = ojson::array();
    for (const auto& u : opts_.store->Users()) users.push_back(ojson(*u));
    // An empty list is left out because an import replaces all users whenever "users" is present:
    // writing [] here would wipe the accounts on the target.
    if (!users.empty()) doc["users"] = std::move(users);
  }
  if (wantSettings) {
    store::SMTPSettings smtp = opts_.store->SMTP();
    std::vector<store::BridgeConfig> bridges = opts_.store->Bridges();
    // The passwords are cleared in local copies, so the stored settings are not affected. A wrong
    // or missing password does not fail the export; it just leaves these fields empty.
    if (!secrets) {
      smtp.Password.clear();
      for (auto& b : bridges) b.Password.clear();
    }
    // Every section, lists empty rather than left out: an import then restores exactly this.
    doc["settings"] = ojson{{"broker", ojson(opts_.store->BrokerSettings())},
                            {"web", ojson(opts_.store->WebSettings())},
                            {"smtp", ojson(smtp)},
                            {"bridges", listJSON(bridges)},
                            {"rewrites", listJSON(opts_.store->Rewrites())},
                            {"autoSubs", listJSON(opts_.store->AutoSubs())},
                            {"topicLimits", listJSON(opts_.store->TopicLimits())}};
    size += doc["settings"].dump().size();
  }
  if (wantRetained) {
    ojson list = ojson::array();
    for (const auto& m : opts_.broker->retained().All()) {
      // The broker's own status topics are skipped; an import would refuse them anyway.
      if (m->Topic.starts_with("$SYS/")) continue;
      ojson e{{"topic", m->Topic}, {"payload", EncodeBase64(m->Payload.view())}, {"qos", m->QoS}};
      if (m->Props) e["properties"] = ojson::parse(mqtt::PropertiesToJSON(*m->Props).dump());
      // The constant 40 allows for key names and punctuation. Properties are not counted, so this
      // is an approximation and the final size check decides.
      size += m->Topic.size() + e["payload"].get_ref<const std::string&>().size() + 40;
      // Stop early: the document could never be imported.
      if (size > kMaxImportBody) break;
      list.push_back(std::move(e));
    }
    if (!list.empty()) doc["retained"] = std::move(list);
  }
  // The answer is built before the last check, so the limit is applied to the real length of the
  // text. A loop that stopped early is caught by size, so a cut-off list is never sent.
  Response r = ok(doc);
  if (size > kMaxImportBody || r.body.size() > kMaxImportBody)
    return fail(413, "backup_too_large", "the backup would be larger than an import accepts (64 MiB)");
  log_->Info("backup exported", {{"users", wantUsers}, {"settings", wantSettings}, {"retained", wantRetained}});
  return r;
}

Response Server::handleImport(Request& req, const ctxUser&) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous requests
  // exactly one sees false and goes on.
  if (importing_.exchange(true)) return fail(409, "busy", "an import is already running");
  // Clears the flag on every way out, including the many early returns below. It is created after
  // the busy check, so a refused request does not clear the flag of the running import.
  struct release {
    std::atomic<bool>& f;
    ~release() { f = false; }
  } rel{importing_};

  auto unreadable = [](std::string_view why) {
    return fail(400, "bad_request", fmt::format("could not read the backup file: {}", why));
  };
  if (req.body.size() > kMaxImportBody) return unreadable("request body is too large");

  // The retained entries are taken out of the tree as each one ends, so a large backup costs
  // its payloads, not a JSON node per value.
  std::vector<broker::Message> retained;
  // State of the parser callback: haveRetained says the document has such a section, even an empty
  // one; topObject that the root is an object; inRetained that the parser is inside the list.
  bool haveRetained = false, topObject = false, inRetained = false;
  std::string lastKey;
  ojson doc;
  try {
    // Depth counts the enclosing containers: the root opens at 0, its keys and their values are at
    // 1, and entries of the "retained" list are at 2. Returning false drops the value just parsed
    // from the tree, which is how memory stays low. Exceptions thrown here leave through parse and
    // are caught below.
    ojson::parser_callback_t cb = [&](int depth, ojson::parse_event_t ev, ojson& parsed) -> bool {
      using E = ojson::parse_event_t;
      if ((ev == E::object_start || ev == E::array_start) && depth >= kMaxBackupDepth)
        throw std::runtime_error("nesting deeper than " + std::to_string(kMaxBackupDepth) + " levels");
      if (depth == 0 && ev == E::object_start) topObject = true;
      // With another kind of root nothing is filtered; the document is refused after parsing.
      if (!topObject) return true;
      // Keys of nested objects have a greater depth, so a "retained" key deeper in the document is
      // not mistaken for the section.
      if (depth == 1 && ev == E::key) lastKey = parsed.get<std::string>();
      if (depth == 1 && lastKey == "retained") {
        if (ev == E::array_start) {
          inRetained = haveRetained = true;
        } else if (ev == E::array_end) {
          inRetained = false;
          return false;  // the emptied list itself is not kept either
        } else if (ev == E::value && !inRetained) {
          // A scalar in place of the list: null counts as an absent section, anything else as a
          // section without usable entries.
          haveRetained = !parsed.is_null();
          return false;
        }
      }
      // Depth 2 picks whole entries; the end of a nested "properties" object comes at depth 3 and
      // passes by. An unusable entry is dropped without failing the import.
      if (inRetained && depth == 2 && (ev == E::object_end || ev == E::value)) {
        if (auto m = retainedEntry(parsed)) retained.push_back(std::move(*m));
        return false;
      }
      return true;
    };
    // The two handlers below are both needed: the library's exceptions do not derive from
    // std::runtime_error, which the nesting limit throws.
    doc = ojson::parse(req.body, cb);
  } catch (const nlohmann::json::exception& e) {
    return unreadable(JSONErrorText(e));
  } catch (const std::runtime_error& e) {
    return unreadable(e.what());
  }
  if (!doc.is_object()) return unreadable(fmt::format("json: cannot unmarshal {} into an object", JSONTypeName(doc)));

  records::Lenient lenient;
  ojson summary = ojson::object();

  // A present section replaces the whole user list, and null reads as an empty list; a missing one
  // leaves the users alone. The list is read and checked in full before the store is touched, so
  // an invalid user stops the import with nothing changed.
  if (auto it = doc.find("users"); it != doc.end()) {
    std::vector<store::MQTTUser> users;
    try {
      if (!it->is_null()) records::read(*it, users, "users");
    } catch (const JSONFieldError& e) {
      return unreadable(e.what());
    }
    if (auto err = validateUsers(users, opts_.account->Username())) return fail(400, "invalid_input", *err);
    // Taken before the move, which may leave the vector empty.
    const std::size_t n = users.size();
    if (auto st = opts_.store->ReplaceUsers(std::move(users)); !st) {
      log_->Error("importing users", {{"err", st.error().Text()}});
      return fail(500, "internal", "could not import users");
    }
    // Online clients that signed in with a name are disconnected, since their accounts may have
    // changed or gone. Sessions without a user name stay connected.
    for (const auto& s : opts_.broker->Sessions())
      if (s->Online() && !s->Username().empty()) opts_.broker->KickClient(s->ClientID, 0x98, "configuration restored");
    summary["users"] = n;
  }

  // From here on problems do not end the import: users already replaced stay replaced, and faulty
  // sections are reported in the summary.
  if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) {
    const ojson& set = *it;
    std::vector<std::string> problems;
    // A section that cannot be read or fails its checks is skipped and reported; the others
    // are stored. A section the document leaves out stays as it is.
    auto section = [&](const char* key, auto&& read, auto&& validate, auto&& store) {
      auto s = set.find(key);
      if (s == set.end()) return;
      try {
        auto value = read(*s);
        // value is passed as modifiable, so a check may adjust it before it is stored; the one for
        // bridges takes a non-const reference.
        if (auto err = validate(value)) {
          problems.push_back(std::string(key) + ": " + *err);
          return;
        }
        if (auto st = store(std::move(value)); !st) {
          log_->Error("importing settings", {{"section", key}, {"err", st.error().Text()}});
          problems.push_back(std::string(key) + ": could not save settings");
        }
      } catch (const JSONFieldError& e) {
        problems.push_back(std::string(key) + ": " + e.what());
      }
    };
    // The web section has no check beyond reading its fields with the right types.
    auto none = [](const auto&) { return std::optional<std::string>(); };
    // All five locks are taken together, which avoids deadlock whatever order other code uses.
    // They are held until the stored settings have been applied, so code that takes these locks
    // cannot slip in between saving and applying.
    std::scoped_lock lk(brokerMu_, webMu_, smtpMu_, bridgesMu_, rulesMu_);
    section("broker", [](const ojson& v) { return readRecord<store::BrokerSettings>(v, "settings.broker"); },
            [](const store::BrokerSettings& s) { return ValidateBrokerSettings(s); },
            [&](store::BrokerSettings s) { return opts_.store->SetBrokerSettings(std::move(s)); });
    section("web", [](const ojson& v) { return readRecord<store::WebSettings>(v, "settings.web"); }, none,
            [&](store::WebSettings s) { return opts_.store->SetWebSettings(std::move(s)); });
    section("smtp", [](const ojson& v) { return readRecord<store::SMTPSettings>(v, "settings.smtp"); },
            [](const store::SMTPSettings& s) { return ValidateSMTP(s); },
            [&](store::SMTPSettings s) { return opts_.store->SetSMTP(std::move(s)); });
    // Builds a reader for a list section. The tag carries nothing but the element type, which
    // cannot be deduced from the path. A null section gives an empty list and so clears that
    // setting, while a missing one never gets this far.
    auto readVec = [](auto tag, const char* path) {
      return [path](const ojson& v) {
        std::vector<typename decltype(tag)::type> out;
        if (!v.is_null()) records::read(v, out, path);
        return out;
      };
    };
    section("bridges", readVec(std::type_identity<store::BridgeConfig>{}, "settings.bridges"),
            [](std::vector<store::BridgeConfig>& b) { return ValidateBridges(b); },
            [&](std::vector<store::BridgeConfig> b) { return opts_.store->SetBridges(std::move(b)); });
    section("rewrites", readVec(std::type_identity<store::RewriteRule>{}, "settings.rewrites"),
            [](const std::vector<store::RewriteRule>& r) { return ValidateRewrites(r); },
            [&](std::vector<store::RewriteRule> r) { return opts_.store->SetRewrites(std::move(r)); });
    section("autoSubs", readVec(std::type_identity<store::AutoSubRule>{}, "settings.autoSubs"),
            [](const std::vector<store::AutoSubRule>& r) { return ValidateAutoSubs(r); },
            [&](std::vector<store::AutoSubRule> r) { return opts_.store->SetAutoSubs(std::move(r)); });
    section("topicLimits", readVec(std::type_identity<store::TopicLimitRule>{}, "settings.topicLimits"),
            [](const std::vector<store::TopicLimitRule>& r) { return ValidateTopicLimits(r); },
            [&](std::vector<store::TopicLimitRule> r) { return opts_.store->SetTopicLimits(std::move(r)); });
    // Applied after all sections are stored, also when some were skipped, so the running broker
    // follows whatever the store now holds.
    applyStoredBrokerSettings();
    reloadBridges();
    // Rules that cannot be applied come back as errors. They are logged and do not count as
    // problems in the summary.
    const store::RuleErrors errs = store::ApplyRules(*opts_.broker, *opts_.store);
    for (const auto* list : {&errs.rewrites, &errs.limits})
      for (const Error& e : *list) log_->Error("skipping invalid topic rewrite rule from backup", {{"err", e.Text()}});
    for (const auto& p : problems) log_->Error("skipping settings from backup", {{"err", p}});
    // True when no section was skipped; otherwise "settingsErrors" names each section and its
    // reason.
    summary["settings"] = problems.empty();
    if (!problems.empty()) summary["settingsErrors"] = problems;
  }

  // Runs last, once users and settings are in place and the settings locks are released. The count
  // covers the entries that could be read: of three entries, one of them with "qos" 3, the summary
  // reports 2.
  if (haveRetained) {
    std::size_t injected = 0;
    for (auto& m : retained) {
      opts_.broker->Inject(std::move(m));
      ++injected;
    }
    summary["retained"] = injected;
  }
  log_->Info("backup imported", {{"summary", summary.dump()}});
  return ok(summary);
}

}  // namespace qyl::web
