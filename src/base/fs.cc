#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace kestrov::base {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return ErrnoError("read " + path, saved);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    TRY(MkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int saved = errno;
    // Another thread or process may have made it meanwhile.
    if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path, saved);
  }
  return {};
}

Error WriteFileMode(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return ErrnoError("open " + path, errno);
  // An existing file keeps its mode through O_TRUNC, and the umask narrows a new one.
  ::fchmod(fd, static_cast<mode_t>(mode));
  FdWriter w(fd);
  Error e = w.Write(data);
  if (::close(fd) != 0 && !e) e = ErrnoError("close " + path, errno);
  return e;
}

namespace {
bool HasErrno(const Error& err, int code) {
  if (!err) return false;
  if (const auto* d = dynamic_cast<const ErrnoDetail*>(err.Detail()); d && d->code == code)
    return true;
  for (const Error& c : err.Causes()) {
    if (HasErrno(c, code)) return true;
  }
  return false;
}
}  // namespace

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string FileErrorReason(int code) {
  switch (code) {
    case ENOENT: return "文件或文件夹不存在";
    case EACCES:
    case EPERM: return "没有权限";
    case EISDIR: return "这是一个文件夹，不是文件";
    case ENOTDIR: return "路径中有一部分是文件，不是文件夹";
    case EROFS: return "所在的磁盘是只读的";
    case ENOSPC: return "磁盘空间已满";
    case EEXIST: return "已经存在";
    default: return std::strerror(code);
  }
}

}  // namespace kestrov::base
