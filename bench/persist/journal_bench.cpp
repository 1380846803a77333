// The event journal under load: fills a fresh broker.db with N events (default 100 000) spread
// over the last 40 days, through the journal's own batches, then times one page of the journal
// view with a search text (and without, and with a kind filter), and the hourly purge of the
// journal writer with the default policy (30 days, 200 000 rows) and with a row limit below the
// stored count. Prints figures; never fails on speed. See docs/perf/persistence.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/journal.hpp"
#include "persist/sqlite.hpp"
#include "util/flags.hpp"
#include "util/logger.hpp"
#include "util/timefmt.hpp"

using namespace qyl;

namespace {

using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Events as a busy site journals them (the kinds the writer keeps), newest last.
std::vector<broker::Event> makeEvents(long n, std::size_t first, Time now) {
  static const char* const kinds[] = {"connect", "disconnect", "auth_fail", "dropped", "will", "error"};
  const auto span = std::chrono::hours(24 * 40);
  std::vector<broker::Event> out;
  for (std::size_t i = first; i < std::size_t(n) && out.size() < 200; ++i) {
    broker::Event e;
    e.Kind = kinds[i % 6];
    e.At = now - span + std::chrono::duration_cast<Clock::duration>(span * (double(i) / double(n)));
    e.ClientID = "sensor-" + std::to_string(i % 5000);
    e.Username = "site" + std::to_string(i % 100);
    e.Remote = "10.1." + std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + ":" + std::to_string(40000 + i % 20000);
    e.Listener = "mqtt";
    e.Topic = e.Kind == std::string("will") ? "plant/line" + std::to_string(i % 40) + "/status" : "";
    e.Detail = e.Kind == std::string("disconnect") ? "client disconnected" : e.Kind == std::string("error") ? "keep-alive timeout" : "";
    out.push_back(std::move(e));
  }
  return out;
}

// Fills the journal; false on a write failure.
bool fill(persist::SQLite& db, long n, Time now) {
  for (std::size_t at = 0; at < std::size_t(n); at += 200) {
    if (auto st = db.AppendEvents(makeEvents(n, at, now)); !st) {
      std::cerr << "journal_bench: " << st.error().Text() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string events = "100000", reps = "5", dirFlag;
  FlagSet fs("journal_bench");
  fs.String("events", &events, "events stored before measuring (1 to 10 000 000)");
  fs.String("reps", &reps, "repetitions of each query; the median and the slowest are printed (1 to 100)");
  fs.String("dir", &dirFlag, "directory for broker.db (default: a new temporary one, removed afterwards)");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Help: std::cerr << fs.Usage(); return 0;
    case FlagSet::Outcome::Error: std::cerr << fs.Message() << "\n" << fs.Usage(); return 2;
    case FlagSet::Outcome::Ok: break;
  }
  long n = 0, r = 0;
  try {
    std::size_t used1 = 0, used2 = 0;
    n = std::stol(events, &used1), r = std::stol(reps, &used2);
    if (used1 != events.size() || used2 != reps.size()) n = 0;
  } catch (...) {
  }
  if (n < 1 || n > 10'000'000 || r < 1 || r > 100 || !fs.Rest().empty()) {
    std::cerr << "journal_bench: -events 1..10000000 and -reps 1..100 expected\n" << fs.Usage();
    return 2;
  }

  std::string dir = dirFlag;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-journal-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("journal_bench: mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  const std::string path = dir + "/broker.db";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  auto opened = persist::SQLite::Open(path);
  if (!opened) {
    std::cerr << "journal_bench: " << opened.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<persist::SQLite> db = *opened;
  const Time now = Clock::now();
  int rc = 0;

  std::printf("journal of %ld events in %s\n\n| measurement | median ms | slowest ms | rows |\n|---|---|---|---|\n", n,
              path.c_str());
  auto t0 = Steady::now();
  if (!fill(*db, n, now)) return 1;
  db->Sync();
  std::printf("| fill: %ld events in batches of 200 | %.0f (total) | | %ld |\n", n, msSince(t0), n);

  // The journal view asks for one page (200 rows, newest first) and the count of all matches.
  struct Case {
    const char* what;
    persist::EventQuery q;
  };
  const Case cases[] = {
      {"page 1, no filter", {}},
      {"page 1, search \"sensor-4242\" (a client id, 1 in 5 000)", {.Search = "sensor-4242"}},
      {"page 1, search \"10.1.42.\" (part of an address)", {.Search = "10.1.42."}},
      {"page 1, search \"nothing-matches\"", {.Search = "nothing-matches"}},
      {"page 1, kind auth_fail + search \"site7\"", {.Kinds = {"auth_fail"}, .Search = "site7"}},
      {"page 50, search \"site7\" (offset 9 800)", {.Search = "site7", .Offset = 49 * 200}},
  };
  for (const Case& c : cases) {
    std::vector<double> ms;
    std::int64_t total = -1;
    for (long k = 0; k < r; ++k) {
      t0 = Steady::now();
      auto page = db->Events(c.q);
      ms.push_back(msSince(t0));
      if (!page) {
        std::cerr << "journal_bench: " << page.error().Text() << "\n";
        return 1;
      }
      total = page->Total;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("| %s | %.1f | %.1f | %lld matching |\n", c.what, ms[ms.size() / 2], ms.back(), static_cast<long long>(total));
  }

  // The hourly purge, exactly as the journal writer runs it (its own chunks of 5 000 rows).
  auto log = std::make_shared<Logger>(LogLevel::Error, false, &std::cerr);
  app::journalWriter writer(db, log, {true, 200000, std::chrono::hours(24 * 30)});
  auto purge = [&](const char* what) {
    const auto before = db->Stats();
    t0 = Steady::now();
    writer.purge();
    const double took = msSince(t0);
    const auto after = db->Stats();
    if (!before || !after) {
      rc = 1;
      return;
    }
    std::printf("| %s | %.1f | | %lld removed, %lld left |\n", what, took,
                static_cast<long long>(before->Events - after->Events), static_cast<long long>(after->Events));
  };
  purge("hourly purge, default policy (30 days, 200 000 rows): the oldest quarter goes");
  purge("hourly purge again: nothing to remove");
  writer.SetPolicy(true, std::max<long>(1, n / 2), std::chrono::hours(24 * 30));
  purge("hourly purge, row limit at half the events");

  if (auto st = db->Close(); !st) {
    std::cerr << "journal_bench: " << st.error().Text() << "\n";
    rc = 1;
  }
  if (dirFlag.empty()) std::filesystem::remove_all(dir, ec);
  return rc;
}
