// A zip's central directory read straight from its bytes, without libarchive:
// an independent look at the names and flags a writer stored. Header-only so
// that the Windows test programs can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrov::testing {

struct ZipDirEntry {
  std::string name;  // the stored bytes
  uint16_t flags = 0;
  bool utf8() const { return (flags & 0x800) != 0; }
};

// Empty when the bytes hold no readable central directory.
inline std::vector<ZipDirEntry> ZipCentralDirectory(std::string_view zip) {
  auto u16 = [&](size_t at) -> uint32_t {
    return static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  std::vector<ZipDirEntry> out;
  if (zip.size() < 22) return out;
  size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string_view::npos || eocd + 22 > zip.size()) return out;
  size_t count = u16(eocd + 10);
  size_t at = u32(eocd + 16);
  for (size_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || zip.substr(at, 4) != std::string_view("PK\x01\x02", 4)) return {};
    size_t name_len = u16(at + 28), extra_len = u16(at + 30), comment_len = u16(at + 32);
    if (at + 46 + name_len > zip.size()) return {};
    out.push_back({std::string(zip.substr(at + 46, name_len)), static_cast<uint16_t>(u16(at + 8))});
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

}  // namespace kestrov::testing
