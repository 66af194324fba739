/*
 * Starts device-side tasks, waits for them and streams their results to a writer. StartAction
 * posts a request and works out whether the reply is already final or names a monitor; the caller
 * passes that monitor to WaitTask, which polls until a terminal state, an error or a time-out.
 * Both read replies through parseTask, and Task::State maps job records onto task states so that
 * one loop serves both. The two download functions share one routine that hashes and counts the
 * body as it passes through and checks the count against the declared length.
 */
#include "redfish/task.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "base/text.h"
#include "base/timefmt.h"

namespace kestrov::redfish {

namespace {

// A JSON object counts as a task only if it yields a state. Other resources and error bodies
// therefore give nullopt, which callers take as "not a task" and not as a failure.
std::optional<Task> parseTask(const Response& r) {
  if (r.body.empty()) return std::nullopt;
  auto j = base::ParseJson(r.body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  Task t = Task::FromJson(*j);
  if (t.State().empty()) return std::nullopt;
  return t;
}

// Accepts whole numbers from 0 to 100 with an optional "%": "45%" gives 45. "45.5" is refused
// because parsing stops at the dot, before the end of the text.
std::optional<int> ParsePercent(std::string text) {
  std::string_view t = base::TrimSpace(text);
  if (t.ends_with('%')) t.remove_suffix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0 || v > 100) return std::nullopt;
  return v;
}

}  // namespace

Task Task::FromJson(const base::Json& j) {
  Task t;
  t.odata_id = base::StringOr(j, "@odata.id");
  t.id = base::StringOr(j, "Id");
  t.name = base::StringOr(j, "Name");
  t.task_state = base::StringOr(j, "TaskState");
  t.task_status = base::StringOr(j, "TaskStatus");
  t.percent_complete = base::IntMember(j, "PercentComplete");
  t.task_monitor = base::StringOr(j, "TaskMonitor");
  if (const base::Json* m = base::Member(j, "Messages")) t.messages = DecodeMessages(*m);
  t.oem = OemMembers(j);
  t.job_state = base::StringOr(j, "JobState");
  t.message = base::StringOr(j, "Message");
  return t;
}

// TaskState wins when present. Job states are folded into task states: "RebootFailed" becomes
// "Exception", and a name not listed here counts as "Running", so polling goes on. The result is
// empty only when both members are, which is what parseTask tests for.
std::string Task::State() const {
  if (!task_state.empty()) return task_state;
  if (job_state.empty()) return "";
  if (job_state == "Failed" || job_state == "RebootFailed") return "Exception";
  if (job_state == "Completed" || job_state == "CompletedWithErrors") return "Completed";
  return "Running";
}

bool IsTerminal(std::string_view s) {
  return s == "Completed" || s == "Killed" || s == "Cancelled" || s == "Exception";
}

// Returns -1 when no percentage is known. A vendor value that cannot be read does not end the
// search; the next vendor is tried.
int Task::Percent() const {
  if (percent_complete) return static_cast<int>(*percent_complete);
  for (const auto& [vendor, value] : oem) {
    const base::Json* p = base::Member(value, "TaskPercentage");
    if (!p) continue;
    if (auto v = ParsePercent(p->is_string() ? p->get<std::string>() : base::Marshal(*p))) return *v;
  }
  return -1;
}

std::string Task::Text() const { return messages.empty() ? message : messages.back().message; }

// Takes the id for a message without text, and the record's single message only when the list gave
// nothing.
std::vector<std::string> Task::messageTexts() const {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (!m.message.empty()) {
      out.push_back(m.message);
    } else if (!m.message_id.empty()) {
      out.push_back(m.message_id);
    }
  }
  if (out.empty() && !message.empty()) out.push_back(message);
  return out;
}

base::Result<ActionResult> StartAction(Client& c, const base::Context& ctx, std::string_view path,
                                       const base::OrderedJson* body) {
  Reply r = c.Post(ctx, path, body);
  if (r.error) return r.error;
  ActionResult out;
  out.response = r.response;
  out.task = parseTask(r.response);
  std::string location = r.response.Location();
  // A Location header is taken as the monitor only with 202; with other statuses the task in the
  // body decides.
  if (!location.empty() && r.response.status_code == 202) {
    out.monitor = location;
  } else if (out.task && !IsTerminal(out.task->State())) {
    // The monitor link is preferred, with the task's own address as the fallback. A task that is
    // already terminal gets no monitor, as there is nothing to wait for.
    const std::string& m = !out.task->task_monitor.empty() ? out.task->task_monitor : out.task->odata_id;
    if (!m.empty()) out.monitor = pathOf(m);
  }
  // The work was accepted, but there is neither an address to poll nor a task to show, so its
  // outcome could not be followed.
  if (out.monitor.empty() && !out.task && r.response.status_code == 202)
    return base::Error::New(fmt::format("设备接受了 {}，但没有给出任务地址", pathOf(path)));
  return out;
}

// Reads both header forms, a number of seconds or an HTTP date, and caps the result at 366 days
// (31622400 s). Zero, negative, past or unreadable values give nullopt, so that the caller keeps
// its own interval.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  // Far beyond any wait the caller allows, and far inside what a nanosecond
  // count can hold.
  constexpr int64_t kLongest = 366 * 24 * 3600;
  std::string v(base::TrimSpace(value));
  if (v.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // More digits than int64_t holds still mean a very long wait, so they give the cap. A number
  // with a minus sign is left out of this.
  if (ec == std::errc::result_out_of_range && p == v.data() + v.size() && v[0] != '-')
    return std::chrono::seconds(kLongest);
  if (ec == std::errc() && p == v.data() + v.size()) {
    if (secs <= 0) return std::nullopt;
    return std::chrono::seconds(std::min(secs, kLongest));
  }
  if (auto parsed = base::ParseHTTPDate(v)) {
    auto at_secs = static_cast<time_t>(*parsed);
    // Compared in whole seconds first, because a far date turned into a time_point could overflow
    // a clock that counts nanoseconds.
    if (at_secs - std::chrono::system_clock::to_time_t(now) > kLongest) return std::chrono::seconds(kLongest);
    auto at = std::chrono::system_clock::from_time_t(at_secs);
    if (at <= now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
  }
  return std::nullopt;
}

// Each round sends one GET, sorts the reply into failure, final result or still running, and then
// sleeps. The returned outcome can hold both an error and the last good reply, as it does when a
// task ends badly.
WaitOutcome WaitTask(Client& c, const base::Context& parent, std::string_view raw_monitor,
                     PollOptions o) {
  using namespace std::chrono_literals;
  if (o.interval <= 0s) o.interval = 5s;
  if (o.max_interval <= 0s) o.max_interval = 30s;
  if (o.max_failures <= 0) o.max_failures = 3;
  base::Context ctx = parent;
  base::CancelFunc cancel = [] {};
  // ErrTimeout is set as the cause so that wait_err can tell this limit from a cancellation by the
  // caller. Without a positive timeout the parent context alone ends the wait.
  if (o.timeout > 0s) std::tie(ctx, cancel) = base::WithTimeout(parent, o.timeout, ErrTimeout());
  // Calls cancel on each way out of the function. It holds a reference, so it runs the function
  // assigned above and not the empty default.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  const std::string path = pathOf(raw_monitor);
  auto wait_err = [&]() -> base::Error {
    if (base::Is(ctx.Cause(), ErrTimeout()))
      return base::Errorf("任务 {} 超过 {} 仍未完成：{}", path, base::FormatDuration(o.timeout), ErrTimeout());
    return ctx.Err();
  };
  std::string prev_state;
  // Below the -1 that stands for an unknown percentage, so the first poll differs from it even
  // then.
  int prev_percent = -2;
  std::string prev_message;
  int failures = 0;
  WaitOutcome out;
  for (;;) {
    if (ctx.Done()) {
      out.error = wait_err();
      return out;
    }
    Reply r = c.send(ctx, "GET", path, std::nullopt, c.Token());
    // Checked again before the reply is read, so that a request cut short by the context ends the
    // wait and is not counted as a device failure.
    if (ctx.Done()) {
      out.error = wait_err();
      return out;
    }
    base::Error failure;
    if (r.error) {
      failure = r.error;
    } else if (r.response.status_code >= 500) {
      // Server errors are retried like network errors, while 3xx and 4xx below end the wait at
      // once.
      failure = NewHTTPError("GET", path, r.response.status_code, r.response.body);
    } else if (r.response.status_code >= 300) {
      out.error = NewHTTPError("GET", path, r.response.status_code, r.response.body);
      return out;
    }
    if (failure) {
      ++failures;
      // With the default of 3, the fourth failure in a row gives up, and the text then reports 4.
      if (failures > o.max_failures) {
        out.error = base::Errorf("轮询任务 {} 连续失败 {} 次：{}", path, failures, failure);
        return out;
      }
      if (c.sleep()(ctx, o.interval)) {
        out.error = wait_err();
        return out;
      }
      continue;
    }
    // Only failures in a row count, so one good reply starts the count afresh.
    failures = 0;
    std::optional<Task> task = parseTask(r.response);
    out.result.response = r.response;
    out.result.task = task;
    // A 2xx reply other than 202 that holds no task is taken as the operation's final result, left
    // in out.result for the caller. A 202 without a task means it is still running.
    if (!task && r.response.status_code != 202) return out;
    if (task && IsTerminal(task->State())) {
      if (task->State() != "Completed")
        out.error = NewTaskError(path, task->State(), task->task_status, task->messageTexts());
      return out;
    }
    std::string state = task ? task->State() : "Running";
    int percent = task ? task->Percent() : -1;
    std::string message = task ? task->Text() : "";
    // Progress is reported on change only, so an unchanged task stays quiet however often it is
    // polled.
    if (state != prev_state || percent != prev_percent || message != prev_message) {
      if (o.progress) o.progress(state, percent, message);
      prev_state = state;
      prev_percent = percent;
      prev_message = message;
    }
    std::chrono::nanoseconds pause = o.interval;
    if (auto ra = ParseRetryAfter(r.response.header.Get("Retry-After"), std::chrono::system_clock::now())) {
      // The device's wish is held between one second and max_interval: with the default of 30 s, a
      // Retry-After of 120 waits 30 s.
      pause = std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(*ra, 1s), o.max_interval);
    }
    if (c.sleep()(ctx, pause)) {
      out.error = wait_err();
      return out;
    }
  }
}

namespace {

// Only a 200 body reaches the writer. On failure the writer may already hold part of the data, so
// the caller must not take its content as complete without a successful result.
base::Result<DownloadResult> download(Client& c, const base::Context& ctx, std::string_view method,
                                      std::string_view raw_path, const base::OrderedJson* body,
                                      base::Writer& w) {
  const std::string path = pathOf(raw_path);
  http::Request req;
  req.method = method;
  req.url = c.BaseURL() + path;
  req.header.Set("Accept", "*/*");
  req.header.Set("User-Agent", c.user_agent());
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = base::Marshal(*body);
  }
  std::string token = c.Token();
  if (!token.empty()) req.header.Set("X-Auth-Token", token);

  int status = 0;
  std::optional<int64_t> declared;
  std::string error_body;
  base::Sha256Writer sha;
  int64_t written = 0;
  base::Error write_err;
  http::ResponseHandler h;
  h.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    std::string cl = head.header.Get("Content-Length");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The length counts only if the whole header is a non-negative number; otherwise declared
    // stays empty and the final size check is skipped.
    if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared = n;
    // Limited to 200 so that the length of an error body is not announced as the size of the
    // download.
    if (auto* hint = dynamic_cast<base::SizeHint*>(&w); hint && declared && status == 200) hint->Expect(*declared);
    return base::Error();
  };
  h.on_body = [&](std::string_view chunk) -> base::Error {
    if (status != 200) {
      constexpr size_t kMaxErrorBody = 65536;
      // Error text is kept up to 64 KiB, then ErrStop ends the transfer. The buffer never grows
      // past the limit, so the subtraction cannot wrap.
      error_body.append(chunk.substr(0, kMaxErrorBody - error_body.size()));
      return error_body.size() >= kMaxErrorBody ? base::ErrStop() : base::Error();
    }
    if (base::Error e = w.Write(chunk)) {
      // Kept apart from the transport's error so that a failing writer is reported as such.
      write_err = e;
      return e;
    }
    (void)sha.Write(chunk);
    // Hash and count advance only after the writer took the chunk, so both describe what was
    // written.
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  base::Error err = c.transport().RoundTrip(ctx, req, h);
  // Status 0 means that no response head arrived. The status checks come before err because a long
  // error body ends through ErrStop, and the HTTP error is the more useful report.
  if (status == 0) return err ? err : base::Error::New(fmt::format("下载 {}：设备没有回应", path));
  if (status != 200) return NewHTTPError(std::string(method), path, status, error_body);
  if (write_err) return base::Errorf("下载 {} 中断（已收到 {} 字节）：{}", path, written, write_err);
  if (err) {
    const http::NetError* n = base::As<http::NetError>(err);
    // A body cut short with a known length goes on to the comparison below, whose text gives both
    // sizes: received and declared.
    if (!n || !n->short_body || !declared)
      return base::Errorf("下载 {} 中断（已收到 {} 字节）：{}", path, written, err);
  }
  if (declared && *declared != written)
    return base::Error::New(
        fmt::format("下载 {} 不完整：收到 {} 字节，设备声明 {} 字节", path, written, *declared));
  return DownloadResult{written, sha.HexDigest()};
}

}  // namespace

base::Result<DownloadResult> Download(Client& c, const base::Context& ctx, std::string_view path,
                                      base::Writer& w) {
  return download(c, ctx, "GET", path, nullptr, w);
}

base::Result<DownloadResult> DownloadAction(Client& c, const base::Context& ctx, std::string_view path,
                                            const base::OrderedJson* body, base::Writer& w) {
  // Without a body the POST still sends "{}", so the request carries valid JSON to match its
  // content type.
  const base::OrderedJson empty = base::OrderedJson::object();
  return download(c, ctx, "POST", path, body ? body : &empty, w);
}

}  // namespace kestrov::redfish
