// Files compiled into the executable (see cmake/Embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace kestrov::base {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

// The file with the given path, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files,
                                        std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace kestrov::base
