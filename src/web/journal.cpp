// The persistent event journal: queries, clearing, and the retention the journal writer applies.
#include <chrono>

#include "web/decodeutil.hpp"

namespace qyl::web {

namespace {

// A hundred years of minutes: a longer look back is no bound at all (and would not fit in
// nanoseconds).
constexpr std::int64_t kMaxSinceMinutes = 100LL * 366 * 24 * 60;
// Upper bounds for handleSetJournal, which refuses larger values instead of lowering them to fit.
constexpr std::int64_t kMaxKeepDays = 36500;
constexpr std::int64_t kMaxKeepRows = 10'000'000;

ojson journalJSON(const store::JournalSettings& j) {
  ojson out;
  store::to_json(out, j);
  return out;
}

}  // namespace

Response Server::handleJournal(Request& req, const ctxUser&) {
  if (!opts_.db) return fail(503, "no_storage", "the journal needs persistence, which is switched off");
  persist::EventQuery q;
  q.Search = req.Query("q");
  q.Remote = req.Query("remote");
  q.Limit = atoiOr(req.Query("limit"), 200);
  q.Offset = atoiOr(req.Query("offset"), 0);
  // Kept in a variable because kind is a view into it and is cut down piece by piece below.
  const std::string kindParam = req.Query("kind");
  std::string_view kind = TrimSpace(kindParam);
  if (!kind.empty() && kind != "all") {
    // Empty pieces are dropped, so "a, ,b" asks for the kinds a and b. "all" counts as no filter
    // only when it is the whole value.
    while (true) {
      const std::size_t comma = kind.find(',');
      if (std::string_view piece = TrimSpace(kind.substr(0, comma)); !piece.empty()) q.Kinds.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      kind.remove_prefix(comma + 1);
    }
  }
  // Zero, a negative number or one past the bound leaves From untouched, so the query gets no
  // start time.
  if (const std::int64_t since = atoiOr(req.Query("sinceMinutes"), 0); since > 0 && since <= kMaxSinceMinutes)
    q.From = Clock::now() - std::chrono::minutes(since);
  auto page = opts_.db->Events(q);
  if (!page) {
    log_->Error("reading journal", {{"err", page.error().Text()}});
    return fail(500, "internal", "could not read the journal");
  }
  ojson events = ojson::array();
  for (const auto& e : page->Events) {
    ojson j;
    broker::to_json(j, e);
    events.push_back(std::move(j));
  }
  // limit and offset come from the page the database returned, not from the request's parameters.
  return ok(ojson{{"events", std::move(events)},
                  {"total", page->Total},
                  {"limit", page->Limit},
                  {"offset", page->Offset},
                  {"settings", journalJSON(opts_.store->Journal())}});
}

Response Server::handleClearJournal(Request&, const ctxUser&) {
  if (!opts_.db) return fail(503, "no_storage", "persistence is switched off");
  if (auto st = opts_.db->ClearEvents(); !st) {
    log_->Error("clearing journal", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not clear the journal");
  }
  log_->Info("journal cleared");
  return ok(ojson{{"cleared", true}});
}

Response Server::handleSetJournal(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"enabled", "keepDays", "keepRows"});
  if (!body) return resp;
  // Starts from the struct's defaults, not from the settings in force: SetJournal is given a whole
  // record, not a change to the current one.
  store::JournalSettings js;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONBool(j, "enabled", "", js.Enabled);
        readBoundedInt(j, "keepDays", js.KeepDays);
        readBoundedInt(j, "keepRows", js.KeepRows);
      }))
    return resp;
  if (js.KeepDays > kMaxKeepDays) return fail(400, "invalid_input", fmt::format("keepDays must be at most {}", kMaxKeepDays));
  if (js.KeepRows > kMaxKeepRows) return fail(400, "invalid_input", fmt::format("keepRows must be at most {}", kMaxKeepRows));
  // Saved before the writer hears of it, so a failed save leaves the running policy as it was.
  if (auto st = opts_.store->SetJournal(js); !st) {
    log_->Error("saving journal settings", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  // Read back so that the writer, the log and the answer all use what the store now holds.
  const store::JournalSettings stored = opts_.store->Journal();
  // Rows go before days here, the other way round from the body and the log line.
  if (opts_.journal) opts_.journal->SetJournalPolicy(stored.Enabled, stored.KeepRows, stored.KeepDays);
  log_->Info("journal settings updated", {{"enabled", stored.Enabled}, {"keepDays", stored.KeepDays}, {"keepRows", stored.KeepRows}});
  return ok(ojson{{"journal", journalJSON(stored)}});
}

}  // namespace qyl::web
