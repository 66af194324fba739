// Where per-user data lives, the settings file and its store, and the
// atomic write every data file goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kestrov::appdata {

inline constexpr std::string_view kAppDirName = "Kestrovan Center";

// The user's configuration folder joined with "Kestrovan Center".
base::Result<std::string> DefaultDir();
// The folders of older releases, in the order they are tried.
base::Result<std::vector<std::string>> LegacyDirs();
// Copies devices.json, settings.json and secret.key from the first legacy
// folder that has any of them into dir, unless dir already has devices.json
// or settings.json. True when something was copied. Legacy files are never
// moved or deleted.
base::Result<bool> MigrateLegacy(const std::string& dir, const std::vector<std::string>& legacy);
// The Documents folder joined with "Kestrovan Center"; the home folder when
// there is no Documents folder; the bare name when there is neither.
std::string DefaultOutputDir();

struct Settings {
  std::string output_dir;
  int64_t concurrency = 0;
  int64_t timeout_minutes = 0;
  bool record = false;
  bool accept_eula = false;
  bool os_module = false;
  // Servers: also save the Redfish evidence snapshot beside a brand's own
  // package ("收集时附带 Redfish 健康快照").
  bool redfish_snapshot = true;
  std::string engineer;  // shown on the health report; empty when not set
  // What masked copies mask by default: "ip,mac,host,user,customer,words";
  // empty means that default.
  std::string mask_kinds;
  std::string language;  // "en", "zh" or empty

  bool operator==(const Settings&) const = default;

  // Keys in file order; engineer, mask_kinds and language left out when empty.
  base::OrderedJson ToJson() const;
  // Checks and corrects in place (cleans the output folder, normalises the
  // language). Returns the first failure.
  base::Error Validate();
};

Settings Defaults();

// Reads the members of j that name settings into s, leaving the others as
// they are; null changes nothing. Fails on a value that is not an object or
// a member of the wrong type.
base::Error DecodeSettings(const base::Json& j, Settings& s);

// Lexical clean-up of a path: repeated separators, "." and ".." removed, no
// trailing separator. "" becomes ".".
std::string CleanPath(std::string_view path);
bool IsAbsolutePath(std::string_view path);

// Writes bytes to path so that the target is always either the old file or
// the complete new one: a temporary file "<name>.<random>.tmp" (owner-only)
// in the same folder, flushed to disk, renamed over the target, then the
// folder flushed. The folder (and its parents) are created owner-only. A
// failed write leaves no temporary file.
base::Error WriteFile(const std::string& path, std::string_view bytes);

// The settings of this process, validated, with a revision counter.
// Thread-safe.
class SettingsStore {
 public:
  struct Opened {
    std::unique_ptr<SettingsStore> store;
    std::string warning;  // set when a damaged file was set aside
  };
  // Opens dir/settings.json; a missing file gives the defaults, a damaged
  // one is renamed to settings.json.bad-YYYYMMDD-HHMMSS.
  static base::Result<Opened> Open(const std::string& dir);

  std::pair<Settings, uint64_t> Snapshot() const;
  Settings Get() const;

  struct Updated {
    Settings settings;  // all zero on error
    uint64_t revision;  // unchanged on error
    base::Error error;
  };
  // Runs mutate on a copy under the store's lock, validates and saves it,
  // and only then makes it current. mutate must not call into the store.
  Updated Update(const std::function<base::Error(Settings&)>& mutate);

  const std::string& path() const { return path_; }

 private:
  explicit SettingsStore(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  Settings cur_;
  uint64_t revision_ = 0;
};

// OpenSettings(dir) → (store, warning, error), as the store's Open.
inline base::Result<SettingsStore::Opened> OpenSettings(const std::string& dir) {
  return SettingsStore::Open(dir);
}

}  // namespace kestrov::appdata
