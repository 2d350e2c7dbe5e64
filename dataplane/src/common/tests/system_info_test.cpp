/*
 * Checks how the machine facts (processor count, memory and root file system size, kernel version
 * code) are gathered, converted and judged. The failure cases go through SystemInfoSources, which
 * redirects one input at a time to a temporary file, a missing path or a made-up release string,
 * and then compare the return code and the error text. The last case expects the process to end,
 * so it runs as a death test in a child.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/system_info.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;

namespace {

using vortest::TempDir;

TEST(SystemInfo, ReadsTheRunningMachine) {
  SystemInfo info{};
  char err[256] = "";
  ASSERT_EQ(system_info_get(&info, {}, err, sizeof err), 0) << err;
  EXPECT_TRUE(system_info_is_valid(&info));
  EXPECT_EQ(info.cpu_processor_num, static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_GT(info.memory_size_MiB, 0u);
  EXPECT_GT(info.rootfs_size_MiB, 0u);
  system_info_global_construct();
  EXPECT_TRUE(system_info_is_valid(&g_system_info));
}

TEST(SystemInfo, KernelVersionCodes) {
  struct {
    const char* text;
    int rc;
    uint32_t code;
  } cases[] = {
      {"6.1.0-18-amd64", 0, (6u << 16) | (1u << 8) | 0},
      {"5.10.300", 0, (5u << 16) | (10u << 8) | 255},  // patch capped at 255
      {"4.19.255-x", 0, (4u << 16) | (19u << 8) | 255},
      {"5.10", -1, 0},
      {"linux", -1, 0},
  };
  for (const auto& c : cases) {
    // Starting from 0 lets the rows with rc -1 also show that a refused text yields no partial
    // code.
    uint32_t code = 0;
    EXPECT_EQ(kernel_version_code_from_str(c.text, &code), c.rc) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
  EXPECT_EQ(kernel_version_code_make(5, 10, 0), 0x050a00u);
}

TEST(SystemInfo, MemoryAndFailures) {
  TempDir d;
  fs::path mem = d / "meminfo";
  // MemTotal is deliberately not the first line, so it has to be searched for; 2097152 kB / 1024
  // gives the 2048 MiB expected below.
  std::ofstream(mem) << "MemFree:  100 kB\nMemTotal:        2097152 kB\nBuffers: 1 kB\n";
  SystemInfo info{};
  char err[256] = "";
  SystemInfoSources src;
  src.meminfo_path = mem.string();
  src.kernel_release = "5.15.2";
  ASSERT_EQ(system_info_get(&info, src, err, sizeof err), 0) << err;
  EXPECT_EQ(info.memory_size_MiB, 2048u);
  EXPECT_EQ(info.kernel_version_code, kernel_version_code_make(5, 15, 2));

  // Opening the stream again truncates the file, so MemTotal is gone and the error quotes an empty
  // buffer.
  std::ofstream(mem) << "MemFree: 100 kB\n";
  EXPECT_EQ(system_info_get(&info, src, err, sizeof err), -1);
  EXPECT_STREQ(err, "sscanf meminfo failed: buf \"\", ret -1");
  src.meminfo_path = d / "none";
  EXPECT_EQ(system_info_get(&info, src, err, sizeof err), -1);
  EXPECT_STREQ(err, "get meminfo failed: ret -1");
  // Each source is put back to a working one before the next is broken, so every error comes from
  // the source under test.
  src.meminfo_path = "/proc/meminfo";
  src.rootfs_path = d / "none";
  EXPECT_EQ(system_info_get(&info, src, err, sizeof err), -1);
  EXPECT_EQ(std::string(err).rfind("statfs failed: ret -1, errno 2:", 0), 0u) << err;
  src.rootfs_path = "/";
  src.kernel_release = "x.y";
  EXPECT_EQ(system_info_get(&info, src, err, sizeof err), -1);

  SystemInfo bad{};
  EXPECT_FALSE(system_info_is_valid(nullptr));
  EXPECT_FALSE(system_info_is_valid(&bad));
  bad = {1025, 1, 1, 1};
  EXPECT_FALSE(system_info_is_valid(&bad));
  bad = {1024, 1, 1, 1};
  EXPECT_TRUE(system_info_is_valid(&bad));
}

// A root file system under 1 MiB stops the start with status 1 (a 512 KiB tmpfs in a
// private mount namespace of the dying child stands in for it).
TEST(SystemInfoDeathTest, TinyRootFileSystemEndsTheProcess) {
  TempDir d;
  std::string dir = d.path();
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") != 0)
          std::exit(7);
        SystemInfoSources src;
        src.rootfs_path = dir;
        system_info_global_construct(src);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
