#include "collect/huawei/huawei.h"

#include <fmt/format.h>

#include "base/text.h"
#include "redfish/errors.h"
#include "redfish/task.h"

namespace kestrov::huawei {

namespace {

constexpr std::string_view kDumpFile = "/tmp/web/dump_info.tar.gz";

class Driver final : public collect::Driver {
 public:
  std::string Name() const override { return "huawei-ibmc"; }

  base::Result<collect::Result> Collect(const base::Context& ctx, collect::Job& job) override {
    if (!job.redfish || !job.manager) return base::Errorf("iBMC 需要 Redfish 接口：{}", redfish::ErrNotSupported());
    redfish::Client& c = *job.redfish;
    auto actions = redfish::ParseActions(job.manager->actions);
    auto dump = redfish::FindAction(actions, "Manager.Dump");
    if (!dump) {
      return collect::Absent(base::Errorf("管理器 {} 没有一键收集动作 Manager.Dump：{}", job.manager->odata_id,
                                          redfish::ErrNotSupported()));
    }
    auto download = redfish::FindAction(actions, "Manager.GeneralDownload");
    if (!download) {
      return collect::Absent(base::Errorf("管理器 {} 没有文件下载动作 Manager.GeneralDownload：{}",
                                          job.manager->odata_id, redfish::ErrNotSupported()));
    }
    if (job.device.vendor.empty()) job.device.vendor = dump->vendor;
    if (job.device.controller.type.empty()) job.device.controller.type = "iBMC";
    const std::string log_type =
        base::EqualFoldASCII(job.device.vendor, "xFusion") ? "xfusion.ibmc.dump" : "huawei.ibmc.dump";

    job.Report(collect::Stage::kTrigger, -1, "调用一键收集（Manager.Dump）");
    base::OrderedJson body;
    body["Type"] = "URI";
    body["Content"] = std::string(kDumpFile);
    auto started = redfish::StartAction(c, ctx, dump->target, &body);
    if (!started.ok()) return base::Wrap(started.error(), "触发一键收集：");
    if (!started->monitor.empty()) {
      job.Report(collect::Stage::kGenerating, -1, "设备正在生成一键收集包，通常需要 3 到 10 分钟");
      redfish::PollOptions poll;
      poll.timeout = std::chrono::minutes(20);
      poll.progress = [&job](const std::string&, int percent, const std::string& message) {
        job.Report(collect::Stage::kGenerating, percent, message);
      };
      redfish::WaitOutcome waited = redfish::WaitTask(c, ctx, started->monitor, poll);
      if (waited.error) return base::Wrap(waited.error, "等待一键收集：");
    }
    job.Report(collect::Stage::kDownload, -1, "下载 " + std::string(kDumpFile));
    auto write = [&](base::Writer& w) -> base::Error {
      base::OrderedJson req;
      req["TransferProtocol"] = "HTTPS";
      req["Path"] = std::string(kDumpFile);
      auto d = redfish::DownloadAction(c, ctx, download->target, &req, w);
      if (!d.ok()) return base::Wrap(d.error(), "下载一键收集包：");
      return {};
    };
    return job.Save({.type = log_type, .method = "redfish-oem"}, "dump_info.tar.gz", write);
  }
};

}  // namespace

std::shared_ptr<collect::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace kestrov::huawei
