#include "collect/lenovo/lenovo.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "collect/diagnostic.h"
#include "redfish/errors.h"
#include "redfish/task.h"

namespace kestrov::lenovo {

namespace {

constexpr std::string_view kDefaultFile = "xcc_ffdc.tzz";

const base::Error& errNoExportFFDC() {
  static const base::Error e = base::Error::New("ServiceData 没有 ExportFFDCData 动作");
  return e;
}

base::Error unsupported(const base::Error& e) {
  return redfish::WithHint(e, redfish::Kind::kUnsupported, std::string(kUnsupportedAdvice));
}

const collect::ActionTexts kTexts = {
    .trigger_failed = "触发 FFDC 收集：",
    .generating = "XCC 正在生成服务数据（FFDC），通常需要 3 到 10 分钟",
    .wait_failed = "等待 FFDC 收集：",
};

redfish::PollOptions waitOptions() {
  redfish::PollOptions options;
  options.interval = std::chrono::seconds(10);
  options.timeout = std::chrono::minutes(30);
  return options;
}

base::Result<collect::Result> download(const base::Context& ctx, collect::Job& job, const std::string& path,
                                       const std::string& method) {
  const std::string file = collect::DownloadName(path, kDefaultFile);
  job.Report(collect::Stage::kDownload, -1, "下载 " + file);
  auto write = [&](base::Writer& w) -> base::Error {
    auto d = redfish::Download(*job.redfish, ctx, path, w);
    if (!d.ok()) return base::Wrap(d.error(), "下载 FFDC：");
    return {};
  };
  return job.Save({.type = "lenovo.xcc.ffdc", .method = method}, file, write);
}

base::Result<collect::Result> serviceData(const base::Context& ctx, collect::Job& job, const std::string& link) {
  base::Json sj;
  if (redfish::Reply r = job.redfish->Get(ctx, link, &sj); r.error) return base::Wrap(r.error, "读取 ServiceData：");
  const base::Json* actions_raw = base::ObjectMember(sj, "Actions");
  auto actions = redfish::ParseActions(actions_raw ? *actions_raw : base::Json::object());
  auto action = redfish::FindAction(actions, "LenovoServiceData.ExportFFDCData");
  if (!action) return errNoExportFFDC();
  std::vector<std::string> offered;
  if (const base::Json* t = base::Member(sj, "DataCollectionType")) offered = splitList(*t);
  if (auto it = action->allowable.find("DataCollectionType"); it != action->allowable.end())
    offered.insert(offered.end(), it->second.begin(), it->second.end());
  const std::string type = pickType(offered);
  base::OrderedJson body;
  body["InitializationNeeded"] = true;
  body["DataCollectionType"] = type;
  job.Report(collect::Stage::kTrigger, -1, "调用 FFDC 收集（LenovoServiceData.ExportFFDCData，" + type + "）");
  auto ran = collect::RunAction(ctx, job, action->target, body, kTexts, waitOptions());
  if (!ran.ok()) return ran.error();
  std::string path;
  if (ran->task) {
    for (const auto& [vendor, oem] : ran->task->oem) {
      const base::Json* f = base::ObjectMember(oem, "FFDCForDownloading");
      if (!f) continue;
      path = base::StringOr(*f, "Path");
      if (!path.empty()) break;
    }
  }
  if (path.empty()) return base::Error::New("XCC 报告 FFDC 已生成，但任务里没有文件地址（Oem.Lenovo.FFDCForDownloading）");
  return download(ctx, job, path, "redfish-oem");
}

base::Result<collect::Result> diagnosticLog(const base::Context& ctx, collect::Job& job, const std::string& service) {
  base::Json sj;
  if (redfish::Reply r = job.redfish->Get(ctx, service, &sj); r.error) {
    if (redfish::KindOf(r.error) == redfish::Kind::kUnsupported)
      return collect::Absent(unsupported(base::Errorf("读取 {}：{}", service, r.error)));
    return base::Wrap(r.error, "读取诊断日志服务：");
  }
  redfish::Resource res = redfish::Resource::FromJson(sj);
  auto action = redfish::FindAction(redfish::ParseActions(res.actions), "LogService.CollectDiagnosticData");
  if (!action)
    return collect::Absent(
        unsupported(base::Errorf("{} 没有 CollectDiagnosticData 动作：{}", service, redfish::ErrNotSupported())));
  if (auto it = action->allowable.find("DiagnosticDataType"); it != action->allowable.end()) {
    if (std::find(it->second.begin(), it->second.end(), "Manager") == it->second.end())
      return collect::Absent(unsupported(base::Errorf("CollectDiagnosticData 不支持 Manager 类型（可选 {}）：{}",
                                                      base::Join(it->second, "、"), redfish::ErrNotSupported())));
  }
  job.Report(collect::Stage::kTrigger, -1, "调用诊断数据收集（LogService.CollectDiagnosticData）");
  base::OrderedJson body;
  body["DiagnosticDataType"] = "Manager";
  auto ran = collect::RunAction(ctx, job, action->target, body, kTexts, waitOptions());
  if (!ran.ok()) return ran.error();
  auto uri = collect::AdditionalData(ctx, job, *ran, "XCC 报告诊断数据已生成，但没有给出日志条目地址");
  if (!uri.ok()) return uri.error();
  return download(ctx, job, *uri, "redfish-standard");
}

class Driver final : public collect::Driver {
 public:
  std::string Name() const override { return "lenovo-xcc"; }

  base::Result<collect::Result> Collect(const base::Context& ctx, collect::Job& job) override {
    if (!job.redfish || !job.manager) return base::Errorf("XCC 需要 Redfish 接口：{}", redfish::ErrNotSupported());
    if (job.device.controller.type.empty()) job.device.controller.type = "XCC";
    if (std::string link = job.manager->OemLink({"ServiceData"}); !link.empty()) {
      auto r = serviceData(ctx, job, link);
      if (r.ok() || !base::Is(r.error(), errNoExportFFDC())) return r;
    }
    if (job.system && !job.system->log_services.empty()) {
      std::string services = job.system->log_services;
      if (services.ends_with('/')) services.pop_back();
      return diagnosticLog(ctx, job, services + "/DiagnosticLog");
    }
    if (redfish::FindAction(redfish::ParseActions(job.manager->actions), "Manager.DownloadServiceData")) {
      return redfish::WithHint(
          base::Errorf("管理器 {} 只有 DownloadServiceData（推送到文件服务器）：{}", job.manager->odata_id,
                       redfish::ErrNotSupported()),
          redfish::Kind::kUnsupported, std::string(kPushOnlyAdvice));
    }
    return collect::Absent(unsupported(
        base::Errorf("管理器 {} 没有 FFDC 收集接口：{}", job.manager->odata_id, redfish::ErrNotSupported())));
  }
};

}  // namespace

std::shared_ptr<collect::Driver> NewDriver() { return std::make_shared<Driver>(); }

std::vector<std::string> splitList(const base::Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  } else if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    size_t from = 0;
    for (;;) {
      size_t comma = s.find(',', from);
      std::string_view part = base::TrimSpace(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  return out;
}

std::string pickType(const std::vector<std::string>& offered) {
  for (std::string_view want : {"ProcessorDump", "ServiceDataFile"}) {
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) return std::string(want);
  }
  return "ProcessorDump";
}

}  // namespace kestrov::lenovo
