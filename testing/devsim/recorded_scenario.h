// A real BMC's recorded Redfish tree served as it was captured (a Gigabyte
// server with an AMI BMC, a brand without a driver of its own), with what a
// live BMC adds: log entries in pages, the standard CollectDiagnosticData
// action on a Dump log service of the manager, and on request links that
// lead off the service.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "testing/devsim/redfish_sim.h"

namespace kestrov::devsim {

struct RecordedOptions {
  // Log entry collections served in pages of this many (0: as recorded,
  // all in one).
  int page_size = 0;
  // The manager's Dump service with CollectDiagnosticData.
  bool diagnostic = true;
  std::string diagnostic_types = R"(["Manager"])";
  bool diagnostic_fails = false;  // the action's task ends in an exception
  // Links in the chassis to another host, above /redfish/v1, to an action
  // and through "..".
  bool outside_links = false;
  // Health faults for the site health report: a failed drive (bay 2) beside
  // an empty bay (3) that is none, a power supply that lost its input, an
  // uncorrectable memory error the BMC still marks as open, and an audit
  // log full of refused logins; all on the BMC's own clock.
  bool health_faults = false;
  // A system event log service added beside the recorded ones, holding this
  // many entries served in pages of sel_page (a long log of a busy BMC).
  int sel_entries = 0;
  int sel_page = 100;
  size_t archive_size = 256 << 10;
  int steps = 2;  // task polls before it ends
  std::string work_dir;
};

class RecordedScenario {
 public:
  // The recorded tree, to start the simulator with as its mockup_dir.
  static std::string Tree();
  // The simulator must serve Tree().
  static base::Result<std::unique_ptr<RecordedScenario>> Install(RedfishSim& sim, RecordedOptions options);
  ~RecordedScenario();

  const std::string& archive_path() const { return archive_; }
  int diagnostic_posts() const { return state_->posts.load(); }
  std::string last_body() const;

  // The links outside_links adds, as written.
  static const std::vector<std::string>& OutsideLinks();

  struct State {
    std::mutex mu;
    std::string last_body;  // guarded by mu
    std::atomic<int> posts{0};
    std::atomic<int> polls{0};
    std::atomic<bool> done{false};
  };

 private:
  std::shared_ptr<State> state_;
  std::string archive_;
  std::string made_dir_;
};

}  // namespace kestrov::devsim
