// Files and folders by UTF-8 path, one implementation per system
// (fs_posix.cc, fs_windows.cc). Failures carry an ErrnoDetail with a POSIX
// errno value (Windows error codes are mapped to the nearest one), so that
// callers test for "not found" or "exists" the same way everywhere.
//
// Descriptors are C runtime file descriptors on both systems. On Windows
// files are opened in binary mode and shared for reading, writing and
// deletion, so that a virus scanner or Explorer holding one open does not
// stop the program's next replace of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrov::base {

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// Creates path and its missing parents with the given mode; existing
// folders are left as they are.
Error MkdirAll(const std::string& path, unsigned mode);
// True when err (anywhere in its tree) is an errno of ENOENT.
bool IsNotExist(const Error& err);
// True when err (anywhere in its tree) is an errno of EEXIST.
bool IsExist(const Error& err);
// The first errno value in err's tree, or 0.
int ErrnoCode(const Error& err);
// Writes data to path directly (no temporary file), creating or replacing
// it with exactly the given mode.
Error WriteFileMode(const std::string& path, std::string_view data, unsigned mode);
// The reason of a file-system errno in words for the user ("文件不存在",
// "没有权限"); the system's own text for the rarer ones.
std::string FileErrorReason(int code);

// The last element of a path ("a/b.zip" → "b.zip"; either slash).
std::string BaseName(std::string_view path);

// dir + "/" + name, without doubling a separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// --- Primitives -------------------------------------------------------------

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // since the Unix epoch
};
// What path names (links followed). Fails with ENOENT when nothing is there.
Result<FileInfo> StatPath(const std::string& path);
Result<FileInfo> StatFd(int fd);
// True when something (a file, folder or link) is at path.
bool PathExists(const std::string& path);

enum OpenFlag : unsigned {
  kOpenRead = 0,           // read only
  kOpenWrite = 1u << 0,    // write only
  kOpenCreate = 1u << 1,   // create when missing
  kOpenExclusive = 1u << 2,  // with kOpenCreate: fail with EEXIST when present
  kOpenTruncate = 1u << 3,
  kOpenAppend = 1u << 4,
};
// Opens a file (never a folder); the descriptor is not inherited by child
// processes. mode is the POSIX mode of a new file (narrowed by the umask).
Result<int> OpenFd(const std::string& path, unsigned flags, unsigned mode = 0644);
Error CloseFd(int fd);
// Reads up to n bytes; 0 at the end.
Result<size_t> ReadFd(int fd, void* buf, size_t n);
// Writes all of data.
Error WriteFd(int fd, std::string_view data);
// Flushes the file's data to the disk.
Error SyncFd(int fd);
// Sets the POSIX mode (on Windows there is nothing to set: no-op).
Error ChmodFd(int fd, unsigned mode);
Error ChmodPath(const std::string& path, unsigned mode);

// Creates one folder; fails with EEXIST when something is already there.
Error MakeDir(const std::string& path, unsigned mode);
Error RemoveFile(const std::string& path);
// Removes an empty folder.
Error RemoveDir(const std::string& path);
// Removes a file or a folder with all it holds; nothing there is no error.
Error RemoveAll(const std::string& path);
// Puts from in the place of to in one step: a reader sees the old file or
// the new one, never a mix, also after a crash. On Windows a sharing
// violation (another program holding the target open) is retried for a
// short while before it fails.
Error AtomicReplace(const std::string& from, const std::string& to);
// Makes a folder's entries durable (POSIX: fsync of the folder; Windows:
// nothing, the replace is written through).
void SyncDir(const std::string& dir);
// The canonical absolute path with links resolved; fails when path does
// not exist.
Result<std::string> RealPath(const std::string& path);
// This process's id.
int64_t ProcessId();
// Whether a process of that id runs now (one the system will not say
// anything about counts as running).
bool ProcessAlive(int64_t pid);

// Creates a new file of a random name (prefix, random letters, suffix) in
// the system's folder for temporary files, open for writing, readable by
// the owner only.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix);

// Opens path for reading with libarchive (a struct archive*), with the
// system's form of the name; libarchive's own return code.
int ArchiveReadOpenPath(void* archive, const std::string& path, size_t block_size);

// A libarchive entry's (a struct archive_entry*) path name as UTF-8, empty
// when it has none, and setting it from UTF-8. libarchive's narrow forms go
// through the C runtime's locale, which on Windows loses every name beyond
// Latin-1; these go through its wide forms there. Zip writers take the
// option hdrcharset=UTF-8 so that the names are stored as UTF-8.
std::string ArchiveEntryPath(void* entry);
void SetArchiveEntryPath(void* entry, const std::string& utf8);

// std::filesystem paths from and to UTF-8 text, the same on every system.
std::filesystem::path FsPath(std::string_view utf8);
std::string Utf8Path(const std::filesystem::path& p);

}  // namespace kestrov::base
