// The event journal: batches of broker events, pages of them with filters, and trimming.
#include <algorithm>
#include <variant>

#include "persist/db.hpp"

namespace qyl::persist {

namespace {

// A statement compiled for one use, finalized when it goes.
struct OnceStmt {
  // Starts null because finalizing a null statement does nothing. Copying the struct would
  // finalize the same handle twice, so it stays a local of one scope.
  sqlite3_stmt* s = nullptr;
  ~OnceStmt() { sqlite3_finalize(s); }
};

struct Where {
  std::string sql;  // empty, or " WHERE " and the conditions
  // In the order of the placeholders in `sql`, because bindWhere numbers them by position alone.
  std::vector<std::variant<std::string, std::int64_t>> params;
};

// Values reach the SQL only as placeholders. Each condition appends its text and its parameters
// together, so the two orders cannot drift apart. Two kinds and a remote give " WHERE kind IN (?,
// ?) AND remote = ?" with three parameters; an empty query gives an empty string.
Where eventWhere(const EventQuery& q) {
  Where w;
  std::vector<std::string> conds;
  if (!q.Kinds.empty()) {
    std::string c = "kind IN (";
    for (std::size_t k = 0; k < q.Kinds.size(); ++k) {
      c += k ? ", ?" : "?";
      w.params.emplace_back(q.Kinds[k]);
    }
    conds.push_back(c + ")");
  }
  if (!q.Remote.empty()) {
    conds.push_back("remote = ?");
    w.params.emplace_back(q.Remote);
  }
  // Both time bounds are inclusive, and a zero time leaves its side open.
  if (!IsZero(q.From)) {
    conds.push_back("at >= ?");
    w.params.emplace_back(timeToMillis(q.From));
  }
  if (!IsZero(q.To)) {
    conds.push_back("at <= ?");
    w.params.emplace_back(timeToMillis(q.To));
  }
  constexpr const char* kBlank = " \t\r\n\f\v";
  // A search of blanks alone adds no condition. Otherwise only the outer blanks go: "  ab c " has
  // first 2 and last 5, so 4 characters, "ab c", remain.
  const auto first = q.Search.find_first_not_of(kBlank);
  if (first != std::string::npos) {
    const std::string_view text = std::string_view(q.Search).substr(first, q.Search.find_last_not_of(kBlank) - first + 1);
    std::string pattern;
    pattern.reserve(text.size() + 2);
    pattern.push_back('%');
    pattern.append(text);
    pattern.push_back('%');
    // The parentheses keep the ORs together; without them AND would bind tighter and the other
    // filters would apply to one column only.
    conds.push_back("(client_id LIKE ? OR username LIKE ? OR remote LIKE ? OR topic LIKE ? OR detail LIKE ?)");
    // One copy for each placeholder above; a column added there needs this count raised too.
    for (int k = 0; k < 5; ++k) w.params.emplace_back(pattern);
  }
  for (std::size_t k = 0; k < conds.size(); ++k) w.sql += (k ? " AND " : " WHERE ") + conds[k];
  return w;
}

// SQLITE_STATIC makes SQLite keep the pointers without copying the text, so `w` must stay alive
// and unchanged until the statement has been stepped for the last time.
void bindWhere(sqlite3_stmt* s, const Where& w) {
  int n = 1;
  for (const auto& p : w.params) {
    if (const auto* t = std::get_if<std::string>(&p))
      sqlite3_bind_text64(s, n++, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    else
      sqlite3_bind_int64(s, n++, std::get<std::int64_t>(p));
  }
}

}  // namespace

Status SQLite::AppendEvents(std::vector<broker::Event> events) {
  if (events.empty()) return {};
  // `events` can be captured by reference because Call hands back the job's result, so the vector
  // outlives the job. The batch is one transaction: either all its events are stored or none.
  auto r = impl_->Call<bool>([i = impl_.get(), &events]() -> Result<bool> {
    if (auto st = i->Begin("persist: beginning event batch"); !st) return Fail(st.error());
    for (const auto& e : events) {
      auto q = i->Prepare(
          "INSERT INTO events (at, kind, client_id, username, remote, listener, topic, detail, reason) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!q) {
        i->Rollback();
        return Fail("persist: preparing event insert: " + q.error().Text());
      }
      q->Int(1, timeToMillis(e.At)).Text(2, e.Kind).Text(3, e.ClientID).Text(4, e.Username).Text(5, e.Remote);
      q->Text(6, e.Listener).Text(7, e.Topic).Text(8, e.Detail).Int(9, e.Reason);
      if (!q->Exec()) {
        // Taken before the rollback, which runs on the same connection and could replace its last
        // error.
        Error err = i->Err("persist: writing event");
        i->Rollback();
        return Fail(std::move(err));
      }
    }
    if (auto st = i->Commit("persist: committing event batch"); !st) return Fail(st.error());
    i->Wrote();
    return true;
  });
  if (!r) return Fail(r.error());
  return {};
}

Result<EventPage> SQLite::Events(const EventQuery& query) {
  // The count and the page are read in one job, so a write queued meanwhile cannot fall between
  // them.
  return impl_->Call<EventPage>([i = impl_.get(), query]() -> Result<EventPage> {
    const Where w = eventWhere(query);
    EventPage page;
    {
      // Counts every matching row, not just those of the page. The inner scope finalizes this
      // statement before the next one is compiled.
      auto s = i->PrepareOnce("SELECT COUNT(*) FROM events" + w.sql);
      if (!s) return Fail("persist: counting events: " + s.error().Text());
      OnceStmt q{*s};
      bindWhere(q.s, w);
      if (sqlite3_step(q.s) != SQLITE_ROW) return Fail(i->Err("persist: counting events"));
      page.Total = sqlite3_column_int64(q.s, 0);
    }
    // A limit outside 1 to 1000 becomes the default, not the nearest bound: 1000 stays 1000, but 0
    // and 1001 both give 200. The page reports the values really used.
    const std::int64_t limit = query.Limit >= 1 && query.Limit <= 1000 ? query.Limit : 200;
    const std::int64_t offset = std::max<std::int64_t>(query.Offset, 0);
    page.Limit = limit;
    page.Offset = offset;
    // The id breaks ties between events of the same millisecond, so that pages neither repeat nor
    // lose rows while the table is unchanged.
    auto s = i->PrepareOnce(
        "SELECT at, kind, client_id, username, remote, listener, topic, detail, reason FROM events" + w.sql +
        " ORDER BY at DESC, id DESC LIMIT ? OFFSET ?");
    if (!s) return Fail("persist: reading events: " + s.error().Text());
    OnceStmt q{*s};
    bindWhere(q.s, w);
    const int n = static_cast<int>(w.params.size());
    // Limit and offset follow the filter's placeholders: with three parameters they are numbers 4
    // and 5.
    sqlite3_bind_int64(q.s, n + 1, limit);
    sqlite3_bind_int64(q.s, n + 2, offset);
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
      auto col = [&](int c) {
        // The text is fetched before its length, since the byte count refers to the converted
        // value. NULL reads as an empty string.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(q.s, c));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(q.s, c))) : std::string();
      };
      broker::Event e;
      const auto at = sqlite3_column_int64(q.s, 0);
      // A stored time that is zero, negative or too large reads as the zero time; the event itself
      // is still returned.
      e.At = at > 0 && at < 9'000'000'000'000 ? FromUnixMilli(at) : Time{};
      e.Kind = col(1);
      e.ClientID = col(2);
      e.Username = col(3);
      e.Remote = col(4);
      e.Listener = col(5);
      e.Topic = col(6);
      e.Detail = col(7);
      // Clamped before narrowing, so 300 reads as 255 and not as 44.
      e.Reason = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sqlite3_column_int64(q.s, 8), 0, 255));
      page.Events.push_back(std::move(e));
    }
    // The loop ends on errors as well as at the end of the rows; only SQLITE_DONE means the page
    // is complete.
    if (rc != SQLITE_DONE) return Fail(i->Err("persist: reading events"));
    return page;
  });
}

// Each chunk is its own job: writes queued meanwhile run between two chunks instead of after the
// whole purge.
Result<std::int64_t> SQLite::PurgeEvents(Time olderThan, std::int64_t keep) {
  std::int64_t total = 0;
  // Deletes until a round removes fewer rows than the chunk. With 2500 matches and a chunk of 1000
  // the rounds remove 1000, 1000 and 500. The chunk size is read anew each round, and one reading
  // serves both the LIMIT and the comparison.
  auto chunked = [&](const char* sql, std::vector<std::int64_t> params, const char* failure) -> Status {
    for (;;) {
      const int chunk = impl_->purgeChunk.load(std::memory_order_relaxed);
      auto n = impl_->Call<std::int64_t>([i = impl_.get(), sql, &params, chunk, failure]() -> Result<std::int64_t> {
        auto q = i->Prepare(sql);
        if (!q) return Fail(std::string(failure) + ": " + q.error().Text());
        int k = 1;
        for (auto p : params) q->Int(k++, p);
        // The chunk takes the number after the last parameter, so LIMIT must be the last
        // placeholder of each statement passed in.
        q->Int(k, chunk);
        if (!q->Exec()) return Fail(i->Err(failure));
        return static_cast<std::int64_t>(q->Changes());
      });
      if (!n) return Fail(n.error());
      total += *n;
      if (*n < chunk) return {};
    }
  };
  auto finish = [&](Status st) -> Result<std::int64_t> {
    if (total > 0) impl_->Wrote();
    if (!st) return Fail(st.error());
    return total;
  };
  // Strictly older: an event at exactly `olderThan` stays. A zero time skips this pass.
  if (!IsZero(olderThan)) {
    auto st = chunked("DELETE FROM events WHERE id IN (SELECT id FROM events WHERE at < ? LIMIT ?)",
                      {timeToMillis(olderThan)}, "persist: purging events by age");
    if (!st) {
      total = 0;
      return Fail(st.error());
    }
  }
  // Zero or less means no limit by count, not an empty journal.
  if (keep > 0) {
    // The oldest event to keep; everything ordered after it (older, or as old and inserted
    // earlier) goes.
    auto edge = impl_->Call<std::optional<std::pair<std::int64_t, std::int64_t>>>(
        [i = impl_.get(), keep]() -> Result<std::optional<std::pair<std::int64_t, std::int64_t>>> {
          auto q = i->Prepare("SELECT at, id FROM events ORDER BY at DESC, id DESC LIMIT 1 OFFSET ?");
          if (!q) return Fail("persist: purging events by count: " + q.error().Text());
          // With keep = 3, two rows are skipped and the third newest is the edge. No row there
          // means that there are fewer than `keep` events and nothing to trim.
          q->Int(1, keep - 1);
          const int rc = q->Step();
          if (rc == SQLITE_DONE) return std::optional<std::pair<std::int64_t, std::int64_t>>();
          if (rc != SQLITE_ROW) return Fail(i->Err("persist: purging events by count"));
          return std::optional(std::pair{q->ColInt(0), q->ColInt(1)});
        });
    if (!edge) return finish(Fail(edge.error()));
    if (*edge) {
      // For an edge at time 500 with id 7, everything before 500 goes, and at 500 the ids below 7.
      // The edge is found once, so newer events arriving between chunks are not touched.
      const auto [at, id] = **edge;
      auto st = chunked(
          "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE at < ?1 OR (at = ?1 AND id < ?2) LIMIT ?3)",
          {at, id}, "persist: purging events by count");
      return finish(st);
    }
  }
  return finish({});
}

Status SQLite::ClearEvents() {
  // Chunked like the purge, with no condition, so events appended between two chunks can be
  // deleted as well.
  for (;;) {
    const int chunk = impl_->purgeChunk.load(std::memory_order_relaxed);
    auto n = impl_->Call<std::int64_t>([i = impl_.get(), chunk]() -> Result<std::int64_t> {
      auto q = i->Prepare("DELETE FROM events WHERE id IN (SELECT id FROM events LIMIT ?)");
      if (!q) return Fail("persist: clearing events: " + q.error().Text());
      q->Int(1, chunk);
      if (!q->Exec()) return Fail(i->Err("persist: clearing events"));
      return static_cast<std::int64_t>(q->Changes());
    });
    if (!n) return Fail(n.error());
    if (*n < chunk) break;
  }
  impl_->Wrote();
  return {};
}

// At least 1: with a chunk of 0 no round could delete fewer rows than the chunk, and the loops
// above would never end.
void SQLite::SetPurgeChunk(int rows) { impl_->purgeChunk.store(std::max(rows, 1), std::memory_order_relaxed); }

}  // namespace qyl::persist
