/*
 * Tests the CSV reader by itself and the login backend built on it, which takes users from one
 * file and topic rules from an optional second one. The fixture works in a temporary directory: a
 * test writes the files, opens a backend on them and then changes them underneath it. Password and
 * ACL look-ups notice such changes themselves, while CachedACL shows only what is loaded already,
 * which separates a reload made by a look-up from one made by the background watcher. Version
 * moves when a reload takes effect, so the tests use it to detect and count reloads.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/testdir.hpp"
#include "authn/csv.hpp"
#include "util/logger.hpp"

namespace qyl::authn {
namespace {

using Records = std::vector<std::vector<std::string>>;

TEST(ReadCSV, Dialect) {
  struct {
    const char* what;
    std::string text;
    Records want;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CR LF and no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"variable field counts", "a\nb,c,d\n,\n", {{"a"}, {"b", "c", "d"}, {"", ""}}},
      {"empty lines skipped", "\n\na\r\n\r\nb\n", {{"a"}, {"b"}}},
      {"quoted comma, quote and line end", "\"x,y\",\"say \"\"hi\"\"\",\"l1\nl2\"\n", {{"x,y", "say \"hi\"", "l1\nl2"}}},
      {"quoted CR LF becomes LF", "\"l1\r\nl2\"\n", {{"l1\nl2"}}},
      {"leading blanks dropped, trailing kept", "  a , \t\"b\"\n", {{"a ", "b"}}},
      {"no comment lines", "# not a comment,x\n", {{"# not a comment", "x"}}},
      {"empty quoted field", "\"\",a\n", {{"", "a"}}},
      {"lone CR is data", "a\rb,c\n", {{"a\rb", "c"}}},
  };
  for (const auto& c : cases) {
    auto got = readCSV(c.text);
    // The message is evaluated only when the check fails, so error() is not asked of a good
    // result.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Columns count from 1 within the line, not the field: in ab"c the quote is the third character.
  // Text after a closing quote is reported where it starts, so the c of "ab"c is at column 5,
  // while a quote that is never closed is reported at its opening, column 1.
  struct {
    std::string text, err;
  } bad[] = {
      {"ok\nab\"c,d\n", "line 2, column 3: bare \" in non-quoted-field"},
      {"\"abc", "line 1, column 1: extraneous or missing \" in quoted-field"},
      {"\"ab\"c,d", "line 1, column 5: extraneous or missing \" in quoted-field"},
  };
  for (const auto& b : bad) {
    auto got = readCSV(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Text(), b.err);
  }
}

class CSVBackendTest : public app::testing::TempDirTest {
 protected:
  // An empty acl must be passed on as an empty string to mean that no rules file is configured;
  // path("") would name the test directory itself.
  Result<std::shared_ptr<CSVBackend>> open(const std::string& acl = "", const std::string& format = "plain") {
    return NewCSVBackend(path("users.csv"), acl.empty() ? "" : path(acl), format);
  }
  static std::string password(CSVBackend& b, const std::string& user) {
    auto p = b.Password(user);
    EXPECT_TRUE(p);
    return p && p->found ? p->value : "<none>";
  }
  // Replaces a file the way editors and deploy tools do: written beside it, renamed over it.
  void replace(const std::string& rel, const std::string& text) {
    writeAll(path(rel + ".new"), text);
    // The rename moves the name to a new inode in one step, so whoever opens the path gets either
    // the whole old text or the whole new one.
    ASSERT_EQ(::rename(path(rel + ".new").c_str(), path(rel).c_str()), 0);
  }
};

TEST_F(CSVBackendTest, UsersFile) {
  writeAll(path("users.csv"),
           "Username,Password\nalice,secret\nsolo\n  Bob ,\"pa,ss \"\n\" \",x\ncarol,one\nCAROL,two\n");
  auto b = open();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(password(**b, "alice"), "secret");
  EXPECT_EQ(password(**b, "ALICE"), "secret");
  EXPECT_EQ(password(**b, "username"), "<none>") << "the header is no user";
  EXPECT_EQ(password(**b, "solo"), "<none>") << "a single field is ignored";
  // The reader drops leading blanks only and yields "Bob " for the name, so finding it as bob
  // shows that names are trimmed as well as matched without regard to case. Passwords stay as
  // written.
  EXPECT_EQ(password(**b, "bob"), "pa,ss ") << "a quoted password keeps its comma and its trailing blank";
  EXPECT_EQ(password(**b, "carol"), "two") << "a later record replaces an earlier one";
  EXPECT_EQ((*b)->HashFormat(), "plain");
  EXPECT_EQ((*b)->Name(), "csv");
}

TEST_F(CSVBackendTest, ConstructionErrors) {
  EXPECT_EQ(NewCSVBackend(" ", "", "").error().Text(), "authn: csv backend needs a users file");
  writeAll(path("users.csv"), "a,b\n");
  EXPECT_EQ(open("", "md5").error().Text(), "authn: unknown password hash format \"md5\"");
  EXPECT_EQ((*open("", ""))->HashFormat(), "plain");
  EXPECT_EQ(NewCSVBackend(path("none.csv"), "", "").error().Text(),
            "authn: reading " + path("none.csv") + ": No such file or directory");
  writeAll(path("users.csv"), "a,b\"c\n");
  EXPECT_EQ(open().error().Text(),
            "authn: parsing " + path("users.csv") + ": line 1, column 4: bare \" in non-quoted-field");
  writeAll(path("users.csv"), "a,b\n");
  // An absent rules file is accepted, so the failing case needs a path that exists but cannot be
  // read as a file.
  ASSERT_EQ(::mkdir(path("acl-dir").c_str(), 0700), 0);
  EXPECT_EQ(open("acl-dir").error().Text(), "authn: opening " + path("acl-dir") + ": Is a directory");
}

TEST_F(CSVBackendTest, RulesFile) {
  writeAll(path("users.csv"), "alice,x\n");
  // Two of the five lines become rules. The header, the record with only three fields and the one
  // without a user name are dropped.
  writeAll(path("acl.csv"),
           "username,action,permission,topic\nalice,pub,deny,secret/#\nALICE , rw , allow , # \nalice,r,deny\n,r,allow,#\n");
  auto b = open("acl.csv");
  ASSERT_TRUE(b) << b.error().Text();
  auto rules = (*b)->ACL("Alice", "c1");
  ASSERT_TRUE(rules);
  // After the filter come subscribe, publish and allow: "pub,deny" gives false, true, false and
  // "rw,allow" sets all three. File order is kept.
  const std::vector<Rule> want = {{"secret/#", false, true, false}, {"#", true, true, true}};
  EXPECT_EQ(*rules, want);
  EXPECT_TRUE((*b)->ACL("bob", "c")->empty());
}

// The steps share one backend and build on each other, so their order matters. Each rewrite of an
// existing file changes its size or its inode.
TEST_F(CSVBackendTest, EditsTakeEffectWithoutRestartAndBrokenFilesKeepTheLastGoodData) {
  writeAll(path("users.csv"), "alice,one\n");
  auto b = open("acl.csv");  // configured, absent
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE((*b)->ACL("alice", "c")->empty());
  const auto v0 = (*b)->Version();

  // Appended in place (same inode): the size changes.
  writeAll(path("users.csv"), "alice,one\nbob,two\n");
  EXPECT_EQ(password(**b, "bob"), "two");
  EXPECT_NE((*b)->Version(), v0);

  writeAll(path("acl.csv"), "alice,rw,allow,#\n");
  EXPECT_EQ((*b)->ACL("alice", "c")->size(), 1u) << "a created rules file applies at once";

  // Same size, replaced by rename: the inode tells.
  replace("users.csv", "alice,ONE\nbob,two\n");
  EXPECT_EQ(password(**b, "alice"), "ONE");

  // Broken later: the old users stay in force; fixed again: reloaded.
  writeAll(path("users.csv"), "alice,\"broken\n");
  EXPECT_EQ(password(**b, "alice"), "ONE");
  EXPECT_EQ(password(**b, "bob"), "two");
  writeAll(path("users.csv"), "alice,three\n");
  EXPECT_EQ(password(**b, "alice"), "three");
  // A reload replaces the whole set of users, so bob disappears with the text that named him.
  EXPECT_EQ(password(**b, "bob"), "<none>");

  // A deleted rules file removes the rules.
  ASSERT_EQ(::unlink(path("acl.csv").c_str()), 0);
  EXPECT_TRUE((*b)->ACL("alice", "c")->empty());

  // A deleted users file: the last good data stays.
  ASSERT_EQ(::unlink(path("users.csv").c_str()), 0);
  EXPECT_EQ(password(**b, "alice"), "three");

  // Probe reloads now and reports what fails.
  EXPECT_FALSE((*b)->Probe());
}

// Duplicated users and a vanished users file are told to the operator once per change of the
// file, however many logins meet them.
TEST_F(CSVBackendTest, DuplicatesAndAMissingUsersFileAreLoggedOncePerChange) {
  std::ostringstream out;
  auto previous = DefaultLogger();
  SetDefaultLogger(std::make_shared<Logger>(LogLevel::Warn, false, &out));
  auto count = [&](std::string_view what) {
    const std::string text = out.str();
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  const std::string dup = "csv users file names a user more than once; the last entry counts";
  const std::string missing = "csv users file is missing";
  writeAll(path("users.csv"), "alice,one\nbob,x\nAlice,two\n");
  {
    auto b = open();
    ASSERT_TRUE(b) << b.error().Text();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(password(**b, "alice"), "two") << "the last entry still wins";
    writeAll(path("users.csv"), "alice,one\nALICE,three\nbob,x\nbob,y\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(password(**b, "alice"), "three");
    ASSERT_EQ(::unlink(path("users.csv").c_str()), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(password(**b, "alice"), "three");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the watcher's turns say nothing more
    writeAll(path("users.csv"), "alice,four\n");
    EXPECT_EQ(password(**b, "alice"), "four");
    ASSERT_EQ(::unlink(path("users.csv").c_str()), 0);
    EXPECT_EQ(password(**b, "alice"), "four");
    ASSERT_TRUE((*b)->Close());
  }
  SetDefaultLogger(previous);
  // Two texts with duplicates were loaded, giving two warnings in spite of the repeated look-ups.
  // Each warning names one user and counts all the duplicates: in the second text ALICE and the
  // second bob make 2.
  EXPECT_EQ(count(dup), 2u) << out.str();
  EXPECT_NE(out.str().find("user=Alice duplicates=1"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("user=ALICE duplicates=2"), std::string::npos) << out.str();
  // The file vanished twice. Its return with "alice,four" in between makes the second loss a new
  // change, which is logged again.
  EXPECT_EQ(count(missing), 2u) << out.str();
}

TEST_F(CSVBackendTest, WatcherPicksUpRuleChangesWithoutLookups) {
  writeAll(path("users.csv"), "alice,one\n");
  writeAll(path("acl.csv"), "alice,rw,allow,a/#\n");
  auto b = open("acl.csv");
  ASSERT_TRUE(b) << b.error().Text();
  const auto v0 = (*b)->Version();
  replace("acl.csv", "alice,rw,allow,b/#\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Only Version is polled, because a Password or ACL look-up could do the reload itself and hide
  // an idle watcher. The deadline turns a missing reload into a failure instead of an endless
  // loop.
  while ((*b)->Version() == v0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE((*b)->Version(), v0) << "no reload within 5 s";
  // CachedACL never touches the files: it shows what the watcher loaded.
  EXPECT_EQ((*b)->CachedACL("alice", "c")->front().Filter, "b/#");
}

TEST_F(CSVBackendTest, ConcurrentLookupsReloadOnce) {
  // The many lines give the reload some length, so the threads have a chance to meet while it is
  // under way.
  std::string users;
  for (int i = 0; i < 20000; ++i) users += "user" + std::to_string(i) + ",pw\n";
  writeAll(path("users.csv"), users);
  auto b = open();
  ASSERT_TRUE(b) << b.error().Text();
  const auto v0 = (*b)->Version();
  writeAll(path("users.csv"), users + "late,pw\n");
  std::vector<std::thread> ts;
  // Each thread must find the new user, so a look-up that meets a running reload may not answer
  // from the old data.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_EQ(password(**b, "late"), "pw"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ((*b)->Version(), v0 + 1) << "eight look-ups that saw the change made one reload";
}

}  // namespace
}  // namespace qyl::authn
