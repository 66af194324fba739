// A simulated Dell iDRAC9 true to the SupportAssist collection over
// Redfish: DellLCService with its actions and allowed values, a job that
// runs through percentages, the licence prompt until accepted, and a real
// zip to download.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/devsim/archives.h"
#include "testing/devsim/redfish_sim.h"

namespace kestrov::devsim {

struct DellOptions {
  size_t zip_size = 64 << 10;         // payload bytes inside the zip
  bool eula_pending = false;          // refuse the collection until the EULA is accepted
  bool network_share_only = false;    // ShareType lists network shares only
  bool completed_with_errors = false; // the job ends CompletedWithErrors
  bool jid_location = false;          // the monitor is a job; the zip comes from the task service
  int steps = 3;                      // running polls before the job ends
  std::string work_dir;               // where the zip is made (a temporary folder when empty)
};

class DellScenario {
 public:
  static base::Result<std::unique_ptr<DellScenario>> Install(RedfishSim& sim, DellOptions options);
  ~DellScenario();

  int collection_posts() const { return state_->collection_posts.load(); }
  int eula_posts() const { return state_->eula_posts.load(); }
  const std::string& zip_path() const { return zip_path_; }

  struct State {
    std::atomic<bool> eula_accepted{false};
    std::atomic<int> collection_posts{0};
    std::atomic<int> eula_posts{0};
    std::atomic<int> jobs{0};
    std::mutex mu;
    std::map<std::string, int> polls;  // job id → polls so far; guarded by mu
  };

 private:
  std::shared_ptr<State> state_;
  std::string zip_path_;
  std::string made_dir_;
};


}  // namespace kestrov::devsim
