/*
 * Fetches a SupportAssist package from an iDRAC over Redfish and stores it through the job. One
 * pass reads the service, checks what its action allows, starts the collection, polls the task,
 * finds the zip's address and streams it into the save. Only a refusal over the licence leads to a
 * second start, and only with the user's consent. Errors wrapped in collect::Absent say that the
 * device lacks this method, as opposed to an attempt that failed.
 */
#include "collect/dell/dell.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "redfish/errors.h"
#include "redfish/task.h"

namespace kestrov::dell {

namespace {

constexpr std::string_view kCollection = "DellLCService.SupportAssistCollection";
constexpr std::string_view kAcceptEULA = "DellLCService.SupportAssistAcceptEULA";
constexpr std::string_view kTaskPrefix = "/redfish/v1/TaskService/Tasks/";
constexpr std::string_view kDefaultFile = "sacollect.zip";

// Attaches kind and advice to the error while its text stays the same, so callers can show the two
// apart.
base::Error unsupported(const base::Error& e) {
  return redfish::WithHint(e, redfish::Kind::kUnsupported, std::string(kUnsupportedAdvice));
}

// An error that carries no HTTP reply is not a licence error. The id is compared by its ending, so
// a registry prefix does not matter, and the message text serves as a second sign.
bool isEULAError(const base::Error& err) {
  const auto* h = base::As<redfish::HTTPError>(err);
  return h && (h->message_id.ends_with("SRV085") || h->message.find("EULA") != std::string::npos);
}

// Looks the job up under the task service, where a finished job may name its file: a monitor
// ending in /Jobs/JID_1 leads to /redfish/v1/TaskService/Tasks/JID_1.
base::Result<std::string> taskServiceLocation(redfish::Client& c, const base::Context& ctx, std::string monitor) {
  const base::Error fallback =
      base::Error::New(fmt::format("iDRAC 报告收集完成，但没有给出 {} 的下载地址", kDefaultFile));
  if (monitor.ends_with('/')) monitor.pop_back();
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole string is
  // taken.
  std::string element = monitor.substr(monitor.find_last_of('/') + 1);
  std::string task_path = std::string(kTaskPrefix) + element;
  // If the monitor already is the task-service path, polling has seen its answer and asking again
  // would bring nothing new.
  if (!element.starts_with("JID_") || monitor == task_path) return fallback;
  redfish::Reply r = c.Get(ctx, task_path);
  if (r.error) return base::Errorf("{}：{}", fallback, r.error);
  if (auto zip = zipLocation(r.response.Location())) return *zip;
  return fallback;
}

class Driver final : public collect::Driver {
 public:
  std::string Name() const override { return "dell-idrac"; }

  base::Result<collect::Result> Collect(const base::Context& ctx, collect::Job& job) override {
    if (!job.redfish || !job.manager)
      return base::Errorf("iDRAC 需要 Redfish 接口：{}", redfish::ErrNotSupported());
    redfish::Client& c = *job.redfish;
    if (job.device.controller.type.empty()) job.device.controller.type = "iDRAC";

    // A trailing slash would double the one in the path built below.
    std::string manager_id = job.manager->odata_id;
    if (manager_id.ends_with('/')) manager_id.pop_back();
    std::string service = redfish::Link(job.manager->links, {"Oem", "Dell", "DellLCService"});
    if (service.empty()) service = manager_id + "/Oem/Dell/DellLCService";

    base::Json sj;
    if (redfish::Reply r = c.Get(ctx, service, &sj); r.error) {
      base::Error e = base::Wrap(r.error, "读取 DellLCService：");
      // Only a missing service counts as absent. Other failures, such as a refused login, go back
      // as they are.
      return redfish::KindOf(r.error) == redfish::Kind::kUnsupported ? collect::Absent(unsupported(e)) : e;
    }
    auto actions = redfish::ParseActions(redfish::Resource::FromJson(sj).actions);
    auto action = redfish::FindAction(actions, kCollection);
    if (!action)
      return collect::Absent(
          unsupported(base::Errorf("{} 没有 SupportAssistCollection 动作：{}", service, redfish::ErrNotSupported())));
    // A device that lists no share types is not turned away; only a list without Local is. This
    // error is not Absent, because the action does exist.
    if (auto it = action->allowable.find("ShareType"); it != action->allowable.end()) {
      if (std::find(it->second.begin(), it->second.end(), "Local") == it->second.end())
        return unsupported(base::Errorf("这台 iDRAC 的 SupportAssist 收集只能推送到网络共享（可选 {}）：{}",
                                        base::Join(it->second, "、"), redfish::ErrNotSupported()));
    }
    // Narrowed to what the device offers, with HWData as the last resort: a device that lists only
    // DebugLogs is still asked for HWData.
    std::vector<std::string> selectors = {"HWData", "TTYLogs"};
    if (auto it = action->allowable.find("DataSelectorArrayIn"); it != action->allowable.end()) {
      std::vector<std::string> kept;
      for (const auto& s : selectors) {
        if (std::find(it->second.begin(), it->second.end(), s) != it->second.end()) kept.push_back(s);
      }
      selectors = kept.empty() ? std::vector<std::string>{"HWData"} : kept;
    }
    base::OrderedJson body;
    body["ShareType"] = "Local";
    body["DataSelectorArrayIn"] = selectors;

    job.Report(collect::Stage::kTrigger, -1, "调用 SupportAssist 收集（DellLCService.SupportAssistCollection）");
    auto started = redfish::StartAction(c, ctx, action->target, &body);
    if (!started.ok() && isEULAError(started.error())) {
      // Without consent the run stops here, before anything is accepted on the user's behalf.
      if (!job.accept_eula)
        return redfish::WithHint(base::Wrap(started.error(), "触发 SupportAssist 收集："), redfish::Kind::kConfirm,
                                 std::string(kEULAAdvice));
      auto eula = redfish::FindAction(actions, kAcceptEULA);
      std::string target = eula ? eula->target : service + "/Actions/" + std::string(kAcceptEULA);
      job.Report(collect::Stage::kTrigger, -1, "接受 SupportAssist 许可协议（设置里已允许）");
      if (redfish::Reply r = c.Post(ctx, target); r.error) return base::Wrap(r.error, "接受 SupportAssist 许可协议：");
      job.Report(collect::Stage::kTrigger, -1, "重新调用 SupportAssist 收集");
      // Reuses the same target and body. The result lands in the same variable, so the check below
      // covers both attempts and a second refusal ends the run.
      started = redfish::StartAction(c, ctx, action->target, &body);
    }
    if (!started.ok()) return base::Wrap(started.error(), "触发 SupportAssist 收集：");
    if (started->monitor.empty())
      return base::Error::New(
          fmt::format("iDRAC 接受了 SupportAssist 收集，但没有返回任务地址（{}）", started->response.status_code));

    job.Report(collect::Stage::kGenerating, -1, "iDRAC 正在生成 SupportAssist 收集包，通常需要 5 到 15 分钟");
    redfish::PollOptions o;
    // Twice the longest usual time announced above.
    o.timeout = std::chrono::minutes(30);
    o.progress = [&job](const std::string&, int percent, const std::string& message) {
      job.Report(collect::Stage::kGenerating, percent, message);
    };
    redfish::WaitOutcome waited = redfish::WaitTask(c, ctx, started->monitor, o);
    if (waited.error) return base::Wrap(waited.error, "等待 SupportAssist 收集：");

    std::string location;
    if (auto zip = zipLocation(waited.result.Location())) {
      location = *zip;
    } else {
      auto found = taskServiceLocation(c, ctx, started->monitor);
      if (!found.ok()) return found.error();
      location = *found;
    }
    // Kept until after the save, since the warnings belong to a result that does not exist yet.
    std::string partial;
    if (waited.result.task && waited.result.task->job_state == "CompletedWithErrors") {
      partial = "iDRAC 报告收集完成但有错误，部分内容可能缺失：" + waited.result.task->Text();
      job.Report(collect::Stage::kGenerating, -1, partial);
    }
    job.Report(collect::Stage::kDownload, -1, "下载 " + location);

    std::string path = redfish::pathOf(location);
    // Without the query and any closing slashes the last element can serve as a file name:
    // TSR.ZIP?x=1 gives TSR.ZIP, while SAcollect?id=1 has no .zip ending and gets the default
    // name.
    std::string trimmed = path.substr(0, path.find('?'));
    while (trimmed.ends_with('/')) trimmed.pop_back();
    std::string last = trimmed.substr(trimmed.find_last_of('/') + 1);
    std::string file = base::ToLowerASCII(last).ends_with(".zip") ? last : std::string(kDefaultFile);

    auto saved = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, file, [&](base::Writer& w) -> base::Error {
      auto d = redfish::Download(c, ctx, location, w);
      if (!d.ok()) return base::Wrap(d.error(), "下载 SupportAssist 收集包：");
      return {};
    });
    // The package is partial: said again with the result, not only in passing.
    if (saved.ok() && !partial.empty()) saved->warnings.push_back(partial);
    return saved;
  }
};

}  // namespace

std::optional<std::string> zipLocation(std::string_view location) {
  // Only the part before the query is judged, so /x?f=a.zip does not count. The caller gets the
  // address back whole, query and spelling included.
  std::string lower = base::ToLowerASCII(location.substr(0, location.find('?')));
  if (lower.ends_with(".zip") || lower.find("sacollect") != std::string::npos) return std::string(location);
  return std::nullopt;
}

std::shared_ptr<collect::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace kestrov::dell
