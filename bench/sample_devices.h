// A library of n plausible servers for the benchmarks.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "inventory/store.h"

namespace kestrov::bench {

// customers: how many customers the devices are spread over; address(i):
// the management address of device i.
inline std::vector<inventory::Patch> SampleDevices(int n, int customers,
                                                   const std::function<std::string(int)>& address) {
  std::vector<inventory::Patch> patches;
  patches.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    patches.push_back({.customer = fmt::format("客户{:03}", i % customers),
                       .vendor = "Dell",
                       .model = "PowerEdge R750",
                       .serial = fmt::format("SN{:06}", i),
                       .hostname = fmt::format("host-{}", i),
                       .mgmt_ip = address(i),
                       .user = "root",
                       .password = "calvin-" + std::to_string(i),
                       .location = "A 区 3 排",
                       .notes = "机柜 12，上架 2024 年"});
  }
  return patches;
}

}  // namespace kestrov::bench
