// The standard way a BMC hands over diagnostic data: an action on a log
// service that starts a task, a finished task that points at a new log
// entry, and the entry's AdditionalDataURI that serves the file.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "collect/collect.h"
#include "redfish/task.h"

namespace kestrov::collect {

// What a run says in progress and errors; the drivers word it for their
// controller.
struct ActionTexts {
  std::string trigger_failed;  // prefix of the start error, "触发 FFDC 收集："
  std::string generating;      // progress while the task runs
  std::string wait_failed;     // prefix of the wait error
};

struct ActionRun {
  std::optional<redfish::Task> task;
  std::optional<redfish::Response> response;  // the wait's last response, or the action's own
  redfish::Response action;
};

// Starts the action and follows its task (or monitor) to the end; an action
// that gives nothing to follow is its own result.
base::Result<ActionRun> RunAction(const base::Context& ctx, Job& job, const std::string& target,
                                  const base::OrderedJson& body, const ActionTexts& texts,
                                  const redfish::PollOptions& wait);

// The log entry a finished diagnostic-data run created: the wait's
// Location, else a "Location" line of the task's Payload.HttpHeaders (any
// case, spaces around), else the action answer's "Location" member; "" when
// none says.
std::string EntryLocation(const ActionRun& run);

// The AdditionalDataURI of the run's entry. no_entry is the error text when
// the run names no entry.
base::Result<std::string> AdditionalData(const base::Context& ctx, Job& job, const ActionRun& run,
                                         const std::string& no_entry);

// The file name for a download path: its last element (before any "?",
// trailing "/" ignored) when that has a ".", else fallback.
std::string DownloadName(std::string_view path, std::string_view fallback);

}  // namespace kestrov::collect
