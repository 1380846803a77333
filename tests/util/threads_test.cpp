/*
 * Checks how many CPUs the process may use and how a thread is named. Quota texts are first parsed
 * directly; the Cgroup fixture then lays out a cgroup tree in a temporary directory and points
 * CgroupSources at it, so CgroupCPULimit and UsableCPUs read those files instead of the machine's.
 * Tests that change the affinity or a thread name do so on a thread of their own and join it
 * before reading the results.
 */
#include "util/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(QuotaCPUs, Lines) {
  // The quota is divided by the period and rounded up: 150000 / 100000 is 1.5, so 2, and 1 /
  // 100000 still gives 1. No limit, a zero on either side or malformed text gives nullopt.
  struct Case {
    const char* text;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2u}, {"200000 100000", 2u}, {"50000 100000", 1u},
      {"1 100000", 1u},               {"0 100000", std::nullopt}, {"100000 0", std::nullopt}, {"", std::nullopt},
      {"100000", std::nullopt},       {"abc 100000", std::nullopt}, {"-1 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qyl::QuotaCPUs(c.text), c.want) << c.text;
  EXPECT_EQ(qyl::QuotaCPUsV1("250000\n", "100000\n"), 3u);
  EXPECT_EQ(qyl::QuotaCPUsV1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(qyl::QuotaCPUsV1("x", "100000"), std::nullopt);
}

class Cgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place, so it gets the string's own buffer.
    std::string tmpl = (fs::temp_directory_path() / "qyl-cg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    src_.selfCgroup = dir_ + "/self";
    src_.root = dir_ + "/cg";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::string dir_;
  qyl::CgroupSources src_;
};

TEST_F(Cgroup, V2QuotaOfTheProcessAndItsParents) {
  write("self", "0::/app/broker\n");
  write("cg/app/broker/cpu.max", "max 100000\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), std::nullopt);
  // The process's own group says max, yet its parent's 1.5 CPUs still bind it.
  write("cg/app/cpu.max", "150000 100000\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), 2u);
  // The tightest level wins.
  write("cg/app/broker/cpu.max", "50000 100000\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), 1u);
  EXPECT_EQ(qyl::UsableCPUs(src_), 1u);
}

TEST_F(Cgroup, V2PathNotUnderTheMountReadsTheRoot) {
  write("self", "0::/../elsewhere\n");
  write("cg/cpu.max", "300000 100000\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), 3u);
}

TEST_F(Cgroup, V1Quota) {
  // The controllers are listed here as cpuacct,cpu while the directory is cpu,cpuacct, so the
  // order of the names must not matter.
  write("self", "4:memory:/x\n2:cpuacct,cpu:/job\n0::/\n");
  write("cg/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n");
  write("cg/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), 3u);
  write("cg/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), std::nullopt);
}

TEST_F(Cgroup, MissingOrBadFiles) {
  EXPECT_EQ(qyl::CgroupCPULimit(src_), std::nullopt);  // no /proc/self/cgroup
  write("self", "garbage\n1:cpu:/a\n0::/b\n");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), std::nullopt);  // no quota files
  write("cg/b/cpu.max", "nonsense");
  EXPECT_EQ(qyl::CgroupCPULimit(src_), std::nullopt);
  // Without a quota the affinity mask decides.
  EXPECT_EQ(qyl::UsableCPUs(src_), qyl::AffinityCPUs().value());
}

// The affinity mask is per thread and inherited; a thread of its own keeps the test's mask intact.
TEST(UsableCPUs, FollowTheAffinityMask) {
  qyl::CgroupSources none{"/nonexistent/cgroup", "/nonexistent"};
  auto all = qyl::AffinityCPUs();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(qyl::UsableCPUs(none), *all);
  std::optional<unsigned> pinned;
  unsigned usable = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    // CPU 0 may be outside the allowed set, so pin to the first one that is in it.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    pinned = qyl::AffinityCPUs();
    usable = qyl::UsableCPUs(none);
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(usable, 1u);
}

TEST(NameThisThread, CutsToTheKernelLimit) {
  std::string got;
  std::thread t([&] {
    qyl::NameThisThread("a-name-longer-than-fifteen");
    char buf[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof(buf)), 0);
    got = buf;
  });
  t.join();
  // Linux thread names hold 16 bytes with the terminator, which leaves these 15 characters.
  EXPECT_EQ(got, "a-name-longer-t");
}

}  // namespace
