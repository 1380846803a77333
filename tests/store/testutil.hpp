// A temporary data directory per test, file helpers, a settable clock and a store opened with
// cheap password hashing.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/testdir.hpp"
#include "ok.hpp"
#include "store/store.hpp"

namespace qyl::store::testing {

// A clock that moves only when told to; starts at a fixed instant.
class ManualClock {
 public:
  Time Now() const { return Time{} + std::chrono::nanoseconds(ns_.load()); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::seconds(1'780'000'000)).count()};
};

class StoreTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = dir_ + "/data/users.json";
  }

  // Cheap hashes, the manual clock and a short flush period unless a test says otherwise.
  OpenOptions options(std::chrono::milliseconds flush = std::chrono::milliseconds(100)) {
    OpenOptions o;
    o.flushPeriod = flush;
    o.hashIterations = auth::kMinHashIterations;
    o.now = [this] { return clock_.Now(); };
    return o;
  }
  std::shared_ptr<Store> open(OpenOptions o) {
    auto s = Store::Open(file_, std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Store> open() { return open(options()); }

  void writeDoc(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    writeAll(file_, text);
  }
  nlohmann::json fileJSON() const { return nlohmann::json::parse(readAll(file_)); }

  std::string file_;
  ManualClock clock_;
};

}  // namespace qyl::store::testing
