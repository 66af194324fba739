// collect --type storage: a Synology NAS inspected over SSH.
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

int runNASCollect(const base::Context& parent, base::Reader& in, base::Writer& out, base::Writer& err,
                  const NASInputs& n) {
  std::string key, password;
  if (!n.key.empty()) {
    auto k = base::ReadFile(n.key);
    if (!k.ok()) {
      base::Print(err, "读取私钥失败：{}\n", k.error().Text());
      return 1;
    }
    key = std::move(*k);
    // Only sudo may need it; nobody is asked.
    password = getEnvSecret("KESTROV_PASSWORD", "PEMBLOR_PASSWORD");
  } else {
    auto p = askSecret(n.user + " 的密码：", "KESTROV_PASSWORD", "PEMBLOR_PASSWORD", in, err);
    if (!p.ok()) {
      base::Print(err, "读取密码失败：{}\n", p.error().Text());
      return 1;
    }
    password = std::move(*p);
  }
  std::shared_ptr<sshx::Recorder> recorder;
  if (!n.record.empty()) recorder = std::make_shared<sshx::Recorder>();
  buildinfo::Info info = buildinfo::Get();
  collect::Store store(n.out_dir, n.customer, {info.product, info.version});
  auto [ctx, cancel] = base::WithTimeout(parent, n.timeout);
  base::Print(out, "采集 {}（群晖 NAS，SSH）\n", n.host);
  drivers::Request req;
  req.type = "storage";
  req.address = n.host;
  req.user = n.user;
  req.password = password;
  req.host_key = n.host_key;
  req.ssh_key = key;
  req.skip_nas_archive = n.skip_archive;
  req.ssh_recorder = recorder;
  req.store = &store;
  req.progress = progressPrinter(out);
  auto result = drivers::Collect(ctx, req);
  cancel();

  if (recorder) {
    sshx::Record r = recorder->Snapshot();
    stampRecord(r, "真机录制：kestrovan-center collect --type storage（型号和固件见巡检数据包；仅记录命令和输出大小）", info.String());
    if (base::Error e = r.Save(n.record)) {
      base::Print(err, "保存诊断记录失败：{}\n", e.Text());
    } else {
      base::Print(out, "诊断记录已保存到 {}（不含日志原文）。\n", n.record);
    }
  }
  if (!result.ok() || result->manifest.files.empty()) {
    base::Error e = result.ok() ? base::Error::New("巡检结果里没有文件") : result.error();
    base::Print(err, "失败（{}）：{}\n{}\n", redfish::KindString(redfish::KindOf(e)), e.Text(), redfish::Advice(e));
    return 1;
  }
  base::Print(out, "完成：{}\n说明文件：{}\n", result->path, base::JoinPath(result->dir, "manifest.json"));
  if (n.host_key.empty() && !result->ssh_host_key.empty()) {
    base::Print(out, "SSH 主机密钥指纹：{}\n首次连接请核对并保存，下次用 --host-key 传入。\n", result->ssh_host_key);
  }
  return 0;
}

}  // namespace kestrov::cmd
