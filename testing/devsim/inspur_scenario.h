// A simulated Inspur BMC web API for the one-key log: form login with a
// session cookie and a CSRF token, and one of three firmware generations:
// "m6" (progress endpoint), "m5check" (check-file endpoint) or "m5" (no
// progress at all). The Redfish root is there or answers 404.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/result.h"
#include "testing/devsim/redfish_sim.h"

namespace kestrov::devsim {

struct InspurOptions {
  std::string generation = "m6";  // "m6", "m5check" or "m5"
  bool redfish = true;            // false: /redfish/v1 answers 404
  std::string model = "NF5280M6";
  std::string firmware = "4.36.2";
  std::string user = "admin";
  std::string password = "secret";
  bool no_csrf = false;         // the login answer has no CSRFToken
  bool reject_csrf = false;     // every call after login is refused (401)
  bool already_running = false; // m6: a one-key log is being generated
  int steps = 3;                // polls before the log is ready
  int failing_polls = 0;        // m6: the first polls answer 500
  bool forbidden_poll = false;  // m6: polls answer 403
  bool odd_check = false;       // m5check: FileExistFlag 1 without a name
  size_t archive_size = 96 << 10;
  std::string work_dir;
};

class InspurScenario {
 public:
  static base::Result<std::unique_ptr<InspurScenario>> Install(RedfishSim& sim, InspurOptions options);
  ~InspurScenario();

  int web_logins() const { return state_->logins.load(); }
  int web_logouts() const { return state_->logouts.load(); }
  int open_web_sessions() const;
  int triggers() const { return state_->triggers.load(); }
  const std::string& archive_path() const { return archive_; }

  struct State {
    std::mutex mu;
    std::map<std::string, std::string> sessions;  // cookie → CSRF token; guarded by mu
    std::atomic<int> logins{0}, logouts{0}, triggers{0}, polls{0};
    std::atomic<bool> generating{false};
  };

 private:
  std::shared_ptr<State> state_;
  std::string archive_;
  std::string made_dir_;
};

}  // namespace kestrov::devsim
