// Readers shared inside the module.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "findings/findings.h"

namespace kestrov::findings::internal {

// The findings of the snapshot file at path; nullopt when it is no
// readable zip (a note says so).
std::optional<std::vector<Finding>> FromSnapshotFile(const std::string& path, base::SysTime collected,
                                                     const Options& options, std::vector<std::string>& notes);

// The findings of a NAS unit's inspection package (its inspection.json);
// nullopt when it cannot be read (a note says so).
std::optional<std::vector<Finding>> FromNASArchive(const std::string& path, std::vector<std::string>& notes);

}  // namespace kestrov::findings::internal
