// Runs a program as a child process for end-to-end tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrov::testing {

struct ProcessResult {
  int exit_code = -1;    // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                             // written to standard input, then closed
  std::map<std::string, std::string> env;        // added to (or replacing in) the environment
  std::vector<std::string> unset_env;            // removed from the environment
  std::chrono::milliseconds timeout{60000};      // killed after this
  // Sent once after this delay when set (for example SIGINT during a wait).
  int signal_after = 0;
  std::chrono::milliseconds signal_delay{0};
  // Called on the reading thread whenever standard output grows, with all of
  // it so far and the child's process id. It must not block for long.
  std::function<void(const std::string& out, int pid)> on_output;
};

// Runs path with args (not including argv[0]); stdin is a pipe, stdout and
// stderr are captured. The child has no controlling terminal.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace kestrov::testing
