// Atomic file replacement shared by every program: a reader of the path sees either the
// old or the new contents, never a mix, and a failed write leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vor {

// Writes `data` to a temporary file in the directory of `path`, flushes it to disk and
// renames it over `path`.  An existing file keeps its mode and owner; a new one gets
// `new_mode` (exactly, regardless of the umask).  Missing parent directories are created
// with mode 0755.  Returns 0, or -1 with a message in `*err` (when given).
int file_write_atomic(const std::string& path, std::string_view data, mode_t new_mode,
                      std::string* err = nullptr);

// Same, but the new file never takes anything from one already at `path`: it always gets
// exactly `mode` and, when `gid` is not (gid_t)-1, that group (owner: the caller).  A link
// at `path` is replaced by the rename itself and never written through.  For files whose
// access rights matter more than what an earlier file had (secrets, keys).
int file_write_atomic_exact(const std::string& path, std::string_view data, mode_t mode, gid_t gid,
                            std::string* err = nullptr);

// Creates `dir` and its missing parents with mode 0755 (a directory that exists, or that
// another writer makes meanwhile, keeps its mode).  Returns 0 or -1 (errno kept).
int dir_create_all(const std::string& dir, mode_t mode = 0755);

// Reads a whole file.  Returns 0, or -1 with a message in `*err`; a file larger than
// `max_size` is refused.
int file_read_all(const std::string& path, std::string& out, size_t max_size, std::string* err = nullptr);

}  // namespace vor
