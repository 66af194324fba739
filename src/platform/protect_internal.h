// The publishing step of the sealing key file, open to tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrov::platform::internal {

// Writes key to tmp and publishes it as path without ever replacing an
// existing file: with link_fn (link(2) in the product), or, where the file
// system has no hard links, a no-replace rename or an exclusive create. An
// existing path is success; the caller reads whichever key is there.
base::Error PublishKey(const std::vector<uint8_t>& key, const std::string& path, const std::string& tmp,
                       int (*link_fn)(const char*, const char*));

}  // namespace kestrov::platform::internal
