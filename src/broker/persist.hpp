// The broker's storage contract and the records in which its state crosses it. The broker knows
// nothing of SQL: it hands changes over and never waits for them to be written. Loads run once,
// at start-up, before anything is served.
// See docs/perf/persistence.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "broker/message.hpp"
#include "broker/trie.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace qyl::broker {

class Session;

// How often the sessions are saved (and once more at shutdown).
inline constexpr std::chrono::seconds kPersistInterval{10};

// One in-flight entry as saved: the stored packet's fields, as a message.
struct InflightSnapshot {
  std::uint16_t PacketID = 0;
  int State = 0;
  Time Sent{};
  int Resends = 0;
  bool Dup = false;
  broker::Message Message{};  // Topic, Payload, QoS, Retain, Props; nothing else
};

// A copy of one session, taken in one hold of its lock (records shared, not copied).
struct SessionSnapshot {
  std::string ClientID;
  std::string Username;
  std::uint8_t Version = 0;
  std::uint32_t Expiry = 0;
  Time Created{};
  Time LastConnect{};
  Time LastDisconnect{};
  Time ExpiresAt{};
  std::vector<SubPtr> Subs;
  std::vector<MessagePtr> Queue;  // oldest first
  std::vector<InflightSnapshot> Inflight;  // in the order first sent
  std::vector<std::uint16_t> IncomingQoS2;
  MessagePtr Will;
  std::uint32_t WillDelay = 0;
  std::uint16_t NextPacketID = 0;
  std::uint16_t ReceiveMax = 0;
  std::uint64_t MsgsSent = 0;
  std::uint64_t MsgsReceived = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  // Messages queued to the session with a mark up to this one are in Queue; the saved rows of
  // those appended on their own (Persistence::AppendQueued) are replaced by the snapshot's.
  std::uint64_t QueueMark = 0;
};

// A message scheduled for later publication.
struct DelayedMessage {
  std::uint64_t ID = 0;
  Time Due{};
  std::string Source;  // the topic as published, "$delayed/<seconds>/" included
  broker::Message Message{};
};

// What one session save changes: the sessions changed since the last successful save (each
// replaces everything saved under its client identifier) and the ones that no longer exist.
// Together with the rows already saved, the result is exactly the current set of sessions.
struct SessionChanges {
  std::vector<SessionSnapshot> Upserts;
  std::vector<std::string> Removed;
  bool empty() const { return Upserts.empty() && Removed.empty(); }
};

// A saved row that could not be read back: left out of the load, reported with its key.
struct SkippedRow {
  std::string Table;
  std::string Key;
  Error Err;
};

template <class T>
struct Loaded {
  std::vector<T> Items;
  std::vector<SkippedRow> Skipped;
};

// A queued write that failed, reported from the storage's own thread.
struct WriteFailure {
  enum class Op { SaveRetained, DeleteRetained, DeleteExpiredRetained, SaveSessions, DeleteSession, SaveDelayed, DeleteDelayed };
  Op What = Op::SaveRetained;
  std::string Key;  // topic, client identifier or delayed identifier; empty for a session save
  Error Err;
};

// The outcome of a durable write (Persistence::WhenDurable).
enum class DurableOutcome { Stored, Full, Failed };

// The storage stopped taking writes (a full disk, an I/O error), or takes them again.
struct StorageHealth {
  bool Failing = false;
  bool Full = false;  // the disk or the database is full
  std::string Text;   // what failed, while failing
};

// The outcome of one session save, with what it cost the storage's thread. Rows count over all
// the session tables; a rewritten session's old rows count as deleted.
struct SessionSave {
  bool Ok = false;
  std::int64_t RowsWritten = 0;
  std::int64_t RowsDeleted = 0;
  std::int64_t BytesWritten = 0;  // the database pages the transaction wrote (to the write-ahead log)
  std::chrono::nanoseconds Took{};  // encoding and the transaction
};

class Persistence {
 public:
  virtual ~Persistence() = default;

  virtual Result<Loaded<Message>> LoadRetained() = 0;
  virtual Result<Loaded<SessionSnapshot>> LoadSessions() = 0;

  // Writes are queued and return at once; they are written in the order given (a later change of
  // the same retained topic replaces an earlier one still waiting). Failures go to the handler.
  virtual void SaveRetained(MessagePtr m) = 0;
  // `expired`: the maintenance sweep removed it (only the failure's wording differs).
  virtual void DeleteRetained(std::string topic, bool expired = false) = 0;
  // `done` (optional) runs on the storage's thread with the outcome, after the handler.
  virtual void SaveSessions(SessionChanges changes, std::function<void(const SessionSave&)> done = {}) = 0;
  virtual void DeleteSessionRecord(std::string clientID) = 0;
  virtual void SetFailureHandler(std::function<void(const WriteFailure&)> fn) = 0;
  // Called on the storage's thread when writes begin to fail for want of room or by an I/O
  // error, and again when a write succeeds after that. Writes that failed so are kept and tried
  // again (retained changes, appended queue rows, session saves).
  virtual void SetHealthHandler(std::function<void(const StorageHealth&)> fn) = 0;

  // ---- durable acknowledgements: writes gathered into one transaction (group commit) ----
  // One message queued to an offline session whose record is saved (or whose SaveSessionNow is
  // queued before this call); `mark` is SessionSnapshot::QueueMark's counter at queueing.
  virtual void AppendQueued(std::string clientID, std::uint64_t mark, MessagePtr m) = 0;
  // One session whole, replacing what is saved under its identifier, in the same transaction.
  virtual void SaveSessionNow(SessionSnapshot s) = 0;
  // `done` runs on the storage's thread once every write queued before the call (retained
  // changes included) is committed, or has failed. Calls waiting together share one commit.
  virtual void WhenDurable(std::function<void(DurableOutcome)> done) = 0;

  // Writes everything still queued, then releases the storage.
  virtual Status Close() = 0;
};

// Offered by storage that also keeps delayed messages; the broker checks with dynamic_cast.
class DelayedPersistence {
 public:
  virtual ~DelayedPersistence() = default;
  virtual void SaveDelayed(DelayedMessage d) = 0;
  virtual void DeleteDelayed(std::uint64_t id) = 0;
  // Earliest due first.
  virtual Result<Loaded<DelayedMessage>> LoadDelayed() = 0;
};

// The session's state as a snapshot, and back into a fresh session (offline, will not armed).
SessionSnapshot Snapshot(const Session& s);

}  // namespace qyl::broker
