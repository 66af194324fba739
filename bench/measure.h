// Small measuring aids shared by the benchmarks.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#include "base/io.h"

namespace kestrov::bench {

// Counts the bytes written; keeps nothing.
class CountingSink final : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// The process's peak resident set, in KiB; -1 when unknown.
inline long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace kestrov::bench
