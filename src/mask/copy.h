// Masked copies of result folders: every file's text line by line in
// bounded memory (UTF-8, UTF-16, GBK and the like as bytes), zip, tar,
// tar.gz and .gz members recursively, repacked in the same format; file and
// folder names too. What cannot be masked (a vendor's binary format, an
// encrypted or otherwise compressed archive) is kept as it is or left out,
// and listed. The copy gets its own manifest.json with new digests and a
// note (脱敏说明.txt) of what was masked; never the map, never an original.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mask/mask.h"

namespace kestrov::mask {

struct CopyOptions {
  Kinds kinds = Kinds::Default();
  bool drop_unmaskable = false;  // default: kept as they are
  std::vector<std::string> words;  // the user's own words
  // Known beforehand (the library): the customer's host names and accounts.
  std::vector<std::string> hosts, users;
};

struct CopyReport {
  std::string path;  // the masked copy
  std::array<size_t, kKindCount> counts{};
  // Files not masked (their masked names) and why; left out or kept.
  std::vector<std::pair<std::string, std::string>> unmasked;
  bool dropped = false;
};

inline constexpr std::string_view kNoteName = "脱敏说明.txt";

// Masks the result folder src into a new folder inside out_parent (its
// name masked too). A copy that fails leaves nothing behind.
base::Result<CopyReport> MaskResultFolder(const std::string& src, const std::string& out_parent, Map& map,
                                          const CopyOptions& options);

// Masks result folders (relative to root, "/"-separated) into out_root,
// each keeping its place (customer and day, masked too), with the map of
// its customer read from data_dir and saved back. rel: each copy's path
// relative to out_root. Stops at the first copy that fails.
struct ResultsCopy {
  std::vector<CopyReport> copies;
  std::vector<std::string> rel;
};
base::Result<ResultsCopy> MaskResults(const std::string& root, const std::vector<std::string>& dirs,
                                      const std::string& out_root, const std::string& data_dir,
                                      const CopyOptions& options);

}  // namespace kestrov::mask

namespace kestrov::mask {

// Masks an offline upload package: it must verify; each device folder is
// masked as a result folder and the copies packed anew into out_dir (the
// package's own name masked too). The customer's map is the one of the
// package's customer. Returns the new package's path.
struct PackageReport {
  std::string path;
  std::array<size_t, kKindCount> counts{};
  std::vector<std::pair<std::string, std::string>> unmasked;
};
base::Result<PackageReport> MaskPackage(const std::string& package, const std::string& out_dir,
                                        const std::string& data_dir, const CopyOptions& options,
                                        const std::string& tool_name, const std::string& tool_version);

// The customer named in an upload package's package.json (the package must
// verify).
base::Result<std::string> PackageCustomer(const std::string& package);

}  // namespace kestrov::mask
