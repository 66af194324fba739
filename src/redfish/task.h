// Device tasks and downloads: start an action, follow the task it creates
// until it ends, and stream the produced file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "redfish/client.h"

namespace kestrov::redfish {

struct Task {
  std::string odata_id, id, name, task_state, task_status;
  std::optional<int64_t> percent_complete;
  std::string task_monitor;
  std::vector<Message> messages;
  std::map<std::string, base::Json> oem;
  std::string job_state;
  std::string message;

  static Task FromJson(const base::Json& j);
  // TaskState, else derived from JobState.
  std::string State() const;
  // PercentComplete, else an Oem "TaskPercentage" in 0..100, else -1.
  int Percent() const;
  // The last message's text, else Message.
  std::string Text() const;
  // The texts (or ids) of all messages, else Message.
  std::vector<std::string> messageTexts() const;
};

bool IsTerminal(std::string_view state);

struct ActionResult {
  Response response;
  std::optional<Task> task;
  std::string monitor;  // empty: nothing to wait for
};

struct TaskResult {
  std::optional<Task> task;
  std::optional<Response> response;
  std::string Location() const { return response ? response->Location() : ""; }
};

struct PollOptions {
  std::chrono::nanoseconds interval{0};      // 5 s when 0
  std::chrono::nanoseconds max_interval{0};  // 30 s when 0
  std::chrono::nanoseconds timeout{0};       // none when 0
  int max_failures = 0;                      // 3 when 0
  std::function<void(const std::string& state, int percent, const std::string& message)> progress;
};

struct DownloadResult {
  int64_t bytes = 0;
  std::string sha256;
};

// The operations of Part "tasks and downloads" on a client.
base::Result<ActionResult> StartAction(Client& c, const base::Context& ctx, std::string_view path,
                                       const base::OrderedJson* body);
// The result is kept alongside a TaskError.
struct WaitOutcome {
  TaskResult result;
  base::Error error;
};
WaitOutcome WaitTask(Client& c, const base::Context& ctx, std::string_view monitor, PollOptions options);
base::Result<DownloadResult> Download(Client& c, const base::Context& ctx, std::string_view path,
                                      base::Writer& w);
base::Result<DownloadResult> DownloadAction(Client& c, const base::Context& ctx, std::string_view path,
                                            const base::OrderedJson* body, base::Writer& w);

// A Retry-After value: seconds, or an HTTP date (time left until it).
// std::nullopt when absent, malformed or not in the future.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace kestrov::redfish
