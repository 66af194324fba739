// Archives with a payload of incompressible bytes, as device packages are.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrov::devsim {

enum class ArchiveKind { kZip, kTar, kTarGz };
// One entry named entry holding size pseudo-random bytes.
base::Error MakeArchive(const std::string& path, ArchiveKind kind, std::string_view entry, size_t size);

// A zip of one stored file; a tar.gz of one file.
inline base::Error MakeZip(const std::string& path, size_t size) {
  return MakeArchive(path, ArchiveKind::kZip, "tsr/report.bin", size);
}
inline base::Error MakeTarGz(const std::string& path, size_t size) {
  return MakeArchive(path, ArchiveKind::kTarGz, "dump_info/LogDump/hardware_info.bin", size);
}

}  // namespace kestrov::devsim
