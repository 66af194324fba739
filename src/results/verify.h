// Checks an offline upload package: package.json, every listed file's
// presence, size and SHA-256, each device folder's manifest and their
// agreement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kestrov::results {

struct Problem {
  std::string code, path, message;
};

struct Verification {
  std::string prefix;
  std::optional<base::Json> package;  // as read, when package.json passed its checks
  std::vector<Problem> problems;
  bool OK() const { return problems.empty(); }
  base::OrderedJson ToJson() const;
};

// "不是完整的 zip 文件" and "不是 Kestrovan 离线上传包（找不到 package.json）".
const base::Error& ErrNotZip();
const base::Error& ErrNotPackage();

base::Result<Verification> VerifyPackage(const std::string& path);

namespace internal {
// VerifyPackage reading pass n (1: the entry list, 2: package.json, 3: the
// digests) from path_for_pass(n): tests simulate a medium that changes or
// fails between passes.
base::Result<Verification> VerifyPackageFrom(const std::string& path,
                                             const std::function<std::string(int pass)>& path_for_pass);
}  // namespace internal

// A folder or file name a package may hold: not empty, not "." or "..", at
// most 255 bytes, without control characters, "/", "\\" or ":".
bool safeEntryName(const std::string& name);

// The strict reading of package.json text: schema, types and field checks.
// The problem found first, or nothing with *out set to the document.
std::optional<Problem> ReadPackageJSON(std::string_view text, base::Json* out);
// The same for a device folder's manifest.json at path (for messages).
std::optional<Problem> ReadManifestJSON(std::string_view text, const std::string& path, base::Json* out);

}  // namespace kestrov::results
