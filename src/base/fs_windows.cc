// The file primitives over the Windows API, with wide paths at every call.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"

namespace kestrov::base {

namespace {

// wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one to one, surrogate pairs
// included.
std::wstring Wide(const std::string& path) {
  std::u16string w = ToUTF16(path);
  return std::wstring(w.begin(), w.end());
}

// Several Windows codes share one errno value, and a code not listed becomes EIO. EISDIR is not
// produced here; OpenFd chooses it by itself.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
  }
}

// Reads the thread's last error, which a later API call may overwrite. Where CloseHandle comes in
// between, the code is saved first and passed to ErrnoOf directly.
Error LastError(std::string_view what) { return ErrnoError(what, ErrnoOf(GetLastError())); }

// 100-ns intervals since 1601 to nanoseconds since 1970.
int64_t UnixNanos(FILETIME ft) {
  // The high half is widened before the shift, or its bits would be lost. A time one second after
  // 1970 is 116444736010000000; the difference of 10,000,000 times 100 gives 1,000,000,000 ns.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<int64_t>(t) - 116444736000000000LL) * 100;
}

FileInfo FromAttributes(DWORD attrs, uint64_t size, FILETIME mtime) {
  FileInfo info;
  info.is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_dir && !(attrs & FILE_ATTRIBUTE_DEVICE);
  // A folder's size has no meaning here and is reported as 0.
  info.size = info.is_dir ? 0 : static_cast<int64_t>(size);
  info.mtime_ns = UnixNanos(mtime);
  return info;
}

// The descriptor still owns this handle, so callers must not close it.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A sharing violation lasts as long as another program (a virus scanner,
// an indexer, Explorer's preview) holds the file: try again for a while.
template <typename F>
BOOL RetryShared(F&& f) {
  // Up to 41 calls with 40 sleeps of 50 ms between them, so about two seconds at most. f must
  // leave its reason in the last error when it fails. Access denied is retried as well, because a
  // file waiting to be deleted reports that; a lasting refusal therefore takes the full time.
  for (int i = 0;; ++i) {
    if (f()) return TRUE;
    DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_LOCK_VIOLATION) ||
        i >= 40) {
      // Set again so that the caller's GetLastError sees the code of f's last failure.
      SetLastError(e);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Asking for attributes alone
// avoids most sharing conflicts with programs that hold the file.
Result<FileInfo> StatPath(const std::string& path) {
  // Follows links: open the target itself and ask it.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Some files (in use by the system) cannot be opened even for their
    // attributes; the folder listing still knows them.
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A missing path comes through here too, and it is this second call's error that is reported.
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
      return LastError("stat " + path);
    return FromAttributes(data.dwFileAttributes,
                          (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                          data.ftLastWriteTime);
  }
  BY_HANDLE_FILE_INFORMATION bh;
  BOOL ok = GetFileInformationByHandle(h, &bh);
  // Saved before CloseHandle, which may change it.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return ErrnoError("stat " + path, ErrnoOf(e));
  return FromAttributes(bh.dwFileAttributes,
                        (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow,
                        bh.ftLastWriteTime);
}

Result<FileInfo> StatFd(int fd) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(HandleOf(fd), &bh)) return LastError("stat");
  return FromAttributes(bh.dwFileAttributes,
                        (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow,
                        bh.ftLastWriteTime);
}

Result<int> OpenFd(const std::string& path, unsigned flags, unsigned) {
  DWORD access = (flags & kOpenWrite) ? GENERIC_WRITE : GENERIC_READ;
  // With the append right in place of general write access, the system puts each write at the end
  // of the file, wherever the file position is.
  if (flags & kOpenAppend) access = FILE_APPEND_DATA | SYNCHRONIZE;
  DWORD disposition = OPEN_EXISTING;
  // The order of these tests matters: exclusive comes before truncate, so a request with both
  // fails on an existing file and does not empty it.
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  std::wstring wpath = Wide(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  BOOL ok = RetryShared([&] {
    h = CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TRUE;
    // Opening a folder as a file says "access denied": say what it is.
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      DWORD attrs = GetFileAttributesW(wpath.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        // This code is not one that RetryShared repeats, so opening a folder fails at once and not
        // after two seconds.
        SetLastError(ERROR_DIRECTORY);
      }
    }
    return FALSE;
  });
  if (!ok) {
    DWORD e = GetLastError();
    // ErrnoOf would turn ERROR_DIRECTORY into ENOTDIR, but here it means that the path is a
    // folder.
    return ErrnoError("open " + path, e == ERROR_DIRECTORY ? EISDIR : ErrnoOf(e));
  }
  // Binary mode stops the C runtime from changing line ends and from taking 0x1A as the end of the
  // file.
  int crt = _O_BINARY | _O_NOINHERIT;
  if (!(flags & kOpenWrite)) crt |= _O_RDONLY;
  if (flags & kOpenAppend) crt |= _O_APPEND;
  // On success the descriptor owns the handle and _close releases both; on failure the handle is
  // still ours to close.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    CloseHandle(h);
    return ErrnoError("open " + path, EMFILE);
  }
  return fd;
}

Error CloseFd(int fd) {
  if (_close(fd) != 0) return ErrnoError("close", errno);
  return {};
}

Result<size_t> ReadFd(int fd, void* buf, size_t n) {
  // _read returns an int, so one call is limited to 1 GiB. A request for 3 GiB is cut to that, and
  // the caller reads on as after any short read.
  unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  int r = _read(fd, buf, chunk);
  if (r < 0) return ErrnoError("read", errno);
  return static_cast<size_t>(r);
}

Error WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    // The same limit per call, but here the loop finishes the job: 2.5 GiB go out as 1, 1 and 0.5.
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = _write(fd, data.data(), chunk);
    if (n < 0) return ErrnoError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SyncFd(int fd) {
  if (!FlushFileBuffers(HandleOf(fd))) return LastError("sync");
  return {};
}

Error ChmodFd(int, unsigned) { return {}; }
Error ChmodPath(const std::string&, unsigned) { return {}; }

Error MakeDir(const std::string& path, unsigned) {
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr)) return LastError("mkdir " + path);
  return {};
}

Error RemoveFile(const std::string& path) {
  std::wstring w = Wide(path);
  // DeleteFileW sets the last error and RetryShared keeps it, so LastError reports the final try.
  if (!RetryShared([&] { return DeleteFileW(w.c_str()); })) return LastError("remove " + path);
  return {};
}

Error RemoveDir(const std::string& path) {
  std::wstring w = Wide(path);
  if (!RetryShared([&] { return RemoveDirectoryW(w.c_str()); })) return LastError("remove " + path);
  return {};
}

Error AtomicReplace(const std::string& from, const std::string& to) {
  std::wstring f = Wide(from), t = Wide(to);
  if (!RetryShared([&] {
        // Write-through makes the call wait until the move is on the disk, which is why SyncDir
        // has nothing to do. Copying is not allowed by these flags, so a move to another volume
        // fails; a copy would not be one step.
        return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      })) {
    return LastError("rename " + from);
  }
  return {};
}

void SyncDir(const std::string&) {}

Result<std::string> RealPath(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("realpath " + path);
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // On success the result is the length without the terminator; when the buffer is too small it is
  // the size needed, terminator included. With 260 units and a path of 300, the first call gives
  // 301, the buffer grows to 302 and the second call gives 300.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  DWORD e = GetLastError();
  CloseHandle(h);
  if (n == 0) return ErrnoError("realpath " + path, ErrnoOf(e));
  buf.resize(n);
  // \\?\C:\x → C:/x ; \\?\UNC\server\share → //server/share
  std::u16string u(buf.begin(), buf.end());
  // The UNC prefix is tested first because it also begins with the shorter one. Its 8 characters
  // are replaced by two backslashes.
  if (u.starts_with(u"\\\\?\\UNC\\")) {
    u = u"\\\\" + u.substr(8);
  } else if (u.starts_with(u"\\\\?\\")) {
    u = u.substr(4);
  }
  std::string out = FromUTF16(u);
  for (char& c : out) {
    // Works byte by byte, since in UTF-8 no part of a longer character equals a backslash.
    if (c == '\\') c = '/';
  }
  return out;
}

int ArchiveReadOpenPath(void* a, const std::string& path, size_t block_size) {
  return archive_read_open_filename_w(static_cast<archive*>(a), Wide(path).c_str(), block_size);
}

std::string ArchiveEntryPath(void* entry) {
  auto* e = static_cast<archive_entry*>(entry);
  if (const wchar_t* w = archive_entry_pathname_w(e)) {
    std::wstring_view v(w);
    return FromUTF16(std::u16string(v.begin(), v.end()));
  }
  // A name kept only in its narrow form (nothing to convert).
  const char* n = archive_entry_pathname(e);
  return n ? n : "";
}

void SetArchiveEntryPath(void* entry, const std::string& utf8) {
  // The copying form is needed: the wide string is a temporary that ends with this statement.
  archive_entry_copy_pathname_w(static_cast<archive_entry*>(entry), Wide(utf8).c_str());
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessAlive(int64_t pid) {
  // A larger value would be cut to 32 bits by the cast: 4294967300 would ask about process 4.
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied means that there is such a process, but it may not be opened.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process handle is signalled once the process has ended, and it can still be opened while
  // others hold it. A wait of zero that times out means it is running.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace kestrov::base
