// One list of keys per record, in the document's order, walked by both the JSON writer and the
// reader, so the two can never disagree about a key or its place.
#pragma once

#include <concepts>
#include <type_traits>

#include "store/models.hpp"

namespace qyl::store {

// A key left out of the JSON while its value is zero (false, 0).
struct OmitZero {};

// R is deduced from the argument, so a const record passed by the writer gives const
// BrokerSettings and a record being filled gives plain BrokerSettings. Dropping the const lets one
// overload take both, while asking for the exact type keeps the many fields() overloads from
// competing for the same record.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The visitor is called once per key, top to bottom, as v(key, member). The writer adds keys to an
// ordered JSON object, so moving a line here moves the key in the file, and changing a key string
// makes a value stored under the old one unknown to the reader. A member added to the struct
// reaches the JSON only once it has a line here.
template <class V, RecordOf<BrokerSettings> R>
void fields(V& v, R& b) {
  v("maxPacketSize", b.MaxPacketSize);
  v("maxQoS", b.MaxQoS);
  v("receiveMaximum", b.ReceiveMaximum);
  v("topicAliasMaximum", b.TopicAliasMaximum);
  v("retainAvailable", b.RetainAvailable);
  v("wildcardSubAvailable", b.WildcardSubAvailable);
  v("subIdAvailable", b.SubIDAvailable);
  v("sharedSubAvailable", b.SharedSubAvailable);
  v("maxQueue", b.MaxQueue);
  v("maxSessionExpiry", b.MaxSessionExpiry);
  v("serverKeepAlive", b.ServerKeepAlive);
  v("maxKeepAlive", b.MaxKeepAlive);
  v("maxClientIdLen", b.MaxClientIDLen);
  v("maxClients", b.MaxClients);
  v("maxInflight", b.MaxInflight);
  v("allowAnonymous", b.AllowAnonymous);
  v("allowZeroLengthClientId", b.AllowZeroLengthClientID);
  // The two rates are doubles and go through the writer's overload for that type, which shows a
  // whole rate as an integer.
  v("maxMessageRate", b.MaxMessageRate);
  v("messageBurst", b.MessageBurst);
  v("maxByteRate", b.MaxByteRate);
  v("byteBurst", b.ByteBurst);
  v("sysAvailable", b.SysAvailable);
  v("delayedAvailable", b.DelayedAvailable);
  v("maxDelayed", b.MaxDelayed);
  v("aclDenyAction", b.ACLDenyAction);
}

template <class V, RecordOf<WebSettings> R>
void fields(V& v, R& w) {
  v("sessionTtlHours", w.SessionTtlHours);
  v("defaultLocale", w.DefaultLocale);
  v("defaultTheme", w.DefaultTheme);
  v("brokerName", w.BrokerName);
  v("updateCheck", w.UpdateCheck);
}

template <class V, RecordOf<SMTPSettings> R>
void fields(V& v, R& s) {
  v("enabled", s.Enabled);
  v("host", s.Host);
  v("port", s.Port);
  v("username", s.Username);
  v("password", s.Password);
  v("from", s.From);
  v("fromName", s.FromName);
  v("tlsMode", s.TLSMode);
  v("skipVerify", s.SkipVerify);
  v("baseUrl", s.BaseURL);
}

template <class V, RecordOf<BridgeRule> R>
void fields(V& v, R& r) {
  v("pattern", r.Pattern);
  v("direction", r.Direction);
  v("qos", r.QoS);
  v("localPrefix", r.LocalPrefix);
  v("remotePrefix", r.RemotePrefix);
}

template <class V, RecordOf<BridgeConfig> R>
void fields(V& v, R& b) {
  v("name", b.Name);
  v("enabled", b.Enabled);
  v("address", b.Address);
  v("tls", b.TLS);
  v("tlsSkipVerify", b.TLSSkipVerify);
  v("clientId", b.ClientID);
  v("username", b.Username);
  v("password", b.Password);
  v("version", b.Version);
  v("keepAlive", b.KeepAlive);
  v("cleanStart", b.CleanStart);
  // A nested list: the writer converts each element through its own to_json, which walks the
  // BridgeRule keys above.
  v("rules", b.Rules);
}

template <class V, RecordOf<RewriteRule> R>
void fields(V& v, R& r) {
  v("action", r.Action);
  v("filter", r.Filter);
  v("pattern", r.Pattern);
  v("dest", r.Dest);
}

template <class V, RecordOf<AutoSubRule> R>
void fields(V& v, R& r) {
  v("topic", r.Topic);
  v("qos", r.QoS);
  v("noLocal", r.NoLocal);
  v("retainAsPublished", r.RetainAsPublished);
  v("retainHandling", r.RetainHandling);
}

template <class V, RecordOf<TopicLimitRule> R>
void fields(V& v, R& r) {
  v("filter", r.Filter);
  v("action", r.Action);
  v("rate", r.Rate);
  v("scope", r.Scope);
  v("enabled", r.Enabled);
}

template <class V, RecordOf<JournalSettings> R>
void fields(V& v, R& j) {
  v("enabled", j.Enabled);
  v("keepDays", j.KeepDays);
  v("keepRows", j.KeepRows);
}

template <class V, RecordOf<ACLRule> R>
void fields(V& v, R& r) {
  v("filter", r.Filter);
  v("access", r.Access);
  v("allow", r.Allow);
}

// Includes the password hash. PublicMQTTUser has the same keys except that one, so a key added
// here needs a decision on whether the public view shows it too.
template <class V, RecordOf<MQTTUser> R>
void fields(V& v, R& u) {
  v("username", u.Username);
  v("passwordHash", u.PasswordHash);
  v("enabled", u.Enabled);
  v("acl", u.ACL);
  v("created", u.Created);
}

template <class V, RecordOf<PublicMQTTUser> R>
void fields(V& v, R& u) {
  v("username", u.Username);
  v("enabled", u.Enabled);
  v("acl", u.ACL);
  v("created", u.Created);
}

// The three times are Time values and become RFC 3339 text, unlike those of an access rule, whose
// created is a plain integer.
template <class V, RecordOf<WebSession> R>
void fields(V& v, R& s) {
  v("tokenHash", s.TokenHash);
  v("created", s.Created);
  v("expires", s.Expires);
  v("lastSeen", s.LastSeen);
  v("ip", s.IP);
  v("userAgent", s.UserAgent);
}

template <class V, RecordOf<APIToken> R>
void fields(V& v, R& t) {
  v("name", t.Name);
  v("tokenHash", t.TokenHash);
  v("readOnly", t.ReadOnly);
  v("created", t.Created);
  v("lastUsed", t.LastUsed);
  v("prefix", t.Prefix);
}

// The keys of APIToken without tokenHash; the prefix stays.
template <class V, RecordOf<PublicAPIToken> R>
void fields(V& v, R& t) {
  v("name", t.Name);
  v("readOnly", t.ReadOnly);
  v("created", t.Created);
  v("lastUsed", t.LastUsed);
  v("prefix", t.Prefix);
}

template <class V, RecordOf<AccessRule> R>
void fields(V& v, R& r) {
  v("id", r.ID);
  v("cidr", r.CIDR);
  v("action", r.Action);
  v("note", r.Note);
  // Left out while zero, so a permanent manual rule (Until 0, Auto false) is written with just id,
  // cidr, action, note, created and hits. These two calls pass a third argument, so a visitor
  // needs an overload for it beside the two-argument form.
  v("until", r.Until, OmitZero{});
  v("auto", r.Auto, OmitZero{});
  v("created", r.Created);
  v("hits", r.Hits);
}

template <class V, RecordOf<GeoSettings> R>
void fields(V& v, R& g) {
  v("mode", g.Mode);
  v("countries", g.Countries);
  v("allowUnknown", g.AllowUnknown);
}

template <class V, RecordOf<AccessSettings> R>
void fields(V& v, R& a) {
  v("autoBan", a.AutoBan);
  v("attempts", a.Attempts);
  v("windowMinutes", a.WindowMinutes);
  v("banMinutes", a.BanMinutes);
  v("rules", a.Rules);
  v("geo", a.Geo);
}

}  // namespace qyl::store
