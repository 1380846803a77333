// The broker's persistence hooks: restoring state at start-up, writing retained changes through,
// saving the sessions that changed, and the final save at shutdown.
// See docs/perf/durable-acks.md.
#include "broker/persist.hpp"

#include <condition_variable>
#include <unordered_map>
#include <unordered_set>

#include "broker/broker.hpp"

namespace qyl::broker {

// What storage holds of the sessions, as far as this broker knows: for each saved client
// identifier the session object and the change version written. Guarded by mu, which is held
// only briefly and never together with the session table's lock or a session lock.
struct Broker::PersistState {
  struct Saved {
    std::weak_ptr<Session> session;  // keeps the control block, so identity cannot be reused
    std::uint64_t version = 0;
    std::uint64_t pass = 0;  // the last save that found this session in the table
  };
  std::mutex mu;
  std::condition_variable idle;
  bool saving = false;  // a save has been handed over and not yet finished
  bool closed = false;
  std::uint64_t pass = 0;
  std::unordered_map<std::string, Saved> saved;
  std::unordered_set<std::string> removedDuringSave;  // sessions deleted while saving is set
  struct Written {
    std::string id;
    std::weak_ptr<Session> session;
    std::uint64_t version;
  };
  static bool same(const std::weak_ptr<Session>& w, const SessionPtr& s) {
    return !w.owner_before(s) && !s.owner_before(w);
  }
};

namespace {

InflightSnapshot inflightSnapshot(const Inflight& e) {
  InflightSnapshot f;
  f.PacketID = e.Packet.PacketID;
  f.State = e.State.load(std::memory_order_relaxed);
  f.Sent = e.Sent;
  f.Resends = e.Resends.load(std::memory_order_relaxed);
  f.Dup = e.Packet.Dup;
  f.Message.Topic = e.Packet.Topic;
  f.Message.Payload = e.Packet.Payload;
  f.Message.QoS = e.Packet.QoS;
  f.Message.Retain = e.Packet.Retain;
  f.Message.Props = e.Packet.Props;
  return f;
}

SessionSnapshot snapshotOf(const std::string& clientID, const SessionState& st) {
  SessionSnapshot s;
  s.ClientID = clientID;
  s.Username = st.Username;
  s.Version = st.Version;
  s.Expiry = st.Expiry;
  s.Created = st.Created;
  s.LastConnect = st.LastConnect;
  s.LastDisconnect = st.LastDisconnect;
  s.ExpiresAt = st.ExpiresAt;
  s.Subs = st.Subs;
  s.Queue = st.Queue;
  s.Inflight.reserve(st.Inflight.size());
  for (const auto& e : st.Inflight)
    if (e) s.Inflight.push_back(inflightSnapshot(*e));
  s.IncomingQoS2 = st.IncomingQoS2;
  s.Will = st.Will;
  s.WillDelay = st.WillDelay;
  s.NextPacketID = st.NextPacketID;
  s.ReceiveMax = st.ReceiveMax;
  s.MsgsSent = st.MsgsSent;
  s.MsgsReceived = st.MsgsReceived;
  s.BytesSent = st.BytesSent;
  s.BytesRecv = st.BytesRecv;
  return s;
}

void logFailure(Logger& log, const WriteFailure& f) {
  const std::string err = f.Err.Text();
  switch (f.What) {
    case WriteFailure::Op::SaveRetained:
    case WriteFailure::Op::DeleteRetained:
      log.Error("persisting retained message", {{"topic", f.Key}, {"err", err}});
      break;
    case WriteFailure::Op::DeleteExpiredRetained:
      log.Error("deleting expired retained message", {{"topic", f.Key}, {"err", err}});
      break;
    case WriteFailure::Op::SaveSessions:
      log.Error("persisting sessions", {{"err", err}});
      break;
    case WriteFailure::Op::DeleteSession:
      log.Error("deleting persisted session", {{"client", f.Key}, {"err", err}});
      break;
    case WriteFailure::Op::SaveDelayed:
      log.Error("persisting delayed message", {{"topic", f.Key}, {"err", err}});
      break;
    case WriteFailure::Op::DeleteDelayed:
      log.Error("deleting delayed message", {{"id", f.Key}, {"err", err}});
      break;
  }
}

void logSkipped(Logger& log, const std::vector<SkippedRow>& rows) {
  for (const auto& r : rows)
    log.Error("skipping unreadable saved record", {{"table", r.Table}, {"key", r.Key}, {"err", r.Err.Text()}});
}

}  // namespace

SessionSnapshot Snapshot(const Session& s) { return snapshotOf(s.ClientID, s.Capture()); }

Status Broker::SetPersistence(std::shared_ptr<Persistence> p) {
  if (!p) return {};
  persist_ = p;
  persistState_ = std::make_shared<PersistState>();
  p->SetFailureHandler([log = log_](const WriteFailure& f) { logFailure(*log, f); });
  p->SetHealthHandler([w = weak_from_this()](const StorageHealth& h) {
    if (auto b = w.lock()) b->onStorageHealth(h);
  });
  const Time now = Clock::now();

  auto retained = p->LoadRetained();
  if (!retained) return Fail(retained.error());
  logSkipped(*log_, retained->Skipped);
  for (auto& m : retained->Items) {
    if (m.Expired(now))
      p->DeleteRetained(m.Topic);
    else
      retained_.Store(m);
  }
  stats_->Retained.store(retained_.Count(), std::memory_order_relaxed);

  auto sessions = p->LoadSessions();
  if (!sessions) return Fail(sessions.error());
  logSkipped(*log_, sessions->Skipped);
  std::size_t restored = 0;
  for (const auto& snap : sessions->Items) {
    if (!IsZero(snap.ExpiresAt) && now > snap.ExpiresAt) {
      p->DeleteSessionRecord(snap.ClientID);
      continue;
    }
    auto s = restoreSession(snap, now);
    s->SetStored(Session::Stored::Yes);
    ++restored;
    // A session given a deadline here differs from its rows: a version no session has makes the
    // first save write it.
    const bool mended = IsZero(snap.ExpiresAt) != IsZero(s->ExpiresAt());
    persistState_->saved[snap.ClientID] = PersistState::Saved{s, mended ? ~std::uint64_t{0} : s->ChangeVersion(), 0};
  }
  std::size_t total;
  {
    std::shared_lock lk(mu_);
    total = sessions_.size();
  }
  stats_->ClientsTotal.store(static_cast<std::int64_t>(total), std::memory_order_relaxed);
  stats_->Subscriptions.store(subs_.Count(), std::memory_order_relaxed);

  std::size_t delayed = 0;
  if (auto* dp = dynamic_cast<DelayedPersistence*>(p.get())) {
    auto d = dp->LoadDelayed();
    if (!d) return Fail(d.error());
    logSkipped(*log_, d->Skipped);
    delayed = d->Items.size();
    for (DelayedMessage& item : d->Items) delayed_.Restore(std::move(item));
  }
  log_->Info("state restored", {{"retained", static_cast<std::int64_t>(retained_.Count())},
                                {"sessions", restored},
                                {"subscriptions", static_cast<std::int64_t>(subs_.Count())},
                                {"delayed", delayed}});
  return {};
}

SessionPtr Broker::restoreSession(const SessionSnapshot& snap, Time now) {
  auto s = NewSession(snap.ClientID, snap.Version, sessionLimits());
  SessionState st;
  st.Username = snap.Username;
  st.Version = snap.Version;
  st.Expiry = snap.Expiry;
  st.Created = snap.Created;
  st.LastConnect = snap.LastConnect;
  st.LastDisconnect = snap.LastDisconnect;
  st.ExpiresAt = snap.ExpiresAt;
  // Saved while its client was connected (a crash, or a save between two disconnects): without a
  // deadline it would never be reaped, so its expiry interval counts from now.
  if (IsZero(st.ExpiresAt) && st.Expiry != Session::ExpiryNever) st.ExpiresAt = now + std::chrono::seconds(st.Expiry);
  st.Subs = snap.Subs;
  st.Queue = snap.Queue;
  st.IncomingQoS2 = snap.IncomingQoS2;
  st.Will = snap.Will;
  st.WillDelay = snap.WillDelay;
  st.NextPacketID = snap.NextPacketID;
  st.ReceiveMax = snap.ReceiveMax;
  st.MsgsSent = snap.MsgsSent;
  st.MsgsReceived = snap.MsgsReceived;
  st.BytesSent = snap.BytesSent;
  st.BytesRecv = snap.BytesRecv;
  st.Inflight.reserve(snap.Inflight.size());
  for (const auto& f : snap.Inflight) {
    mqtt::Publish p;
    p.Dup = f.Dup;
    p.QoS = f.Message.QoS;
    p.Retain = f.Message.Retain;
    p.Topic = f.Message.Topic;
    p.PacketID = f.PacketID;
    p.Payload = f.Message.Payload;
    p.Props = f.Message.Props;
    st.Inflight.push_back(std::make_shared<Inflight>(std::move(p), f.State, f.Sent, f.Resends));
  }
  s->Restore(st);
  for (const auto& sub : snap.Subs)
    if (sub) subs_.Insert(sub);
  std::unique_lock lk(mu_);
  putSessionLocked(s);
  return s;
}

namespace {
thread_local bool durableWrites = false;
}  // namespace

void Broker::noteDurableWrite() { durableWrites = true; }

bool Broker::takeDurableWrites() { return std::exchange(durableWrites, false); }

void Broker::persistRetained(const std::string& topic, MessagePtr m) {
  if (!persist_ || topic.starts_with("$SYS/")) return;
  if (m)
    persist_->SaveRetained(std::move(m));
  else
    persist_->DeleteRetained(topic);
  if (durableAcks_) noteDurableWrite();
}

// The message is in the session's queue (it holds the mark). A session the storage has no
// record of yet is written whole, the message with it; later messages are appended after it.
void Broker::persistQueued(const std::shared_ptr<Session>& s, const MessagePtr& m, std::uint64_t mark) {
  switch (s->StoredState()) {
    case Session::Stored::Removed:
      return;  // ended while this message was routed to it
    case Session::Stored::Yes:
      persist_->AppendQueued(s->ClientID, mark, m);
      break;
    case Session::Stored::No:
    case Session::Stored::Writing: {
      // Whoever finds it unwritten writes it: a record queued by another thread a moment
      // earlier may not be ahead of this message's acknowledgement yet.
      const bool first = s->MarkStored(Session::Stored::No, Session::Stored::Writing);
      persist_->SaveSessionNow(Snapshot(*s));
      if (first) s->MarkStored(Session::Stored::Writing, Session::Stored::Yes);
      break;
    }
  }
  noteDurableWrite();
}

Broker::StorageStatus Broker::Storage() const {
  std::lock_guard lk(storageMu_);
  return storage_;
}

// On the storage's thread. A warning when writes begin to fail (repeated at most once a minute by
// the maintenance tick while they do), one "error" event, and the flag the statistics show.
void Broker::onStorageHealth(const StorageHealth& h) {
  const Time now = Clock::now();
  {
    std::lock_guard lk(storageMu_);
    storage_.Failing = h.Failing;
    storage_.Full = h.Full;
    storage_.Text = h.Text;
    storage_.Since = now;
    if (h.Failing) storageWarned_ = now;
  }
  stats_->StorageFailing.store(h.Failing ? 1 : 0, std::memory_order_relaxed);
  if (!h.Failing) {
    log_->Info("database writable again");
    return;
  }
  stats_->Errors.fetch_add(1, std::memory_order_relaxed);
  log_->Warn("database cannot be written, keeping changes to retry", {{"err", h.Text}, {"full", h.Full}});
  Event e;
  e.Kind = "error";
  e.Detail = "database cannot be written: " + h.Text;
  events_->Publish(std::move(e));
}

void Broker::warnStorage(Time now) {
  std::string text;
  {
    std::lock_guard lk(storageMu_);
    if (!storage_.Failing || now - storageWarned_ < std::chrono::minutes(1)) return;
    storageWarned_ = now;
    text = storage_.Text;
  }
  log_->Warn("database still cannot be written", {{"err", text}});
}

void Broker::unpersistRetained(const std::string& topic) {
  if (persist_ && !topic.starts_with("$SYS/")) persist_->DeleteRetained(topic, true);
}

void Broker::unpersistSession(const std::shared_ptr<Session>& s) {
  if (!persist_) return;
  const std::string& clientID = s->ClientID;
  // Written whole for a durable acknowledgement (unknown to the save bookkeeping) or not.
  const bool written = s->StoredState() != Session::Stored::No;
  s->SetStored(Session::Stored::Removed);
  auto& ps = *persistState_;
  std::lock_guard lk(ps.mu);
  if (ps.closed) return;
  auto it = ps.saved.find(clientID);
  // Never saved and no save under way (the common end of a clean session): nothing to delete.
  if (it == ps.saved.end() && !ps.saving && !written) return;
  if (it != ps.saved.end()) ps.saved.erase(it);
  if (ps.saving) ps.removedDuringSave.insert(clientID);
  persist_->DeleteSessionRecord(clientID);
}

// The scan takes the state's lock once per session, never for the whole scan, so that a
// session ending on a network thread is not held up by a save of many sessions.
void Broker::persistSessions(bool final) {
  if (!persist_) return;
  auto ps = persistState_;
  std::uint64_t pass;
  {
    std::unique_lock lk(ps->mu);
    if (ps->closed) return;
    if (ps->saving) {
      if (!final) return;  // the next tick picks up what this one would have
      ps->idle.wait(lk, [&] { return !ps->saving; });
    }
    ps->saving = true;
    ps->removedDuringSave.clear();
    pass = ++ps->pass;
  }
  std::vector<SessionPtr> all;
  {
    std::shared_lock tl(mu_);
    all.reserve(sessions_.size());
    for (const SessionPtr& s : sessions_) all.push_back(s);
  }

  SessionChanges changes;
  std::vector<PersistState::Written> written;
  for (const auto& s : all) {
    {
      std::lock_guard lk(ps->mu);
      auto it = ps->saved.find(s->ClientID);
      if (it != ps->saved.end() && PersistState::same(it->second.session, s)) {
        it->second.pass = pass;  // saved and still there; rewritten below if it changed
        if (it->second.version == s->ChangeVersion()) continue;
        it->second.pass = 0;
      }
    }
    SessionState st = s->Capture();
    if (st.Expiry == 0) continue;  // ends with its connection; a saved copy is removed below
    written.push_back({s->ClientID, s, st.Changes});
    changes.Upserts.push_back(snapshotOf(s->ClientID, st));
  }

  std::lock_guard lk(ps->mu);
  for (std::size_t k = 0; k < written.size(); ++k)
    if (auto it = ps->saved.find(written[k].id); it != ps->saved.end()) it->second.pass = pass;
  for (const auto& [id, saved] : ps->saved)
    if (saved.pass != pass) changes.Removed.push_back(id);
  // Sessions removed during the scan have had their deletes queued already: writing them now
  // would bring them back.
  if (!ps->removedDuringSave.empty()) {
    std::erase_if(changes.Upserts, [&](const SessionSnapshot& u) { return ps->removedDuringSave.contains(u.ClientID); });
    std::erase_if(written, [&](const PersistState::Written& w) { return ps->removedDuringSave.contains(w.id); });
  }
  if (changes.empty()) {
    ps->saving = false;
    ps->idle.notify_all();
    return;
  }
  auto removed = changes.Removed;
  // Queued under the lock, so a delete of a session that ends from now on is queued after it.
  persist_->SaveSessions(std::move(changes), [ps, log = log_, written = std::move(written),
                                              removed = std::move(removed)](const SessionSave& r) {
    // On the storage's thread, once per save that wrote something: what the save cost.
    if (r.Ok)
      log->Debug("sessions saved", {{"sessions", written.size()},
                                    {"removed", removed.size()},
                                    {"rowsWritten", r.RowsWritten},
                                    {"rowsDeleted", r.RowsDeleted},
                                    {"bytes", r.BytesWritten},
                                    {"ms", std::chrono::duration<double, std::milli>(r.Took).count()}});
    const bool ok = r.Ok;
    std::lock_guard lk(ps->mu);
    if (ok) {
      for (const auto& w : written) {
        if (ps->removedDuringSave.contains(w.id)) continue;
        ps->saved[w.id] = PersistState::Saved{w.session, w.version, 0};
        if (auto s = w.session.lock()) s->MarkStored(Session::Stored::No, Session::Stored::Yes);
      }
      for (const auto& id : removed) ps->saved.erase(id);
    }
    ps->saving = false;
    ps->idle.notify_all();
  });
}

void Broker::closePersistence() {
  std::call_once(persistCloseOnce_, [this] {
    if (!persist_) return;
    persistSessions(true);
    {
      std::lock_guard lk(persistState_->mu);
      persistState_->closed = true;
    }
    if (auto st = persist_->Close(); !st) log_->Error("closing persistence", {{"err", st.error().Text()}});
  });
}

}  // namespace qyl::broker
