// The network access guard's administration: the automatic-ban policy, address rules, the
// removal of automatic bans, and the country filter with its downloadable database.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access/guard.hpp"
#include "web/decodeutil.hpp"

namespace qyl::web {

namespace {

// Ten years: longer windows, bans and rules mean nothing, and minute counts this size still fit
// in milliseconds and nanoseconds.
constexpr std::int64_t kMaxMinutes = 10LL * 365 * 24 * 60;

// Calls the store's own converter directly, so the handlers below show the settings in the same
// shape as the store writes them.
ojson accessJSON(const store::AccessSettings& a) {
  ojson j;
  store::to_json(j, a);
  return j;
}

ojson geoJSON(const store::GeoSettings& g) {
  ojson j;
  store::to_json(j, g);
  return j;
}

// For types whose to_json writes the plain nlohmann::json: the value is dumped to text and parsed
// again, because the answers here are built from ojson.
template <class T>
ojson viaJSON(const T& v) {
  nlohmann::json j;
  to_json(j, v);
  return ojson::parse(j.dump());
}

// The common refusal of the handlers that need the geo object itself. Saving the filter settings
// goes through the store alone and does not need it.
Response noGeo() { return Server::fail(503, "unavailable", "the country filter is not available"); }

}  // namespace

Response Server::handleAccess(Request&, const ctxUser&) {
  return ok(ojson{{"access", accessJSON(*opts_.store->Access())}});
}

// Both decode and readFields fill resp when they refuse the body, so the early returns hand back a
// finished error. The success answer is read from the store again and shows what is in force after
// the save.
Response Server::handleSetAccessPolicy(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"autoBan", "attempts", "windowMinutes", "banMinutes"});
  if (!body) return resp;
  bool autoBan = false;
  std::int64_t attempts = 0, windowMinutes = 0, banMinutes = 0;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONBool(j, "autoBan", "", autoBan);
        readBoundedInt(j, "attempts", attempts);
        readBoundedInt(j, "windowMinutes", windowMinutes);
        readBoundedInt(j, "banMinutes", banMinutes);
      }))
    return resp;
  // The limit works out at 5,256,000 minutes. Just the upper end is checked here, before anything
  // reaches the store.
  if (windowMinutes > kMaxMinutes || banMinutes > kMaxMinutes)
    return fail(400, "invalid_input", fmt::format("windowMinutes and banMinutes must be at most {} (10 years)", kMaxMinutes));
  if (auto st = opts_.store->SetAccessPolicy(autoBan, attempts, windowMinutes, banMinutes); !st) {
    log_->Error("saving access policy", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  log_->Info("access policy updated", {{"autoBan", autoBan}});
  return ok(ojson{{"access", accessJSON(*opts_.store->Access())}});
}

Response Server::handleAddAccessRule(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"cidr", "action", "note", "minutes"});
  if (!body) return resp;
  std::string cidr, action, note;
  std::int64_t minutes = 0;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "cidr", "", cidr);
        ReadJSONString(j, "action", "", action);
        ReadJSONString(j, "note", "", note);
        readBoundedInt(j, "minutes", minutes);
      }))
    return resp;
  // Trimmed before the check, so the text that was validated is exactly the text that is stored.
  cidr = std::string(TrimSpace(cidr));
  if (!access::ValidRule(cidr))
    return fail(400, "invalid_input", "address must be an IP or a network, for example 203.0.113.9 or 203.0.113.0/24");
  if (action != "allow" && action != "deny") return fail(400, "invalid_input", "action must be allow or deny");
  if (minutes > kMaxMinutes) return fail(400, "invalid_input", fmt::format("minutes must be at most {} (10 years)", kMaxMinutes));
  store::AccessRule rule;
  rule.CIDR = cidr;
  rule.Action = action;
  rule.Note = std::string(TrimSpace(note));
  rule.Created = UnixMilli(Clock::now());
  // Zero minutes leaves Until untouched at its default. Otherwise it is an absolute time in
  // milliseconds: 30 minutes adds 1,800,000 to Created. The earlier limit keeps the product far
  // below what 64 bits hold.
  if (minutes > 0) rule.Until = rule.Created + minutes * 60'000;
  // The store hands back the record as saved; the log and the answer use that one and not the
  // local rule.
  auto stored = opts_.store->AddAccessRule(rule);
  if (!stored) {
    log_->Error("saving access rule", {{"err", stored.error().Text()}});
    return fail(500, "internal", "could not save the rule");
  }
  log_->Info("access rule added", {{"cidr", stored->CIDR}, {"action", stored->Action}});
  ojson r;
  store::to_json(r, *stored);
  return ok(ojson{{"rule", std::move(r)}, {"access", accessJSON(*opts_.store->Access())}});
}

Response Server::handleDeleteAccessRule(Request& req, const ctxUser&) {
  const std::string id = req.PathValue("id");
  // An unknown id is the caller's mistake and gives 404 without a log entry; other failures are
  // logged and answered with 500.
  if (auto st = opts_.store->DeleteAccessRule(id); !st) {
    if (st.error().Is(store::ErrNotFound())) return fail(404, "not_found", "no such rule");
    log_->Error("removing access rule", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  log_->Info("access rule removed", {{"id", id}});
  return ok(ojson{{"access", accessJSON(*opts_.store->Access())}});
}

Response Server::handleClearAutoBans(Request&, const ctxUser&) {
  if (auto st = opts_.store->ClearAutoBans(); !st) {
    log_->Error("clearing automatic bans", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not clear the bans");
  }
  log_->Info("automatic bans cleared");
  return ok(ojson{{"access", accessJSON(*opts_.store->Access())}});
}

Response Server::handleGeo(Request&, const ctxUser&) {
  if (!opts_.geo) return noGeo();
  const auto db = opts_.geo->DB();
  // Three sources are joined here: the filter settings from the store, figures about the loaded
  // database, and the progress of an update.
  return ok(ojson{{"geo", geoJSON(opts_.store->Access()->Geo)},
                  {"db", viaJSON(geoip::StatsOf(db.get()))},
                  {"update", viaJSON(opts_.geo->State())}});
}

Response Server::handleSetGeo(Request& req, const ctxUser&) {
  Response resp;
  auto body = decode(req, resp, {"mode", "countries", "allowUnknown"});
  if (!body) return resp;
  std::string mode;
  std::vector<std::string> countries;
  bool allowUnknown = false;
  if (!readFields(*body, resp, [&](const ojson& j) {
        ReadJSONString(j, "mode", "", mode);
        // The list is walked by hand so that each element's type is checked before it is read.
        // Without the member the vector stays empty, and SetGeo receives an empty list.
        if (const ojson* v = JSONMember(j, "countries")) {
          if (!v->is_array()) JSONMismatch(*v, "countries", "[]string");
          for (const auto& c : *v) {
            if (!c.is_string()) JSONMismatch(c, "countries", "string");
            countries.push_back(c.get<std::string>());
          }
        }
        ReadJSONBool(j, "allowUnknown", "", allowUnknown);
      }))
    return resp;
  if (auto st = opts_.store->SetGeo(mode, countries, allowUnknown); !st) {
    log_->Error("saving country filter", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not save settings");
  }
  // Read back after the save, so the log and the answer carry the stored values and not the
  // request's.
  const store::GeoSettings g = opts_.store->Access()->Geo;
  log_->Info("country filter updated", {{"mode", g.Mode}, {"countries", std::int64_t(g.Countries.size())}});
  return ok(ojson{{"geo", geoJSON(g)}});
}

Response Server::handleUpdateGeo(Request&, const ctxUser&) {
  if (!opts_.geo) return noGeo();
  // Update merely starts the work; the answer goes out while it may still be running, and the
  // client follows it through the "update" state. A refusal to start is reported as 409 with its
  // own text.
  if (auto st = opts_.geo->Update(); !st) return fail(409, "busy", st.error().Text());
  log_->Info("country database update started");
  if (opts_.geoApplied) watchGeoUpdate();
  return ok(ojson{{"update", viaJSON(opts_.geo->State())}});
}

void Server::watchGeoUpdate() {
  // Checked once a second on the workers; Shutdown ends the wait (the holder outlives it).
  auto timer = std::make_shared<boost::asio::steady_timer>(workers_.get_executor());
  // The function holds itself weakly, since a strong capture would form a cycle that is never
  // freed. The posted task keeps it alive for the first call, and after that each pending wait
  // holds it through s. When a handler returns without arming the timer again, the last reference
  // goes and the timer with it.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, timer, weak = std::weak_ptr<std::function<void()>>(step)] {
    timer->expires_after(std::chrono::seconds(1));
    timer->async_wait([this, s = weak.lock()](boost::system::error_code ec) {
      if (ec || stopping_) return;
      // While the update runs, another one-second wait is armed. Once it has stopped, the callback
      // runs one time, whether the update succeeded or not, because the running flag is all that
      // is looked at.
      if (opts_.geo->State().running) return (*s)();
      opts_.geoApplied();
    });
  };
  // The first step is posted, so the timer is armed on the worker pool and not in the request
  // handler.
  boost::asio::post(workers_, [step] { (*step)(); });
}

Response Server::handleDeleteGeo(Request&, const ctxUser&) {
  if (!opts_.geo) return noGeo();
  if (auto st = opts_.geo->Delete(); !st) {
    log_->Error("removing country database", {{"err", st.error().Text()}});
    return fail(500, "internal", "could not remove the database");
  }
  // Delete has already finished here, so the callback can run at once, without the polling an
  // update needs.
  if (opts_.geoApplied) opts_.geoApplied();
  log_->Info("country database removed");
  return ok(ojson{{"db", viaJSON(geoip::StatsOf(opts_.geo->DB().get()))}, {"update", viaJSON(opts_.geo->State())}});
}

}  // namespace qyl::web
