// Host metrics from prepared proc files, and the cache.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sysinfo/sysinfo.hpp"

namespace qyl::sysinfo::testing {
namespace {

// Gives hand-written proc files to the readers and to a Collector, so that every expected figure
// can be worked out on paper. Each test has its own temporary directory, and writing a name again
// replaces that file. The second test uses this to move the CPU counters between samples.
class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyl-sys-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

TEST_F(SysinfoTest, Readers) {
  auto stat = write("stat", "cpu0 1 1 1 1 1\ncpu  100 5 50 800 20 1 2 x 0 0\nintr 1\n");
  cpuTimes c = readCPU(stat);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.total, 978u);  // the unparsable field is skipped
  // Idle 800 and I/O wait 20 are not busy time, which leaves 158. The cpu0 line before the totals
  // is passed over.
  EXPECT_EQ(c.busy, 978u - 820u);
  EXPECT_FALSE(readCPU(write("nostat", "cpu0 1 2 3\n")).ok);
  EXPECT_FALSE(readCPU(dir_ + "/missing").ok);

  auto mem = readMemory(write("meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB\n"));
  ASSERT_TRUE(mem.ok);
  EXPECT_EQ(mem.total, 1024000u);
  EXPECT_EQ(mem.used, 750u * 1024);
  auto noAvail = readMemory(write("meminfo2", "MemTotal: 1000 kB\nMemFree: 10 kB\n"));
  // Without MemAvailable all memory counts as used; MemFree is no substitute.
  EXPECT_EQ(noAvail.used, noAvail.total);
  auto over = readMemory(write("meminfo3", "MemTotal: 1000 kB\nMemAvailable: 5000 kB\n"));
  // More available than total gives 0 and does not wrap around.
  EXPECT_EQ(over.used, 0u);

  // The second field counts pages, here 7.
  EXPECT_EQ(processMemory(write("statm", "100 7 3 1 0 5 0\n")), 7u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(processMemory(write("statm2", "garbage")), 0u);
  auto disk = readDisk(dir_);
  EXPECT_TRUE(disk.ok);
  EXPECT_LE(disk.used, disk.total);
}

TEST_F(SysinfoTest, SamplesAreCachedAndCPULoadIsADifference) {
  Sources src{write("stat", "cpu  100 0 0 900 0\n"), write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n"),
              write("statm", "1 2\n")};
  Collector col("", src);
  // The collector read 100 busy of 1000 when it was built; now it is 150 of 1100.
  write("stat", "cpu  150 0 0 950 0\n");  // 50 busy of 100
  Snapshot a = col.Sample();
  EXPECT_TRUE(a.CPUAvailable);
  EXPECT_DOUBLE_EQ(a.CPUPercent, 50.0);
  EXPECT_EQ(a.MemUsed, 512000u);
  EXPECT_EQ(a.DiskPath, "");
  EXPECT_GT(a.DiskTotal, 0u) << "an empty data directory measures the current one";
  write("stat", "cpu  150 0 0 1050 0\n");
  Snapshot b = col.Sample();
  EXPECT_EQ(b.Taken, a.Taken) << "within the cache period";
  EXPECT_DOUBLE_EQ(b.CPUPercent, 50.0);
  std::this_thread::sleep_for(Collector::kCacheFor + std::chrono::milliseconds(50));
  Snapshot c = col.Sample();
  EXPECT_NE(c.Taken, a.Taken);
  // 100 more ticks, all of them idle.
  EXPECT_DOUBLE_EQ(c.CPUPercent, 0.0);

  // Missing files give zeros and no failure.
  Collector none("", Sources{dir_ + "/x", dir_ + "/y", dir_ + "/z"});
  Snapshot n = none.Sample();
  EXPECT_FALSE(n.CPUAvailable);
  EXPECT_EQ(n.CPUPercent, 0.0);
  EXPECT_EQ(n.MemTotal, 0u);
  EXPECT_EQ(n.ProcessMem, 0u);
}

}  // namespace
}  // namespace qyl::sysinfo::testing
