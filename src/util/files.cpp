/*
 * Wraps POSIX file calls so that failures come back as errno values instead of exceptions or a
 * global to inspect. WriteFileAtomic builds on WriteFileSynced and DirOf: the content reaches the
 * disk under a temporary name, is renamed into place, and then the directory is synced. That order
 * must stay.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qyl {

std::string ErrnoText(int e) { return std::generic_category().message(e); }

// Works up to the nearest existing ancestor, then creates downwards. For a new "a/b/" the parent
// is "a/b", made first; mkdir of "a/b/" itself then reports EEXIST, which counts as success.
int MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (int e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // made meanwhile
    return e;
  }
  return 0;
}

int ReadFileLimited(const std::string& path, std::size_t limit, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past limit; a file of exactly limit bytes
    // passes. After an error out keeps what was read so far.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      err = EFBIG;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

std::string DirOf(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().lexically_normal().string();
  // Normalising can leave a trailing slash ("a/." becomes "a/"); the size check keeps the root "/"
  // whole.
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "." : d;
}

int WriteFileSynced(const std::string& path, std::string_view content, mode_t mode, bool* opened) {
  if (opened) *opened = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  if (opened) *opened = true;
  // A leftover file keeps its old mode through O_CREAT; the content may be secret.
  int e = ::fchmod(fd, mode) == 0 ? 0 : errno;
  // write may take only part of the content, so off advances by what was written; EINTR retries
  // from the same offset.
  for (std::size_t off = 0; e == 0 && off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno != EINTR) e = errno;
      continue;
    }
    off += static_cast<std::size_t>(n);
  }
  // Without the data on disk before the rename, a power loss can leave an empty file behind.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) ::unlink(path.c_str());
  return e;
}

std::optional<AtomicWriteFailure> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  using Step = AtomicWriteFailure::Step;
  // The temporary name is fixed, so writers of the same path must take turns.
  const std::string tmp = path + ".tmp";
  int e = WriteFileSynced(tmp, content, mode);
  if (e != 0) return AtomicWriteFailure{Step::Write, e};
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return AtomicWriteFailure{Step::Replace, e};
  }
  // The rename itself is durable only once the directory is.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) e = errno;
  if (dfd >= 0) ::close(dfd);
  // At this step path already holds the new content; only its survival of a power loss is
  // uncertain.
  if (e != 0) return AtomicWriteFailure{Step::SyncDir, e};
  return std::nullopt;
}

}  // namespace qyl
