// The country database: registry files, flattening, geoip.bin and the download.
#include "geoip/geoip.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/testdir.hpp"
#include "geoip/httpstub.hpp"
#include "geoip/update.hpp"
#include "ok.hpp"

namespace qyl::geoip {
namespace {

using namespace std::chrono_literals;

// Follows the country database from registry text through Build, the saved file and Load or Parse
// to a lookup, and then the same path over HTTP. The Registry tests build databases from literal
// lines, FileTest saves one and damages its bytes, and UpdateTest downloads from a local HttpStub.
// An update runs in the background: Update returns first, and its result is read from State once
// waitIdle has seen it end. at gives "-" for an address without a country, so one string
// comparison covers both outcomes.
std::string at(const DB& db, std::string_view addr) { return db.Lookup(addr).value_or("-"); }

TEST(Registry, LinesAndRanges) {
  // Four lines survive: the DE, FR and XX blocks and the first NL one. The header and summary, the
  // comment, the ZZ and asn lines, the zero count and the malformed addresses are skipped without
  // an error, and BE, whose prefix 129 exceeds 128, does not even enter the country table.
  ASSIGN_OK(db, Build({{"ripencc",
                        "2|ripencc|20240101|5|19830705|20240101|+0100\n"
                        "ripencc|*|ipv4|*|3|summary\n"
                        "# a comment|DE|ipv4|198.51.100.0|256\n"
                        "ripencc|ZZ|ipv4|203.0.113.0|256|20240101|available\n"
                        "ripencc|DE|asn|3320|1|19930901|allocated\n"
                        "ripencc|DE|ipv4|192.0.2.0|0|20240101|allocated\n"
                        "ripencc|DE|ipv4|192.0.2.0|256|20240101|allocated\r\n"
                        "ripencc|FR|ipv4|192.0.3.0|256\n"
                        "ripencc|XX|ipv4|255.255.255.0|512\n"
                        "ripencc|NL|ipv6|2001:db8::|32|20240101|allocated\n"
                        "ripencc|NL|ipv6|192.0.2.0|32\n"
                        "ripencc|NL|ipv4|bogus|32\n"
                        "ripencc|BE|ipv6|2001:db8::|129"}}));
  ASSERT_EQ(db.v4.size(), 3u);
  EXPECT_EQ(db.v4[0], (V4Range{0xC0000200, 0xC00002FF, 0}));
  EXPECT_EQ(db.v4[2].end, 0xFFFFFFFFu) << "cut at the last address";
  EXPECT_EQ(db.v6.size(), 1u);
  ASSERT_EQ(db.countries.size(), 4u);
  EXPECT_EQ(std::string(db.countries[0].data(), 2), "DE") << "indexes in order of first appearance";
  EXPECT_EQ(at(db, "192.0.2.77"), "DE");
  EXPECT_EQ(at(db, "192.0.2.0"), "DE");
  EXPECT_EQ(at(db, "192.0.3.255"), "FR");
  EXPECT_EQ(at(db, "192.0.4.1"), "-");
  EXPECT_EQ(at(db, "192.0.1.255"), "-");
  EXPECT_EQ(at(db, "::ffff:192.0.2.77"), "DE");
  EXPECT_EQ(at(db, "255.255.255.255"), "XX");
  EXPECT_EQ(at(db, "2001:db8:1::5"), "NL");
  EXPECT_EQ(at(db, "2001:db9::1"), "-");
  EXPECT_EQ(at(db, "fe80::1%eth0"), "-");
  EXPECT_EQ(at(db, "not an address"), "-");

  auto none = Build({{"arin", "arin|*|ipv4|*|0|summary\n"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "geoip: the registry files held no address ranges");
  // One byte over the limit fails the whole build, even though a good line follows.
  auto longLine = Build({{"apnic", std::string(kMaxLine + 1, 'x') + "\napnic|JP|ipv4|1.0.0.0|256\n"}});
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().Text().rfind("geoip: parsing apnic: ", 0), 0u) << longLine.error().Text();
}

TEST(Registry, NestedAndOverlappingRangesAreFlattened) {
  ASSIGN_OK(db, Build({{"arin",
                        "arin|US|ipv4|10.0.0.0|16777216\n"
                        "arin|DE|ipv4|10.1.0.0|256\n"
                        "arin|FR|ipv4|10.1.0.128|512\n"
                        "arin|US|ipv6|2001:db8::|32\n"
                        "arin|BE|ipv6|2001:db8:5::|48\n"
                        "arin|NL|ipv6|::|0\n"}}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "US"},   {"10.1.0.5", "DE"},        {"10.1.0.128", "FR"},          {"10.1.2.127", "FR"},
      {"10.1.2.128", "US"}, {"10.255.255.255", "US"},  {"11.0.0.0", "-"},             {"2001:db8::1", "US"},
      {"2001:db8:5::9", "BE"}, {"2001:db8:6::1", "US"}, {"2001:db9::1", "NL"}, {"::1", "NL"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "NL"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(at(db, addr), want) << addr;
  for (std::size_t i = 1; i < db.v4.size(); ++i) EXPECT_GT(db.v4[i].start, db.v4[i - 1].end) << "disjoint";
}

TEST(Registry, StreamedInPiecesEqualsWhole) {
  const std::string file =
      "lacnic|BR|ipv4|200.0.0.0|65536\nlacnic|AR|ipv6|2800::|12\nlacnic|CL|ipv4|201.0.0.0|1024\n";
  ASSIGN_OK(whole, Build({{"lacnic", file}}));
  Builder b;
  b.Begin("lacnic");
  // Pieces of 7 bytes cut fields and lines in the middle, so Feed has to keep an unfinished line
  // for the next call. Finish ends the file before Build.
  for (std::size_t i = 0; i < file.size(); i += 7) ASSERT_OK(b.Feed(std::string_view(file).substr(i, 7)));
  ASSERT_OK(b.Finish());
  ASSIGN_OK(pieces, b.Build());
  EXPECT_EQ(pieces.v4, whole.v4);
  EXPECT_EQ(pieces.v6, whole.v6);
  EXPECT_EQ(pieces.countries, whole.countries);
}

class FileTest : public app::testing::TempDirTest {};

TEST_F(FileTest, SaveAndLoadKeepEverything) {
  // The first field, r, differs from the registry name, and the lines are accepted all the same.
  ASSIGN_OK(db, Build({{"ripencc", "r|DE|ipv4|192.0.2.0|256\nr|FR|ipv4|192.0.3.0|256\nr|NL|ipv6|2001:db8::|32\n"}}));
  const std::string file = path("sub/dir/geoip.bin");
  ASSERT_OK(db.Save(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ASSIGN_OK(loaded, Load(file));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(UnixMilli(loaded->builtAt), UnixMilli(db.builtAt));
  EXPECT_EQ(loaded->v4, db.v4);
  EXPECT_EQ(loaded->v6, db.v6);
  EXPECT_EQ(loaded->Stats().countries, (std::vector<std::string>{"DE", "FR", "NL"}));
  for (std::string_view a : {"192.0.2.9", "192.0.3.9", "2001:db8::9", "10.0.0.1"})
    EXPECT_EQ(at(*loaded, a), at(db, a)) << a;

  // A file that does not exist gives success with a null database, not an error, and StatsOf
  // accepts that null.
  ASSIGN_OK(missing, Load(path("nothing.bin")));
  EXPECT_FALSE(missing);
  EXPECT_EQ(StatsOf(nullptr).v4Ranges, 0);
}

// The edits below rely on the file layout: byte 6 is the version, bytes 7 to 14 the build time and
// 15 to 16 the number of countries. Two-byte codes start at 17, followed by a four-byte count of
// IPv4 ranges and the ranges themselves.
TEST_F(FileTest, DamagedFilesAreErrorsNeverHugeAllocations) {
  ASSIGN_OK(db, Build({{"ripencc", "r|DE|ipv4|192.0.2.0|256\nr|NL|ipv6|2001:db8::|32\n"}}));
  ASSERT_OK(db.Save(path("geoip.bin")));
  const std::string bytes = readAll(path("geoip.bin"));
  // Every cut of the file is refused with an error of its own area.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = Parse(std::string_view(bytes).substr(0, n), "f");
    ASSERT_FALSE(r) << "cut at " << n;
    EXPECT_EQ(r.error().Text().rfind("geoip: ", 0), 0u);
  }
  EXPECT_EQ(Parse(bytes.substr(0, 3), "f").error().Text(), "geoip: f is not a country database");
  std::string v2 = bytes;
  v2[6] = 2;
  EXPECT_EQ(Parse(v2, "f").error().Text(), "geoip: f was written by another version");
  std::string farFuture = bytes;
  for (int i = 7; i < 15; ++i) farFuture[i] = '\x7f';
  EXPECT_EQ(Parse(farFuture, "f").error().Text(), "geoip: reading header: build time out of range");
  // Counts far beyond the bytes that follow.
  std::string hugeV4 = bytes.substr(0, 17 + 2 * 2) + std::string("\xff\xff\xff\xff", 4);
  // The count claims 0xffffffff ranges and none follow. The expected message is that of running
  // out of input while reading a range, so the count alone must not decide how much is allocated.
  EXPECT_EQ(Parse(hugeV4, "f").error().Text(), "geoip: reading ipv4 range: unexpected EOF");
  std::string hugeCountries = bytes.substr(0, 15) + std::string("\xff\xff", 2);
  EXPECT_EQ(Parse(hugeCountries, "f").error().Text(), "geoip: reading country code: unexpected EOF");
  // A range naming a country that is not in the table places nothing.
  std::string badIndex = bytes;
  // 17, plus 4 for two codes, 4 for the range count and 8 for start and end, is 33, where the
  // country index of the first range begins. The table has only indexes 0 and 1.
  badIndex[17 + 4 + 4 + 8] = 9;
  ASSIGN_OK(loaded, Parse(badIndex, "f"));
  EXPECT_EQ(at(*loaded, "192.0.2.1"), "-");
  EXPECT_EQ(at(*loaded, "2001:db8::1"), "NL");
}

// ---------------------------------------------------------------- the download

class UpdateTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("www"));
    for (const char* r : {"ripencc", "arin", "apnic", "lacnic", "afrinic"})
      std::ofstream(path("www/") + r) << r << "|DE|ipv4|192.0.2.0|256\n";
    std::ofstream(path("www/ripencc")) << "ripencc|QQ|ipv4|127.0.0.0|16777216\n";
    std::ofstream big(path("www/arin-big"));
    for (int i = 0; i < 20; ++i) big << "arin|US|ipv4|198.51.100." << i << "|1\n";
    stub_ = std::make_unique<testing::HttpStub>(path("www"));
  }
  std::vector<Source> sources(const std::string& arinPath = "/arin") {
    std::vector<Source> s;
    for (const char* r : {"ripencc", "arin", "apnic", "lacnic", "afrinic"})
      s.push_back({r, stub_->URL(std::string(r) == "arin" ? arinPath : std::string("/") + r)});
    return s;
  }
  // Each store of a test uses the same file, so a later one starts with what an earlier one saved.
  std::unique_ptr<Store> store(std::vector<Source> src, std::size_t maxBody = 64u << 20) {
    StoreOptions o;
    o.sources = std::move(src);
    o.maxBody = maxBody;
    return std::make_unique<Store>(path("data/geoip.bin"), std::make_shared<Logger>(LogLevel::Error, false), o);
  }
  // Polls for about 30 s at most (3000 times 10 ms) and then returns the state as it is, so
  // running may still be true.
  static State waitIdle(Store& s) {
    for (int i = 0; i < 3000 && s.State().running; ++i) std::this_thread::sleep_for(10ms);
    return s.State();
  }

  std::unique_ptr<testing::HttpStub> stub_;
};

TEST_F(UpdateTest, DownloadsBuildsSavesAndInstalls) {
  auto s = store(sources());
  EXPECT_FALSE(s->DB());
  ASSERT_OK(s->Update());
  State st = waitIdle(*s);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.done, 5);
  EXPECT_FALSE(IsZero(st.at));
  ASSERT_TRUE(s->DB());
  EXPECT_EQ(at(*s->DB(), "127.0.0.3"), "QQ");
  EXPECT_EQ(at(*s->DB(), "192.0.2.1"), "DE");
  // A new holder finds the saved file.
  auto again = store(sources());
  ASSERT_TRUE(again->DB());
  EXPECT_EQ(at(*again->DB(), "127.0.0.3"), "QQ");
  ASSERT_OK(again->Delete());
  EXPECT_FALSE(again->DB());
  EXPECT_FALSE(std::filesystem::exists(path("data/geoip.bin")));
  ASSERT_OK(again->Delete());  // a missing file is no error
}

TEST_F(UpdateTest, FailuresKeepTheOldDatabase) {
  auto s = store(sources());
  ASSERT_OK(s->Update());
  waitIdle(*s);
  const auto old = s->DB();
  ASSERT_TRUE(old);
  struct Case {
    std::string arinPath;
    std::size_t maxBody;
    std::string error;  // the state's error, or its beginning
  };
  // The 100-byte limit stops only arin-big with its 570 bytes; the other files are under 40. For
  // the redirects to ftp and file just the prefix of the error is fixed.
  const std::vector<Case> cases = {
      {"/status/503", 64u << 20, "arin: HTTP 503"},
      {"/missing", 64u << 20, "arin: HTTP 404"},
      {"/arin-big", 100, "arin: file larger than 100 bytes"},
      {"/redirect?to=ftp://127.0.0.1/arin", 64u << 20, "arin: "},
      {"/redirect?to=file:///etc/passwd", 64u << 20, "arin: "},
  };
  for (const Case& c : cases) {
    auto failing = store(sources(c.arinPath), c.maxBody);
    const auto before = failing->DB();
    // Starting the update succeeds even here; the failure shows only in the state.
    ASSERT_OK(failing->Update());
    State st = waitIdle(*failing);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.error.rfind(c.error, 0), 0u) << c.arinPath << ": " << st.error;
    // The prefix "arin: " has 6 characters, so a reason must follow it.
    EXPECT_GT(st.error.size(), 6u) << c.arinPath;
    EXPECT_EQ(failing->DB(), before) << c.arinPath << ": the database in use stays";
  }
  EXPECT_EQ(at(*store(sources())->DB(), "127.0.0.1"), "QQ") << "the file was not replaced";
}

TEST_F(UpdateTest, OneUpdateAtATime) {
  // The one-second pause at arin keeps the first update running while the second is tried.
  auto s = store(sources("/slow/1/arin"));
  ASSERT_OK(s->Update());
  auto second = s->Update();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "geoip: an update is already running");
  EXPECT_EQ(s->State().total, 5);
  State st = waitIdle(*s);
  EXPECT_EQ(st.error, "");
  ASSERT_OK(s->Update());  // free again once it ended
  waitIdle(*s);
}

}  // namespace
}  // namespace qyl::geoip
