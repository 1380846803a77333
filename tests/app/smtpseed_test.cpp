// config.json's "smtp" section seeding the mail settings of a fresh settings document.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "app/smtpseed.hpp"

namespace qyl::app {
namespace {

TEST(SplitScheme, LowerCasesTheScheme) {
  auto s = splitScheme("SMTPS://mail.example.com");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.scheme, "smtps");
  EXPECT_EQ(s.rest, "mail.example.com");
  s = splitScheme("mail.example.com");
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.rest, "mail.example.com");
}

class SeedSMTP : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-seed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto st = store::Store::Open(dir_ + "/users.json");
    ASSERT_TRUE(st);
    store_ = *st;
  }
  void TearDown() override {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  store::SMTPSettings seed(nlohmann::ordered_json section) {
    seedSMTP(&section, *store_, log_);
    return store_->SMTP();
  }
  std::string dir_;
  std::shared_ptr<store::Store> store_;
  std::ostringstream out_;
  Logger log_{LogLevel::Debug, false, &out_};
};

TEST_F(SeedSMTP, SchemesChooseTheTLSMode) {
  struct tc {
    std::string host, mode, wantHost, wantMode;
  } cases[] = {
      {"SMTPS://mail.example.com", "", "mail.example.com", "tls"},
      {"ssl://mail.example.com", "", "mail.example.com", "tls"},
      {"smtp://mail.example.com", "", "mail.example.com", "starttls"},
      {"smtps://mail.example.com", "none", "mail.example.com", "none"},
      {"mail.example.com", "", "mail.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto m = seed({{"host", c.host}, {"port", 465}, {"from", "b@example.com"}, {"tlsMode", c.mode}});
    EXPECT_EQ(m.Host, c.wantHost);
    EXPECT_EQ(m.TLSMode, c.wantMode);
    EXPECT_EQ(m.Port, 465);
  }
}

TEST_F(SeedSMTP, EnabledMailIsKeptAndBadSectionsAreRefused) {
  auto bad = seed({{"enabled", true}, {"host", "h.example.com"}, {"from", "a@example.com\r\nBcc: x@example.com"}, {"tlsMode", "tls"}});
  EXPECT_EQ(bad.Host, "");
  EXPECT_NE(out_.str().find("applying config SMTP"), std::string::npos);
  auto m = seed({{"enabled", true}, {"host", "first.example.com"}, {"from", "a@example.com"}, {"tlsMode", "tls"}});
  EXPECT_EQ(m.Host, "first.example.com");
  m = seed({{"enabled", true}, {"host", "second.example.com"}, {"from", "a@example.com"}, {"tlsMode", "tls"}});
  EXPECT_EQ(m.Host, "first.example.com");
  EXPECT_NE(out_.str().find("config SMTP skipped: mail is already configured"), std::string::npos);
}

}  // namespace
}  // namespace qyl::app
