// A temporary folder for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/fs.h"
#include "base/text.h"

namespace kestrov::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      auto dir = std::filesystem::temp_directory_path() / ("kestrov-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(dir, ec)) path_ = base::Utf8Path(dir);
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
#endif
  }
  ~TempDir() {
    std::error_code ec;
    // Give back write permission that a test may have taken away.
    for (auto it = std::filesystem::recursive_directory_iterator(base::FsPath(path_), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(base::FsPath(path_), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
#ifdef _WIN32
    const wchar_t* old = _wgetenv(Wide(name_).c_str());
    had_ = old != nullptr;
    if (had_) old_ = base::Utf8Path(std::filesystem::path(old));
#else
    const char* old = std::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
#endif
    Set(value);
  }
  ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  static std::wstring Wide(const std::string& utf8) {
    std::u16string w = base::ToUTF16(utf8);
    return std::wstring(w.begin(), w.end());
  }
#endif
  void Set(const char* value) {
#ifdef _WIN32
    _wputenv_s(Wide(name_).c_str(), value ? Wide(value).c_str() : L"");
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// The regular files under dir, at any depth.
inline size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(base::FsPath(dir), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

}  // namespace kestrov::testing
