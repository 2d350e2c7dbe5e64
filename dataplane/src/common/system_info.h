// What the data plane knows of its machine, read once at start and used to size defaults
// (worker count, log file size, packet buffers, the packet I/O method).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SystemInfo {
  uint32_t cpu_processor_num;
  size_t memory_size_MiB;
  size_t rootfs_size_MiB;
  uint32_t kernel_version_code;  // major << 16 | minor << 8 | min(patch, 255)
};

extern SystemInfo g_system_info;

// Where the facts come from; tests point them elsewhere.
struct SystemInfoSources {
  std::string meminfo_path = "/proc/meminfo";
  std::string rootfs_path = "/";
  std::string kernel_release;  // empty: the running kernel's release (uname)
};

// Fills `info`.  Returns 0, or -1 with the reason in `error_str` (cut to `n` bytes).
int system_info_get(SystemInfo* info, const SystemInfoSources& src, char* error_str, size_t n);

// Fills g_system_info; on failure prints "system_info_get failed: error %s" to standard
// output and ends the process with status 1.
void system_info_global_construct(const SystemInfoSources& src = {});

// Info set, 1 to 1024 processors, non-zero sizes and kernel version.
bool system_info_is_valid(const SystemInfo* info);

// "%u.%u.%u" at the start of a kernel release text to its version code; 0 or -1.
int kernel_version_code_from_str(const char* release, uint32_t* code);

// The version code of major.minor.patch.
constexpr uint32_t kernel_version_code_make(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major << 16) + (minor << 8) + (patch > 255 ? 255 : patch);
}
