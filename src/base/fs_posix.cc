// The file primitives over POSIX calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/io.h"

namespace kestrov::base {

namespace {
FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  // Widened to 64 bits before multiplying, so a narrow time_t cannot overflow. 2 s and 5 ns become
  // 2,000,000,005.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}
}  // namespace

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  return FromStat(st);
}

Result<FileInfo> StatFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", errno);
  return FromStat(st);
}

Result<int> OpenFd(const std::string& path, unsigned flags, unsigned mode) {
  // Set in the open call itself, so a child started by another thread cannot inherit the
  // descriptor in between.
  int oflags = O_CLOEXEC;
  oflags |= (flags & kOpenWrite) ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  int fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
  if (fd < 0) return ErrnoError("open " + path, errno);
  // A folder opens for reading on POSIX; callers want files.
  if (!(flags & kOpenWrite)) {
    struct stat st;
    // Opening a folder for writing already fails with EISDIR in the system call, so just the read
    // case needs this check. The descriptor is closed before the error returns.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return ErrnoError("open " + path, EISDIR);
    }
  }
  return fd;
}

// Not repeated after EINTR: on Linux the descriptor is already released, and a second close could
// hit one that another thread has just opened.
Error CloseFd(int fd) {
  if (::close(fd) != 0) return ErrnoError("close", errno);
  return {};
}

Result<size_t> ReadFd(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    // A signal that arrives before any byte was read gives EINTR; the same read is simply
    // repeated.
    if (errno != EINTR) return ErrnoError("read", errno);
  }
}

Error WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    // The system may take less than it was given: if 4 of 10 bytes are written, the view shrinks
    // to the last 6 and the loop goes on.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SyncFd(int fd) {
  if (::fsync(fd) != 0) return ErrnoError("sync", errno);
  return {};
}

Error ChmodFd(int fd, unsigned mode) {
  // Unlike the mode passed to open, this one is not narrowed by the umask, which is how
  // WriteFileMode gets the exact mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return ErrnoError("chmod", errno);
  return {};
}

Error ChmodPath(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return ErrnoError("chmod " + path, errno);
  return {};
}

Error MakeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return ErrnoError("mkdir " + path, errno);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
  return {};
}

Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
  return {};
}

Error AtomicReplace(const std::string& from, const std::string& to) {
  // Both paths must be on the same file system, or rename fails with EXDEV. To outlast a crash,
  // the source needs SyncFd before this call and its folder SyncDir after it.
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from, errno);
  return {};
}

void SyncDir(const std::string& dir) {
  // Best effort: a folder that cannot be opened or synced is passed over, as there is no result to
  // report it in.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return ErrnoError("realpath " + path, errno);
  return std::string(buf);
}

int ArchiveReadOpenPath(void* a, const std::string& path, size_t block_size) {
  return archive_read_open_filename(static_cast<archive*>(a), path.c_str(), block_size);
}

std::string ArchiveEntryPath(void* entry) {
  auto* e = static_cast<archive_entry*>(entry);
  const char* n = archive_entry_pathname_utf8(e);
  // The UTF-8 form is null when the stored name cannot be converted; the raw bytes are then better
  // than no name.
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

void SetArchiveEntryPath(void* entry, const std::string& utf8) {
  archive_entry_set_pathname_utf8(static_cast<archive_entry*>(entry), utf8.c_str());
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

bool ProcessAlive(int64_t pid) {
  // kill gives zero and negative ids a meaning of their own (process groups), and a larger value
  // would be cut by the cast: 4294967297 would become process 1.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and just checks the target. EPERM means that the process exists but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace kestrov::base
