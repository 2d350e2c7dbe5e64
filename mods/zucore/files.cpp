#include "zucore/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/file_atomic.h"

namespace zu {

Error ReadFile(const std::string& path, std::string& out, size_t max_size) {
  std::string msg;
  if (vor::file_read_all(path, out, max_size, &msg) != 0) {
    int e = errno;
    bool opening = msg.rfind("open ", 0) == 0;
    return ErrnoError(opening ? "open" : "read", path, e);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  std::string msg;
  if (vor::file_write_atomic(path, data, new_mode, &msg) != 0) {
    int e = errno;
    return Error::New(msg.empty() ? ErrnoError("write", path, e).text() : msg,
                      e == ENOENT ? ErrKind::NotFound : ErrKind::Other);
  }
  return {};
}

Error WriteSecretFileAtomic(const std::string& path, std::string_view data) {
  // The atomic writer keeps an existing file's mode: narrow it first, so neither the old
  // nor the new contents are ever readable by others.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0) return ErrnoError("chmod", path, errno);
  }
  return WriteFileAtomic(path, data, 0600);
}

}  // namespace zu
