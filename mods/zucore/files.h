// Files with zu::Error results over the project's atomic writer (common/file_atomic.h).
//   std::string text;
//   if (auto e = zu::ReadFile("/etc/vor.json", text)) ...   // "open /etc/vor.json: no such file or directory"
//   if (auto e = zu::WriteFileAtomic(path, text, 0644)) ...
//   if (auto e = zu::WriteSecretFileAtomic(path, text)) ...  // pass phrases, keys: always 0600
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "zucore/error.h"

namespace zu {

// Reads a whole file (at most `max_size` bytes).  Errors in Go's os form; kind NotFound
// for a missing file.
Error ReadFile(const std::string& path, std::string& out, size_t max_size = 16u << 20);

// Replaces the file atomically; an existing file keeps mode and owner, a new one gets
// `new_mode`; missing parent directories are made 0755.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

// WriteFileAtomic for a file that holds a secret: mode 0600 on every write, also when the
// existing file was looser (it is narrowed before the new contents are written).
Error WriteSecretFileAtomic(const std::string& path, std::string_view data);

}  // namespace zu
