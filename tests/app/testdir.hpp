// A fresh temporary directory that is also the working directory for the test's duration, so
// relative data directories stay inside it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qyl::app::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (!oldCwd_.empty()) (void)::chdir(oldCwd_.c_str());
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  static std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void writeAll(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }
  // Permission bits of a file or directory, or -1.
  static int modeOf(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  std::string dir_;
  std::string oldCwd_;
};

// openssl kdf PBKDF2 (OpenSSL 3.0 command line), 1000 iterations, for "correct horse": a valid
// stored hash that is cheap to check.
inline constexpr const char* kCheapHash = "pbkdf2-sha256$1000$ABEiM0RVZneImaq7zN3u/w$TFgFUmhoyRWky6Q9dexrCg";
inline constexpr const char* kCheapHashPassword = "correct horse";

}  // namespace qyl::app::testing
