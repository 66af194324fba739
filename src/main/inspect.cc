// inspect: the OS inspection script run on a Linux host over SSH.
#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/device.h"
#include "oscheck/oscheck.h"
#include "redfish/errors.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kInspectUsage =
    "用法：kestrovan-center inspect --host <地址> --user <账号> [--os linux] [--record <文件>]\n\n"
    "通过 SSH 上传并运行 Kestrovan 的 OS 巡检脚本，取回结果压缩包，旁边写一份 manifest.json。\n"
    "脚本只做读取类收集，不改系统配置。结束、失败或取消时都会删除上传的脚本和临时文件。\n"
    "密码会提示输入，也可以放在环境变量 KESTROV_PASSWORD 里。\n\n选项：\n";

}  // namespace

std::string scriptList() {
  std::vector<std::string> names;
  for (const auto& s : oscheck::Scripts()) names.push_back(s.os);
  return base::Join(names, "、");
}

int runInspect(const base::Context& parent, std::span<const std::string> args, base::Reader& in, base::Writer& out,
               base::Writer& err) {
  base::FlagSet fs("inspect", err);
  fs.SetUsageText(std::string(kInspectUsage));
  std::string* host = fs.String("host", "", "系统地址，例如 10.0.0.10 或 10.0.0.10:2222（必填）");
  std::string* user = fs.String("user", "", "登录账号（必填）");
  std::string* os = fs.String("os", "linux", "系统类型：" + scriptList());
  bool* sudo = fs.Bool("sudo", true, "非 root 账号用 sudo 提权（需要该账号的 sudo 权限）");
  std::string* key = fs.String("key", "", "私钥文件（可选，不能带口令）；填了优先用私钥登录");
  std::string* host_key = fs.String("host-key", "", "期望的主机密钥指纹（SHA256:…）；不填则首次连接记录并显示指纹");
  std::string* out_dir = fs.String("out", ".", "保存位置；会在其中按 [客户]/日期/设备 建文件夹");
  std::string* customer = fs.String("customer", "", "客户名称，可以只写代号");
  std::string* record = fs.String("record", "", "把 SSH 会话保存到此文件（已去掉密码），失败时发给开发者");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(15), "整体超时");
  bool* show = fs.Bool("show-script", false, "打印将要执行的脚本和它的 SHA-256 后退出，不连接设备");
  if (auto o = parseFlags(fs, args, err); o.handled) return o.code;

  auto script = oscheck::ScriptFor(*os);
  if (!script) {
    base::Print(err, "不支持的系统类型 {}，可选：{}\n", base::Quote(*os), scriptList());
    return 2;
  }
  if (*show) {
    base::Print(out, "# {} 巡检脚本 {}\n# SHA-256：{}\n# 出处：{}\n\n{}", script->title, script->name,
                oscheck::SHA256(*script), KESTROV_VENDOR_SITE "/tools/os-check/", script->content);
    return 0;
  }
  if (host->empty() || user->empty()) {
    base::Print(err, "缺少 --host 或 --user。\n");
    fs.PrintUsage();
    return 2;
  }
  std::string key_text, password;
  if (!key->empty()) {
    auto k = base::ReadFile(*key);
    if (!k.ok()) {
      base::Print(err, "读取私钥失败：{}\n", k.error().Text());
      return 1;
    }
    key_text = std::move(*k);
    password = getEnvSecret("KESTROV_PASSWORD", "PEMBLOR_PASSWORD");
  } else {
    auto p = askSecret(*user + " 的密码：", "KESTROV_PASSWORD", "PEMBLOR_PASSWORD", in, err);
    if (!p.ok()) {
      base::Print(err, "读取密码失败：{}\n", p.error().Text());
      return 1;
    }
    password = std::move(*p);
  }
  std::shared_ptr<sshx::Recorder> recorder;
  if (!record->empty()) recorder = std::make_shared<sshx::Recorder>();
  buildinfo::Info info = buildinfo::Get();
  collect::Store store(*out_dir, *customer, {info.product, info.version});
  auto [ctx, cancel] = base::WithTimeout(parent, *timeout);
  base::Print(out, "巡检 {}（{}）\n", *host, script->title);
  oscheck::Request req{.address = *host,
                       .user = *user,
                       .password = password,
                       .key = key_text,
                       .host_key = *host_key,
                       .elevate = *sudo,
                       .store = &store,
                       .progress = progressPrinter(out),
                       .recorder = recorder};
  auto result = oscheck::Run(ctx, req, *script);
  cancel();

  if (recorder) {
    sshx::Record r = recorder->Snapshot();
    stampRecord(r, "真机录制：kestrovan-center inspect", info.String());
    if (base::Error e = r.Save(*record)) {
      base::Print(err, "保存诊断记录失败：{}\n", e.Text());
    } else {
      base::Print(out,
                  "\n诊断记录已保存到 {}。\n记录里已去掉密码，地址替换成占位符，但结果文件开头和主机名、序列号等仍在，"
                  "发送前请先看一遍。\n",
                  *record);
    }
  }
  if (!result.ok() || result->result.manifest.files.empty()) {
    base::Error e = result.ok() ? base::Error::New("巡检结果里没有文件") : result.error();
    redfish::Kind kind = redfish::KindOf(e);
    base::Print(err, "\n失败（{}）：{}\n{}\n", redfish::KindString(kind), e.Text(), redfish::KindHint(kind));
    return 1;
  }
  if (host_key->empty() && !result->host_key.empty()) {
    base::Print(out, "\n主机密钥指纹：{}\n（首次连接，请记下；下次用 --host-key 传入即可核对是否被冒充）\n",
                result->host_key);
  }
  for (const auto& w : result->warnings) base::Print(out, "提示：{}\n", w);
  const auto& file = result->result.manifest.files.front();
  base::Print(out, "\n完成：{}\n  大小：{:.1f} MB\n  SHA-256：{}\n  说明文件：{}\n", result->result.path,
              static_cast<double>(file.size) / 1048576.0, file.sha256,
              base::JoinPath(result->result.dir, "manifest.json"));
  return 0;
}

}  // namespace kestrov::cmd
