#include "app/credentials.hpp"

#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "testdir.hpp"

namespace qyl::app {
namespace {

using testing::kCheapHash;
using testing::kCheapHashPassword;

class CredentialsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    cfgPath_ = path("config.json");
    writeAll(cfgPath_, std::string(R"({"auth": {"username": "boss", "passwordHash": ")") + kCheapHash + R"("}})");
    auto cfg = LoadConfig(cfgPath_);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    store_ = std::make_unique<configStore>(*cfg);
    creds_ = std::make_unique<Credentials>(*store_, cfg->Auth.Username, cfg->Auth.PasswordHash);
  }

  // The hash the file holds now.
  std::string fileHash() {
    auto cfg = LoadConfig(cfgPath_);
    return cfg ? cfg->Auth.PasswordHash : "";
  }

  std::string cfgPath_;
  std::unique_ptr<configStore> store_;
  std::unique_ptr<Credentials> creds_;
};

TEST_F(CredentialsTest, SetPasswordReplacesTheHashInMemoryAndFile) {
  EXPECT_EQ(creds_->Username(), "boss");
  EXPECT_TRUE(creds_->VerifyPassword(kCheapHashPassword));
  EXPECT_FALSE(creds_->VerifyPassword("correct horse "));

  ASSERT_TRUE(creds_->SetPassword("n3w-secret").has_value());
  EXPECT_TRUE(creds_->VerifyPassword("n3w-secret"));
  EXPECT_FALSE(creds_->VerifyPassword(kCheapHashPassword));
  const std::string h = fileHash();
  EXPECT_EQ(h, store_->Snapshot().Auth.PasswordHash);
  EXPECT_EQ(h.rfind("pbkdf2-sha256$210000$", 0), 0u);
  EXPECT_NE(readAll(cfgPath_).find("\"username\": \"boss\""), std::string::npos);
}

TEST_F(CredentialsTest, FailedChangeKeepsTheOldPassword) {
  const std::string before = readAll(cfgPath_);
  auto empty = creds_->SetPassword("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(auth::ErrEmptyPassword()));

  std::filesystem::create_directory(cfgPath_ + ".tmp");
  auto st = creds_->SetPassword("other");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "app: writing " + cfgPath_ + ".tmp: Is a directory");
  EXPECT_TRUE(creds_->VerifyPassword(kCheapHashPassword));
  EXPECT_EQ(store_->Snapshot().Auth.PasswordHash, kCheapHash);
  EXPECT_EQ(readAll(cfgPath_), before);
}

}  // namespace
}  // namespace qyl::app
