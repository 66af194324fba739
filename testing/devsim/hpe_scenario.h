// A simulated HPE iLO 5 for the AHS collection: the manager's
// ActiveHealthSystem link, the AHS resource with the days it holds, the AHS
// download that honours from/to (and days), and the IML and iLO event logs
// in pages, with and without $expand. Paths carry iLO's trailing slash.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/devsim/redfish_sim.h"

namespace kestrov::devsim {

struct HpeOptions {
  std::string serial = "CZJ1234ABC";
  std::string model = "ProLiant DL380 Gen10";
  std::string ilo_model = "iLO 5";
  // The days the AHS holds, as YYYY-MM-DD; empty: from a year back to today.
  std::string ahs_start, ahs_end;
  bool recent_week = false;       // the AHS links carry RecentWeek (?days=7)
  std::string state = "Enabled";  // Status.State of the AHS ("InUse": busy)
  bool ahs_disabled = false;      // no download location at all
  int iml_entries = 95;
  int iel_entries = 30;
  int page_size = 40;             // entries per page, next links beyond
  bool expand_ignored = false;    // members carry only their @odata.id even with $expand
  size_t bytes_per_day = 16 << 10;
};

class HpeScenario {
 public:
  static base::Result<std::unique_ptr<HpeScenario>> Install(RedfishSim& sim, HpeOptions options);

  // The query of each AHS download, in order.
  std::vector<std::string> ahs_queries() const;
  struct State {
    std::mutex mu;
    std::vector<std::string> queries;  // guarded by mu
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrov::devsim
