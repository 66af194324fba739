// collect --type network: a switch or firewall over its SSH command line.
#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "drivers/drivers.h"
#include "main/commands.h"
#include "main/device.h"
#include "redfish/errors.h"

namespace kestrov::cmd {

int runNetCollect(const base::Context& parent, base::Reader& in, base::Writer& out, base::Writer& err,
                  const NetInputs& n) {
  auto password = askSecret(n.user + " 的密码：", "KESTROV_PASSWORD", "PEMBLOR_PASSWORD", in, err);
  if (!password.ok()) {
    base::Print(err, "读取密码失败：{}\n", password.error().Text());
    return 1;
  }
  std::string enable;
  if (n.enable) {
    auto e = askSecret("enable 密码：", "KESTROV_ENABLE_PASSWORD", "PEMBLOR_ENABLE_PASSWORD", in, err);
    if (!e.ok()) {
      base::Print(err, "读取 enable 密码失败：{}\n", e.error().Text());
      return 1;
    }
    enable = *e;
  }
  std::shared_ptr<netdev::Recorder> recorder;
  if (!n.record.empty()) recorder = std::make_shared<netdev::Recorder>(netdev::Recorder::kBudget);
  buildinfo::Info info = buildinfo::Get();
  collect::Store store(n.out_dir, n.customer, {info.product, info.version});
  auto [ctx, cancel] = base::WithTimeout(parent, n.timeout);
  base::Print(out, "收集 {}（网络设备，SSH）\n", n.host);
  drivers::Request req;
  req.type = "network";
  req.address = n.host;
  req.user = n.user;
  req.password = *password;
  req.enable = enable;
  req.host_key = n.host_key;
  req.net_recorder = recorder;
  req.store = &store;
  req.progress = progressPrinter(out);
  auto result = drivers::Collect(ctx, req);
  cancel();

  if (recorder) {
    netdev::NetRecord r = recorder->Snapshot();
    stampRecord(r, "真机录制：kestrovan-center collect --type network", info.String());
    if (base::Error e = r.Save(n.record)) {
      base::Print(err, "保存诊断记录失败：{}\n", e.Text());
    } else {
      base::Print(out,
                  "\n诊断记录已保存到 {}（{} 步）。\n记录里已去掉密码和设备地址，口令、密钥和团体名已遮盖，"
                  "但仍有型号、序列号、主机名和配置等设备信息，发送前请先看一遍。\n",
                  n.record, r.steps.size());
    }
  }
  if (result.ok() && !result->manifest.files.empty()) {
    const auto& files = result->manifest.files;
    base::Print(out, "\n完成：{}\n  大小：{}\n  SHA-256：{}\n", result->path, sizeText(files.front().size),
                files.front().sha256);
    if (files.size() > 1) {
      std::vector<std::string> names;
      for (size_t i = 1; i < files.size(); ++i) names.push_back(files[i].name);
      base::Print(out, "  附带：{}\n", base::Join(names, "、"));
    }
    base::Print(out, "  说明文件：{}\n", base::JoinPath(result->dir, "manifest.json"));
    if (n.host_key.empty() && !result->ssh_host_key.empty()) {
      base::Print(out, "\nSSH 主机密钥指纹：{}\n（首次连接，请记下；下次用 --host-key 传入即可核对是否被冒充）\n",
                  result->ssh_host_key);
    }
    return 0;
  }
  base::Error e = result.ok() ? base::Error::New("收集结果里没有文件") : result.error();
  base::Print(err, "\n失败（{}）：{}\n{}\n", redfish::KindString(redfish::KindOf(e)), e.Text(), redfish::Advice(e));
  if (n.record.empty()) base::Print(err, "加 --record diag.netrec.json 再运行一次，可把命令行会话保存下来发给开发者。\n");
  return 1;
}

}  // namespace kestrov::cmd
