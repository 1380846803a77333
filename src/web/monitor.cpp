// Monitoring: statistics, listeners, clients, subscriptions, retained messages, events, messages,
// storage; and the actions kick, drop session, clear retained, publish, vacuum.
#include <algorithm>

#include "broker/client.hpp"
#include "broker/message_json.hpp"
#include "mqtt/topic.hpp"
#include "util/base64.hpp"
#include "web/decodeutil.hpp"

namespace qyl::web {

namespace {

// Lists that can hold 100 000 entries answer at most this many without an explicit limit, which
// keeps an answer within a few MB.
constexpr std::size_t kListBound = 10000;
// Payload bytes shown per retained message in a list.
constexpr std::size_t kPreviewMax = 4096;

// Goes one character per round: the lead byte gives the number of continuation bytes n and the
// first bits of cp, and each further byte adds six. E2 82 AC takes cp through 2, 130 and 8364,
// which is U+20AC.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last byte needed is at i + n, so a sequence cut off by the end of s is refused before it
    // is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Longer forms than needed are refused (C0 80 gives 0, below 0x80), and so are surrogates and
    // values past 0x10FFFF. Text that passes may go into JSON as it is; nlohmann's dump throws on
    // invalid UTF-8 by default.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The page of a list the request asks for: "offset" (from 0) and "limit"; without either, the
// first kListBound entries.
struct page {
  std::size_t offset = 0;
  std::size_t limit = kListBound;
};
// Zero and negative numbers fall back to the defaults, and limit can only lower the bound: 50
// gives 50, 50000 still gives 10000.
page pageOf(const Request& req) {
  page p;
  int off = Server::atoiOr(req.Query("offset"), 0);
  int lim = Server::atoiOr(req.Query("limit"), 0);
  if (off > 0) p.offset = static_cast<std::size_t>(off);
  if (lim > 0) p.limit = std::min<std::size_t>(static_cast<std::size_t>(lim), kListBound);
  return p;
}

// Expects items filtered and sorted already. Comparing i - offset avoids a sum that could
// overflow; with 25 items, offset 20 and limit 10 the list holds items 20 to 24, and an offset
// past the end gives an empty list.
template <class T, class Fn>
ojson pageJSON(const std::vector<T>& items, const page& p, Fn&& toJSON) {
  ojson list = ojson::array();
  for (std::size_t i = p.offset; i < items.size() && i - p.offset < p.limit; ++i) list.push_back(toJSON(items[i]));
  return list;
}

// Shared by the client list and the detail view. info is taken once, so its numbers come from one
// call, while Username, Version and Will are read separately.
ojson clientView(const broker::Session& s) {
  const broker::SessionInfo info = s.Info();
  ojson v{{"clientId", s.ClientID}, {"username", s.Username()}, {"online", info.Online}, {"version", s.Version()}};
  // Without a client object these three fields are missing rather than empty; with one, each
  // appears only when it is set.
  if (auto c = s.Client()) {
    if (!c->Remote.empty()) v["remote"] = c->Remote;
    if (!c->Listener.empty()) v["listener"] = c->Listener;
    if (c->KeepAlive) v["keepAlive"] = c->KeepAlive;
  }
  v["subscriptions"] = info.Subscriptions;
  v["queued"] = info.Queued;
  v["inflight"] = info.Inflight;
  v["expiry"] = info.Expiry;
  v["created"] = FormatRFC3339(info.Created);
  v["lastConnect"] = FormatRFC3339(info.LastConnect);
  v["lastDisconnect"] = FormatRFC3339(info.LastDisconnect);
  v["expiresAt"] = FormatRFC3339(info.ExpiresAt);
  v["msgsSent"] = info.MsgsSent;
  v["msgsReceived"] = info.MsgsReceived;
  v["bytesSent"] = info.BytesSent;
  v["bytesReceived"] = info.BytesRecv;
  v["hasWill"] = s.Will() != nullptr;
  return v;
}

ojson subJSON(const broker::Sub& s) {
  ojson j;
  broker::to_json(j, s);
  return j;
}


}  // namespace

// A payload that is valid UTF-8 as text, any other as standard base64; cut at `max` bytes
// (0: whole) on a character boundary.
void putPayload(ojson& v, std::string_view payload, std::size_t max) {
  bool truncated = false;
  if (max && payload.size() > max) {
    truncated = true;
    // cut is the first byte left out. If it lies inside a character, the whole character goes:
    // with "abc€" and max 4, byte 4 is a continuation byte and cut moves to 3, leaving "abc".
    std::size_t cut = max;
    // Step back over continuation bytes so a valid text stays valid.
    while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) --cut;
    payload = payload.substr(0, cut);
  }
  // Judged after the cut, on the bytes that are sent. The "binary" flag tells the reader whether
  // to undo the base64.
  const bool text = validUTF8(payload);
  v["payload"] = text ? std::string(payload) : EncodeBase64(payload);
  v["binary"] = !text;
  if (truncated) v["truncated"] = true;
}

namespace {

// false while the database takes writes; otherwise what failed, since when, and whether it is full.
ojson storageError(const broker::Broker& b) {
  // Yields either the JSON value false or an object, so readers must test it before taking a
  // field.
  const auto s = b.Storage();
  if (!s.Failing) return false;
  return ojson{{"message", s.Text}, {"full", s.Full}, {"since", FormatRFC3339(s.Since)}};
}

}  // namespace

Response Server::handleStats(Request&, const ctxUser&) {
  auto& b = *opts_.broker;
  auto& st = b.stats();
  // Each counter is read on its own with no ordering between them, so related figures may be a
  // moment apart.
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  ojson sys;
  sysinfo::to_json(sys, system_->Sample());
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - st.Start).count();
  return ok(ojson{{"scope", "broker"},
                  {"uptimeSeconds", uptime},
                  {"startedAt", FormatRFC3339(st.Start)},
                  {"version", kVersionText},
                  {"bytesReceived", load(st.BytesReceived)},
                  {"bytesSent", load(st.BytesSent)},
                  {"packetsReceived", load(st.PacketsReceived)},
                  {"packetsSent", load(st.PacketsSent)},
                  {"messagesReceived", load(st.MessagesRecv)},
                  {"messagesSent", load(st.MessagesSent)},
                  {"messagesDropped", load(st.MessagesDropped)},
                  {"publishReceived", load(st.PublishRecv)},
                  {"publishSent", load(st.PublishSent)},
                  {"clientsConnected", load(st.ClientsConnected)},
                  {"clientsTotal", load(st.ClientsTotal)},
                  {"clientsMaximum", load(st.ClientsMaximum)},
                  {"clientsExpired", load(st.ClientsExpired)},
                  {"connectionsAccepted", load(st.ConnectionsAccepted)},
                  {"connectionsRejected", load(st.ConnectionsRejected)},
                  {"subscriptions", load(st.Subscriptions)},
                  {"retained", load(st.Retained)},
                  {"delayed", b.delayed().Count()},
                  {"inflight", load(st.Inflight)},
                  {"errors", load(st.Errors)},
                  {"storageError", storageError(b)},
                  {"durableAcks", b.DurableAcks()},
                  {"system", std::move(sys)}});
}

Response Server::handleHistory(Request&, const ctxUser&) {
  ojson list = ojson::array();
  for (const auto& s : opts_.broker->stats().History()) {
    ojson j;
    broker::to_json(j, s);
    list.push_back(std::move(j));
  }
  return ok(ojson{{"samples", std::move(list)}});
}

Response Server::handleListeners(Request&, const ctxUser&) {
  ojson list = ojson::array();
  for (const auto& l : opts_.broker->Listeners())
    list.push_back(ojson{{"name", l.Name}, {"address", l.Address}, {"kind", l.Kind}, {"tls", l.TLS}, {"clients", l.Clients}});
  return ok(ojson{{"listeners", std::move(list)}});
}

Response Server::handleUpdate(Request&, const ctxUser&) {
  // Without an update checker: the record with every field empty.
  const update::Info info = opts_.updates ? opts_.updates->Get() : update::Info{};
  return ok(ojson{{"update", info.JSON()}});
}

// Blocks for up to the checker's timeout: runs on the workers.
Response Server::handleCheckUpdate(Request&, const ctxUser&) {
  if (!opts_.updates) return fail(404, "not_found", "this build has no update check");
  // A failed check is only logged; the answer then carries whatever record the checker holds, so
  // the caller gets a normal answer either way.
  if (auto st = opts_.updates->Check(); !st) log_->Debug("manual update check failed", {{"err", st.error().Text()}});
  return ok(ojson{{"update", opts_.updates->Get().JSON()}});
}

Response Server::handleClients(Request& req, const ctxUser&) {
  const std::string q = lower(req.Query("q"));
  const bool onlineOnly = req.Query("online") == "1";
  // online is read once per session and kept. Asking the session again while sorting could give
  // changing answers, and the sort needs an order that holds still.
  struct row {
    std::shared_ptr<broker::Session> s;
    bool online;
  };
  std::vector<row> rows;
  for (auto& s : opts_.broker->Sessions()) {
    const bool online = s->Online();
    if (onlineOnly && !online) continue;
    // An empty q matches all; otherwise it may occur anywhere in the client ID or the user name,
    // case ignored.
    if (!q.empty() && lower(s->ClientID).find(q) == std::string::npos && lower(s->Username()).find(q) == std::string::npos)
      continue;
    rows.push_back({std::move(s), online});
  }
  // Connected clients come first, then the order is by client ID, so that pages asked for one
  // after another line up.
  std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    if (a.online != b.online) return a.online;
    return a.s->ClientID < b.s->ClientID;
  });
  const page p = pageOf(req);
  // total counts the rows after the filters but before paging.
  return ok(ojson{{"clients", pageJSON(rows, p, [](const row& r) { return clientView(*r.s); })}, {"total", rows.size()}});
}

Response Server::handleClient(Request& req, const ctxUser&) {
  // The router has already decoded the ID from the path; decoding it again would damage one that
  // holds a percent sign.
  auto s = opts_.broker->GetSession(req.PathValue("id"));
  if (!s) return fail(404, "not_found", "no such client");
  ojson subs = ojson::array();
  for (const auto& sub : s->SubList()) subs.push_back(subJSON(*sub));
  return ok(ojson{{"client", clientView(*s)}, {"subscriptions", std::move(subs)}});
}

Response Server::handleKickClient(Request& req, const ctxUser&) {
  const std::string id = req.PathValue("id");
  // 0x98 is the MQTT 5 reason code for an administrative action. A false result is answered as not
  // found, with a text saying that the client is not connected.
  if (!opts_.broker->KickClient(id, 0x98, "disconnected by administrator"))
    return fail(404, "not_found", "client is not connected");
  log_->Info("client kicked", {{"client", id}});
  return ok(ojson{{"ok", true}});
}

Response Server::handleDropSession(Request& req, const ctxUser&) {
  const std::string id = req.PathValue("id");
  if (!opts_.broker->DropSession(id)) return fail(404, "not_found", "no such session");
  log_->Info("session dropped", {{"client", id}});
  return ok(ojson{{"ok", true}});
}

Response Server::handleSubscriptions(Request& req, const ctxUser&) {
  auto all = opts_.broker->subs().All();
  // Filter first, then client ID, gives an order that does not depend on how the broker keeps its
  // subscriptions; paging needs that to neither skip nor repeat entries.
  std::sort(all.begin(), all.end(), [](const broker::SubPtr& a, const broker::SubPtr& b) {
    if (a->TopicFilter != b->TopicFilter) return a->TopicFilter < b->TopicFilter;
    return a->ClientID < b->ClientID;
  });
  const page p = pageOf(req);
  return ok(ojson{{"subscriptions", pageJSON(all, p, [](const broker::SubPtr& s) { return subJSON(*s); })},
                  {"total", all.size()}});
}

Response Server::handleRetained(Request& req, const ctxUser&) {
  const std::string q = lower(req.Query("q"));
  const bool sys = req.Query("sys") == "1";
  auto all = opts_.broker->retained().All();
  std::vector<broker::RetainStore::MsgPtr> kept;
  for (auto& m : all) {
    // Broker status topics are left out unless sys=1 asks for them, and then they do not count in
    // total either.
    if (m->Topic.starts_with("$SYS/") && !sys) continue;
    if (!q.empty() && lower(m->Topic).find(q) == std::string::npos) continue;
    kept.push_back(std::move(m));
  }
  std::sort(kept.begin(), kept.end(), [](const broker::RetainStore::MsgPtr& a, const broker::RetainStore::MsgPtr& b) { return a->Topic < b->Topic; });
  const page p = pageOf(req);
  auto view = [](const broker::RetainStore::MsgPtr& m) {
    ojson v{{"topic", m->Topic}};
    putPayload(v, m->Payload.view(), kPreviewMax);
    // The full size, which shows how much is missing when the payload above was cut to
    // kPreviewMax.
    v["size"] = m->Payload.size();
    v["qos"] = m->QoS;
    v["created"] = FormatRFC3339(m->Created);
    v["expires"] = FormatRFC3339(m->Expires);
    if (!m->Origin.empty()) v["origin"] = m->Origin;
    v["isSystem"] = m->Topic.starts_with("$SYS/");
    return v;
  };
  return ok(ojson{{"retained", pageJSON(kept, p, view)}, {"total", kept.size()}});
}

// Removes the stored message directly: routing an empty retained message would deliver it to
// subscribers, and a wildcard "topic" would reach every matching one.
Response Server::handleDeleteRetained(Request& req, const ctxUser&) {
  const std::string topic = req.Query("topic");
  if (topic.empty()) return fail(400, "bad_request", "topic parameter required");
  if (topic.starts_with("$SYS/")) return fail(403, "forbidden", "$SYS topics are managed by the broker");
  // A topic name may hold no wildcard, so a filter such as "a/#" is refused and one call touches
  // one topic.
  if (!mqtt::ValidTopicName(topic)) return fail(400, "invalid_topic", "invalid topic name");
  // The payload stays empty: in MQTT a retained message without payload removes the one stored for
  // its topic. The answer is the same whether or not there was one.
  broker::Message m;
  m.Topic = topic;
  m.Retain = true;
  opts_.broker->StoreRetained(m);
  log_->Info("retained message cleared", {{"topic", topic}});
  return ok(ojson{{"ok", true}});
}

// A refused request publishes nothing, as the broker is not handed the message until Inject at the
// end. Keep new checks above that call.
Response Server::handlePublish(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"topic", "payload", "base64", "qos", "retain", "contentType", "expiry", "responseTopic", "userProperties"});
  if (!body) return resp;
  std::string topic, payload, contentType, responseTopic;
  bool b64 = false, retain = false;
  std::int64_t qos = 0, expiry = 0;
  std::vector<mqtt::UserProperty> userProps;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "topic", "", topic);
        ReadJSONString(j, "payload", "", payload);
        ReadJSONBool(j, "base64", "", b64);
        ReadJSONInt(j, "qos", "", qos);
        ReadJSONBool(j, "retain", "", retain);
        ReadJSONString(j, "contentType", "", contentType);
        ReadJSONInt(j, "expiry", "", expiry);
        ReadJSONString(j, "responseTopic", "", responseTopic);
        // qos and expiry are read as 64 bits and checked before the casts below could shorten
        // them: 256 would turn into QoS 0. Values from 3 to 255 pass here and are refused later as
        // invalid_qos.
        if (qos < 0 || qos > 255) throw JSONFieldError("json: cannot unmarshal number " + std::to_string(qos) + " into qos of type uint8");
        if (expiry < 0 || expiry > 4294967295LL)
          throw JSONFieldError("json: cannot unmarshal number " + std::to_string(expiry) + " into expiry of type uint32");
        if (const ojson* up = JSONMember(j, "userProperties")) {
          if (!up->is_array()) JSONMismatch(*up, "userProperties", "[]UserProperty");
          for (const auto& item : *up) {
            checkKeys(item, "userProperties", {"key", "value"});
            mqtt::UserProperty p;
            ReadJSONString(item, "key", "userProperties.", p.Key);
            ReadJSONString(item, "value", "userProperties.", p.Value);
            userProps.push_back(std::move(p));
          }
        }
      }))
    return resp;
  if (!mqtt::ValidTopicName(topic)) return fail(400, "invalid_topic", "invalid topic name");
  // Stricter than handleDeleteRetained, which blocks only "$SYS/": here the whole "$" space is
  // closed.
  if (topic.starts_with("$")) return fail(403, "forbidden", "$ topics are reserved for the broker");
  if (qos > 2) return fail(400, "invalid_qos", "QoS must be 0, 1 or 2");
  std::string bytes;
  if (b64) {
    auto d = DecodeBase64(payload);
    if (!d) return fail(400, "bad_payload", "payload is not valid base64");
    bytes = std::move(*d);
  } else {
    bytes = payload;
  }
  broker::Message m;
  m.Topic = topic;
  m.Payload = mqtt::Bytes::Copy(std::string_view(bytes));
  m.QoS = static_cast<std::uint8_t>(qos);
  m.Retain = retain;
  m.Origin = "web:" + opts_.account->Username();
  mqtt::Properties props;
  // Tracks whether a property was given; without one m.Props is left unset. An expiry of 0 counts
  // as not given.
  bool any = false;
  if (!contentType.empty()) props.ContentType = contentType, any = true;
  if (expiry) props.MessageExpiry = static_cast<std::uint32_t>(expiry), any = true;
  if (!responseTopic.empty()) {
    if (!mqtt::ValidTopicName(responseTopic)) return fail(400, "invalid_topic", "invalid response topic");
    props.ResponseTopic = responseTopic;
    any = true;
  }
  if (!userProps.empty()) props.User = std::move(userProps), any = true;
  // Format 1 marks the payload as UTF-8 text in MQTT 5. Payloads sent as base64 are left unmarked
  // even if their bytes would pass, while an empty plain payload counts as valid text.
  if (!b64 && validUTF8(bytes)) props.PayloadFormat = 1, any = true;
  if (any) m.Props = std::move(props);
  // m is used up here; the log line below takes the topic from the local string instead.
  const int matched = opts_.broker->Inject(std::move(m));
  log_->Info("message published", {{"topic", topic}, {"matched", matched}});
  return ok(ojson{{"matched", matched}});
}

Response Server::handleEvents(Request& req, const ctxUser&) {
  ojson list = ojson::array();
  // Comes from the broker's own recent list, not the database, so it answers with persistence off
  // as well; handleJournal covers the stored events.
  for (const auto& e : opts_.broker->events().Recent(intParam(req, "limit", 200))) {
    ojson j;
    broker::to_json(j, e);
    list.push_back(std::move(j));
  }
  return ok(ojson{{"events", std::move(list)}});
}

Response Server::handleMessages(Request& req, const ctxUser&) {
  ojson list = ojson::array();
  for (const auto& e : opts_.broker->events().RecentMessages(intParam(req, "limit", 200))) {
    ojson j;
    broker::to_json(j, e);
    list.push_back(std::move(j));
  }
  return ok(ojson{{"messages", std::move(list)}});
}

Response Server::handleStorage(Request&, const ctxUser&) {
  // Switched-off persistence is a normal state to report here, not an error as in handleVacuum and
  // handleJournal.
  if (!opts_.db) return ok(ojson{{"enabled", false}});
  auto st = opts_.db->Stats();
  if (!st) {
    log_->Error("reading storage stats", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not read storage statistics");
  }
  // to_json fills a plain nlohmann::json here, so the value is carried over into ojson as text.
  // The plain type sorts its keys, so they come out alphabetically.
  nlohmann::json j;
  persist::to_json(j, *st);
  return ok(ojson{{"enabled", true}, {"stats", ojson::parse(j.dump())}});
}

Response Server::handleVacuum(Request&, const ctxUser&) {
  if (!opts_.db) return fail(400, "no_storage", "persistence is disabled");
  // Runs within the request, so the caller waits until the database is done.
  if (auto st = opts_.db->Vacuum(); !st) {
    log_->Error("vacuuming database", {{"err", st.error().Text()}});
    return fail(500, "internal", "vacuum failed");
  }
  log_->Info("database vacuumed");
  return ok(ojson{{"ok", true}});
}

}  // namespace qyl::web
