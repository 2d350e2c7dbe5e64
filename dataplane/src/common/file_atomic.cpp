/*
 * Replaces a file's content in one step and reads a file up to a size limit. A write fills a
 * temporary file beside the target, gives it its owner and mode, syncs it and renames it over the
 * target, so readers see the old content or the new and never a part. The two public writers
 * differ only in where mode and owner come from. Failures return -1 with errno set.
 */
#include "common/file_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vor {
namespace {

int fail(std::string* err, const std::string& what) {
  // Building the message may change errno, so it is saved first and put back for the caller.
  int e = errno;
  if (err) *err = what + ": " + std::strerror(e);
  errno = e;
  return -1;
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  // For example, a.txt gives ".", /a gives "/" and /a/b gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int dir_create_all(const std::string& dir, mode_t mode) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  std::string parent = dir_of(dir);
  // Parents are made first. The comparison ends the recursion at "/" and ".", which are their own
  // parents.
  if (parent != dir && dir_create_all(parent, mode) != 0) return -1;
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EEXIST) return -1;
    // Made meanwhile by another writer: its mode is that writer's.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  ::chmod(dir.c_str(), mode);  // mkdir's mode passes through the umask
  return 0;
}

namespace {

// keep_old: an existing file's mode and owner pass to the new one (else `mode` and `gid`).
int write_atomic(const std::string& path, std::string_view data, mode_t mode, gid_t gid, bool keep_old,
                 std::string* err) {
  std::string dir = dir_of(path);
  if (dir_create_all(dir) != 0) return fail(err, "create directory " + dir);

  struct stat old;
  bool exists = keep_old && ::stat(path.c_str(), &old) == 0;
  // Staying in the target's directory keeps both names on one filesystem, which rename needs.
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(err, "create temporary file for " + path);

  auto abandon = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    return fail(err, what);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = ::write(fd, data.data() + done, data.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return abandon("write " + path);
    }
    // write may take fewer bytes than asked, so the loop goes on from the new offset.
    done += static_cast<size_t>(k);
  }
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return abandon("chown " + path);
  if (!keep_old && gid != static_cast<gid_t>(-1))
    if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0) return abandon("chown " + path);
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd, exists ? (old.st_mode & 07777) : mode) != 0) return abandon("chmod " + path);
  // Synced before the rename, so that after a crash the name does not lead to data that never
  // reached the disk.
  if (::fsync(fd) != 0) return abandon("fsync " + path);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(err, "close " + path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail(err, "rename to " + path);
  }
  // Syncing the directory makes the rename itself lasting. The new content is already in place, so
  // a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

int file_write_atomic(const std::string& path, std::string_view data, mode_t new_mode, std::string* err) {
  return write_atomic(path, data, new_mode, static_cast<gid_t>(-1), true, err);
}

int file_write_atomic_exact(const std::string& path, std::string_view data, mode_t mode, gid_t gid,
                            std::string* err) {
  return write_atomic(path, data, mode, gid, false, err);
}

int file_read_all(const std::string& path, std::string& out, size_t max_size, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err, "open " + path);
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      return fail(err, "read " + path);
    }
    if (k == 0) break;
    // Checked before the append, so out never exceeds max_size; a file of exactly max_size bytes
    // passes. On failure out keeps what was read so far.
    if (out.size() + static_cast<size_t>(k) > max_size) {
      ::close(fd);
      errno = EFBIG;
      return fail(err, "read " + path);
    }
    out.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  return 0;
}

}  // namespace vor
