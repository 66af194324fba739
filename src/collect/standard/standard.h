// The standard Redfish driver, for servers of every brand without a driver
// of their own and for those whose own method this BMC does not offer: the
// diagnostic data of the standard CollectDiagnosticData action where the
// BMC has it, and always an evidence snapshot of the Redfish tree beside it
// (or alone).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collect.h"
#include "collect/standard/snapshot.h"

namespace kestrov::standard {

inline constexpr std::string_view kDriverName = "redfish-standard";
inline constexpr std::string_view kMethod = "redfish-standard";
inline constexpr std::string_view kDiagnosticLog = "redfish.standard.diagnostic";
inline constexpr std::string_view kSnapshotLog = "redfish.standard.snapshot";
inline constexpr std::string_view kSnapshotFile = "redfish_snapshot.zip";
inline constexpr std::string_view kDiagnosticFile = "redfish_diagnostic_data.bin";

std::shared_ptr<collect::Driver> NewDriver(Limits limits = {});

// "证据快照不完整：…（详见快照里的 snapshot.json）" when a limit cut the
// snapshot or documents could not be read; "" when it is whole.
std::string SnapshotNote(const Snapshot& s);

// A CollectDiagnosticData action chosen among the log services.
struct Diagnostic {
  std::string service;
  std::string target;
  std::string type;      // "Manager", "OEM" or "OS"
  std::string oem_type;  // OEMDiagnosticDataType, with "OEM"
};

// The allowed values of one parameter of an action, inline or from its
// ActionInfo resource's Parameters.
using ActionInfoReader = std::function<std::optional<base::Json>(const std::string& path)>;

// The managers' log services first, then the systems'; the "Manager" type
// first, then "OEM" (with an OEMDiagnosticDataType the BMC lists), then
// "OS", each only where the action allows it. An action that lists no
// types is taken to allow "Manager".
std::optional<Diagnostic> ChooseDiagnostic(const Snapshot& s, const ActionInfoReader& read_info);

}  // namespace kestrov::standard
