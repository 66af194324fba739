// A simulated Huawei or xFusion iBMC for the one-key collection: the OEM
// Manager.Dump action answered with a task that reports its percentage the
// iBMC way (Oem.<vendor>.TaskPercentage), and Manager.GeneralDownload
// answering the dump archive as the body of the POST.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/devsim/archives.h"
#include "testing/devsim/redfish_sim.h"

namespace kestrov::devsim {

struct IbmcOptions {
  std::string vendor = "Huawei";  // "Huawei" or "xFusion": names and the Oem key
  std::string model = "2288H V5";
  std::string serial = "2102311TYBN0K8000123";
  size_t archive_size = 256 << 10;  // payload inside dump_info.tar.gz
  int steps = 3;                    // running polls before the task ends
  bool dump_fails = false;          // the task ends in "Exception"
  bool no_task = false;             // the dump answers 200 at once, without a task
  size_t download_short_by = 0;     // the download stops this many bytes early
  bool no_dump_action = false;      // the manager offers no Manager.Dump
  std::string work_dir;             // where the archive is made (temporary when empty)
};

class IbmcScenario {
 public:
  static base::Result<std::unique_ptr<IbmcScenario>> Install(RedfishSim& sim, IbmcOptions options);
  ~IbmcScenario();

  const std::string& archive_path() const { return archive_; }
  int dumps() const { return state_->dumps.load(); }
  int downloads() const { return state_->downloads.load(); }
  struct State {
    std::atomic<int> dumps{0};
    std::atomic<int> downloads{0};
    std::atomic<int> polls{0};
    std::atomic<bool> dumped{false};
  };

 private:
  std::shared_ptr<State> state_;
  std::string archive_;
  std::string made_dir_;
};


}  // namespace kestrov::devsim
