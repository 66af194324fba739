/*
 * Builds whole-file reads and writes, folder trees and temporary files from the per-system
 * primitives, with std::filesystem for the rest. A failure travels up as an Error tree, and the
 * errno searches here let MkdirAll and CreateTempFile tell "already there" from a real failure.
 * Paths are UTF-8 strings with either slash, converted where the standard library needs its own
 * path type. The functions share no state between calls.
 */
#include "base/fs.h"

#include <cerrno>
#include <cstring>

#include "base/ids.h"
#include "base/io.h"

namespace kestrov::base {

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFd(path, kOpenRead);
  if (!fd.ok()) return fd.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ReadFd(*fd, buf, sizeof buf);
    if (!n.ok()) {
      (void)CloseFd(*fd);
      // ReadFd knows just a descriptor, so the path is added here; an error from OpenFd already
      // names it.
      return Wrap(n.error(), path + "：");
    }
    // A short read is not the end of the file; a count of 0 is.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)CloseFd(*fd);
  return out;
}

Error MkdirAll(const std::string& path, unsigned mode) {
  if (auto st = StatPath(path); st.ok()) {
    if (st->is_dir) return {};
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  // Parents are made first, from the top down. For "a/b/" the recursion makes "a" and "a/b", then
  // MakeDir on "a/b/" fails with EEXIST and the check below turns that into success.
  size_t slash = path.find_last_of("/\\");
  // Stop at the root ("/", "C:/", "\\server\share" are not made).
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    TRY(MkdirAll(path.substr(0, slash), mode));
  }
  Error err = MakeDir(path, mode);
  // Another thread or process may have made it meanwhile.
  if (err && IsExist(err)) {
    if (auto st = StatPath(path); st.ok() && st->is_dir) return {};
  }
  return err;
}

Error WriteFileMode(const std::string& path, std::string_view data, unsigned mode) {
  auto fd = OpenFd(path, kOpenWrite | kOpenCreate | kOpenTruncate, mode);
  if (!fd.ok()) return fd.error();
  // An existing file keeps its mode through the truncation, and the umask
  // narrows a new one.
  (void)ChmodFd(*fd, mode);
  Error e = WriteFd(*fd, data);
  Error c = CloseFd(*fd);
  // A close can report a write that failed late, so its error counts, but an earlier write error
  // is the one kept.
  if (!e && c) e = Wrap(c, path + "：");
  return e;
}

namespace {
bool HasErrno(const Error& err, int code) {
  if (!err) return false;
  if (const auto* d = dynamic_cast<const ErrnoDetail*>(err.Detail()); d && d->code == code)
    return true;
  // A different code on this node does not end the search: with EACCES here and ENOENT in a cause,
  // IsNotExist is true while ErrnoCode gives EACCES.
  for (const Error& c : err.Causes()) {
    if (HasErrno(c, code)) return true;
  }
  return false;
}
}  // namespace

int ErrnoCode(const Error& err) {
  if (!err) return 0;
  if (const auto* d = dynamic_cast<const ErrnoDetail*>(err.Detail())) return d->code;
  for (const Error& c : err.Causes()) {
    if (int code = ErrnoCode(c)) return code;
  }
  return 0;
}

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }
bool IsExist(const Error& err) { return HasErrno(err, EEXIST); }

bool PathExists(const std::string& path) { return StatPath(path).ok(); }

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // One character is left in place above, so "/" and "///" both give "/" and not an empty name.
  if (path.size() == 1 && (path[0] == '/' || path[0] == '\\')) return std::string(path);
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, which keeps the result relative: "" and "b" give "b".
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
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
    case EBUSY: return "文件正被其他程序占用";
    default: return std::strerror(code);
  }
}

std::filesystem::path FsPath(std::string_view utf8) {
  // The char8_t view marks the bytes as UTF-8; plain char would be read in the system's narrow
  // encoding.
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8Path(const std::filesystem::path& p) {
  // The generic form uses forward slashes on Windows too.
  std::u8string s = p.generic_u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return ErrnoError("temporary folder", ec.value());
  for (int attempt = 0;; ++attempt) {
    uint8_t r[6];
    RandomBytes(r);
    std::string name = std::string(prefix) + HexEncode(r) + std::string(suffix);
    std::string path = JoinPath(Utf8Path(dir), name);
    // Exclusive creation checks for the name and takes it in one step, so two processes cannot get
    // the same file.
    auto fd = OpenFd(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0600);
    if (fd.ok()) return TempFile{*fd, path};
    // Just a name collision is worth another try, with new random bytes; attempts 0 to 20 make 21
    // tries at most.
    if (!IsExist(fd.error()) || attempt >= 20) return fd.error();
  }
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(FsPath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ErrnoError("remove " + path, ec.value());
  return {};
}

}  // namespace kestrov::base
