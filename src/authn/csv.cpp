/*
 * Reads comma-separated text into records and keeps two in-memory tables, passwords and rules,
 * built from two such files. load() fills a new Data object and swaps the data_ pointer under mu_,
 * so a look-up sees the old tables or the new ones, not a mixture. refresh() calls load() only
 * when the files' stamps differ from those stored with the tables; the watcher thread calls it
 * every second, and Password() and ACL() call it first. data_ is null until the first load
 * succeeds, so the factory starts the watcher after that. Where both locks are needed, reloadMu_
 * is taken before mu_.
 */
#include "authn/csv.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "auth/backendpassword.hpp"
#include "authn/text.hpp"
#include "store/document.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/threads.hpp"

namespace qyl::authn {

// ---------------------------------------------------------------- the reader

namespace {

// Line ends are left out, so skipping blanks cannot run on into the next record.
bool leadingBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string where(std::size_t line, std::size_t col) {
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

}  // namespace

Result<std::vector<std::vector<std::string>>> readCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::size_t i = 0, line = 1, lineStart = 0;
  const std::size_t n = text.size();
  // A CR counts only when LF follows; a lone CR stays in the field as data. The end of the text
  // counts too, so the last record needs no line break, and that test comes first to keep text[p]
  // in range.
  auto atLineEnd = [&](std::size_t p) { return p >= n || text[p] == '\n' || (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n'); };
  auto skipLineEnd = [&] {
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
    ++line;
    lineStart = i;
  };
  while (i < n) {
    // A line holding only blanks is not empty here: it gives a record with one empty field, which
    // load() later drops as too short.
    if (atLineEnd(i)) {  // empty line
      skipLineEnd();
      continue;
    }
    std::vector<std::string> record;
    for (;;) {
      while (i < n && leadingBlank(text[i])) ++i;
      std::string field;
      if (i < n && text[i] == '"') {
        // The opening position is kept because a missing closing quote shows only at the end of
        // the text, perhaps many lines further on.
        const std::size_t openLine = line, openCol = i - lineStart + 1;
        ++i;
        for (;;) {
          if (i >= n) return Fail(where(openLine, openCol) + ": extraneous or missing \" in quoted-field");
          const char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one: "a""b" in the file becomes a"b.
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // CR LF inside quotes is stored as a single LF, so a value is the same whichever line
          // ends the file uses.
          if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            field.push_back('\n');
            i += 2;
            ++line;
            lineStart = i;
            continue;
          }
          if (c == '\n') {
            ++line;
            lineStart = i + 1;
          }
          field.push_back(c);
          ++i;
        }
        // After the closing quote only a comma or a line end may follow; even a blank, as in "a"
        // ,b, is an error.
        if (!atLineEnd(i) && text[i] != ',')
          return Fail(where(line, i - lineStart + 1) + ": extraneous or missing \" in quoted-field");
      } else {
        while (!atLineEnd(i) && text[i] != ',') {
          // The column counts bytes from 1: in a"b the quote is at offset 1, reported as column 2.
          if (text[i] == '"') return Fail(where(line, i - lineStart + 1) + ": bare \" in non-quoted-field");
          field.push_back(text[i++]);
        }
      }
      record.push_back(std::move(field));
      // A comma promises another field, so the line "a," gives two fields, the second empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    records.push_back(std::move(record));
    if (i < n) skipLineEnd();
  }
  return records;
}

// ---------------------------------------------------------------- the backend

namespace {

// The first field of the first record alone decides, in any letter case; the same word further
// down is an ordinary entry.
bool isHeader(const std::vector<std::vector<std::string>>& recs) {
  return !recs.empty() && !recs.front().empty() && store::lowerASCII(recs.front().front()) == "username";
}

Result<std::vector<std::vector<std::string>>> parseFile(const std::string& path) {
  std::string text;
  if (int e = ReadFileLimited(path, kMaxCSVBytes, text)) {
    if (e == EFBIG) return Fail("authn: parsing " + path + ": larger than " + std::to_string(kMaxCSVBytes) + " bytes");
    return Fail("authn: opening " + path + ": " + ErrnoText(e));
  }
  auto recs = readCSV(text);
  if (!recs) return Fail("authn: parsing " + path + ": " + recs.error().Text());
  return recs;
}

}  // namespace

// A blank hash format means plain. Trimming serves only the tests here: a path or format that
// passes is stored as given.
Result<std::shared_ptr<CSVBackend>> NewCSVBackend(std::string usersFile, std::string aclFile, std::string hashFormat) {
  if (store::trimBlanks(usersFile).empty()) return Fail("authn: csv backend needs a users file");
  if (store::trimBlanks(hashFormat).empty()) hashFormat = "plain";
  if (!auth::validHashFormat(hashFormat)) return Fail("authn: unknown password hash format " + goQuoted(hashFormat));
  std::shared_ptr<CSVBackend> b(new CSVBackend(std::move(usersFile), std::move(aclFile), std::move(hashFormat)));
  if (auto st = b->load(); !st) return Fail(st.error());
  // The thread holds a plain pointer because a shared_ptr would keep the backend alive for as long
  // as the thread runs. The destructor joins the thread before the members go.
  b->watcher_ = std::thread([raw = b.get()] {
    NameThisThread("csv-watch");
    raw->watch();
  });
  return b;
}

CSVBackend::CSVBackend(std::string usersFile, std::string aclFile, std::string hashFormat)
    : usersFile_(std::move(usersFile)), aclFile_(std::move(aclFile)), hashFormat_(std::move(hashFormat)) {}

CSVBackend::~CSVBackend() { (void)Close(); }

// The flag is set under stopMu_ so the watcher cannot test it, miss the notification and then
// sleep. A second call, such as the destructor's, finds nothing left to join.
Status CSVBackend::Close() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  return {};
}

void CSVBackend::watch() {
  std::unique_lock lk(stopMu_);
  // wait_for returns false after a second without a stop, which leads to a refresh. The lock is
  // released meanwhile, so Close() can set the flag during a reload; it is seen at the next test,
  // before sleeping.
  while (!stopCv_.wait_for(lk, std::chrono::seconds(1), [&] { return stopping_; })) {
    lk.unlock();
    refresh();
    lk.lock();
  }
}

namespace {

// errno of the stat, 0 when it worked.
int statStamp(const std::string& path, bool& exists, std::int64_t& mtimeNs, std::int64_t& size, ino_t& ino, dev_t& dev) {
  struct stat st {};
  // On failure the outputs keep the caller's values, so a fresh Stamp stays at exists = false.
  if (::stat(path.c_str(), &st) != 0) return errno;
  exists = true;
  mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  size = st.st_size;
  ino = st.st_ino;
  dev = st.st_dev;
  return 0;
}

}  // namespace

// An ACL file that cannot be examined gives a blank Stamp, the same value load() stores for an
// absent one, so a file that stays absent does not look changed.
CSVBackend::Stamps CSVBackend::stamps() const {
  Stamps s;
  Stamp& u = s.users;
  s.usersOK = statStamp(usersFile_, u.exists, u.mtimeNs, u.size, u.ino, u.dev) == 0;
  if (!aclFile_.empty()) {
    Stamp& a = s.acl;
    if (statStamp(aclFile_, a.exists, a.mtimeNs, a.size, a.ino, a.dev) != 0) a = Stamp{};
  }
  return s;
}

// Reads and parses without any lock readers take; only the swap holds the write lock.
Status CSVBackend::load() {
  // The stamps are taken before the files are read. If a file changes in between, the stored stamp
  // is the older one and the next refresh loads again; the other order could hide that edit.
  Stamps st;
  Stamp& u = st.users;
  if (int e = statStamp(usersFile_, u.exists, u.mtimeNs, u.size, u.ino, u.dev))
    return Fail("authn: reading " + usersFile_ + ": " + ErrnoText(e));
  auto users = parseFile(usersFile_);
  if (!users) return Fail(users.error());
  auto data = std::make_shared<Data>();
  std::string firstDuplicate;
  std::int64_t duplicates = 0;
  for (std::size_t i = isHeader(*users) ? 1 : 0; i < users->size(); ++i) {
    auto& rec = (*users)[i];
    if (rec.size() < 2) continue;
    std::string name = store::lookupKey(rec[0]);
    if (name.empty()) continue;
    // Three rows for one key count as two duplicates, and only the first repeated name is kept for
    // the log.
    auto [it, added] = data->users.insert_or_assign(std::move(name), std::move(rec[1]));
    if (!added && duplicates++ == 0) firstDuplicate = store::trimBlanks(rec[0]);
  }
  // Loaded once per change of the file, so this is said once per edit, not per login.
  if (duplicates > 0)
    DefaultLogger()->Warn("csv users file names a user more than once; the last entry counts",
                          {{"file", usersFile_}, {"user", firstDuplicate}, {"duplicates", duplicates}});
  data->usersStamp = u;
  if (!aclFile_.empty()) {
    Stamp& a = st.acl;
    if (int e = statStamp(aclFile_, a.exists, a.mtimeNs, a.size, a.ino, a.dev)) {
      // Only an absent ACL file means no rules; another error fails the whole load and leaves the
      // previous tables in force.
      if (e != ENOENT) return Fail("authn: reading " + aclFile_ + ": " + ErrnoText(e));
      a = Stamp{};
    } else {
      auto rules = parseFile(aclFile_);
      if (!rules) return Fail(rules.error());
      for (std::size_t i = isHeader(*rules) ? 1 : 0; i < rules->size(); ++i) {
        const auto& rec = (*rules)[i];
        // The columns are user, action, permission and topic. Rows for one user add up in file
        // order, unlike the users file, where the last row wins.
        if (rec.size() < 4) continue;
        std::string name = store::lookupKey(rec[0]);
        if (name.empty()) continue;
        const Action act = parseAction(rec[1]);
        data->acl[std::move(name)].push_back(
            Rule{std::string(store::trimBlanks(rec[3])), act.read, act.write, parsePermission(rec[2])});
      }
    }
    data->aclStamp = a;
  }
  {
    // The exclusive lock waits for look-ups that still read the old tables, which may be freed by
    // the swap.
    std::unique_lock lk(mu_);
    data_ = std::move(data);
  }
  // Raised after the swap, so whoever sees the new number also finds the new tables.
  version_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

void CSVBackend::refresh() {
  const Stamps now = stamps();
  // This returns before the ACL stamps are compared, so rule edits also wait until the users file
  // is back.
  if (!now.usersOK) {
    // The users file is gone or unreadable: keep what is loaded, and say so once.
    if (!missingLogged_.exchange(true))
      DefaultLogger()->Warn("csv users file is missing; the users loaded before it went stay in force until it is back",
                            {{"file", usersFile_}});
    return;
  }
  missingLogged_.store(false);
  auto unchanged = [&] {
    std::shared_lock lk(mu_);
    return data_->usersStamp == now.users && data_->aclStamp == now.acl;
  };
  if (unchanged()) return;
  std::lock_guard reload(reloadMu_);
  // Another look-up may have reloaded while this one waited; a broken version is not retried.
  const Stamps again = stamps();
  if (!again.usersOK) return;
  {
    std::shared_lock lk(mu_);
    if (data_->usersStamp == again.users && data_->aclStamp == again.acl) return;
  }
  // usersOK is false in an empty failed_, so this cannot match unless a failure was recorded.
  if (failed_.usersOK && failed_.users == again.users && failed_.acl == again.acl) return;
  if (auto st = load(); !st) {
    failed_ = again;
    DefaultLogger()->Warn("csv auth files not reloaded", {{"err", st.error().Text()}});
  } else {
    failed_ = Stamps{};
  }
}

// Loads even when the stamps are unchanged, and hands the error to the caller instead of logging
// it.
Status CSVBackend::Probe() {
  std::lock_guard reload(reloadMu_);
  return load();
}

// An unknown user is not an error: the result is a default StoredPassword. A found one is built
// while the lock still protects the table.
Result<StoredPassword> CSVBackend::Password(std::string_view username) {
  refresh();
  const std::string key = store::lookupKey(username);
  std::shared_lock lk(mu_);
  auto it = data_->users.find(key);
  if (it == data_->users.end()) return StoredPassword{};
  return StoredPassword{it->second, true};
}

Result<std::vector<Rule>> CSVBackend::ACL(std::string_view username, std::string_view clientID) {
  refresh();
  // CachedACL() returns a value on both of its paths, an empty list for a user without rules, so
  // the dereference needs no test.
  return *CachedACL(username, clientID);
}

std::optional<std::vector<Rule>> CSVBackend::CachedACL(std::string_view username, std::string_view) {
  const std::string key = store::lookupKey(username);
  std::shared_lock lk(mu_);
  auto it = data_->acl.find(key);
  if (it == data_->acl.end()) return std::vector<Rule>{};
  return it->second;
}

}  // namespace qyl::authn
