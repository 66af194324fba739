// Drives a switch or firewall command line like an expect tool: logs in at
// the prompt, enters privileged mode, runs one command at a time, answers
// known questions and "more" prompts, and knows a command has finished when
// the prompt is back and stays quiet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "collect/netdev/cleaner.h"
#include "collect/netdev/shell.h"

namespace kestrov::netdev {

using Duration = std::chrono::nanoseconds;

// The time-outs of one device conversation. Idle time-outs measure silence:
// every chunk of output restarts them.
struct Timing {
  Duration quiet{0};      // a prompt must stay this long before a step counts as done
  Duration big_quiet{0};  // the same for the diagnostic command
  Duration login{0};      // idle time-out while logging in
  Duration command{0};    // idle time-out for ordinary commands and enable
  Duration big{0};        // idle time-out for the diagnostic command
  Duration progress{0};   // least interval between two progress reports

  // Zero or negative fields take the defaults: 0.5 s, 2 s, 30 s, 120 s,
  // 600 s and 2 s.
  Timing WithDefaults() const;
};

// When the line being shown matches pattern (RE2 syntax), reply is sent; the
// reply carries its own line end where one is needed.
struct Answer {
  std::string pattern;
  std::string reply;
};

struct RunOptions {
  Duration idle{0};   // zero: Timing::command
  Duration quiet{0};  // zero: Timing::quiet
  std::vector<Answer> answers;
  // Gets every completed line, the echo included; an error ends the run.
  std::function<base::Error(std::string_view line)> sink;
  // Gets the byte count received so far, now and then and at the end.
  std::function<void(int64_t bytes)> progress;
};

struct Output {
  std::string echo;               // the first line: the device's echo of the command
  std::vector<std::string> head;  // up to the first 6 further lines
  int64_t lines = 0;              // count of further lines
  int64_t bytes = 0;              // bytes received
  std::vector<std::string> asked; // the questions answered
};

// The device said nothing for the idle time. Classified as a time-out.
struct IdleError final : base::ErrorDetail {
  Duration idle{0};
  std::string partial;  // the line shown at that moment
};

// The line of a short output in which the device refused the command, or
// "" (long outputs never count as refusals).
std::string Rejected(const Output& out);
// Whether the line looks like a Cisco-style or VRP/Comware-style prompt.
bool IsPrompt(std::string_view line);
bool IsCiscoPrompt(std::string_view line);
bool IsVrpPrompt(std::string_view line);
// "500ms", "45 秒", "2 分钟", "1 分 30 秒", "1 小时 2 分".
std::string FmtDuration(Duration d);

class Term {
 public:
  // Starts reading the shell at once. The shell must outlive the Term; the
  // destructor closes it (if its owner has not) so that the reader stops.
  Term(Shell& shell, Timing timing);
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Stops delivering output. The owner closes the shell afterwards.
  void Close();

  base::Error Send(std::string_view text);
  base::Error SendSecret(std::string_view text);

  // Logs in at the command line (devices that ask again after SSH) and
  // learns the prompt.
  base::Error Login(const base::Context& ctx, std::string_view user, std::string_view password);
  // Enters privileged mode; the prompt becomes the privileged one.
  base::Error Enable(const base::Context& ctx, std::string_view enable_password);
  // Sends one command and waits until the prompt is back and quiet.
  base::Result<Output> Run(const base::Context& ctx, std::string_view command, const RunOptions& opts = {});

  const std::string& Prompt() const { return prompt_; }
  bool Privileged() const { return !prompt_.empty() && prompt_.back() == '#'; }
  const Timing& timing() const { return timing_; }

 private:
  struct Decision {
    std::string reply;
    bool secret = false;
    bool wait = false;
    bool done = false;
    base::Error err;
  };
  using StepFunc = std::function<Decision(std::string_view partial, bool quiet)>;
  using LineFunc = std::function<base::Error(std::string_view line)>;

  void readLoop();
  base::Error wait(const base::Context& ctx, Duration idle, Duration quiet, const StepFunc& step);
  base::Error closedError();
  Decision more(std::string_view partial);

  Shell& shell_;
  Timing timing_;

  // Shared with the reader thread.
  std::mutex mu_;
  std::condition_variable readable_;  // a chunk arrived, the queue closed, or ctx ended
  std::condition_variable writable_;  // room in the queue, or quit
  std::deque<std::string> chunks_;
  bool queue_closed_ = false;
  bool quit_ = false;
  bool ctx_ended_ = false;
  base::Error read_err_;
  std::jthread reader_;

  // The caller's thread only.
  Cleaner cleaner_;
  std::string prompt_;
  LineFunc on_line_;
  base::Error line_err_;
  int64_t received_ = 0;
  int64_t lines_ = 0;
  int64_t lines_at_more_ = -1;
};

}  // namespace kestrov::netdev
