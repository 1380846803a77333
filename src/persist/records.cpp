// Retained, delayed and session records: their row encodings, writes and loads.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "broker/message_json.hpp"
#include "broker/session.hpp"
#include "mqtt/properties_json.hpp"
#include "mqtt/topic.hpp"
#include "persist/db.hpp"

namespace qyl::persist {

namespace {

using broker::Loaded;
using broker::Message;
using broker::SessionSnapshot;
using broker::SkippedRow;
using broker::WriteFailure;

// Times beyond what the clock holds (about year 2262) are refused rather than wrapped.
constexpr std::int64_t kMaxMillis = 9'000'000'000'000;
// A stored JSON value or payload larger than any message could make is not read.
constexpr std::size_t kMaxRowBytes = broker::MaxJSONPayload / 3 * 4 + (1 << 20);

// Gives nothing for a negative value or one above the limit, which itself is still accepted. The
// loaders skip such a row instead of failing the whole load.
std::optional<Time> readMillis(std::int64_t v) {
  if (v < 0 || v > kMaxMillis) return std::nullopt;
  return FromUnixMilli(v);
}

// ---- properties ----

Result<std::optional<std::string>> encodeProps(const std::optional<mqtt::Properties>& p) {
  // Absent properties and an empty set both become no value, which WriteRetained stores as NULL,
  // so the two are the same after a load.
  if (!p) return std::optional<std::string>();
  try {
    auto j = mqtt::PropertiesToJSON(*p);
    if (j.empty()) return std::optional<std::string>();
    // A plain dump throws on text that is not valid UTF-8; the catch turns that into an error, so
    // such properties fail the write instead of being altered as dumpJSON would.
    return std::optional<std::string>(j.dump());
  } catch (const std::exception& e) {
    return Fail(std::string("persist: encoding properties: ") + e.what());
  }
}

Result<nlohmann::json> parseJSON(std::span<const std::uint8_t> data) {
  // Checked before parsing, so an oversized value costs no parse. The limit allows four bytes for
  // every three of the payload plus 1 MiB: a payload limit of 3,000,000 bytes would give
  // 5,048,576.
  if (data.size() > kMaxRowBytes) return Fail("value too large");
  // The last argument turns exceptions off; bad input comes back as a discarded value, which must
  // be tested before use.
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

Result<std::optional<mqtt::Properties>> decodeProps(std::span<const std::uint8_t> data) {
  // The counterpart of encodeProps: a NULL column reads as an empty span and means no properties.
  // Without this test it would fail as invalid JSON.
  if (data.empty()) return std::optional<mqtt::Properties>();
  auto j = parseJSON(data);
  if (!j) return Fail("persist: decoding properties: " + j.error().Text());
  auto p = mqtt::PropertiesFromJSON(*j);
  if (!p) return Fail("persist: decoding properties: " + p.error().Text());
  return std::optional<mqtt::Properties>(std::move(*p));
}

// Compact output with non-ASCII characters left as they are. Invalid UTF-8 is replaced with U+FFFD
// instead of throwing, so one bad string cannot stop a session from being saved, though the
// original bytes are lost.
std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Errors come back without a prefix; each caller adds which kind of record it was decoding. Empty
// data is an error here, unlike in decodeProps.
Result<Message> decodeMessage(std::span<const std::uint8_t> data) {
  auto j = parseJSON(data);
  if (!j) return Fail(j.error());
  return broker::MessageFromJSON(*j);
}

// ---- in-flight entries: JSON under the snapshot's field names ----

nlohmann::json inflightJSON(const broker::InflightSnapshot& f) {
  // The keys are a stored format shared with inflightFromJSON. Renaming PacketID, State, Resends
  // or Message would make saved entries unreadable, while a renamed Sent or Dup would silently
  // read as its default.
  return nlohmann::json{{"PacketID", f.PacketID}, {"State", f.State},     {"Sent", FormatRFC3339(f.Sent)},
                        {"Resends", f.Resends},   {"Dup", f.Dup},         {"Message", nlohmann::json(f.Message)}};
}

Result<broker::InflightSnapshot> inflightFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("not an object");
  broker::InflightSnapshot f;
  // Reads a required integer and checks its range before the caller narrows it. A number such as
  // 3.0 is refused because it is not stored as an integer. An unsigned value too large for 64
  // signed bits turns negative and fails the lower bound, which is 0 or more in the calls below.
  auto num = [&](const char* key, std::int64_t lo, std::int64_t hi) -> Result<std::int64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return Fail(std::string("\"") + key + "\" missing or not an integer");
    const auto v = it->get<std::int64_t>();
    if (v < lo || v > hi) return Fail(std::string("\"") + key + "\" out of range");
    return v;
  };
  auto id = num("PacketID", 1, 65535);
  if (!id) return Fail(id.error());
  auto state = num("State", 0, 2);
  if (!state) return Fail(state.error());
  auto resends = num("Resends", 0, 1 << 30);
  if (!resends) return Fail(resends.error());
  // The range checks make these casts lossless; without them a PacketID of 70000 would become
  // 4464.
  f.PacketID = static_cast<std::uint16_t>(*id);
  f.State = static_cast<int>(*state);
  f.Resends = static_cast<int>(*resends);
  // Dup and Sent are optional: a missing or malformed one keeps the snapshot's default and the
  // entry still loads.
  if (auto it = j.find("Dup"); it != j.end() && it->is_boolean()) f.Dup = it->get<bool>();
  if (auto it = j.find("Sent"); it != j.end() && it->is_string()) {
    if (auto t = ParseRFC3339(it->get_ref<const std::string&>())) f.Sent = *t;
  }
  auto it = j.find("Message");
  if (it == j.end()) return Fail("\"Message\" missing");
  auto m = broker::MessageFromJSON(*it);
  if (!m) return Fail(m.error());
  // MQTT has no acknowledgement for QoS 0, so such a message could never leave the in-flight list.
  if (m->QoS == 0) return Fail("an in-flight message has QoS 0");
  f.Message = std::move(*m);
  return f;
}

}  // namespace

// ---------------------------------------------------------------- retained

Status SQLite::Impl::WriteRetained(const std::string& topic, const RetainedChange& c) {
  // A change without a message is a deletion, which also succeeds when the topic has no row.
  if (!c.Msg) {
    auto q = Prepare("DELETE FROM retained WHERE topic = ?");
    if (q) q->Text(1, topic);
    // The message depends on the step that failed: a failed prepare carries its own error, while a
    // failed execution leaves it on the connection.
    if (!q || !q->Exec())
      return Fail("persist: deleting retained " + quote(topic) + ": " + (q ? Msg() : q.error().Text()));
    return {};
  }
  const Message& m = *c.Msg;
  // Encoded before the insert is prepared, so properties that cannot be encoded leave the topic's
  // old row as it was.
  auto props = encodeProps(m.Props);
  if (!props) return Fail(props.error());
  // A later message for the same topic overwrites each of the other columns in place, so a topic
  // has at most one row and nothing of the older message remains.
  auto q = Prepare(
      "INSERT INTO retained (topic, payload, qos, props, created, expires, origin) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(topic) DO UPDATE SET payload = excluded.payload, qos = excluded.qos, props = excluded.props, "
      "created = excluded.created, expires = excluded.expires, origin = excluded.origin");
  if (!q) return Fail("persist: saving retained " + quote(topic) + ": " + q.error().Text());
  q->Text(1, topic).Blob(2, m.Payload.span()).Int(3, m.QoS);
  // The column must be bound either way; NULL is what decodeProps reads back as no properties.
  if (*props)
    q->Text(4, **props);
  else
    q->Null(4);
  q->Int(5, UnixMilli(m.Created)).Int(6, timeToMillis(m.Expires)).Text(7, m.Origin);
  if (!q->Exec()) return Fail("persist: saving retained " + quote(topic) + ": " + Msg());
  return {};
}

Result<Loaded<Message>> SQLite::LoadRetained() {
  // A row that cannot be used goes to `Skipped` with its topic and reason, and the load goes on.
  // Only a failure of the database itself fails the whole call.
  return impl_->Call<Loaded<Message>>([i = impl_.get()]() -> Result<Loaded<Message>> {
    auto q = i->Prepare("SELECT topic, payload, qos, props, created, expires, origin FROM retained");
    if (!q) return Fail("persist: loading retained: " + q.error().Text());
    Loaded<Message> out;
    int rc;
    while ((rc = q->Step()) == SQLITE_ROW) {
      std::string topic(q->ColText(0));
      // Holds `topic` by reference, so it must not be used once the topic has been moved into the
      // message below.
      auto skip = [&](std::string why) { out.Skipped.push_back({"retained", topic, Error(std::move(why))}); };
      const auto payload = q->ColBlob(1);
      const auto qos = q->ColInt(2);
      auto created = readMillis(q->ColInt(4));
      auto expires = readMillis(q->ColInt(5));
      if (!mqtt::ValidTopicName(topic)) {
        skip("persist: scanning retained: invalid topic");
        continue;
      }
      // Tested on the wide values, before QoS is narrowed: a stored 257 would otherwise pass as 1.
      if (qos < 0 || qos > 2 || !created || !expires || payload.size() > broker::MaxJSONPayload) {
        skip("persist: scanning retained: value out of range");
        continue;
      }
      auto props = decodeProps(q->ColBlob(3));
      if (!props) {
        // The error from decodeProps already has its prefix and is recorded unchanged.
        out.Skipped.push_back({"retained", topic, props.error()});
        continue;
      }
      Message m;
      m.Topic = std::move(topic);
      // The column's memory is only good until the statement steps again, so the message needs its
      // own copy.
      m.Payload = mqtt::Bytes::Copy(payload);
      m.QoS = static_cast<std::uint8_t>(qos);
      // Not stored as a column: being in this table is what makes a message retained.
      m.Retain = true;
      m.Props = std::move(*props);
      m.Created = *created;
      m.Expires = *expires;
      m.Origin = std::string(q->ColText(6));
      out.Items.push_back(std::move(m));
    }
    // Anything but SQLITE_DONE means the rows stopped early, and the part already read is dropped
    // instead of being passed off as complete.
    if (rc != SQLITE_DONE) return Fail(i->Err("persist: loading retained"));
    return out;
  });
}

// ---------------------------------------------------------------- delayed

Result<Loaded<broker::DelayedMessage>> SQLite::LoadDelayed() {
  using Out = Loaded<broker::DelayedMessage>;
  return impl_->Call<Out>([i = impl_.get()]() -> Result<Out> {
    // Earliest due first; messages due in the same millisecond follow by id.
    auto q = i->Prepare("SELECT id, due, source, data FROM delayed ORDER BY due, id");
    if (!q) return Fail("persist: loading delayed messages: " + q.error().Text());
    Out out;
    int rc;
    while ((rc = q->Step()) == SQLITE_ROW) {
      broker::DelayedMessage d;
      const auto id = q->ColInt(0);
      // Skipped rows are named by text, so the number is converted up front for both failure
      // cases.
      const std::string key = std::to_string(id);
      auto due = readMillis(q->ColInt(1));
      // The id is checked here because it becomes unsigned below, where -1 would turn into
      // 18446744073709551615.
      if (id <= 0 || !due) {
        out.Skipped.push_back({"delayed", key, Error("persist: scanning delayed message: value out of range")});
        continue;
      }
      auto m = decodeMessage(q->ColBlob(3));
      if (!m) {
        out.Skipped.push_back({"delayed", key, Error("persist: decoding delayed message: " + m.error().Text())});
        continue;
      }
      d.ID = static_cast<std::uint64_t>(id);
      d.Due = *due;
      d.Source = std::string(q->ColText(2));
      d.Message = std::move(*m);
      out.Items.push_back(std::move(d));
    }
    if (rc != SQLITE_DONE) return Fail(i->Err("persist: loading delayed messages"));
    return out;
  });
}

// ---------------------------------------------------------------- sessions

namespace {

// Runs parallel to kDeleteSessionRows: the same index must name the same table in both, since
// error texts pair them. WriteSessionRows also relies on index 2 being the queue, so reordering
// means changing that test too.
constexpr const char* kSessionTables[] = {"sessions", "subscriptions", "queue", "inflight", "incoming_qos2"};
constexpr const char* kDeleteSessionRows[] = {
    "DELETE FROM sessions WHERE client_id = ?", "DELETE FROM subscriptions WHERE client_id = ?",
    "DELETE FROM queue WHERE client_id = ?", "DELETE FROM inflight WHERE client_id = ?",
    "DELETE FROM incoming_qos2 WHERE client_id = ?"};

// The rows of one snapshot, encoded before the transaction starts.
struct SessionRows {
  // Not owned: it points into the caller's list of changes, which must stay in place while the
  // rows are in use.
  const SessionSnapshot* snap = nullptr;
  // Empty when the session has no will, which is saved as NULL.
  std::optional<std::string> will;
  std::vector<std::pair<std::string, std::string>> subs;  // filter, data; by filter
  std::vector<std::string> queue;
  std::vector<std::pair<std::uint16_t, std::string>> inflight;  // in saved order
  std::vector<std::uint16_t> qos2;
};

// Turns a snapshot into plain strings without touching the database. Null entries among the
// subscriptions and queued messages are left out, so the row counts can be lower than the
// snapshot's list sizes.
Result<SessionRows> encodeSession(const SessionSnapshot& s) {
  SessionRows r;
  r.snap = &s;
  try {
    if (s.Will) r.will = dumpJSON(nlohmann::json(*s.Will));
  } catch (const std::exception& e) {
    return Fail("persist: encoding will for " + quote(s.ClientID) + ": " + e.what());
  }
  try {
    for (const auto& sub : s.Subs)
      if (sub) r.subs.emplace_back(sub->Filter, dumpJSON(nlohmann::json(*sub)));
  } catch (const std::exception& e) {
    return Fail(std::string("persist: encoding subscription: ") + e.what());
  }
  // Gives the rows an order that does not depend on how the snapshot listed its subscriptions.
  std::sort(r.subs.begin(), r.subs.end());
  try {
    for (const auto& m : s.Queue)
      if (m) r.queue.push_back(dumpJSON(nlohmann::json(*m)));
  } catch (const std::exception& e) {
    return Fail(std::string("persist: encoding queued message: ") + e.what());
  }
  try {
    // Left unsorted on purpose, unlike the lists around it: the insertion order is what the load
    // restores.
    for (const auto& f : s.Inflight) r.inflight.emplace_back(f.PacketID, dumpJSON(inflightJSON(f)));
  } catch (const std::exception& e) {
    return Fail(std::string("persist: encoding inflight message: ") + e.what());
  }
  r.qos2 = s.IncomingQoS2;
  // `unique` only drops equal neighbours, so the sort has to come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(r.qos2.begin(), r.qos2.end());
  r.qos2.erase(std::unique(r.qos2.begin(), r.qos2.end()), r.qos2.end());
  return r;
}

}  // namespace

// Replaces everything saved under each changed session and deletes the removed ones, in one
// transaction: on any failure nothing of the save is written. Counts into `out` what it did.
Status SQLite::Impl::WriteSessions(const broker::SessionChanges& ch, broker::SessionSave& out) {
  if (auto st = Begin("persist: beginning session snapshot"); !st) return st;
  // Every failure while writing rows comes back through here and is rolled back in one place, so
  // WriteSessionRows itself never ends the transaction. After a failure `out` can hold counts of
  // undone work, which SaveSessions clears.
  if (auto st = WriteSessionRows(ch, out); !st) {
    Rollback();
    return st;
  }
  if (auto st = Commit("persist: committing session snapshot"); !st) return st;
  Wrote();
  return {};
}

// One message appended to a session's saved queue, after its snapshot rows (see queueBase).
Status SQLite::Impl::WriteAppended(const GroupWrite& w) {
  std::string data;
  try {
    data = dumpJSON(nlohmann::json(*w.Msg));
  } catch (const std::exception& e) {
    return Fail(std::string("persist: encoding queued message: ") + e.what());
  }
  // OR REPLACE makes a repeated write of the same mark harmless: it leaves one row, not two or an
  // error.
  auto q = Prepare("INSERT OR REPLACE INTO queue (client_id, seq, data) VALUES (?, ?, ?)");
  if (!q) return Fail("persist: preparing queued message insert: " + q.error().Text());
  // Snapshot rows count up from 0, while appended ones are shifted by queueBase, so mark 5 is
  // stored at queueBase + 5. Ordering by seq then gives the snapshot's messages first and the
  // appended ones after them.
  q->Text(1, w.ClientID).Int(2, queueBase + static_cast<std::int64_t>(w.Mark)).Text(3, data);
  if (!q->Exec()) return Fail("persist: saving queued message: " + Msg());
  return {};
}

Status SQLite::Impl::WriteSessionRows(const broker::SessionChanges& ch, broker::SessionSave& out) {
  Impl& i = *this;
  std::vector<SessionRows> rows;
  rows.reserve(ch.Upserts.size());
  // Every snapshot is encoded before the first row is deleted, so one that cannot be encoded ends
  // the save before any delete or insert runs.
  for (const auto& s : ch.Upserts) {
    auto r = encodeSession(s);
    if (!r) return Fail(r.error());
    rows.push_back(std::move(*r));
  }
  // Sessions are written by client ID, whatever order the changes came in. Moving the rows is fine
  // because each points at its snapshot, which stays where it is.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.snap->ClientID < b.snap->ClientID; });

  auto fail = [&](std::string text) { return Fail(std::move(text)); };
  // A removed session loses every row; a rewritten one keeps the queue rows appended after its
  // snapshot was taken (mark above the snapshot's), which follow the snapshot's own on loading.
  auto clear = [&](const std::string& id, std::optional<std::uint64_t> keepAbove) -> Status {
    for (std::size_t t = 0; t < std::size(kDeleteSessionRows); ++t) {
      // True only for the queue table of a rewritten session. With a mark of 5, rows up to
      // queueBase + 5 go, which takes in the old snapshot's rows as well as the messages the new
      // one already holds, and the row for mark 6 stays.
      const bool queue = t == 2 && keepAbove;
      auto q = i.Prepare(queue ? "DELETE FROM queue WHERE client_id = ? AND seq <= ?" : kDeleteSessionRows[t]);
      if (q) q->Text(1, id);
      if (q && queue) q->Int(2, queueBase + static_cast<std::int64_t>(*keepAbove));
      if (!q || !q->Exec())
        return Fail("persist: clearing " + std::string(kSessionTables[t]) + ": " + (q ? i.Msg() : q.error().Text()));
      // Counts the rows really deleted, so clearing a session that was never saved adds 0.
      out.RowsDeleted += q->Changes();
    }
    return {};
  };
  // Removals come before the inserts, so an ID in both lists ends up with the rows of its new
  // snapshot.
  for (const auto& id : ch.Removed)
    if (auto st = clear(id, std::nullopt); !st) return fail(st.error().Text());

  for (const auto& r : rows) {
    const SessionSnapshot& s = *r.snap;
    // Clearing first is what lets the plain inserts below work for a session that was saved
    // before.
    if (auto st = clear(s.ClientID, s.QueueMark); !st) return fail(st.error().Text());
    // One helper for both failures, told apart by whether the statement exists: "persist:
    // preparing session insert: ..." if it does not, "persist: saving session: ..." if it does.
    auto saving = [&](const char* label, const Result<Stmt>& q) {
      return fail(std::string("persist: ") + (q ? "saving " : "preparing ") + label + (q ? ": " : " insert: ") +
                  (q ? i.Msg() : q.error().Text()));
    };
    {
      auto q = i.Prepare(
          "INSERT INTO sessions (client_id, username, version, expiry, created, last_connect, last_disconnect, "
          "expires_at, will, will_delay, next_packet_id, receive_max, msgs_sent, msgs_recv, bytes_sent, bytes_recv) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!q) return saving("session", q);
      q->Text(1, s.ClientID).Text(2, s.Username).Int(3, s.Version).Int(4, s.Expiry).Int(5, UnixMilli(s.Created));
      q->Int(6, timeToMillis(s.LastConnect)).Int(7, timeToMillis(s.LastDisconnect)).Int(8, timeToMillis(s.ExpiresAt));
      if (r.will)
        q->Text(9, *r.will);
      else
        q->Null(9);
      q->Int(10, s.WillDelay).Int(11, s.NextPacketID).Int(12, s.ReceiveMax);
      // SQLite integers are signed, so the unsigned counters are cast here and cast back in
      // LoadSessions, which restores the same value even above the signed maximum.
      q->Int(13, static_cast<std::int64_t>(s.MsgsSent)).Int(14, static_cast<std::int64_t>(s.MsgsReceived));
      q->Int(15, static_cast<std::int64_t>(s.BytesSent)).Int(16, static_cast<std::int64_t>(s.BytesRecv));
      if (!q->Exec()) return saving("session", q);
    }
    for (const auto& [filter, data] : r.subs) {
      auto q = i.Prepare("INSERT INTO subscriptions (client_id, filter, data) VALUES (?, ?, ?)");
      if (!q) return saving("subscription", q);
      q->Text(1, s.ClientID).Text(2, filter).Text(3, data);
      if (!q->Exec()) return saving("subscription", q);
    }
    // The position in the queue is the sequence number. It starts at 0 on every save, below the
    // range WriteAppended uses.
    for (std::size_t seq = 0; seq < r.queue.size(); ++seq) {
      auto q = i.Prepare("INSERT INTO queue (client_id, seq, data) VALUES (?, ?, ?)");
      if (!q) return saving("queued message", q);
      q->Text(1, s.ClientID).Int(2, static_cast<std::int64_t>(seq)).Text(3, r.queue[seq]);
      if (!q->Exec()) return saving("queued message", q);
    }
    // Inserted in the order first sent: the load reads them back by row order, not by packet
    // identifier, which wraps.
    for (const auto& [id, data] : r.inflight) {
      auto q = i.Prepare("INSERT INTO inflight (client_id, packet_id, data) VALUES (?, ?, ?)");
      if (!q) return saving("inflight message", q);
      q->Text(1, s.ClientID).Int(2, id).Text(3, data);
      if (!q->Exec()) return saving("inflight message", q);
    }
    for (auto id : r.qos2) {
      auto q = i.Prepare("INSERT INTO incoming_qos2 (client_id, packet_id) VALUES (?, ?)");
      if (!q) return saving("qos2 identifier", q);
      q->Text(1, s.ClientID).Int(2, id);
      if (!q->Exec()) return saving("qos2 identifier", q);
    }
    // The 1 is the session's own row: with two subscriptions, three queued messages and one
    // in-flight entry, the session adds 7.
    out.RowsWritten += static_cast<std::int64_t>(1 + r.subs.size() + r.queue.size() + r.inflight.size() + r.qos2.size());
  }
  return {};
}

void SQLite::SaveSessions(broker::SessionChanges changes, std::function<void(const broker::SessionSave&)> done) {
  // `done` is copied, not moved, because it is needed again below when the job is refused. The
  // changes are moved and belong to the job from here on.
  auto job = [i = impl_.get(), ch = std::move(changes), done] {
    const auto start = std::chrono::steady_clock::now();
    int pages = 0, unused = 0;
    // The final 1 resets SQLite's count of pages written, so the reading after the commit covers
    // this save alone.
    sqlite3_db_status(i->db, SQLITE_DBSTATUS_CACHE_WRITE, &pages, &unused, 1);  // counts from here
    broker::SessionSave out;
    auto st = i->WriteSessions(ch, out);
    out.Ok = static_cast<bool>(st);
    // Measured after WriteSessions returns, so the time includes the commit or the rollback.
    out.Took = std::chrono::steady_clock::now() - start;
    // These follow the commit because a failed save leaves the earlier rows in place, and then
    // nothing has been superseded or deleted.
    if (out.Ok) {
      i->NoteWritten();
      for (const auto& u : ch.Upserts) i->Supersede(u.ClientID, u.QueueMark);
      for (const auto& id : ch.Removed) i->Deleted(id);
    }
    if (!out.Ok) {
      out.RowsWritten = out.RowsDeleted = 0;  // rolled back; the broker saves the same changes next time
      // Every failure is reported, but only an error that faultOf classifies is also noted as a
      // fault.
      if (const Fault f = faultOf(st.error()); f != Fault::None) i->NoteFault(f, st.error().Text());
      i->Report(WriteFailure::Op::SaveSessions, "", st.error());
    } else if (sqlite3_db_status(i->db, SQLITE_DBSTATUS_CACHE_WRITE, &pages, &unused, 0) == SQLITE_OK) {
      // Pages times page size: 12 pages of 4096 bytes make 49152. If the size cannot be read, the
      // save still counts as good and this figure is left unset.
      if (auto q = i->Prepare("PRAGMA page_size"); q && q->Step() == SQLITE_ROW) out.BytesWritten = pages * q->ColInt(0);
    }
    if (done) done(out);
  };
  // When the job is not accepted, the failure is reported and `done` is called right here, on the
  // caller's thread, so a caller waiting for `done` still hears back.
  if (!impl_->Submit(std::move(job))) {
    impl_->Report(WriteFailure::Op::SaveSessions, "", Error("persist: database closed"));
    if (done) done(broker::SessionSave{});
  }
}

void SQLite::DeleteSessionRecord(std::string clientID) {
  // Copies the ID instead of moving it, because the report for a refused job still needs it.
  auto job = [i = impl_.get(), id = clientID] {
    auto run = [&]() -> Status {
      // All the tables are cleared in one transaction, so a failure cannot leave a session's
      // subscriptions or queue behind without the session.
      if (auto st = i->Begin("persist: beginning session delete"); !st) return st;
      for (std::size_t t = 0; t < std::size(kDeleteSessionRows); ++t) {
        auto q = i->Prepare(kDeleteSessionRows[t]);
        if (q) q->Text(1, id);
        if (!q || !q->Exec()) {
          // Built before the rollback, which could replace the connection's last error.
          Error e("persist: deleting from " + std::string(kSessionTables[t]) + ": " + (q ? i->Msg() : q.error().Text()));
          i->Rollback();
          return Fail(std::move(e));
        }
      }
      return i->Commit("persist: committing session delete");
    };
    if (auto st = run(); !st) {
      if (const Fault f = faultOf(st.error()); f != Fault::None) i->NoteFault(f, st.error().Text());
      i->Report(WriteFailure::Op::DeleteSession, id, st.error());
    } else {
      // WriteSessions makes this call itself after its commit; this path has its own transaction
      // and has to make it here.
      i->Wrote();
      i->NoteWritten();
      i->Deleted(id);
    }
  };
  if (!impl_->Submit(std::move(job)))
    impl_->Report(WriteFailure::Op::DeleteSession, clientID, Error("persist: database closed"));
}

Result<Loaded<SessionSnapshot>> SQLite::LoadSessions() {
  using Out = Loaded<SessionSnapshot>;
  return impl_->Call<Out>([i = impl_.get()]() -> Result<Out> {
    Out out;
    // Maps a client ID to its position in `out.Items`. Positions stay valid while the vector
    // grows, where pointers would not.
    std::unordered_map<std::string, std::size_t> index;
    {
      auto q = i->Prepare(
          "SELECT client_id, username, version, expiry, created, last_connect, last_disconnect, expires_at, will, "
          "will_delay, next_packet_id, receive_max, msgs_sent, msgs_recv, bytes_sent, bytes_recv FROM sessions");
      if (!q) return Fail("persist: loading sessions: " + q.error().Text());
      int rc;
      while ((rc = q->Step()) == SQLITE_ROW) {
        SessionSnapshot s;
        s.ClientID = std::string(q->ColText(0));
        auto skip = [&](std::string why) { out.Skipped.push_back({"sessions", s.ClientID, Error(std::move(why))}); };
        const auto version = q->ColInt(2), expiry = q->ColInt(3), willDelay = q->ColInt(9);
        const auto nextID = q->ColInt(10), recvMax = q->ColInt(11);
        auto created = readMillis(q->ColInt(4)), lastConnect = readMillis(q->ColInt(5));
        auto lastDisconnect = readMillis(q->ColInt(6)), expiresAt = readMillis(q->ColInt(7));
        // Checked on the 64-bit values, before they are narrowed into the snapshot. Versions 3 to
        // 5 are the protocol levels of MQTT 3.1, 3.1.1 and 5.0, and 65535 bytes is the longest
        // string MQTT can carry.
        if (s.ClientID.size() > 65535 || version < 3 || version > 5 || expiry < 0 || expiry > 0xFFFFFFFFll ||
            willDelay < 0 || willDelay > 0xFFFFFFFFll || nextID < 0 || nextID > 65535 || recvMax < 0 ||
            recvMax > 65535 || !created || !lastConnect || !lastDisconnect || !expiresAt) {
          skip("persist: scanning session: value out of range");
          continue;
        }
        // NULL or empty means no will. A will that cannot be decoded drops the whole session, and
        // since it never enters `index`, its rows in the other tables are passed over too.
        if (auto will = q->ColBlob(8); !will.empty()) {
          auto m = decodeMessage(will);
          if (!m) {
            skip("persist: decoding will for " + quote(s.ClientID) + ": " + m.error().Text());
            continue;
          }
          s.Will = std::make_shared<const Message>(std::move(*m));
        }
        s.Username = std::string(q->ColText(1));
        s.Version = static_cast<std::uint8_t>(version);
        s.Expiry = static_cast<std::uint32_t>(expiry);
        s.Created = *created;
        s.LastConnect = *lastConnect;
        s.LastDisconnect = *lastDisconnect;
        s.ExpiresAt = *expiresAt;
        s.WillDelay = static_cast<std::uint32_t>(willDelay);
        s.NextPacketID = static_cast<std::uint16_t>(nextID);
        s.ReceiveMax = static_cast<std::uint16_t>(recvMax);
        s.MsgsSent = static_cast<std::uint64_t>(q->ColInt(12));
        s.MsgsReceived = static_cast<std::uint64_t>(q->ColInt(13));
        s.BytesSent = static_cast<std::uint64_t>(q->ColInt(14));
        s.BytesRecv = static_cast<std::uint64_t>(q->ColInt(15));
        // Must come before the push: the current size is the position the session is about to
        // take, and the move empties its ClientID.
        index.emplace(s.ClientID, out.Items.size());
        out.Items.push_back(std::move(s));
      }
      if (rc != SQLITE_DONE) return Fail(i->Err("persist: loading sessions"));
    }
    // Without sessions the other tables have nothing to attach to, so they are not read.
    if (out.Items.empty()) return out;

    // The rows of the other tables, each row handed to `add` with its session; rows of sessions
    // that were not loaded are ignored.
    auto each = [&](const char* sql, const char* table, const char* loadFailure,
                    const std::function<Status(SessionSnapshot&, const Stmt&)>& add) -> Status {
      auto q = i->Prepare(sql);
      if (!q) return Fail(std::string(loadFailure) + ": " + q.error().Text());
      int rc;
      while ((rc = q->Step()) == SQLITE_ROW) {
        // Each query passed in must select client_id first, and as its second column something
        // that names the row, because the skip entry below uses it.
        auto it = index.find(std::string(q->ColText(0)));
        if (it == index.end()) continue;
        SessionSnapshot& s = out.Items[it->second];
        // A bad row costs only itself: it is recorded as the client ID and the second column, such
        // as "c1 42", and the session keeps its other rows.
        if (auto st = add(s, *q); !st) out.Skipped.push_back({table, s.ClientID + " " + std::string(q->ColText(1)), st.error()});
      }
      if (rc != SQLITE_DONE) return Fail(i->Err(loadFailure));
      return {};
    };

    Status st = each("SELECT client_id, filter, data FROM subscriptions", "subscriptions",
                     "persist: loading subscriptions", [](SessionSnapshot& s, const Stmt& q) -> Status {
                       auto j = parseJSON(q.ColBlob(2));
                       if (!j) return Fail("persist: decoding subscription: " + j.error().Text());
                       auto sub = broker::SubFromJSON(*j);
                       if (!sub) return Fail("persist: decoding subscription: " + sub.error().Text());
                       // The client ID is stored both in the column and inside the JSON; if they
                       // disagree, the row is skipped instead of giving one client another's
                       // subscription.
                       if (sub->ClientID != s.ClientID)
                         return Fail("persist: decoding subscription: it names another client");
                       s.Subs.push_back(std::make_shared<const broker::Sub>(std::move(*sub)));
                       return {};
                     });
    if (!st) return Fail(st.error());
    // Sorting by seq puts the snapshot's messages first and those from WriteAppended after them,
    // which is the order they were queued in.
    st = each("SELECT client_id, seq, data FROM queue ORDER BY client_id, seq", "queue", "persist: loading queue",
              [](SessionSnapshot& s, const Stmt& q) -> Status {
                auto m = decodeMessage(q.ColBlob(2));
                if (!m) return Fail("persist: decoding queued message: " + m.error().Text());
                s.Queue.push_back(std::make_shared<const Message>(std::move(*m)));
                return {};
              });
    if (!st) return Fail(st.error());
    // Row order is the order the entries were saved in, which is the order they were sent.
    st = each("SELECT client_id, packet_id, data FROM inflight ORDER BY client_id, rowid", "inflight",
              "persist: loading inflight", [](SessionSnapshot& s, const Stmt& q) -> Status {
                auto j = parseJSON(q.ColBlob(2));
                if (!j) return Fail("persist: decoding inflight message: " + j.error().Text());
                auto f = inflightFromJSON(*j);
                if (!f) return Fail("persist: decoding inflight message: " + f.error().Text());
                // The identifier is also stored twice. The column is compared at full width, so an
                // out-of-range value there cannot match by wrapping.
                if (f->PacketID != q.ColInt(1)) return Fail("persist: decoding inflight message: packet identifier differs");
                s.Inflight.push_back(std::move(*f));
                return {};
              });
    if (!st) return Fail(st.error());
    st = each("SELECT client_id, packet_id FROM incoming_qos2", "incoming_qos2", "persist: loading qos2 identifiers",
              [](SessionSnapshot& s, const Stmt& q) -> Status {
                const auto id = q.ColInt(1);
                // Zero is not a valid MQTT packet identifier, and the upper bound makes the cast
                // below lossless.
                if (id < 1 || id > 65535) return Fail("persist: scanning qos2 identifier: out of range");
                s.IncomingQoS2.push_back(static_cast<std::uint16_t>(id));
                return {};
              });
    if (!st) return Fail(st.error());
    return out;
  });
}

}  // namespace qyl::persist
