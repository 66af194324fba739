// One interface per data folder: the running one announces itself in
// instance.json, and a second start asks it for a new window instead of
// starting another server.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace kestrov::ui {

inline constexpr std::string_view kInstanceFile = "instance.json";

// The launch address of a new window on the interface already running for
// data_dir, or empty when a new instance is to start. Fails when a different
// version is running and in use, or an older release still answers.
base::Result<std::string> findRunning(const std::string& data_dir, std::string_view version);

// Waits up to limit until the instance file no longer holds before and
// nothing accepts connections on host:port.
void waitInstanceExit(const std::string& path, std::string_view before, const std::string& host,
                      int port, base::Duration limit);

}  // namespace kestrov::ui
