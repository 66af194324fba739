// Helpers for device output, which is bytes in whatever encoding the device
// uses.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kestrov::netdev {

// Pattern options under which every byte is one character, so that any
// output, valid UTF-8 or not, is matched and masked whole.
inline RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

inline std::unique_ptr<RE2> CompileBytes(std::string_view pattern) {
  return std::make_unique<RE2>(pattern, ByteOptions());
}

// At most n characters, followed by "…" when cut.
inline std::string Clip(std::string_view s, size_t n) {
  std::string_view cut = base::TruncateRunes(s, n);
  if (cut.size() == s.size()) return std::string(s);
  return std::string(cut) + "…";
}

}  // namespace kestrov::netdev
