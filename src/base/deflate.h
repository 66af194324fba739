// Whole-buffer compression for data kept in memory for a while (records
// of finished tasks): zlib's format, no file around it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrov::base {

// The data deflated at zlib's default level.
std::string Deflate(std::string_view data);
// What Deflate gave, back; size is the length of the original data.
Result<std::string> Inflate(std::string_view deflated, size_t size);

}  // namespace kestrov::base
