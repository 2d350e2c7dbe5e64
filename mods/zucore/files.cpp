#include "zucore/files.h"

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

}  // namespace zu
