// A simulated Lenovo XClarity Controller for the FFDC collection: the OEM
// ServiceData export whose finished task names the file, the standard
// CollectDiagnosticData action of the DiagnosticLog service with its log
// entry, or only the push-to-file-server action.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/devsim/redfish_sim.h"

namespace kestrov::devsim {

struct LenovoOptions {
  // "oem": ServiceData with ExportFFDCData; "standard": ServiceData without
  // it, and the system's DiagnosticLog; "push": only DownloadServiceData.
  std::string route = "oem";
  // DataCollectionType as the ServiceData resource states it (raw JSON).
  std::string collection_types = R"("ServiceDataFile, ProcessorDump")";
  std::string diagnostic_types = R"(["Manager","OS"])";
  bool entry_in_payload = false;  // the entry's address only in Payload.HttpHeaders
  size_t archive_size = 128 << 10;
  int steps = 2;
  std::string work_dir;
};

class LenovoScenario {
 public:
  static base::Result<std::unique_ptr<LenovoScenario>> Install(RedfishSim& sim, LenovoOptions options);
  ~LenovoScenario();
  const std::string& archive_path() const { return archive_; }
  // The body of the last ExportFFDCData or CollectDiagnosticData POST.
  std::string last_body() const;
  struct State {
    std::mutex mu;
    std::string last_body;  // guarded by mu
    std::atomic<int> polls{0};
  };

 private:
  std::shared_ptr<State> state_;
  std::string archive_;
  std::string made_dir_;
};

}  // namespace kestrov::devsim
