/*
 * Works out the user's configuration, cache, home and documents folders as path strings; it
 * neither creates them nor checks that they exist. Configuration and cache share one lookup by
 * environment variable. The documents lookup needs the home folder, and tries the configuration
 * folder only to find a file that may name another place.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/platform.h"

namespace kestrov::platform {

namespace {
// An unset variable and an empty one both give "", so callers need only test for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An XDG base folder: the variable when set (it must be absolute), else
// $HOME joined with fallback.
base::Result<std::string> XdgDir(const char* var, std::string_view fallback) {
  std::string dir = Env(var);
  if (!dir.empty()) {
    if (dir[0] != '/') return base::Error::New(fmt::format("${} is a relative path", var));
    return dir;
  }
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New(fmt::format("neither ${} nor $HOME are defined", var));
  return home + "/" + std::string(fallback);
}

}  // namespace

base::Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

base::Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

base::Result<std::string> UserHomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New("$HOME is not defined");
  return home;
}

base::Result<std::string> DocumentsDir() {
  auto home = UserHomeDir();
  if (!home.ok()) return home.error();
  // user-dirs.dirs holds lines such as XDG_DOCUMENTS_DIR="$HOME/文档".
  auto config = UserConfigDir();
  // Without a configuration folder, or without the file in it, the loop finds nothing and the
  // default at the end applies.
  if (config.ok()) {
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = base::TrimSpace(line);
      constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
      if (!l.starts_with(kKey)) continue;
      std::string_view v = l.substr(kKey.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string path;
      // With HOME=/home/u, "$HOME/文档" becomes /home/u/文档; substr(5) drops "$HOME" and keeps the
      // slash. Other forms leave path empty, and the search goes on.
      if (v.starts_with("$HOME")) {
        path = *home + std::string(v.substr(5));
      } else if (v.starts_with("/")) {
        path = v;
      }
      // "$HOME/" alone means documents are disabled: fall back.
      if (!path.empty() && path != *home && path != *home + "/") return path;
    }
  }
  return *home + "/Documents";
}

}  // namespace kestrov::platform
