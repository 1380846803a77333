/*
 * Checks how the configuration is loaded, completed with defaults, warned about and written back,
 * using real files below path(). LoadConfig parses the file or creates a missing one, fills the
 * gaps, turns a plaintext or absent password into a hash, and writes the file again when the
 * account changed. SaveConfig writes to the name with ".tmp" added and renames that over the
 * target, so several tests put a directory at the temporary name to make saving fail, even for
 * root. configStore builds on the same save for changes at run time. Many inputs carry a
 * ready-made hash, because without one loading would generate a password and rewrite the file.
 */
#include "app/config.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/configstore.hpp"
#include "auth/password.hpp"
#include "testdir.hpp"

namespace qyl::app {
namespace {

using testing::kCheapHash;
using testing::kCheapHashPassword;

class ConfigTest : public testing::TempDirTest {};

// The file written for a missing configuration, with the generated hash blanked.
constexpr const char* kDefaultFile = R"({
  "dataDir": "data",
  "auth": {
    "username": "admin",
    "passwordHash": "<hash>"
  },
  "mqtt": {
    "tcp": ":1883",
    "tls": ":8883"
  },
  "web": {
    "addr": ":8567",
    "tlsAddr": ""
  },
  "tls": {
    "cert": "data/cert.pem",
    "key": "data/key.pem",
    "selfSigned": true,
    "hosts": [
      "localhost",
      "127.0.0.1",
      "::1"
    ]
  },
  "logLevel": "info",
  "logFormat": "text",
  "persistence": true
}
)";

// Shared by the test of a newly created file and the test of sparse ones, so both must end in the
// same values. The password hash and the config path differ from test to test and are checked by
// the callers.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.Auth.Username, "admin");
  EXPECT_EQ(c.Auth.Password, "");
  EXPECT_EQ(c.MQTT.TCP, ":1883");
  EXPECT_EQ(c.MQTT.TLS, ":8883");
  EXPECT_EQ(c.Web.Addr, ":8567");
  EXPECT_EQ(c.Web.TLSAddr, "");
  EXPECT_EQ(c.TLS.Cert, "data/cert.pem");
  EXPECT_EQ(c.TLS.Key, "data/key.pem");
  EXPECT_TRUE(c.TLS.SelfSigned);
  EXPECT_EQ(c.TLS.Hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFormat, "text");
  EXPECT_TRUE(c.Persistence);
  EXPECT_FALSE(c.SMTP);
  EXPECT_EQ(c.UpdateEndpoint, "");
  EXPECT_FALSE(c.MQTTAuth);
  // Both paths are built from DataDir, so they follow it: with "d1" the database becomes
  // "d1/broker.db".
  EXPECT_EQ(c.DatabasePath(), "data/broker.db");
  EXPECT_EQ(c.StorePath(), "data/users.json");
}

TEST_F(ConfigTest, MissingFileIsCreatedWithItsDirectoryAndDefaults) {
  // Neither directory level exists, so both must be created, open to the owner alone because the
  // file holds the password hash.
  const std::string p = path("etc/qyl/config.json");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  expectDefaults(*cfg);
  EXPECT_EQ(cfg->ConfigPath, p);
  EXPECT_EQ(modeOf(path("etc")), 0700);
  EXPECT_EQ(modeOf(path("etc/qyl")), 0700);
  EXPECT_EQ(modeOf(p), 0600);
  // The temporary file must be gone once it has been renamed into place.
  EXPECT_FALSE(exists(p + ".tmp"));

  // Key order of the table, two blanks per level, a final line end; the hash is the one in memory.
  std::string text = readAll(p);
  // The hash differs on each run, so it is compared with the one in memory first and then blanked;
  // after that the whole text can be compared with a constant.
  EXPECT_NE(text.find("\"passwordHash\": \"" + cfg->Auth.PasswordHash + "\""), std::string::npos);
  text = std::regex_replace(text, std::regex(R"("passwordHash": "[^"]*")"), R"("passwordHash": "<hash>")");
  EXPECT_EQ(text, kDefaultFile);
}

TEST_F(ConfigTest, EmptyAndNullValuesTakeDefaults) {
  const std::string hash = std::string("\"auth\": {\"passwordHash\": \"") + kCheapHash + "\"}";
  // Three ways to leave a value out: no key, an empty value, and null. All must give the same
  // configuration, including null for a whole section such as "mqtt".
  for (const std::string& body : {
           "{" + hash + "}",
           "{" + hash + R"(, "dataDir": "", "logLevel": "", "logFormat": "", "tls": {"hosts": []}})",
           "{" + hash + R"(, "dataDir": null, "mqtt": null, "tls": {"hosts": null, "cert": null}, "smtp": null})",
       }) {
    const std::string p = path("config.json");
    writeAll(p, body);
    auto cfg = LoadConfig(p);
    ASSERT_TRUE(cfg.has_value()) << body << ": " << cfg.error().Text();
    expectDefaults(*cfg);
    EXPECT_EQ(cfg->Auth.PasswordHash, kCheapHash);
    // An empty name here means that no password was generated in this load.
    EXPECT_EQ(cfg->InitialPasswordFile, "");
    // Nothing changed the administrator account, so the file is left as it was.
    EXPECT_EQ(readAll(p), body);
  }
}

TEST_F(ConfigTest, ReadsEveryKeyIgnoresUnknownOnesAndDropsThemOnWrite) {
  const std::string p = path("config.json");
  // The keys stand in a different order from the one used for writing, and "comment", "tls.extra",
  // "mqtt.ws" and "auth.role" are unknown, so the saved text below shows both the reordering and
  // the dropping.
  writeAll(p, std::string(R"({
  "comment": "not ours",
  "persistence": false,
  "logFormat": "json",
  "logLevel": "debug",
  "mqttAuth": {"backend": "csv", "csv": {"usersFile": "u.csv", "hashFormat": "bcrypt"}},
  "tls": {"hosts": ["example.org"], "selfSigned": false, "cert": "/etc/c.pem", "extra": 1},
  "web": {"tlsAddr": ":9443", "addr": ":9000"},
  "mqtt": {"tls": "", "tcp": "127.0.0.1:1884", "ws": ":9001"},
  "auth": {"passwordHash": ")") + kCheapHash + R"(", "username": "root", "role": "x"},
  "updateEndpoint": "https://updates.example.org/v1",
  "smtp": {"tls": "starttls", "host": "mail.example.org", "port": 587},
  "geoip": {"sources": {"arin": "http://mirror.local/arin"}},
  "dataDir": "d1"
})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const Config& c = *cfg;
  EXPECT_EQ(c.DataDir, "d1");
  EXPECT_EQ(c.Auth.Username, "root");
  EXPECT_EQ(c.Auth.PasswordHash, kCheapHash);
  EXPECT_EQ(c.MQTT.TCP, "127.0.0.1:1884");
  // An empty listener address is kept as given, unlike an empty dataDir, which takes its default.
  // An absent mqtt.tls would have become ":8883".
  EXPECT_EQ(c.MQTT.TLS, "");
  EXPECT_EQ(c.Web.Addr, ":9000");
  EXPECT_EQ(c.Web.TLSAddr, ":9443");
  EXPECT_EQ(c.TLS.Cert, "/etc/c.pem");
  // The file gives no key path, so it is derived from the data directory: "d1" gives "d1/key.pem".
  // The certificate path was given and stays.
  EXPECT_EQ(c.TLS.Key, "d1/key.pem");
  EXPECT_FALSE(c.TLS.SelfSigned);
  EXPECT_EQ(c.TLS.Hosts, std::vector<std::string>{"example.org"});
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.LogFormat, "json");
  EXPECT_FALSE(c.Persistence);
  EXPECT_EQ(c.UpdateEndpoint, "https://updates.example.org/v1");
  EXPECT_TRUE(c.SMTP && c.MQTTAuth);
  EXPECT_EQ(c.DatabasePath(), "d1/broker.db");
  EXPECT_EQ(c.GeoSources, (std::map<std::string, std::string>{{"arin", "http://mirror.local/arin"}}));

  // Loading alone would leave this file untouched, since its account needs no change, so the
  // rewrite is asked for here.
  ASSERT_TRUE(SaveConfig(p, c).has_value());
  // Known sections come out in a fixed order, while smtp and mqttAuth keep the order they were
  // read in: smtp still starts with "tls", then "host" and "port".
  EXPECT_EQ(readAll(p), std::string(R"({
  "dataDir": "d1",
  "auth": {
    "username": "root",
    "passwordHash": ")") + kCheapHash + R"("
  },
  "mqtt": {
    "tcp": "127.0.0.1:1884",
    "tls": ""
  },
  "web": {
    "addr": ":9000",
    "tlsAddr": ":9443"
  },
  "tls": {
    "cert": "/etc/c.pem",
    "key": "d1/key.pem",
    "selfSigned": false,
    "hosts": [
      "example.org"
    ]
  },
  "logLevel": "debug",
  "logFormat": "json",
  "persistence": false,
  "smtp": {
    "tls": "starttls",
    "host": "mail.example.org",
    "port": 587
  },
  "updateEndpoint": "https://updates.example.org/v1",
  "mqttAuth": {
    "backend": "csv",
    "csv": {
      "usersFile": "u.csv",
      "hashFormat": "bcrypt"
    }
  },
  "geoip": {
    "sources": {
      "arin": "http://mirror.local/arin"
    }
  }
}
)");
}

// What the file holds that is ignored is named, path and accepted values included; the file
// is still read as before.
TEST_F(ConfigTest, WarningsNameUnknownKeysAndValuesOutsideTheirSet) {
  // Added to each body so that loading neither generates a password nor rewrites the file.
  const std::string hash = std::string(R"("auth": {"passwordHash": ")") + kCheapHash + R"("})";
  struct Case {
    const char* name;
    std::string body;  // inside the top-level object, after the auth section
    // The complete list in order; an empty one demands that there are no warnings.
    std::vector<std::string> want;
  };
  // The first case also marks how deep the check goes: "smtp.anything" passes, as that section is
  // kept as read, while "geoip.source" in a later case is reported.
  const std::vector<Case> cases = {
      {"clean, sections kept as read hold their own keys",
       R"("dataDir": "d", "mqtt": {"tcp": ":1", "tls": ""}, "web": {"addr": "", "trustedProxies": []},
          "tls": {"hosts": ["h"]}, "logLevel": "warn", "logFormat": "json", "persistence": false,
          "limits": {"memoryBudget": 1}, "threads": {"network": 1}, "smtp": {"host": "m", "anything": 1},
          "mqttAuth": {"backend": "csv", "csv": {"usersFile": "u"}}, "geoip": {"sources": {"arin": "x"}},
          "updateEndpoint": "u", "durableAcks": true)",
       {}},
      {"unknown top-level key", R"("logLevl": "debug")", {R"(unknown key "logLevl" in the configuration is ignored)"}},
      {"unknown nested key", R"("mqtt": {"tpc": ":1"}, "geoip": {"source": {}})",
       {R"(unknown key "mqtt.tpc" in the configuration is ignored)",
        R"(unknown key "geoip.source" in the configuration is ignored)"}},
      {"bad level", R"("logLevel": "verbose")", {R"(logLevel "verbose" is not one of debug, info, warn, error: using info)"}},
      {"bad format", R"("logFormat": "yaml")", {R"(logFormat "yaml" is not one of text, json: using text)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("config.json");
    // The comma is added just for a body that has something in it, since a trailing comma would
    // not parse as JSON.
    writeAll(p, "{" + hash + (c.body.empty() ? "" : ", " + c.body) + "}");
    auto cfg = LoadConfig(p);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Warnings, c.want);
  }
  // The values are still read as today: an unknown level means info, an unknown format text.
  writeAll(path("config.json"), "{" + hash + R"(, "logLevel": "verbose", "logFormat": "yaml", "mqtt": {"tpc": "x"}})");
  auto cfg = LoadConfig(path("config.json"));
  ASSERT_TRUE(cfg.has_value());
  // The fallback shows in the logger built from the configuration. The misspelt "mqtt.tpc" leaves
  // the real key absent, so the TCP address keeps its default.
  EXPECT_EQ(newLogger(*cfg)->Level(), LogLevel::Info);
  EXPECT_FALSE(newLogger(*cfg)->JSON());
  EXPECT_EQ(cfg->MQTT.TCP, ":1883");
}

TEST_F(ConfigTest, ManyUnknownKeysGiveBoundedWarnings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so "k0" is the first key to be reported.
  for (int i = 0; i < 1000; ++i) doc["k" + std::to_string(i)] = i;
  const auto w = ConfigWarnings(doc);
  // Twenty keys are named one by one and a last line sums up the rest: 1000 - 20 = 980, so 21
  // lines in all.
  ASSERT_EQ(w.size(), 21u);
  EXPECT_EQ(w.front(), R"(unknown key "k0" in the configuration is ignored)");
  EXPECT_EQ(w.back(), "980 more unknown keys in the configuration are ignored");
}

TEST_F(ConfigTest, LogFlagOutsideItsSetIsNamed) {
  // The empty text gives no warning either. The second argument is the name the message starts
  // with, so a bad flag reads differently from a bad logLevel in the file.
  for (const char* ok : {"", "debug", "info", "warn", "error"}) EXPECT_FALSE(LogLevelWarning(ok, "-log")) << ok;
  EXPECT_EQ(LogLevelWarning("bogus", "-log"), R"(-log "bogus" is not one of debug, info, warn, error: using info)");
}

TEST_F(ConfigTest, RestartOnlyChangesNameListenersAndDataDirNotReloadedSettings) {
  // Both start out equal, so the differences are exactly the fields set on b below.
  Config a, b;
  b.DataDir = "elsewhere";
  b.MQTT.TCP = ":1884";
  b.Web.TLSAddr = ":8443";
  // Applied by a reload: not named.
  b.LogLevel = "debug";
  b.LogFormat = "json";
  b.TLS.Cert = "other.pem";
  b.MQTTAuth = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"backend", "csv"}});
  // The whole list is compared, so a reloadable setting that slipped in would fail the test, and
  // so would another order of names.
  EXPECT_EQ(RestartOnlyChanges(a, b), (std::vector<std::string>{"dataDir", "mqtt.tcp", "web.tlsAddr"}));
  EXPECT_TRUE(RestartOnlyChanges(a, a).empty());
}

TEST_F(ConfigTest, PlaintextPasswordIsHashedAndRemovedFromTheFile) {
  const std::string p = path("config.json");
  // The empty user name is part of the test: it must become "admin" in memory and in the rewritten
  // file.
  writeAll(p, R"({"auth": {"username": "", "password": "pä55 word"}, "dataDir": "d"})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Auth.Username, "admin");
  EXPECT_EQ(cfg->Auth.Password, "");
  EXPECT_EQ(cfg->InitialPasswordFile, "");
  // The hash is not known beforehand, so it is tested by verifying the password against it.
  EXPECT_TRUE(auth::VerifyPassword(cfg->Auth.PasswordHash, "pä55 word"));

  const std::string text = readAll(p);
  // The closing quote matters: with it the search does not hit "passwordHash", which has to be in
  // the file.
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  EXPECT_EQ(text.find("pä55"), std::string::npos);
  EXPECT_NE(text.find("\"passwordHash\": \"" + cfg->Auth.PasswordHash + "\""), std::string::npos);
  EXPECT_NE(text.find("\"username\": \"admin\""), std::string::npos);
  EXPECT_FALSE(exists(path("d")));  // no generated password when one was given
}

TEST_F(ConfigTest, PlaintextInPasswordHashIsWarnedAboutAndHashed) {
  const std::string p = path("config.json");
  // "letmein" does not have the form of a password hash, so it is taken as the password itself.
  writeAll(p, R"({"auth": {"passwordHash": "letmein"}})");
  ::testing::internal::CaptureStderr();
  auto cfg = LoadConfig(p);
  // The capture ends before the first assertion, so that a failure message is printed as usual and
  // not swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(err, "warning: " + p +
                     " has a plaintext value in auth.passwordHash; hashing it as the password. Put plaintext in "
                     "auth.password instead — it is hashed and cleared on start.\n");
  EXPECT_TRUE(auth::ValidHash(cfg->Auth.PasswordHash));
  EXPECT_TRUE(auth::VerifyPassword(cfg->Auth.PasswordHash, "letmein"));
  EXPECT_NE(readAll(p).find("\"passwordHash\": \"" + cfg->Auth.PasswordHash + "\""), std::string::npos);
  // The plaintext must leave the file here too, though it stood under the key that normally holds
  // the hash.
  EXPECT_EQ(readAll(p).find("letmein"), std::string::npos);
}

TEST_F(ConfigTest, InitialPasswordIsGeneratedOnceIntoAnOwnerOnlyFile) {
  const std::string p = path("config.json");
  // Neither a password nor a hash is given, which is the case where loading makes up a password.
  writeAll(p, R"({"dataDir": "var/qyl"})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const std::string file = "var/qyl/admin-password.txt";
  // The name stays relative, as dataDir is, and the checks below find it through path(), so the
  // test relies on the working directory being the test directory.
  EXPECT_EQ(cfg->InitialPasswordFile, file);
  EXPECT_EQ(modeOf(path("var")), 0700);
  EXPECT_EQ(modeOf(path("var/qyl")), 0700);
  EXPECT_EQ(modeOf(path(file)), 0600);

  std::string content = readAll(path(file));
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // The final line end is not part of the password and would make the verification below fail.
  const std::string password = content.substr(0, content.size() - 1);
  EXPECT_GE(password.size(), 16u);
  // Letters, digits, "-" and "_" are the whole alphabet, so the password needs no quoting or
  // escaping when it is copied.
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(auth::VerifyPassword(cfg->Auth.PasswordHash, password));
  const std::string text = readAll(p);
  EXPECT_NE(text.find(cfg->Auth.PasswordHash), std::string::npos);
  // The configuration gets the hash alone; the password itself stands just in its own file.
  EXPECT_EQ(text.find(password), std::string::npos);

  // The second start finds the hash and neither regenerates nor rewrites anything.
  auto again = LoadConfig(p);
  // The first load saved the hash, so this one has an account to work with. A new password here
  // would lock out whoever had read the first one.
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->InitialPasswordFile, "");
  EXPECT_EQ(again->Auth.PasswordHash, cfg->Auth.PasswordHash);
  EXPECT_EQ(readAll(path(file)), content);
  EXPECT_EQ(readAll(p), text);
}

// The memory bounds: absent keys keep the broker's defaults, given ones (0 included) replace
// them, and only the keys given are written back.
TEST_F(ConfigTest, LimitsOverrideOnlyTheBoundsGiven) {
  const std::string p = path("config.json");
  // Three bounds are given; maxOutgoingBytes and the pre-login budget are left out on purpose.
  writeAll(p, std::string(R"({"auth": {"passwordHash": ")") + kCheapHash +
                  R"("}, "limits": {"maxQueuedBytes": 1048576, "memoryBudget": 0, "maxConnectBytes": 4096}})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  broker::Options o;
  // Comparing with a fresh Options keeps the broker's default numbers out of this test.
  const broker::Options defaults;
  applyLimits(cfg->Limits, o);
  EXPECT_EQ(o.MaxQueuedBytes, 1048576);
  EXPECT_EQ(o.MaxOutgoingBytes, defaults.MaxOutgoingBytes);
  EXPECT_EQ(o.MemoryBudget, 0);
  // Shows that the 0 above came from the file. If the default were 0 as well, an ignored key would
  // look the same as an applied one.
  EXPECT_GT(defaults.MemoryBudget, 0);
  EXPECT_EQ(o.MaxConnectBytes, 4096u);
  EXPECT_EQ(o.PreLoginBudget, defaults.PreLoginBudget);

  ASSERT_TRUE(SaveConfig(p, *cfg));
  const auto doc = nlohmann::json::parse(readAll(p));
  EXPECT_EQ(doc["limits"],
            nlohmann::json::parse(R"({"maxQueuedBytes": 1048576, "memoryBudget": 0, "maxConnectBytes": 4096})"));
  // With no bound set the whole section is left out, so no empty "limits" object is written.
  cfg->Limits = {};
  ASSERT_TRUE(SaveConfig(p, *cfg));
  EXPECT_FALSE(nlohmann::json::parse(readAll(p)).contains("limits"));
}

// Thread counts: absent is 0 (sized from the CPUs), given ones are read and written back.
TEST_F(ConfigTest, ThreadCountsAreReadAndWrittenBack) {
  const std::string p = path("config.json");
  writeAll(p, std::string(R"({"auth": {"passwordHash": ")") + kCheapHash + R"("}, "threads": {"network": 3}})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Threads.Network, 3u);
  EXPECT_EQ(cfg->Threads.Hashing, 0u);
  // Changed in memory after loading, so the saved section must hold both the count from the file
  // and the new one.
  cfg->Threads.Hashing = 2;
  ASSERT_TRUE(SaveConfig(p, *cfg));
  EXPECT_EQ(nlohmann::json::parse(readAll(p))["threads"], nlohmann::json::parse(R"({"network": 3, "hashing": 2})"));
  // Counts of 0 are not written, and without any count the section disappears from the file.
  cfg->Threads = {};
  ASSERT_TRUE(SaveConfig(p, *cfg));
  EXPECT_FALSE(nlohmann::json::parse(readAll(p)).contains("threads"));
}

TEST_F(ConfigTest, LoadErrors) {
  const std::string p = path("config.json");
  // Texts that must not load, each with the start of its error. A prefix is enough because the
  // JSON parser adds its own details after it. A wrong type is reported with the dotted path of
  // its key; a number out of range, such as -1 or 100000 threads, gives the same kind of message.
  // The last two bodies meet the limits: 100000 nested arrays against 64 levels, and 5 × 1048576 =
  // 5242880 characters against 4194304 bytes, refused while reading and so before any parsing.
  struct Case {
    std::string body;
    std::string wantPrefix;
  } cases[] = {
      {"{", "app: parsing " + p + ": "},
      {"{} {}", "app: parsing " + p + ": "},
      {"[1]", "app: parsing " + p + ": json: cannot unmarshal array"},
      {R"({"persistence": "yes"})", "app: parsing " + p + ": json: cannot unmarshal string into persistence"},
      {R"({"auth": {"username": 5}})", "app: parsing " + p + ": json: cannot unmarshal number into auth.username"},
      {R"({"tls": {"hosts": ["a", 1]}})", "app: parsing " + p + ": json: cannot unmarshal number into tls.hosts"},
      {R"({"smtp": "mail.example.org"})", "app: parsing " + p + ": json: cannot unmarshal string into smtp"},
      {R"({"mqtt": []})", "app: parsing " + p + ": json: cannot unmarshal array into mqtt"},
      {R"({"limits": {"memoryBudget": -1}})", "app: parsing " + p + ": json: cannot unmarshal number into limits.memoryBudget"},
      {R"({"threads": {"network": -1}})", "app: parsing " + p + ": json: cannot unmarshal number into threads.network"},
      {R"({"threads": {"hashing": 100000}})", "app: parsing " + p + ": json: cannot unmarshal number into threads.hashing"},
      {R"({"threads": {"network": "4"}})", "app: parsing " + p + ": json: cannot unmarshal string into threads.network"},
      {R"({"limits": {"maxQueuedBytes": "64M"}})", "app: parsing " + p + ": json: cannot unmarshal string into limits.maxQueuedBytes"},
      {R"({"smtp": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "app: parsing " + p + ": nesting deeper than 64 levels"},
      {"{\"dataDir\": \"" + std::string(5 << 20, 'x') + "\"}",
       "app: reading " + p + ": file is larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    writeAll(p, c.body);
    auto cfg = LoadConfig(p);
    // Some bodies run to millions of characters, so a failure prints just the first 60.
    ASSERT_FALSE(cfg.has_value()) << c.body.substr(0, 60);
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(cfg.error().Text().rfind(c.wantPrefix, 0), 0u) << cfg.error().Text();
    EXPECT_EQ(readAll(p), c.body) << "a file that failed to load is never rewritten";
  }

  std::filesystem::create_directory(path("conf.d"));
  // The path exists, so it is not treated as a missing file to be created; the read fails instead.
  auto isDir = LoadConfig(path("conf.d"));
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Text(), "app: reading " + path("conf.d") + ": Is a directory");
}

TEST_F(ConfigTest, SaveErrors) {
  Config cfg;
  // This Config did not come from LoadConfig, so its defaults are filled in here. It is then
  // valid, and the failures below come from the paths.
  normalise(cfg);

  // A directory cannot be made below a regular file, whoever we are.
  writeAll(path("plainfile"), "x");
  auto st = SaveConfig(path("plainfile/sub/config.json"), cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "app: creating " + path("plainfile/sub") + ": Not a directory");

  // The temporary name taken by a directory: open fails for root too.
  std::filesystem::create_directory(path("config.json.tmp"));
  st = SaveConfig(path("config.json"), cfg);
  ASSERT_FALSE(st.has_value());
  // The verb in the message names the step that failed: creating the directory, writing the
  // temporary file, or replacing the target.
  EXPECT_EQ(st.error().Text(), "app: writing " + path("config.json.tmp") + ": Is a directory");
  EXPECT_FALSE(exists(path("config.json")));

  // A target that is a directory: the rename fails and the temporary file is removed.
  std::filesystem::create_directories(path("target.json/inner"));
  st = SaveConfig(path("target.json"), cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "app: replacing " + path("target.json") + ": Is a directory");
  EXPECT_FALSE(exists(path("target.json.tmp")));

  // Texts that are not UTF-8 cannot be written as JSON.
  Config bad = cfg;
  // The bytes 0xFF and 0xFE do not occur in UTF-8. Encoding comes before any file is opened, so
  // not even a temporary file is left.
  bad.DataDir = "\xff\xfe";
  st = SaveConfig(path("bad.json"), bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("app: encoding config: ", 0), 0u) << st.error().Text();
  EXPECT_FALSE(exists(path("bad.json")));
  EXPECT_FALSE(exists(path("bad.json.tmp")));
}

// A directory where no file can be created stops start-up with the write error.
TEST_F(ConfigTest, UnwritableDirectoryStopsLoading) {
  // Start-up path with a change to save: the plaintext password must be hashed and written.
  std::filesystem::create_directory(path("ro"));
  writeAll(path("ro/config.json"), R"({"auth": {"password": "pw"}})");
  std::filesystem::create_directory(path("ro/config.json.tmp"));
  auto cfg = LoadConfig(path("ro/config.json"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "app: writing " + path("ro/config.json.tmp") + ": Is a directory");
  // The plaintext is still there because the new text goes to the temporary file first; the
  // original is replaced by the rename, which was not reached.
  EXPECT_EQ(readAll(path("ro/config.json")), R"({"auth": {"password": "pw"}})");

  // A generated password whose hash could not be saved would not work: its file goes too.
  std::filesystem::create_directory(path("gen"));
  // With no account given, the password file is written to gen/data before the configuration is
  // saved, and that save then fails.
  writeAll(path("gen/config.json"), R"({"dataDir": "gen/data"})");
  std::filesystem::create_directory(path("gen/config.json.tmp"));
  auto gen = LoadConfig(path("gen/config.json"));
  ASSERT_FALSE(gen.has_value());
  EXPECT_EQ(gen.error().Text(), "app: writing " + path("gen/config.json.tmp") + ": Is a directory");
  // The data directory made on the way stays; just the password file is taken back.
  EXPECT_TRUE(exists(path("gen/data")));
  EXPECT_FALSE(exists(path("gen/data/admin-password.txt")));

  // A truly read-only directory. Mode bits do not stop root, so as root use sysfs, whose
  // directories refuse new files to everyone.
  std::string dir;
  // Mode 0500 lets the owner list and enter the directory but not create files in it.
  if (::geteuid() != 0) {
    dir = path("ro2");
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0500);
  } else {
    dir = "/sys";
    // A negative mode means that the path does not exist, so sysfs is not mounted and this part is
    // skipped.
    if (modeOf("/sys/kernel") < 0) GTEST_SKIP() << "no sysfs here to stand for a read-only directory";
  }
  const std::string p = dir + "/qyl-test-config.json";
  // The file is missing, so loading tries to create it and fails at the temporary name.
  auto ro = LoadConfig(p);
  ASSERT_FALSE(ro.has_value());
  // The reason given by the system differs between the two directories, so the comparison stops
  // before it.
  EXPECT_EQ(ro.error().Text().rfind("app: writing " + p + ".tmp: ", 0), 0u) << ro.error().Text();
  EXPECT_FALSE(exists(p));
}

TEST_F(ConfigTest, StoreUpdateKeepsMemoryAndFileInStep) {
  const std::string p = path("config.json");
  writeAll(p, std::string(R"({"auth": {"passwordHash": ")") + kCheapHash + R"("}})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value());
  configStore store(*cfg);

  // Update applies the change and saves the result to the path the configuration was loaded from;
  // both sides are checked.
  ASSERT_TRUE(store.Update([](Config& c) { c.LogLevel = "warn"; }).has_value());
  EXPECT_EQ(store.Snapshot().LogLevel, "warn");
  EXPECT_NE(readAll(p).find("\"logLevel\": \"warn\""), std::string::npos);

  const std::string before = readAll(p);
  // From here on a save fails at its first step, before the configuration file is touched.
  std::filesystem::create_directory(p + ".tmp");
  auto st = store.Update([](Config& c) { c.LogLevel = "error"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "app: writing " + p + ".tmp: Is a directory");
  // The refused change to "error" must not show in memory either. Otherwise the program would run
  // with a setting that is lost at the next start.
  EXPECT_EQ(store.Snapshot().LogLevel, "warn");
  EXPECT_EQ(readAll(p), before);
}

}  // namespace
}  // namespace qyl::app
