// Broker settings endpoints: the broker, web and mail sections with a test mail, the bridges with
// their status, topic rewrites with a tester, automatic subscriptions, topic limits with their
// counters, and the pending delayed messages. Every change is checked, stored, read back and
// applied to the running broker under its section's lock.
#include "web/settings.hpp"

#include <charconv>

#include "broker/delayed.hpp"
#include "mqtt/topic.hpp"
#include "store/brokersettings.hpp"
#include "web/mail.hpp"
#include "web/records.hpp"

namespace qyl::web {

// Copies a stored bridge record field by field into the form the bridge manager runs;
// reloadBridges is its caller here. The password is copied in clear, so the result must not go
// into an answer. A setting added to the stored record reaches the running bridge only once it is
// copied here too.
bridge::Config toBridgeConfig(const store::BridgeConfig& b) {
  bridge::Config c;
  c.Name = b.Name;
  c.Enabled = b.Enabled;
  c.Address = b.Address;
  c.TLS = b.TLS;
  c.TLSSkipVerify = b.TLSSkipVerify;
  c.ClientID = b.ClientID;
  c.Username = b.Username;
  c.Password = b.Password;
  c.Version = b.Version;
  c.KeepAlive = b.KeepAlive;
  c.CleanStart = b.CleanStart;
  // The braces fill the bridge's rule by position, so this order has to match the member order of
  // that type. Rules keep their stored order.
  for (const auto& r : b.Rules) c.Rules.push_back({r.Pattern, r.Direction, r.QoS, r.LocalPrefix, r.RemotePrefix});
  return c;
}

namespace {

// Either character alone counts, so a lone line feed is caught as well as a full CR LF pair.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The value of a placeholder when an automatic subscription's filter is checked.
constexpr std::string_view placeholderSample = "sample";

// Replaces from left to right and continues behind the inserted text, so a replacement that
// contains `from` is not replaced again. With "a/%u/%u" and "sample", the first hit is at 2, the
// search resumes at 8, and the second hit at 9 gives "a/sample/sample". `from` must not be empty:
// an empty one is found at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Takes the settings by value, so blanking the password touches only this copy. Answers with the
// mail section are built through here, which keeps the stored password out of them.
ojson smtpJSON(store::SMTPSettings s) {
  s.Password.clear();
  return ojson(s);
}

// Blanks each password in its own copy of the list, as smtpJSON does for the mail section.
ojson bridgesJSON(std::vector<store::BridgeConfig> list) {
  ojson out = ojson::array();
  for (auto& b : list) {
    b.Password.clear();
    out.push_back(ojson(b));
  }
  return out;
}

template <class T>
ojson listJSON(const std::vector<T>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ojson out = ojson::array();
  for (const auto& x : list) out.push_back(ojson(x));
  return out;
}

// The body's list under `key` (every other key refused).
template <class R>
std::optional<std::vector<R>> decodeList(const Request& req, Response& resp, const char* key) {
  // decodeAny leaves the keys unchecked, so checkKeys does that inside the callback. When
  // readFields returns false, `resp` already holds the answer and the caller only has to return
  // it.
  auto body = Server::decodeAny(req, resp);
  if (!body) return std::nullopt;
  std::vector<R> list;
  if (!readFields(*body, resp, [&](const ojson& j) {
        checkKeys(j, "", {key});
        list = readList<R>(j, key);
      }))
    return std::nullopt;
  return list;
}

// The HTML test mail; every value goes in escaped, and the link only for a web address.
std::string testMailHTML(const std::string& subject, const std::string& baseURL) {
  const std::string url = HTMLEscape(baseURL);
  const bool linkable = baseURL.starts_with("http://") || baseURL.starts_with("https://");
  const std::string href = linkable ? url : "#";
  // Placeholders are numbered because the subject fills both the title and the heading. The styles
  // are written inline, so the template holds no literal braces; a style block added here would
  // need each of its braces doubled for fmt.
  return fmt::format(
      R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{0}</title></head>
<body style="margin:0;padding:0;background:#0f1115;font-family:'Segoe UI',Roboto,Arial,sans-serif;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background:#0f1115;"><tr><td align="center" style="padding:32px 16px;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="max-width:520px;background:#171a21;border:1px solid #262b36;border-radius:16px;">
<tr><td style="padding:32px;">
<div style="font-size:12px;letter-spacing:2px;text-transform:uppercase;color:#00d1b2;font-weight:bold;">{1}</div>
<h1 style="font-size:22px;color:#e6e9ef;margin:12px 0 16px;">{0}</h1>
<p style="font-size:15px;color:#c3c8d2;margin:0 0 8px;">{2}</p>
<p style="font-size:15px;color:#c3c8d2;margin:0 0 24px;">{3}</p>
<table role="presentation" cellpadding="0" cellspacing="0"><tr><td style="border-radius:10px;background:linear-gradient(135deg,#00d1b2,#3b82f6);">
<a href="{4}" style="display:inline-block;padding:12px 22px;color:#04121a;font-weight:bold;text-decoration:none;border-radius:10px;">{5}</a>
</td></tr></table>
<p style="font-size:12px;color:#6b7482;word-break:break-all;margin:16px 0 0;">{6}</p>
<p style="font-size:12px;color:#6b7482;margin:24px 0 0;">{7}</p>
<p style="font-size:12px;color:#6b7482;margin:4px 0 0;">{8}</p>
</td></tr></table>
</td></tr></table>
</body></html>
)",
      HTMLEscape(subject), HTMLEscape("QYL MQTT"), HTMLEscape("Hello!"), HTMLEscape("SMTP is configured correctly."), href,
      HTMLEscape("Open the dashboard"), url, HTMLEscape("This is a test message from your QYL MQTT broker."), "");
}

}  // namespace

// ---------------------------------------------------------------- checks

std::optional<std::string> ValidateBrokerSettings(const store::BrokerSettings& s) {
  // Like the other checks below, returns the message for the first problem found, or nothing when
  // the settings are acceptable. The caller sends that text to the client as a 400.
  if (s.MaxQoS > 2) return "maximum QoS must be 0, 1 or 2";
  // An empty action is accepted as well as the two named ones.
  if (!s.ACLDenyAction.empty() && s.ACLDenyAction != "ignore" && s.ACLDenyAction != "disconnect")
    return "ACL deny action must be ignore or disconnect";
  return std::nullopt;
}

// Runs before anything is stored. Except for the required host and sender, the checks apply to a
// disabled section too, so switching it on later does not bring up an unchecked value.
std::optional<std::string> ValidateSMTP(const store::SMTPSettings& s) {
  if (s.TLSMode != "none" && s.TLSMode != "starttls" && s.TLSMode != "tls") return "TLS mode must be none, starttls or tls";
  // Only an enabled section needs these two, so a half-filled one can be saved while mail is off.
  if (s.Enabled && (s.Host.empty() || s.From.empty())) return "host and sender address are required";
  // These go into the SMTP conversation and the mail's header: a line break would start a new
  // command or header.
  for (const std::string* v : {&s.Host, &s.Username, &s.Password, &s.From, &s.FromName})
    if (hasLineBreak(*v)) return "mail settings must not contain line breaks";
  // An empty sender gets this far only when mail is disabled, as the check above refuses it
  // otherwise.
  if (!s.From.empty() && !store::ValidEmail(s.From)) return "enter a valid sender address";
  if (s.Port < 0 || s.Port > 65535) return "port must be between 0 and 65535";
  return std::nullopt;
}

// Takes the list by reference to change it: names are trimmed in place, and the caller stores the
// trimmed ones. An empty list passes and means no bridges.
std::optional<std::string> ValidateBridges(std::vector<store::BridgeConfig>& bridges) {
  std::vector<std::string> seen;
  for (auto& b : bridges) {
    b.Name = std::string(TrimSpace(b.Name));
    if (b.Name.empty()) return "each bridge needs a name";
    // Compared after trimming, so "a" and " a " clash, while "a" and "A" are two names. Names must
    // be unique because handleSetBridges pairs new and stored bridges by name.
    if (std::find(seen.begin(), seen.end(), b.Name) != seen.end()) return "duplicate bridge name: " + b.Name;
    seen.push_back(b.Name);
    if (b.Address.empty()) return "bridge " + b.Name + " needs a remote address";
    for (const auto& r : b.Rules) {
      if (!mqtt::ValidTopicFilter(r.Pattern)) return "invalid bridge topic pattern: " + r.Pattern;
      if (r.Direction != "in" && r.Direction != "out" && r.Direction != "both")
        return "bridge direction must be in, out or both";
    }
  }
  return std::nullopt;
}

// The broker's own check judges each rule, and the text of the first refusal is passed on. An
// empty list passes, which is how all rules are removed.
std::optional<std::string> ValidateRewrites(const std::vector<store::RewriteRule>& rules) {
  for (const auto& r : rules)
    if (auto v = broker::ValidateRewrite(r.Action, r.Filter, r.Pattern, r.Dest); !v) return v.error().Text();
  return std::nullopt;
}

std::optional<std::string> ValidateAutoSubs(const std::vector<store::AutoSubRule>& rules) {
  for (const auto& r : rules) {
    // The filter is checked as it would look with the placeholders filled in by one plain level.
    // "devices/%c/#" is tested as "devices/sample/#" and passes; "a/#/%u" becomes "a/#/sample" and
    // fails, because # must come last. The sample contains no placeholder, so the order of the
    // replacements does not matter. Only this test string is changed: the rule keeps its
    // placeholders.
    std::string t = replaceAll(replaceAll(replaceAll(r.Topic, "%u", placeholderSample), "$u", placeholderSample), "%c",
                               placeholderSample);
    if (r.Topic.empty() || !mqtt::ValidTopicFilter(t)) return "invalid auto-subscribe filter: " + r.Topic;
    if (r.QoS > 2) return "QoS must be 0, 1 or 2";
    if (r.RetainHandling > 2) return "retain handling must be 0, 1 or 2";
  }
  return std::nullopt;
}

// Passes each rule to the broker's check, together with its enabled flag, and stops at the first
// refusal.
std::optional<std::string> ValidateTopicLimits(const std::vector<store::TopicLimitRule>& rules) {
  for (const auto& r : rules)
    if (auto st = broker::ValidateTopicLimit(r.Filter, r.Action, r.Rate, r.Scope, r.Enabled); !st) return st.error().Text();
  return std::nullopt;
}

// ---------------------------------------------------------------- applying

void Server::applyStoredBrokerSettings() {
  // Starts from the options in force, so those the stored section does not cover keep their
  // values. Reading, changing and setting are separate steps, so callers hold brokerMu_ to keep
  // two changes from overwriting each other.
  broker::Options o = opts_.broker->GetOptions();
  store::ApplyBrokerSettings(o, opts_.store->BrokerSettings());
  opts_.broker->SetOptions(o);
}

void Server::reloadBridges() {
  // Without a bridge manager the list is only stored and nothing is started.
  if (!opts_.bridges) return;
  std::vector<bridge::Config> configs;
  // Disabled bridges are handed over too, with their flag, so the manager sees the complete list.
  for (const auto& b : opts_.store->Bridges()) configs.push_back(toBridgeConfig(b));
  opts_.bridges->Reload(configs);
}

// ---------------------------------------------------------------- settings

Response Server::handleSettings(Request&, const ctxUser&) {
  // The mail section alone goes through smtpJSON, because it carries a password.
  return ok(ojson{{"broker", ojson(opts_.store->BrokerSettings())},
                  {"web", ojson(opts_.store->WebSettings())},
                  {"smtp", smtpJSON(opts_.store->SMTP())}});
}

// Decodes, checks, stores and applies the broker section, in that order. A refused body changes
// nothing, and a failed store leaves the running broker on its old options.
Response Server::handleSetBrokerSettings(Request& req, const ctxUser&) {
  Response resp;
  auto body = decodeAny(req, resp);
  if (!body) return resp;
  store::BrokerSettings s;
  std::vector<std::string> missing;
  // `missing` collects the names of the keys the body left out; the first one is named in the
  // refusal below.
  if (!readFields(*body, resp, [&](const ojson& j) { s = readRecord<store::BrokerSettings>(j, "", &missing); }))
    return resp;
  // A section is replaced whole: a key left out would silently become 0 (no retained messages,
  // QoS 0 only, ...).
  if (!missing.empty()) return fail(400, "invalid_input", "missing broker setting: " + missing.front());
  if (auto err = ValidateBrokerSettings(s)) return fail(400, "invalid_input", *err);
  // Taken only after the checks, so a bad request does not hold up others. It stays held through
  // the read back in the answer, so the client gets the section as this request left it.
  std::lock_guard lk(brokerMu_);
  if (auto st = opts_.store->SetBrokerSettings(s); !st) {
    log_->Error("saving broker settings", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  applyStoredBrokerSettings();
  log_->Info("broker settings updated");
  return ok(ojson{{"broker", ojson(opts_.store->BrokerSettings())}});
}

Response Server::handleSetWebSettings(Request& req, const ctxUser&) {
  Response resp;
  auto body = decodeAny(req, resp);
  if (!body) return resp;
  store::WebSettings s;
  if (!readFields(*body, resp, [&](const ojson& j) { s = readRecord<store::WebSettings>(j); })) return resp;
  std::lock_guard lk(webMu_);
  if (auto st = opts_.store->SetWebSettings(s); !st) {
    log_->Error("saving web settings", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  // Done under webMu_, so with two requests at once the value stored last is also the one applied
  // last. With no update checker the setting is only stored.
  if (opts_.updates) opts_.updates->SetEnabled(s.UpdateCheck);
  log_->Info("web settings updated", {{"updateCheck", s.UpdateCheck}});
  return ok(ojson{{"web", ojson(opts_.store->WebSettings())}});
}

// Checks and stores the mail section. Unlike the broker section, nothing is applied afterwards.
Response Server::handleSetSMTP(Request& req, const ctxUser&) {
  Response resp;
  auto body = decodeAny(req, resp);
  if (!body) return resp;
  store::SMTPSettings s;
  if (!readFields(*body, resp, [&](const ojson& j) { s = readRecord<store::SMTPSettings>(j); })) return resp;
  if (auto err = ValidateSMTP(s)) return fail(400, "invalid_input", *err);
  std::lock_guard lk(smtpMu_);
  // Read under the lock, so the settings compared here are still the stored ones when SetSMTP
  // runs.
  const store::SMTPSettings cur = opts_.store->SMTP();
  // Clients are shown a blank password, so a blank one here may be the settings sent back as
  // shown. That is accepted as long as the target is unchanged. If a password is stored and the
  // target differs, it must be typed again, so that it is not taken along to another server.
  // Without a user name the rule does not apply.
  if (s.Password.empty() && !s.Username.empty() && !cur.Password.empty() && !store::SameSMTPTarget(s, cur))
    return fail(400, "invalid_input", "enter the password again for the new server");
  if (auto st = opts_.store->SetSMTP(s); !st) {
    log_->Error("saving SMTP settings", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  log_->Info("SMTP settings updated");
  return ok(ojson{{"smtp", smtpJSON(opts_.store->SMTP())}});
}

// The body names only the recipient, so this tests the server's own settings, and changes must be
// saved first. No settings lock is held while sending, so a slow mail server does not block a
// save.
Response Server::handleTestSMTP(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"to"});
  if (!body) return resp;
  std::string to;
  if (!readFields(*body, resp, [&](const ojson& j) { ReadJSONString(j, "to", "", to); })) return resp;
  if (!store::ValidEmail(to)) return fail(400, "invalid_input", "enter a valid recipient address");
  const std::string subject = "QYL MQTT: test message";
  // The plain text version of the same message; mail lines end in CR LF.
  const std::string text = "SMTP is configured correctly.\r\n\r\nThis is a test message from your QYL MQTT broker.";
  if (auto st = mailer_->Send(to, subject, text, testMailHTML(subject, opts_.store->SMTP().BaseURL)); !st) {
    log_->Error("SMTP test failed", {{"err", st.error().Text()}});
    // A 502 says that the mail server, not the request, was the problem. The error text is passed
    // on so the administrator can see the cause.
    return fail(502, "smtp_failed", st.error().Text());
  }
  return ok(ojson{{"ok", true}});
}

// ---------------------------------------------------------------- bridges

Response Server::handleBridges(Request&, const ctxUser&) {
  return ok(ojson{{"bridges", bridgesJSON(opts_.store->Bridges())}});
}

Response Server::handleSetBridges(Request& req, const ctxUser&) {
  Response resp;
  auto list = decodeList<store::BridgeConfig>(req, resp, "bridges");
  if (!list) return resp;
  // Has to come before the comparison with the stored bridges, because it trims the names that are
  // compared.
  if (auto err = ValidateBridges(*list)) return fail(400, "invalid_input", *err);
  std::lock_guard lk(bridgesMu_);
  for (const auto& old : opts_.store->Bridges()) {
    for (const auto& b : *list) {
      // The same rule as for the mail password, for each bridge: a blank password with a user name
      // is refused when the stored bridge of that name has a password but another target. One
      // refusal rejects the whole list before anything is stored.
      if (b.Name == old.Name && b.Password.empty() && !b.Username.empty() && !old.Password.empty() &&
          !store::SameBridgeTarget(b, old))
        return fail(400, "invalid_input", "enter the password again for the new server");
    }
  }
  // Taken now because the list is moved into the store on the next line and is needed again for
  // the log.
  const std::size_t count = list->size();
  if (auto st = opts_.store->SetBridges(std::move(*list)); !st) {
    log_->Error("saving bridges", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save bridges");
  }
  // Still under bridgesMu_, so a second save cannot slip in between storing and reloading and
  // leave older bridges running.
  reloadBridges();
  log_->Info("bridges updated", {{"count", count}});
  return ok(ojson{{"bridges", bridgesJSON(opts_.store->Bridges())}});
}

Response Server::handleBridgeStatus(Request&, const ctxUser&) {
  // Without a bridge manager the answer is an empty list, not an error.
  ojson list = ojson::array();
  if (opts_.bridges)
    for (const auto& st : opts_.bridges->GetStatus()) list.push_back(ojson(st));
  return ok(ojson{{"status", std::move(list)}});
}

// ---------------------------------------------------------------- rewrites, auto-subscriptions

Response Server::handleRewrites(Request&, const ctxUser&) { return ok(ojson{{"rewrites", listJSON(opts_.store->Rewrites())}}); }

Response Server::handleSetRewrites(Request& req, const ctxUser&) {
  Response resp;
  auto list = decodeList<store::RewriteRule>(req, resp, "rewrites");
  if (!list) return resp;
  if (auto err = ValidateRewrites(*list)) return fail(400, "invalid_input", *err);
  const std::size_t count = list->size();
  // The three rule lists share this lock because ApplyRules installs them together from the store;
  // separate locks would let two saves apply over each other.
  std::lock_guard lk(rulesMu_);
  if (auto st = opts_.store->SetRewrites(std::move(*list)); !st) {
    log_->Error("saving rewrite rules", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save the rules");
  }
  (void)store::ApplyRules(*opts_.broker, *opts_.store);
  log_->Info("topic rewrite rules updated", {{"count", count}});
  return ok(ojson{{"rewrites", listJSON(opts_.store->Rewrites())}});
}

// A dry run against the rules the broker is using now, so edits not yet saved have no effect on
// the result.
Response Server::handleTestRewrite(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"topic", "action"});
  if (!body) return resp;
  std::string topic, action;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "topic", "", topic);
        ReadJSONString(j, "action", "", action);
      }))
    return resp;
  if (topic.empty()) return fail(400, "invalid_input", "enter a topic to test");
  // Anything but "subscribe", a missing action included, is tested as a publish.
  const std::string act = action == "subscribe" ? "subscribe" : "publish";
  // The dashboard account's name and a fixed client name stand in for a real client, so a rule
  // that depends on either is tested with these values.
  auto out = opts_.broker->rewriter().Apply(topic, act, opts_.account->Username(), "test-client");
  // No result means the topic stays as it is. "changed" compares the texts, so a rule that matches
  // but yields the same topic reports false.
  const std::string result = out ? *out : topic;
  return ok(ojson{{"topic", topic}, {"result", result}, {"changed", result != topic}});
}

Response Server::handleAutoSubs(Request&, const ctxUser&) { return ok(ojson{{"autoSubs", listJSON(opts_.store->AutoSubs())}}); }

// Follows the same steps as handleSetRewrites and ends in the same ApplyRules call.
Response Server::handleSetAutoSubs(Request& req, const ctxUser&) {
  Response resp;
  auto list = decodeList<store::AutoSubRule>(req, resp, "autoSubs");
  if (!list) return resp;
  if (auto err = ValidateAutoSubs(*list)) return fail(400, "invalid_input", *err);
  const std::size_t count = list->size();
  std::lock_guard lk(rulesMu_);
  if (auto st = opts_.store->SetAutoSubs(std::move(*list)); !st) {
    log_->Error("saving auto-subscribe rules", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save the rules");
  }
  (void)store::ApplyRules(*opts_.broker, *opts_.store);
  log_->Info("auto-subscribe rules updated", {{"count", count}});
  return ok(ojson{{"autoSubs", listJSON(opts_.store->AutoSubs())}});
}

// ---------------------------------------------------------------- topic limits

ojson Server::limitViews() const {
  // Joins the stored rules with the broker's counters by position, so both lists must be in the
  // same order.
  const auto rules = opts_.store->TopicLimits();
  const auto stats = opts_.broker->topicLimits().Stats();
  ojson out = ojson::array();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Parentheses matter here: with braces the JSON library may wrap the value in an array of one
    // element.
    ojson v(rules[i]);
    broker::TopicLimitStats st;
    // The lengths can differ for a moment, as handleTopicLimits takes no lock and may run between
    // a store and its apply. With 3 stored rules and 2 counters, all three get a default entry
    // instead of another rule's figures.
    if (stats.size() == rules.size()) st = stats[i];
    v["matched"] = st.Matched;
    v["passed"] = st.Passed;
    v["dropped"] = st.Dropped;
    v["pending"] = st.Pending;
    out.push_back(std::move(v));
  }
  return out;
}

Response Server::handleTopicLimits(Request&, const ctxUser&) {
  return ok(ojson{{"limits", limitViews()}, {"held", opts_.broker->topicLimits().Held()}});
}

// Does its own decoding instead of using decodeList, because the counters that limitViews adds
// must be removed before each record is read.
Response Server::handleSetTopicLimits(Request& req, const ctxUser&) {
  Response resp;
  auto body = decodeAny(req, resp);
  if (!body) return resp;
  std::vector<store::TopicLimitRule> list;
  if (!readFields(*body, resp, [&](const ojson& j) {
        checkKeys(j, "", {"limits"});
        const ojson* v = JSONMember(j, "limits");
        // A body without "limits" leaves the list empty, and storing that removes every topic
        // limit.
        if (!v) return;
        if (!v->is_array()) JSONMismatch(*v, "limits", "array");
        // Each item is copied on purpose: the counters are erased from the copy, as the body is
        // const.
        for (ojson item : *v) {
          // The counters of a view sent back as it was shown are not part of the rule.
          if (item.is_object())
            for (const char* k : {"matched", "passed", "dropped", "pending"}) item.erase(k);
          // A null item becomes a default rule, which then has to pass ValidateTopicLimits like
          // any other.
          list.push_back(item.is_null() ? store::TopicLimitRule{} : readRecord<store::TopicLimitRule>(item, "limits"));
        }
      }))
    return resp;
  if (auto err = ValidateTopicLimits(list)) return fail(400, "invalid_input", *err);
  const std::size_t count = list.size();
  std::lock_guard lk(rulesMu_);
  if (auto st = opts_.store->SetTopicLimits(std::move(list)); !st) {
    log_->Error("saving topic limit rules", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save the rules");
  }
  (void)store::ApplyRules(*opts_.broker, *opts_.store);
  log_->Info("topic limit rules updated", {{"count", count}});
  // Built after ApplyRules and under the same lock, so the counters belong to the new rules.
  return ok(ojson{{"limits", limitViews()}});
}

Response Server::handleResetTopicLimitStats(Request&, const ctxUser&) {
  // The views are built after the reset, so the client sees the new figures without asking again.
  opts_.broker->topicLimits().ResetStats();
  return ok(ojson{{"limits", limitViews()}});
}

// ---------------------------------------------------------------- delayed messages

Response Server::handleDelayed(Request&, const ctxUser&) {
  // Taken once, so the remaining times of all messages are measured from the same moment.
  const Time now = Clock::now();
  const auto list = opts_.broker->delayed().List();
  ojson out = ojson::array();
  for (const auto& d : list) {
    ojson v{{"id", d.ID}, {"topic", d.Message.Topic}, {"source", d.Source}, {"qos", d.Message.QoS},
            {"retain", d.Message.Retain}, {"size", d.Message.Payload.size()}};
    putPayload(v, d.Message.Payload.view(), 0);
    v["due"] = FormatRFC3339(d.Due);
    // Whole seconds, cut towards zero: 2.9 seconds left gives 2, less than one gives 0, and a
    // message overdue by 1.5 seconds gives -1. A client can count down from this without its clock
    // agreeing with the server's.
    v["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(d.Due - now).count();
    out.push_back(std::move(v));
  }
  return ok(ojson{{"delayed", std::move(out)}, {"count", list.size()}});
}

Response Server::handleClearDelayed(Request&, const ctxUser&) {
  // Removing nothing is a success too and answers with 0.
  const std::size_t n = opts_.broker->ClearDelayed();
  log_->Info("delayed messages cleared", {{"count", n}});
  return ok(ojson{{"removed", n}});
}

Response Server::handleCancelDelayed(Request& req, const ctxUser&) {
  const std::string id = req.PathValue("id");
  std::uint64_t v = 0;
  // The entire identifier must be a decimal number that fits 64 bits. "12x" stops before the end,
  // "-1" is no unsigned number, and 18446744073709551616 is out of range, so all three get a 400;
  // "007" is read as 7.
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (id.empty() || ec != std::errc() || p != id.data() + id.size())
    return fail(400, "invalid_input", "malformed message identifier");
  // A well-formed number that matches no pending message is a 404, as when the same message is
  // cancelled twice.
  if (!opts_.broker->CancelDelayed(v)) return fail(404, "not_found", "no such delayed message");
  return ok(ojson{{"ok", true}});
}

}  // namespace qyl::web
