// The output folder's result folders, and the offline upload package built
// from a selection of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace kestrov::results {

inline constexpr std::string_view kPackageFolder = "离线上传包";
inline constexpr std::string_view kPackageSchema = "kestrov.package/1";

struct File {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string role;
  bool missing = false;
  bool size_ok = false;
};

struct Entry {
  std::string dir;   // relative to the output folder, "/"-separated
  std::string path;  // full path
  std::string collected_at, customer, batch_id;
  base::Json tool = base::Json::object();
  base::Json device = base::Json::object();
  base::Json log = base::Json::object();
  std::vector<File> files;
  int64_t size = 0;
  std::string problem;

  base::OrderedJson ToJson() const;
};

// Result folders up to three levels below root, newest first.
base::Result<std::vector<Entry>> Scan(const std::string& root);
// One result folder; problems go into Entry::problem.
Entry readEntry(const std::string& root, const std::string& dir);
// The last element of a manifest file name, so it stays in its folder.
std::string safeName(std::string_view name);
// Whether path lies inside root or is root.
bool Within(const std::string& root, const std::string& path);
// False when path, with every symbolic link in it followed, leads outside
// root; true when it stays inside or does not exist.
bool ResolvesWithin(const std::string& root, const std::string& path);

struct PackageResult {
  std::string path;
  int64_t size = 0;
  int devices = 0;
};

// Packs the selected result folders (relative to root, "/"-separated) of one
// customer into "离线上传包/Kestrovan-….zip", checking every collected file
// against its recorded SHA-256 on the way.
base::Result<PackageResult> BuildPackage(const std::string& root, const std::vector<std::string>& selected,
                                         const std::string& tool_name, const std::string& tool_version,
                                         base::SysTime now);
// A customer name as it may stand in a file name.
std::string safePart(std::string_view customer);

}  // namespace kestrov::results
