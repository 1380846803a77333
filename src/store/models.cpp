/*
 * Supplies the default values of the settings sections, checks user names, locales and mail
 * addresses, and turns the records into JSON. Each to_json calls encode, which starts an empty
 * object and lets fields() walk the record with an encoder; the encoder picks the written form by
 * the member's type. Lists and nested records come back through to_json for their elements, so a
 * section with rules inside it is built by the same path.
 */
#include "store/models.hpp"

#include <cmath>

#include "store/fields.hpp"

namespace qyl::store {

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("store: not found");
  return e;
}

const Error& ErrUsernameExists() {
  static const Error e = Error::Sentinel("store: username already exists");
  return e;
}

const Error& ErrInvalidInput() {
  static const Error e = Error::Sentinel("store: invalid input");
  return e;
}

// Members not named here keep the struct's zeros: AllowAnonymous stays false, and the keep-alive,
// client-count and rate fields stay 0.
BrokerSettings DefaultBrokerSettings() {
  BrokerSettings b;
  b.MaxPacketSize = 1048576;
  b.MaxQoS = 2;
  b.ReceiveMaximum = 256;
  b.TopicAliasMaximum = 32;
  b.RetainAvailable = true;
  b.WildcardSubAvailable = true;
  b.SubIDAvailable = true;
  b.SharedSubAvailable = true;
  b.MaxQueue = 4096;
  b.MaxSessionExpiry = 86400;
  b.MaxClientIDLen = 128;
  b.MaxInflight = 64;
  b.AllowZeroLengthClientID = true;
  b.SysAvailable = true;
  b.DelayedAvailable = true;
  b.MaxDelayed = 10000;
  b.ACLDenyAction = "ignore";
  return b;
}

// Positional: the values follow the declaration order of WebSettings, so reordering its members
// would change which one each value lands in. 168 hours is seven days.
WebSettings DefaultWebSettings() { return {168, "ru", "dark", "QYL MQTT", true}; }

SMTPSettings DefaultSMTPSettings() {
  SMTPSettings s;
  s.Port = 587;
  s.From = kDefaultSMTPFrom;
  s.FromName = "QYL MQTT";
  s.TLSMode = "starttls";
  s.BaseURL = kDefaultSMTPBaseURL;
  return s;
}

JournalSettings DefaultJournalSettings() { return {true, 30, 200000}; }

AccessSettings DefaultAccessSettings() {
  AccessSettings a;
  a.Attempts = 10;
  a.WindowMinutes = 5;
  a.BanMinutes = 60;
  a.Geo.Mode = "off";
  a.Geo.AllowUnknown = true;
  return a;
}

bool ValidUsername(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidLocale(std::string_view code) {
  for (std::string_view l : {"ru", "en", "de", "es", "fr", "it", "zh"})
    if (code == l) return true;
  return false;
}

bool ValidEmail(std::string_view address) {
  if (address.size() < 5 || address.size() > 254) return false;
  if (address.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == address.size() - 1) return false;
  std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.size() > 64 || local.find('@') != std::string_view::npos) return false;
  std::size_t lastDot = domain.rfind('.');
  // Some dot after the first character, and the last one not at the end.
  return lastDot != std::string_view::npos && lastDot > 0 && lastDot != domain.size() - 1;
}

bool SameSMTPTarget(const SMTPSettings& a, const SMTPSettings& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Username == b.Username;
}

bool SameBridgeTarget(const BridgeConfig& a, const BridgeConfig& b) {
  return a.Address == b.Address && a.Username == b.Username && a.TLS == b.TLS;
}

// ---- JSON form

namespace {

// Whole numbers as integers ("rate": 5, not 5.0), as the file has always shown them.
ojson number(double v) {
  // Below 9e15 a double still holds each whole number exactly and fits an int64, so the cast loses
  // nothing: 5.0 gives 5, while 0.5 stays 0.5. NaN and the infinities fail the first test and do
  // not reach the cast, which would be undefined for them.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
  return v;
}

// For double and Time the plain overloads match as well as the template and win over it; an
// integer or bool matches the template exactly, so it is not converted to double.
struct encoder {
  ojson& j;
  template <class T>
  void operator()(const char* key, const T& v) {
    j[key] = v;
  }
  void operator()(const char* key, double v) { j[key] = number(v); }
  void operator()(const char* key, Time t) { j[key] = FormatRFC3339(t); }
  template <class T>
  void operator()(const char* key, const T& v, OmitZero) {
    if (v) j[key] = v;
  }
};

template <class R>
void encode(ojson& j, const R& r) {
  j = ojson::object();
  encoder e{j};
  fields(e, r);
}

}  // namespace

void to_json(ojson& j, const BrokerSettings& v) { encode(j, v); }
void to_json(ojson& j, const WebSettings& v) { encode(j, v); }
void to_json(ojson& j, const SMTPSettings& v) { encode(j, v); }
void to_json(ojson& j, const BridgeRule& v) { encode(j, v); }
void to_json(ojson& j, const BridgeConfig& v) { encode(j, v); }
void to_json(ojson& j, const RewriteRule& v) { encode(j, v); }
void to_json(ojson& j, const AutoSubRule& v) { encode(j, v); }
void to_json(ojson& j, const TopicLimitRule& v) { encode(j, v); }
void to_json(ojson& j, const JournalSettings& v) { encode(j, v); }
void to_json(ojson& j, const ACLRule& v) { encode(j, v); }
void to_json(ojson& j, const MQTTUser& v) { encode(j, v); }
void to_json(ojson& j, const PublicMQTTUser& v) { encode(j, v); }
void to_json(ojson& j, const WebSession& v) { encode(j, v); }
void to_json(ojson& j, const APIToken& v) { encode(j, v); }
void to_json(ojson& j, const PublicAPIToken& v) { encode(j, v); }
void to_json(ojson& j, const AccessRule& v) { encode(j, v); }
void to_json(ojson& j, const GeoSettings& v) { encode(j, v); }
void to_json(ojson& j, const AccessSettings& v) { encode(j, v); }

}  // namespace qyl::store
