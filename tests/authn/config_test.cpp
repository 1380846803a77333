/*
 * Checks how the authentication settings are read from JSON, written back and turned into a
 * backend. Text goes through ConfigFromJSON to a Config, and Build then picks the backend by name
 * or returns an error saying which setting is lacking. The expected errors are compared word for
 * word, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "app/testdir.hpp"
#include "authn/config.hpp"
#include "store/store.hpp"

namespace qyl::authn {
namespace {

using ojson = nlohmann::ordered_json;

Config parse(const char* text) {
  auto c = ConfigFromJSON(ojson::parse(text));
  EXPECT_TRUE(c) << c.error().Text();
  // A parse failure is recorded but does not stop the test, so a default Config is returned in
  // place of reading an empty result.
  return c ? *c : Config{};
}

class ConfigTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = store::Store::Open(path("users.json"));
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  void TearDown() override {
    (void)store_->Close();
    TempDirTest::TearDown();
  }
  // Folds success and failure into one string, "built <name>" or the error text, so each case
  // below is a single comparison.
  std::string buildError(const char* json) {
    const Config c = parse(json);
    auto b = Build(&c, store_);
    return b ? "built " + (*b)->Name() : b.error().Text();
  }
  std::shared_ptr<store::Store> store_;
};

TEST_F(ConfigTest, BuildByName) {
  EXPECT_EQ(buildError(R"({})"), "built internal");
  // Backend names are matched without regard to case or surrounding spaces.
  EXPECT_EQ(buildError(R"({"backend": "  Internal "})"), "built internal");
  auto absent = Build(nullptr, store_);
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)->Name(), "internal");
  EXPECT_EQ(buildError(R"({"backend": "csv"})"), "authn: a users file is required for the csv backend");
  // A users file made up of spaces counts as absent, the same as a missing csv section.
  EXPECT_EQ(buildError(R"({"backend": "csv", "csv": {"usersFile": " "}})"),
            "authn: a users file is required for the csv backend");
  EXPECT_EQ(buildError(R"({"backend": "MariaDB", "sql": {"dsn": ""}})"),
            "authn: a connection string is required for the mariadb backend");
  EXPECT_EQ(buildError(R"({"backend": "sqlite"})"), "authn: a connection string is required for the sqlite backend");
  EXPECT_EQ(buildError(R"({"backend": "jwt"})"), "authn: jwt settings are required for the jwt backend");
  EXPECT_EQ(buildError(R"({"backend": "http"})"), "authn: http settings are required for the http backend");
  EXPECT_EQ(buildError(R"({"backend": "ldap"})"), "authn: unknown mqtt auth backend \"ldap\"");
  // The unknown name is echoed as it was given, with its leading space and capitals, and the quote
  // inside it is escaped.
  EXPECT_EQ(buildError(R"({"backend": " LD\"AP"})"), "authn: unknown mqtt auth backend \" LD\\\"AP\"");

  writeAll(path("u.csv"), "alice,x\n");
  const std::string csv = R"({"backend": "CSV", "csv": {"usersFile": ")" + path("u.csv") + R"("}})";
  EXPECT_EQ(buildError(csv.c_str()), "built csv");
  const Config c = parse(csv.c_str());
  auto b = Build(&c, store_);
  ASSERT_TRUE(b);
  EXPECT_TRUE(Probe(**b));
  ::unlink(path("u.csv").c_str());
  // The file was removed after Build had succeeded, so Probe has to look at the disk again and
  // cannot rely on what was loaded.
  EXPECT_FALSE(Probe(**b)) << "the csv backend probes its files";
  auto internal = Build(nullptr, store_);
  EXPECT_TRUE(Probe(**internal)) << "a backend without Probe passes";
}

TEST(Config, JSONFormAndErrors) {
  const char* full = R"({"backend": "http", "http": {"url": "http://127.0.0.1/auth", "headers": {"X-Key": "k"},
    "timeoutSeconds": 5}, "jwt": {"secret": "s", "verifyClaims": {"role": "device"}, "clockSkewSeconds": 30},
    "csv": {"usersFile": "u.csv", "aclFile": "a.csv"}, "sql": {"dsn": "d", "passwordHash": "bcrypt"}, "other": 1})";
  const Config c = parse(full);
  EXPECT_EQ(c.Name(), "http");
  ASSERT_TRUE(c.HTTP && c.JWT && c.CSV && c.SQL);
  EXPECT_EQ(c.HTTP->Headers.at("X-Key"), "k");
  EXPECT_EQ(c.JWT->ClockSkewSeconds, 30);
  EXPECT_EQ(c.JWT->VerifyClaims.at("role"), "device");
  const ojson j = ConfigToJSON(c);
  // Sections are written in a fixed order, sql, csv, jwt, http, whatever their order in the input,
  // and the unknown key "other" is dropped. Comparing text works because ordered_json keeps
  // insertion order.
  EXPECT_EQ(j.dump(),
            R"({"backend":"http","sql":{"dsn":"d","passwordHash":"bcrypt"},"csv":{"usersFile":"u.csv","aclFile":"a.csv"},)"
            R"("jwt":{"secret":"s","verifyClaims":{"role":"device"},"clockSkewSeconds":30},)"
            R"("http":{"url":"http://127.0.0.1/auth","headers":{"X-Key":"k"},"timeoutSeconds":5}})");
  EXPECT_EQ(parse(j.dump().c_str()), c) << "written and read back";
  EXPECT_EQ(ConfigToJSON(Config{}).dump(), R"({"backend":""})") << "absent sections are left out";
  EXPECT_EQ(c.Clone(), c);
  // An empty backend is written as "" but Name() resolves it to "internal", so the default is
  // applied on reading the name and not stored.
  EXPECT_EQ(Config{}.Name(), "internal");

  struct {
    const char *json, *err;
  } bad[] = {
      {R"({"backend": 5})", "authn: json: cannot unmarshal number into mqttAuth.backend of type string"},
      {R"({"csv": []})", "authn: json: cannot unmarshal array into mqttAuth.csv of type object"},
      {R"({"http": {"timeoutSeconds": "5"}})",
       "authn: json: cannot unmarshal string into mqttAuth.http.timeoutSeconds of type int"},
      {R"({"jwt": {"verifyClaims": {"a": 1}}})",
       "authn: json: cannot unmarshal number into mqttAuth.jwt.verifyClaims.a of type string"},
      {R"("csv")", "authn: json: cannot unmarshal string into mqttAuth of type object"},
  };
  // Each error names the dotted path to the offending value, down to a single map entry such as
  // "verifyClaims.a", together with the type found and the type wanted.
  for (const auto& b : bad) {
    auto got = ConfigFromJSON(ojson::parse(b.json));
    ASSERT_FALSE(got) << b.json;
    EXPECT_EQ(got.error().Text(), b.err);
  }
  const std::vector<std::string> names{"internal", "mysql", "mariadb", "sqlite", "csv", "jwt", "http"};
  // The vectors are compared element by element, so the order of the names counts too.
  EXPECT_EQ(Backends(), names);
}

}  // namespace
}  // namespace qyl::authn
