#include "appdata/appdata.h"

#include <fmt/format.h>

#include <algorithm>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/platform.h"

namespace kestrov::appdata {

namespace {

constexpr int64_t kMinConcurrency = 1, kMaxConcurrency = 32;
constexpr int64_t kMinTimeout = 5, kMaxTimeout = 180;
constexpr const char* kSettingsFile = "settings.json";

base::Error ConfigDirError(const base::Error& cause) {
  return base::Wrap(cause, "找不到用户配置文件夹：");
}

}  // namespace

// Reads the members of j that name fields into s; a member of the wrong
// type makes the whole file unreadable.
base::Error DecodeSettings(const base::Json& j, Settings& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error::New("设置不是 JSON 对象");
  auto wrong = [](std::string_view key) {
    return base::Error::New(fmt::format("设置项 {} 的类型不对", key));
  };
  auto text = [&](std::string_view key, std::string& out) -> base::Error {
    const base::Json* m = base::Member(j, key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return wrong(key);
    out = m->get<std::string>();
    return {};
  };
  auto integer = [&](std::string_view key, int64_t& out) -> base::Error {
    const base::Json* m = base::Member(j, key);
    if (!m || m->is_null()) return {};
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return wrong(key);
      out = static_cast<int64_t>(m->get<uint64_t>());
      return {};
    }
    if (!m->is_number_integer()) return wrong(key);
    out = m->get<int64_t>();
    return {};
  };
  auto boolean = [&](std::string_view key, bool& out) -> base::Error {
    const base::Json* m = base::Member(j, key);
    if (!m || m->is_null()) return {};
    if (!m->is_boolean()) return wrong(key);
    out = m->get<bool>();
    return {};
  };
  TRY(text("output_dir", s.output_dir));
  TRY(integer("concurrency", s.concurrency));
  TRY(integer("timeout_minutes", s.timeout_minutes));
  TRY(boolean("record", s.record));
  TRY(boolean("accept_eula", s.accept_eula));
  TRY(boolean("os_module", s.os_module));
  TRY(boolean("redfish_snapshot", s.redfish_snapshot));
  TRY(text("engineer", s.engineer));
  TRY(text("mask_kinds", s.mask_kinds));
  TRY(text("language", s.language));
  return {};
}


base::Result<std::string> DefaultDir() {
  auto config = platform::UserConfigDir();
  if (!config.ok()) return ConfigDirError(config.error());
  return base::JoinPath(*config, kAppDirName);
}

base::Result<std::vector<std::string>> LegacyDirs() {
  auto config = platform::UserConfigDir();
  if (!config.ok()) return ConfigDirError(config.error());
  return std::vector<std::string>{base::JoinPath(*config, "Kestrov Center"),
                                  base::JoinPath(*config, "Pemblor Collector")};
}

base::Result<bool> MigrateLegacy(const std::string& dir, const std::vector<std::string>& legacy) {
  if (dir.empty()) return false;
  for (const char* name : {"devices.json", "settings.json"}) {
    // Present, or unknowable: either way this folder is not new.
    auto st = base::StatPath(base::JoinPath(dir, name));
    if (st.ok() || !base::IsNotExist(st.error())) return false;
  }
  const std::string clean_dir = CleanPath(dir);
  for (const std::string& old : legacy) {
    if (old.empty() || CleanPath(old) == clean_dir) continue;
    auto st = base::StatPath(old);
    if (!st.ok() || !st->is_dir) continue;
    bool copied = false;
    for (const char* name : {"devices.json", "settings.json", "secret.key"}) {
      auto data = base::ReadFile(base::JoinPath(old, name));
      if (!data.ok()) {
        if (base::IsNotExist(data.error())) continue;
        return base::Errorf("读取旧版数据文件 {}：{}", name, data.error());
      }
      if (base::Error e = WriteFile(base::JoinPath(dir, name), *data))
        return base::Errorf("迁移旧版数据文件 {}：{}", name, e);
      copied = true;
    }
    if (copied) return true;
  }
  return false;
}

std::string DefaultOutputDir() {
  if (auto docs = platform::DocumentsDir(); docs.ok() && !docs->empty())
    return base::JoinPath(*docs, kAppDirName);
  if (auto home = platform::UserHomeDir(); home.ok() && !home->empty())
    return base::JoinPath(*home, kAppDirName);
  return std::string(kAppDirName);
}

Settings Defaults() {
  Settings s;
  s.output_dir = DefaultOutputDir();
  s.concurrency = 8;
  s.timeout_minutes = 40;
  s.record = true;
  s.accept_eula = false;
  s.os_module = true;
  s.redfish_snapshot = true;
  return s;
}

base::OrderedJson Settings::ToJson() const {
  base::OrderedJson j;
  j["output_dir"] = output_dir;
  j["concurrency"] = concurrency;
  j["timeout_minutes"] = timeout_minutes;
  j["record"] = record;
  j["accept_eula"] = accept_eula;
  j["os_module"] = os_module;
  j["redfish_snapshot"] = redfish_snapshot;
  if (!engineer.empty()) j["engineer"] = engineer;
  if (!mask_kinds.empty()) j["mask_kinds"] = mask_kinds;
  if (!language.empty()) j["language"] = language;
  return j;
}

base::Error Settings::Validate() {
  if (output_dir.empty()) return base::Error::New("保存位置不能为空");
  if (!IsAbsolutePath(output_dir))
    return base::Error::New(fmt::format("保存位置 {} 不是完整路径，请写成 D:\\日志 这样的形式",
                                        base::Quote(output_dir)));
  output_dir = CleanPath(output_dir);
  if (concurrency < kMinConcurrency || concurrency > kMaxConcurrency)
    return base::Error::New(
        fmt::format("同时收集的设备数应在 {} 到 {} 之间", kMinConcurrency, kMaxConcurrency));
  if (timeout_minutes < kMinTimeout || timeout_minutes > kMaxTimeout)
    return base::Error::New(fmt::format("单台超时应在 {} 到 {} 分钟之间", kMinTimeout, kMaxTimeout));
  language = base::ToLowerASCII(base::TrimSpace(language));
  if (language != "en" && language != "zh") language.clear();
  engineer = std::string(base::TrimSpace(engineer));
  if (base::RuneCount(engineer) > 40) return base::Error::New("工程师姓名最多 40 个字");
  mask_kinds = base::ToLowerASCII(base::TrimSpace(mask_kinds));
  if (!mask_kinds.empty()) {
    static constexpr std::string_view kinds[] = {"ip", "mac", "host", "user", "customer", "serial", "words"};
    bool any = false;
    for (std::string_view k : base::Split(mask_kinds, ',')) {
      k = base::TrimSpace(k);
      if (k.empty()) continue;
      if (std::find(std::begin(kinds), std::end(kinds), k) == std::end(kinds))
        return base::Error::New(fmt::format("不认识的脱敏类别 {}", base::Quote(k)));
      any = true;
    }
    if (!any) return base::Error::New("至少要选一个脱敏类别");
  }
  return {};
}

namespace {

// The volume of a Windows path: "C:" or "\\server\share"; empty for none.
[[maybe_unused]] std::string_view WindowsVolume(std::string_view path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return path.substr(0, 2);
  if (path.size() >= 5 && sep(path[0]) && sep(path[1]) && !sep(path[2])) {
    size_t server_end = path.find_first_of("/\\", 2);
    if (server_end == std::string_view::npos || server_end + 1 >= path.size() || sep(path[server_end + 1]))
      return {};
    size_t share_end = path.find_first_of("/\\", server_end + 1);
    return path.substr(0, share_end == std::string_view::npos ? path.size() : share_end);
  }
  return {};
}

// The elements of path below its root, with "." and ".." resolved.
std::string CleanElements(std::string_view path, bool rooted, std::string_view sep_chars, char sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find_first_of(sep_chars, pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

#ifdef _WIN32
// A drive letter with a separator after it, or a UNC share.
bool IsAbsolutePath(std::string_view path) {
  std::string_view vol = WindowsVolume(path);
  if (vol.empty()) return false;
  if (vol.size() > 2 || vol[1] != ':') return true;
  return path.size() > 2 && (path[2] == '/' || path[2] == '\\');
}

std::string CleanPath(std::string_view path) {
  std::string_view vol = WindowsVolume(path);
  std::string out(vol);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol.size());
  bool rooted = !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
  std::string tail = CleanElements(rest, rooted, "/\\", '\\');
  if (tail.empty() && out.empty()) return ".";
  if (tail.empty() && vol.size() == 2) return out + ".";
  return out + tail;
}
#else
bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = CleanElements(path, path[0] == '/', "/", '/');
  return out.empty() ? "." : out;
}
#endif

base::Error WriteFile(const std::string& path, std::string_view bytes) {
  size_t slash = path.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TRY(base::MkdirAll(dir, 0700));

  std::string tmp;
  int fd = -1;
  for (;;) {
    uint8_t r[4];
    base::RandomBytes(r);
    uint32_t n = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
    tmp = base::JoinPath(dir, fmt::format("{}.{}.tmp", name, n));
    auto opened = base::OpenFd(tmp, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0600);
    if (opened.ok()) {
      fd = *opened;
      break;
    }
    if (!base::IsExist(opened.error())) return opened.error();
  }

  base::Error err = base::WriteFd(fd, bytes);
  if (!err) err = base::SyncFd(fd);
  if (base::Error c = base::CloseFd(fd); c && !err) err = c;
  if (!err) err = base::AtomicReplace(tmp, path);
  if (err) {
    (void)base::RemoveFile(tmp);
    return err;
  }
  // Make the rename itself durable. Some file systems cannot sync a folder;
  // the file is in place either way.
  base::SyncDir(dir);
  return {};
}

base::Result<SettingsStore::Opened> SettingsStore::Open(const std::string& dir) {
  std::string path = base::JoinPath(dir, kSettingsFile);
  std::unique_ptr<SettingsStore> store(new SettingsStore(path));
  store->cur_ = Defaults();
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) return Opened{std::move(store), ""};
    return base::Wrap(data.error(), "读取设置：");
  }
  Settings s = Defaults();
  base::Error bad;
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok()) {
    bad = parsed.error();
  } else {
    bad = DecodeSettings(*parsed, s);
    if (!bad) bad = s.Validate();
  }
  if (!bad) {
    store->cur_ = s;
    return Opened{std::move(store), ""};
  }
  std::string backup = path + ".bad-" + base::LocalYYYYMMDD_HHMMSS(std::chrono::system_clock::now());
  if (base::Error e = base::AtomicReplace(path, backup))
    return base::Wrap(e, "设置文件已损坏，也无法改名备份：");
  return Opened{std::move(store), "设置文件已损坏，已改用默认设置，原文件备份为 " + backup};
}

std::pair<Settings, uint64_t> SettingsStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return {cur_, revision_};
}

Settings SettingsStore::Get() const { return Snapshot().first; }

SettingsStore::Updated SettingsStore::Update(const std::function<base::Error(Settings&)>& mutate) {
  std::lock_guard lock(mu_);
  Settings next = cur_;
  if (base::Error e = mutate(next)) return {Settings{}, revision_, e};
  if (base::Error e = next.Validate()) return {Settings{}, revision_, e};
  if (base::Error e = WriteFile(path_, base::MarshalIndent(next.ToJson())))
    return {Settings{}, revision_, base::Wrap(e, "保存设置：")};
  cur_ = next;
  ++revision_;
  return {cur_, revision_, {}};
}

}  // namespace kestrov::appdata
