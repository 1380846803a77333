// A fresh database file in a temporary directory, with a raw second connection for looking at
// (and damaging) rows behind the object's back.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persist/sqlite.hpp"

namespace qyl::persist::testing {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-persist-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/broker.db";
    reopen();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Closes (writing everything queued) and opens the file again.
  void reopen() {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    auto db = SQLite::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    db_->SetFailureHandler([this](const broker::WriteFailure& f) {
      std::lock_guard lk(failMu_);
      failures_.push_back(f);
    });
  }

  // Runs SQL on a separate connection; returns the rows as "a|b|c" texts.
  std::vector<std::string> raw(const std::string& sql) {
    db_->Sync();
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &c), SQLITE_OK);
    sqlite3_busy_timeout(c, 5000);
    std::vector<std::string> rows;
    char* err = nullptr;
    auto cb = [](void* out, int n, char** vals, char**) {
      std::string row;
      for (int k = 0; k < n; ++k) {
        if (k) row.push_back('|');
        row.append(vals[k] ? vals[k] : "NULL");
      }
      static_cast<std::vector<std::string>*>(out)->push_back(row);
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(c, sql.c_str(), cb, &rows, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
    return rows;
  }

  std::vector<broker::WriteFailure> failures() {
    std::lock_guard lk(failMu_);
    return failures_;
  }

  std::string dir_, path_;
  std::shared_ptr<SQLite> db_;
  std::mutex failMu_;
  std::vector<broker::WriteFailure> failures_;
};

}  // namespace qyl::persist::testing
