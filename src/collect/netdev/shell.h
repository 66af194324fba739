// The byte stream between the program and a device's command line.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kestrov::netdev {

// The byte stream to a device's command line.
class Shell {
 public:
  virtual ~Shell() = default;
  // Waits for output; zero bytes when the stream ended.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  // A write whose text must not be kept anywhere (a password). Shells that
  // record what is written override it.
  virtual base::Error WriteSecret(std::string_view data) { return Write(data); }
  // Ends the stream; a blocked Read returns. Only the first call counts.
  virtual base::Error Close() = 0;
};

}  // namespace kestrov::netdev
