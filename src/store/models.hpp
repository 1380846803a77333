// The records of the settings document (users.json): sections, list records, accounts, browser
// sessions, API tokens and access rules, with their defaults, their JSON form and the checks the
// store and the web API share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace qyl::store {

using ojson = nlohmann::ordered_json;

// The document format this build writes.
inline constexpr std::int64_t kDocumentVersion = 4;

// "store: not found".
const Error& ErrNotFound();
// "store: username already exists" (also a duplicate API-token name).
const Error& ErrUsernameExists();
// "store: invalid input"; validation errors are Detail()s of it.
const Error& ErrInvalidInput();

// Every record is zero-valued when default-constructed (as a decoded body with keys left out);
// the Default...() functions give the document's defaults.

struct BrokerSettings {
  std::uint32_t MaxPacketSize = 0;
  std::uint8_t MaxQoS = 0;
  std::uint16_t ReceiveMaximum = 0;
  std::uint16_t TopicAliasMaximum = 0;
  bool RetainAvailable = false;
  bool WildcardSubAvailable = false;
  bool SubIDAvailable = false;
  bool SharedSubAvailable = false;
  std::int64_t MaxQueue = 0;
  std::uint32_t MaxSessionExpiry = 0;
  std::uint16_t ServerKeepAlive = 0;
  std::uint16_t MaxKeepAlive = 0;
  std::int64_t MaxClientIDLen = 0;
  std::int64_t MaxClients = 0;
  std::uint16_t MaxInflight = 0;
  bool AllowAnonymous = false;
  bool AllowZeroLengthClientID = false;
  double MaxMessageRate = 0;
  std::int64_t MessageBurst = 0;
  double MaxByteRate = 0;
  std::int64_t ByteBurst = 0;
  bool SysAvailable = false;
  bool DelayedAvailable = false;
  std::int64_t MaxDelayed = 0;
  std::string ACLDenyAction;

  bool operator==(const BrokerSettings&) const = default;
};
BrokerSettings DefaultBrokerSettings();

struct WebSettings {
  std::int64_t SessionTtlHours = 0;
  std::string DefaultLocale;
  std::string DefaultTheme;
  std::string BrokerName;
  bool UpdateCheck = false;

  bool operator==(const WebSettings&) const = default;
};
WebSettings DefaultWebSettings();

inline constexpr std::string_view kDefaultSMTPFrom = "noreply@localhost";
inline constexpr std::string_view kDefaultSMTPBaseURL = "http://localhost:8567";

struct SMTPSettings {
  bool Enabled = false;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // in clear: it is sent to the mail server
  std::string From;
  std::string FromName;
  std::string TLSMode;
  bool SkipVerify = false;
  std::string BaseURL;

  bool operator==(const SMTPSettings&) const = default;
};
SMTPSettings DefaultSMTPSettings();

struct BridgeRule {
  std::string Pattern;
  std::string Direction;
  std::uint8_t QoS = 0;
  std::string LocalPrefix;
  std::string RemotePrefix;

  bool operator==(const BridgeRule&) const = default;
};

struct BridgeConfig {
  std::string Name;
  bool Enabled = false;
  std::string Address;
  bool TLS = false;
  bool TLSSkipVerify = false;
  std::string ClientID;
  std::string Username;
  std::string Password;  // in clear: it is sent to the remote broker
  std::uint8_t Version = 0;
  std::uint16_t KeepAlive = 0;
  bool CleanStart = false;
  std::vector<BridgeRule> Rules;

  bool operator==(const BridgeConfig&) const = default;
};

struct RewriteRule {
  std::string Action;
  std::string Filter;
  std::string Pattern;
  std::string Dest;

  bool operator==(const RewriteRule&) const = default;
};

struct AutoSubRule {
  std::string Topic;
  std::uint8_t QoS = 0;
  bool NoLocal = false;
  bool RetainAsPublished = false;
  std::uint8_t RetainHandling = 0;

  bool operator==(const AutoSubRule&) const = default;
};

struct TopicLimitRule {
  std::string Filter;
  std::string Action;
  double Rate = 0;
  std::string Scope;
  bool Enabled = false;

  bool operator==(const TopicLimitRule&) const = default;
};

struct JournalSettings {
  bool Enabled = false;
  std::int64_t KeepDays = 0;
  std::int64_t KeepRows = 0;

  bool operator==(const JournalSettings&) const = default;
};
JournalSettings DefaultJournalSettings();

// ---- accounts, browser sessions, API tokens

struct ACLRule {
  std::string Filter;
  std::string Access;  // "read", "write" or "readwrite"
  bool Allow = false;

  bool operator==(const ACLRule&) const = default;
};

// The secret-free view sent by the web API.
struct PublicMQTTUser {
  std::string Username;
  bool Enabled = false;
  std::vector<ACLRule> ACL;
  Time Created{};

  bool operator==(const PublicMQTTUser&) const = default;
};

struct MQTTUser {
  std::string Username;
  std::string PasswordHash;
  bool Enabled = false;
  std::vector<ACLRule> ACL;
  Time Created{};

  PublicMQTTUser Public() const { return {Username, Enabled, ACL, Created}; }
  bool operator==(const MQTTUser&) const = default;
};

struct WebSession {
  std::string TokenHash;
  Time Created{};
  Time Expires{};
  Time LastSeen{};
  std::string IP;
  std::string UserAgent;

  bool operator==(const WebSession&) const = default;
};

struct PublicAPIToken {
  std::string Name;
  bool ReadOnly = false;
  Time Created{};
  Time LastUsed{};
  std::string Prefix;

  bool operator==(const PublicAPIToken&) const = default;
};

struct APIToken {
  std::string Name;
  std::string TokenHash;
  bool ReadOnly = false;
  Time Created{};
  Time LastUsed{};
  std::string Prefix;

  PublicAPIToken Public() const { return {Name, ReadOnly, Created, LastUsed, Prefix}; }
  bool operator==(const APIToken&) const = default;
};

// ---- access policy

struct AccessRule {
  std::string ID;
  std::string CIDR;    // one address or a block in prefix notation
  std::string Action;  // "allow" or "deny"
  std::string Note;
  std::int64_t Until = 0;  // Unix milliseconds; 0 = permanent
  bool Auto = false;       // made by the automatic ban
  std::int64_t Created = 0;
  std::int64_t Hits = 0;

  // Whether the rule's time is up at nowMs (Unix milliseconds).
  bool Expired(std::int64_t nowMs) const { return Until != 0 && nowMs >= Until; }
  bool operator==(const AccessRule&) const = default;
};

struct GeoSettings {
  std::string Mode;  // "off", "allow" or "deny"
  std::vector<std::string> Countries;
  bool AllowUnknown = false;

  bool operator==(const GeoSettings&) const = default;
};

struct AccessSettings {
  bool AutoBan = false;
  std::int64_t Attempts = 0;
  std::int64_t WindowMinutes = 0;
  std::int64_t BanMinutes = 0;
  std::vector<AccessRule> Rules;
  GeoSettings Geo;

  bool operator==(const AccessSettings&) const = default;
};
AccessSettings DefaultAccessSettings();

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d, or a block of it with a prefix of at least 96
// bits) in its IPv4 form; any other text unchanged. A peer on a dual-stack listener shows up
// mapped, so rules and peers are compared in this form.
std::string UnmapAddress(std::string_view cidr);

// The note of a rule made by the automatic ban.
inline constexpr std::string_view kAutoBanNote = "автоблокировка";

// ---- checks

// 1 to 64 characters, each of A-Z, a-z, 0-9, '.', '-' or '_'.
bool ValidUsername(std::string_view name);
// Exactly one of "ru", "en", "de", "es", "fr", "it", "zh".
bool ValidLocale(std::string_view code);
// A syntax check for mail addresses.
bool ValidEmail(std::string_view address);

// Whether a stored password may follow a change of these settings: only to the same server and
// account (host, port and user name; address, user name and TLS), else it would be sent to a
// server it was never meant for.
bool SameSMTPTarget(const SMTPSettings& a, const SMTPSettings& b);
bool SameBridgeTarget(const BridgeConfig& a, const BridgeConfig& b);

// ---- JSON form (keys in the document's order)

void to_json(ojson& j, const BrokerSettings& v);
void to_json(ojson& j, const WebSettings& v);
void to_json(ojson& j, const SMTPSettings& v);
void to_json(ojson& j, const BridgeRule& v);
void to_json(ojson& j, const BridgeConfig& v);
void to_json(ojson& j, const RewriteRule& v);
void to_json(ojson& j, const AutoSubRule& v);
void to_json(ojson& j, const TopicLimitRule& v);
void to_json(ojson& j, const JournalSettings& v);
void to_json(ojson& j, const ACLRule& v);
void to_json(ojson& j, const MQTTUser& v);
void to_json(ojson& j, const PublicMQTTUser& v);
void to_json(ojson& j, const WebSession& v);
void to_json(ojson& j, const APIToken& v);
void to_json(ojson& j, const PublicAPIToken& v);
void to_json(ojson& j, const AccessRule& v);
void to_json(ojson& j, const GeoSettings& v);
void to_json(ojson& j, const AccessSettings& v);

}  // namespace qyl::store
