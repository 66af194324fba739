// Opening windows, links and folders on a Linux desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "platform/platform.h"

namespace kestrov::platform {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The full path of an executable found on PATH, or empty.
std::string FindOnPath(std::string_view name) {
  std::string path = Env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the current folder.
    std::string full = end > start ? path.substr(start, end - start) : std::string(1, '.');
    full += '/';
    full += name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    start = end + 1;
  }
  return "";
}

// Starts program with args in a new session, detached from this process (it
// is adopted by init, so no zombie is left), with its output discarded. Fails
// when the program cannot be started.
base::Error SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return base::Error::New(fmt::format("无法打开 {}（参数含有空字符）", program));
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::Error::New(fmt::format("无法打开 {}：/dev/null 不可用", program));
  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return base::Error::New(fmt::format("无法打开 {}：{}", program, std::strerror(e)));
  }
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return base::Error::New(fmt::format("无法打开 {}：{}", program, std::strerror(e)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error::New(fmt::format("无法打开 {}（无法创建进程）", program));
  }
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    return base::Error::New(fmt::format("无法打开 {}：{}", program, std::strerror(exec_errno)));
  }
  return {};
}

constexpr std::string_view kBrowsers[] = {
    "microsoft-edge",  "microsoft-edge-stable", "google-chrome",
    "google-chrome-stable", "chromium",         "chromium-browser",
};

}  // namespace

bool HasDisplay() { return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty(); }

std::optional<WindowBounds> windowBounds() { return std::nullopt; }

base::Error OpenWindow(std::string_view address) {
  for (std::string_view name : kBrowsers) {
    std::string program = FindOnPath(name);
    if (program.empty()) continue;
    std::string profile;
    if (auto cache = UserCacheDir(); cache.ok()) {
      // Each browser build keeps a profile of its own: they do not share one.
      std::string leaf = name.starts_with("microsoft-edge") ? "Edge" : std::string(name);
      profile = *cache + "/Kestrovan Center/" + leaf;
    }
    if (!SpawnDetached(program, WindowArgs(address, profile, windowBounds()))) return {};
  }
  return OpenExternal(address);
}

base::Error OpenExternal(std::string_view target) {
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    return base::Error::New(fmt::format("无法打开 {}（找不到 xdg-open）", target));
  }
  return SpawnDetached(opener, {std::string(target)});
}

base::Error OpenFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error::New(fmt::format("{}：{}", path, base::FileErrorReason(errno)));
  }
  if (S_ISDIR(st.st_mode)) return OpenExternal(path);
  // A file: its folder (the desktop opener cannot select the file).
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return OpenExternal(dir);
}

}  // namespace kestrov::platform
