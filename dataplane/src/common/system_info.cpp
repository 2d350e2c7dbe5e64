/*
 * Collects processor count, memory, root file system size and kernel version into one SystemInfo,
 * stopping at the first source that cannot be read. The global construct call fills g_system_info
 * this way or ends the process, so code that reads the global has to run after it. Validity is a
 * separate check, stricter than a successful read.
 */
#include "common/system_info.h"

#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_atomic.h"

SystemInfo g_system_info;

int kernel_version_code_from_str(const char* release, uint32_t* code) {
  unsigned major, minor, patch;
  // All three numbers are required and whatever follows is ignored: "6.1.0-13-amd64" gives 6, 1, 0
  // and the code 393472, while "6.1" is refused.
  if (std::sscanf(release, "%u.%u.%u", &major, &minor, &patch) != 3) return -1;
  *code = kernel_version_code_make(major, minor, patch);
  return 0;
}

int system_info_get(SystemInfo* info, const SystemInfoSources& src, char* error_str, size_t n) {
  // Filled locally and copied out at the very end, so a failure leaves the caller's structure as
  // it was.
  SystemInfo out{};
  long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  // An unknown count becomes 0 and does not fail the read; system_info_is_valid rejects it later.
  out.cpu_processor_num = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;

  std::string meminfo, err;
  if (vor::file_read_all(src.meminfo_path, meminfo, 1 << 20, &err) != 0) {
    std::snprintf(error_str, n, "get meminfo failed: ret %d", -1);
    return -1;
  }
  // The MemTotal line, at most 64 bytes of it.
  char line[64] = {0};
  size_t at = meminfo.find("MemTotal");
  if (at != std::string::npos) {
    size_t end = meminfo.find('\n', at);
    std::string l = meminfo.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::snprintf(line, sizeof line, "%s", l.c_str());
  }
  unsigned long kb = 0;
  // The blank in the format matches a run of any length. "MemTotal:       16384000 kB" gives
  // 16384000, which the shift by 10 below turns into 16000 MiB.
  int ret = std::sscanf(line, "MemTotal: %lu kB", &kb);
  if (ret != 1) {
    std::snprintf(error_str, n, "sscanf meminfo failed: buf \"%s\", ret %d", line, ret);
    return -1;
  }
  out.memory_size_MiB = kb >> 10;

  struct statfs sf;
  if (::statfs(src.rootfs_path.c_str(), &sf) != 0) {
    int e = errno;
    std::snprintf(error_str, n, "statfs failed: ret %d, errno %u:%s\n", -1, static_cast<unsigned>(e), std::strerror(e));
    return -1;
  }
  uint64_t bytes = static_cast<uint64_t>(sf.f_blocks) * static_cast<uint64_t>(sf.f_bsize);
  // Anything under 1 MiB would be shifted down to 0, the value system_info_is_valid treats as
  // missing.
  if (bytes < (1u << 20)) {
    std::snprintf(error_str, n, "rootfs size too small: rootfs_size_bytes %" PRIu64 "\n", bytes);
    return -1;
  }
  out.rootfs_size_MiB = static_cast<size_t>(bytes >> 20);

  std::string release = src.kernel_release;
  if (release.empty()) {
    struct utsname u;
    if (::uname(&u) != 0) {
      std::snprintf(error_str, n, "uname failed: ret %d", -1);
      return -1;
    }
    release = u.release;
  }
  if (kernel_version_code_from_str(release.c_str(), &out.kernel_version_code) != 0) {
    std::snprintf(error_str, n, "kernel version \"%s\" unreadable", release.c_str());
    return -1;
  }
  *info = out;
  return 0;
}

void system_info_global_construct(const SystemInfoSources& src) {
  char err[256] = {0};
  if (system_info_get(&g_system_info, src, err, sizeof err) != 0) {
    std::printf("system_info_get failed: error %s\n", err);
    std::fflush(stdout);
    std::exit(1);
  }
}

bool system_info_is_valid(const SystemInfo* info) {
  return info && info->cpu_processor_num >= 1 && info->cpu_processor_num <= 1024 && info->memory_size_MiB != 0 &&
         info->rootfs_size_MiB != 0 && info->kernel_version_code != 0;
}
