#include "store/models.hpp"

#include <cmath>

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

// ---- JSON form

namespace {

// Whole numbers as integers ("rate": 5, not 5.0), as the file has always shown them.
ojson number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
  return v;
}

std::string timeText(Time t) { return FormatRFC3339(t); }

}  // namespace

void to_json(ojson& j, const BrokerSettings& v) {
  j = ojson::object();
  j["maxPacketSize"] = v.MaxPacketSize;
  j["maxQoS"] = v.MaxQoS;
  j["receiveMaximum"] = v.ReceiveMaximum;
  j["topicAliasMaximum"] = v.TopicAliasMaximum;
  j["retainAvailable"] = v.RetainAvailable;
  j["wildcardSubAvailable"] = v.WildcardSubAvailable;
  j["subIdAvailable"] = v.SubIDAvailable;
  j["sharedSubAvailable"] = v.SharedSubAvailable;
  j["maxQueue"] = v.MaxQueue;
  j["maxSessionExpiry"] = v.MaxSessionExpiry;
  j["serverKeepAlive"] = v.ServerKeepAlive;
  j["maxKeepAlive"] = v.MaxKeepAlive;
  j["maxClientIdLen"] = v.MaxClientIDLen;
  j["maxClients"] = v.MaxClients;
  j["maxInflight"] = v.MaxInflight;
  j["allowAnonymous"] = v.AllowAnonymous;
  j["allowZeroLengthClientId"] = v.AllowZeroLengthClientID;
  j["maxMessageRate"] = number(v.MaxMessageRate);
  j["messageBurst"] = v.MessageBurst;
  j["maxByteRate"] = number(v.MaxByteRate);
  j["byteBurst"] = v.ByteBurst;
  j["sysAvailable"] = v.SysAvailable;
  j["delayedAvailable"] = v.DelayedAvailable;
  j["maxDelayed"] = v.MaxDelayed;
  j["aclDenyAction"] = v.ACLDenyAction;
}

void to_json(ojson& j, const WebSettings& v) {
  j = ojson::object();
  j["sessionTtlHours"] = v.SessionTtlHours;
  j["defaultLocale"] = v.DefaultLocale;
  j["defaultTheme"] = v.DefaultTheme;
  j["brokerName"] = v.BrokerName;
  j["updateCheck"] = v.UpdateCheck;
}

void to_json(ojson& j, const SMTPSettings& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["from"] = v.From;
  j["fromName"] = v.FromName;
  j["tlsMode"] = v.TLSMode;
  j["skipVerify"] = v.SkipVerify;
  j["baseUrl"] = v.BaseURL;
}

void to_json(ojson& j, const BridgeRule& v) {
  j = ojson::object();
  j["pattern"] = v.Pattern;
  j["direction"] = v.Direction;
  j["qos"] = v.QoS;
  j["localPrefix"] = v.LocalPrefix;
  j["remotePrefix"] = v.RemotePrefix;
}

void to_json(ojson& j, const BridgeConfig& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["enabled"] = v.Enabled;
  j["address"] = v.Address;
  j["tls"] = v.TLS;
  j["tlsSkipVerify"] = v.TLSSkipVerify;
  j["clientId"] = v.ClientID;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["version"] = v.Version;
  j["keepAlive"] = v.KeepAlive;
  j["cleanStart"] = v.CleanStart;
  j["rules"] = v.Rules;
}

void to_json(ojson& j, const RewriteRule& v) {
  j = ojson::object();
  j["action"] = v.Action;
  j["filter"] = v.Filter;
  j["pattern"] = v.Pattern;
  j["dest"] = v.Dest;
}

void to_json(ojson& j, const AutoSubRule& v) {
  j = ojson::object();
  j["topic"] = v.Topic;
  j["qos"] = v.QoS;
  j["noLocal"] = v.NoLocal;
  j["retainAsPublished"] = v.RetainAsPublished;
  j["retainHandling"] = v.RetainHandling;
}

void to_json(ojson& j, const TopicLimitRule& v) {
  j = ojson::object();
  j["filter"] = v.Filter;
  j["action"] = v.Action;
  j["rate"] = number(v.Rate);
  j["scope"] = v.Scope;
  j["enabled"] = v.Enabled;
}

void to_json(ojson& j, const JournalSettings& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["keepDays"] = v.KeepDays;
  j["keepRows"] = v.KeepRows;
}

void to_json(ojson& j, const ACLRule& v) {
  j = ojson::object();
  j["filter"] = v.Filter;
  j["access"] = v.Access;
  j["allow"] = v.Allow;
}

void to_json(ojson& j, const MQTTUser& v) {
  j = ojson::object();
  j["username"] = v.Username;
  j["passwordHash"] = v.PasswordHash;
  j["enabled"] = v.Enabled;
  j["acl"] = v.ACL;
  j["created"] = timeText(v.Created);
}

void to_json(ojson& j, const PublicMQTTUser& v) {
  j = ojson::object();
  j["username"] = v.Username;
  j["enabled"] = v.Enabled;
  j["acl"] = v.ACL;
  j["created"] = timeText(v.Created);
}

void to_json(ojson& j, const WebSession& v) {
  j = ojson::object();
  j["tokenHash"] = v.TokenHash;
  j["created"] = timeText(v.Created);
  j["expires"] = timeText(v.Expires);
  j["lastSeen"] = timeText(v.LastSeen);
  j["ip"] = v.IP;
  j["userAgent"] = v.UserAgent;
}

void to_json(ojson& j, const APIToken& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["tokenHash"] = v.TokenHash;
  j["readOnly"] = v.ReadOnly;
  j["created"] = timeText(v.Created);
  j["lastUsed"] = timeText(v.LastUsed);
  j["prefix"] = v.Prefix;
}

void to_json(ojson& j, const PublicAPIToken& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["readOnly"] = v.ReadOnly;
  j["created"] = timeText(v.Created);
  j["lastUsed"] = timeText(v.LastUsed);
  j["prefix"] = v.Prefix;
}

void to_json(ojson& j, const AccessRule& v) {
  j = ojson::object();
  j["id"] = v.ID;
  j["cidr"] = v.CIDR;
  j["action"] = v.Action;
  j["note"] = v.Note;
  if (v.Until != 0) j["until"] = v.Until;
  if (v.Auto) j["auto"] = true;
  j["created"] = v.Created;
  j["hits"] = v.Hits;
}

void to_json(ojson& j, const GeoSettings& v) {
  j = ojson::object();
  j["mode"] = v.Mode;
  j["countries"] = v.Countries;
  j["allowUnknown"] = v.AllowUnknown;
}

void to_json(ojson& j, const AccessSettings& v) {
  j = ojson::object();
  j["autoBan"] = v.AutoBan;
  j["attempts"] = v.Attempts;
  j["windowMinutes"] = v.WindowMinutes;
  j["banMinutes"] = v.BanMinutes;
  j["rules"] = v.Rules;
  j["geo"] = v.Geo;
}

}  // namespace qyl::store
