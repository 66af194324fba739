// The probe command: a read-only look at a BMC's Redfish service.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/device.h"
#include "redfish/client.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kProbeUsage =
    "用法：kestrovan-center probe --host <地址> [--user <账号>] [--record <文件>]\n\n"
    "只调用读取类接口，不触发收集、不修改设备。密码会提示输入，也可以放在环境变量 KESTROV_PASSWORD 里。\n\n"
    "选项：\n";

template <typename M>
std::vector<std::string> sortedKeys(const M& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void printActions(base::Writer& out, std::string_view indent, const std::vector<redfish::Action>& actions) {
  if (actions.empty()) return;
  base::Print(out, "{}动作：\n", indent);
  for (const auto& a : actions) {
    base::Print(out, "{}  {}  {}\n", indent, a.name, a.target);
    for (const auto& name : sortedKeys(a.allowable))
      base::Print(out, "{}    {} 可选：{}\n", indent, name, base::Join(a.allowable.at(name), "、"));
  }
}

void describeCollection(const base::Context& ctx, redfish::Client& c, const redfish::Resource& manager,
                        base::Writer& out) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string dell = redfish::Link(manager.links, {"Oem", "Dell", "DellLCService"});
  if (dell.empty() && manager.oem.contains("Dell")) {
    std::string id = manager.odata_id;
    if (id.ends_with('/')) id.pop_back();
    dell = id + "/Oem/Dell/DellLCService";
  }
  if (!dell.empty()) entries.emplace_back("Dell DellLCService", dell);
  if (std::string hpe = manager.OemLink({"Links", "ActiveHealthSystem"}); !hpe.empty())
    entries.emplace_back("HPE ActiveHealthSystem", hpe);
  if (std::string lenovo = manager.OemLink({"ServiceData"}); !lenovo.empty())
    entries.emplace_back("联想 ServiceData", lenovo);
  for (const auto& [name, path] : entries) {
    base::Print(out, "  {}：{}\n", name, path);
    base::Json j;
    if (auto r = c.Get(ctx, path, &j); r.error) {
      base::Print(out, "    读取失败：{}\n", r.error.Text());
      continue;
    }
    redfish::Resource res = redfish::Resource::FromJson(j);
    printActions(out, "    ", redfish::ParseActions(res.actions));
    for (const char* link : {"AHSLocation", "RecentWeek"}) {
      std::string p = redfish::Link(res.links, {link});
      if (!p.empty()) base::Print(out, "    {}：{}\n", link, p);
    }
  }
}

void describe(const base::Context& ctx, redfish::Client& c, std::string_view label, const std::string& uri,
              base::Writer& out) {
  base::Print(out, "\n[{} {}]\n", label, uri);
  base::Json j;
  if (auto r = c.Get(ctx, uri, &j); r.error) {
    base::Print(out, "  读取失败：{}\n", r.error.Text());
    return;
  }
  redfish::Resource res = redfish::Resource::FromJson(j);
  const std::pair<const char*, std::string> fields[] = {
      {"制造商", res.manufacturer},       {"型号", res.model},
      {"序列号", res.serial_number},      {"主机名", res.host_name},
      {"管理器类型", res.manager_type},   {"固件版本", res.firmware_version},
      {"BIOS 版本", res.bios_version},    {"电源状态", res.power_state},
      {"OEM 扩展", base::Join(sortedKeys(res.oem), "、")},
  };
  for (const auto& [name, value] : fields) {
    if (!value.empty()) base::Print(out, "  {}：{}\n", name, value);
  }
  printActions(out, "  ", redfish::ParseActions(res.actions));
  if (label == "管理器") describeCollection(ctx, c, res, out);
  if (res.log_services.empty()) return;
  auto members = c.Members(ctx, res.log_services);
  if (!members.ok()) {
    base::Print(out, "  读取日志服务失败：{}\n", members.error().Text());
    return;
  }
  base::Print(out, "  日志服务（{} 个）：\n", members->size());
  for (const auto& m : *members) {
    base::Json mj;
    if (auto r = c.Get(ctx, m, &mj); r.error) {
      base::Print(out, "    {} 读取失败：{}\n", m, r.error.Text());
      continue;
    }
    base::Print(out, "    {}\n", m);
    printActions(out, "      ", redfish::ParseActions(redfish::Resource::FromJson(mj).actions));
  }
}

base::Error probe(const base::Context& ctx, redfish::Client& c, const std::string& user,
                  const std::string& password, base::Writer& out) {
  auto root = c.ServiceRoot(ctx);
  if (!root.ok()) return base::Wrap(root.error(), "读取服务根：");
  base::Print(out, "\n[服务根（匿名读取）]\n");
  const std::pair<const char*, std::string> fields[] = {
      {"Redfish 版本", root->redfish_version}, {"厂商", root->vendor}, {"产品", root->product},
      {"UUID", root->uuid}, {"OEM 扩展", base::Join(sortedKeys(root->oem), "、")},
  };
  for (const auto& [name, value] : fields) {
    if (!value.empty()) base::Print(out, "  {}：{}\n", name, value);
  }
  if (user.empty()) {
    base::Print(out, "\n未提供账号，只做了匿名探测。加 --user 可读取型号、序列号、固件版本和可用的日志动作。\n");
    return {};
  }
  if (base::Error e = c.Login(ctx, user, password)) return base::Wrap(e, "登录：");
  base::Print(out, "\n登录成功。\n");
  for (const auto& [label, link] : {std::pair<const char*, std::string>{"系统", root->systems},
                                    std::pair<const char*, std::string>{"管理器", root->managers}}) {
    if (link.empty()) continue;
    auto members = c.Members(ctx, link);
    if (!members.ok()) {
      base::Print(out, "\n读取{}列表失败：{}\n", label, members.error().Text());
      continue;
    }
    for (size_t i = 0; i < members->size() && i < 4; ++i) describe(ctx, c, label, (*members)[i], out);
  }
  if (base::Error e = c.Logout(ctx)) {
    base::Print(out, "\n退出会话失败：{}\n", e.Text());
  } else {
    base::Print(out, "\n已退出会话。\n");
  }
  return {};
}

}  // namespace

int runProbe(const base::Context& parent, std::span<const std::string> args, base::Reader& in,
             base::Writer& out, base::Writer& err) {
  base::FlagSet fs("probe", err);
  fs.SetUsageText(std::string(kProbeUsage));
  std::string* host = fs.String("host", "", "管理口地址，例如 10.0.0.10 或 10.0.0.10:8443（必填）");
  std::string* user = fs.String("user", "", "管理口账号；不填则只做匿名探测，不登录、不产生审计日志");
  std::string* record = fs.String("record", "", "把接口往返保存到此文件（已去掉密码和令牌）");
  bool* legacy = fs.Bool("legacy-tls", false, "老设备：允许 TLS 1.0/1.1 和旧加密套件");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(3), "整体超时");
  if (auto o = parseFlags(fs, args, err); o.handled) return o.code;
  if (host->empty()) {
    base::Print(err, "缺少 --host。\n");
    fs.PrintUsage();
    return 2;
  }
  std::string password;
  if (!user->empty()) {
    auto p = askSecret(*user + " 的密码：", "KESTROV_PASSWORD", "PEMBLOR_PASSWORD", in, err);
    if (!p.ok()) {
      base::Print(err, "读取密码失败：{}\n", p.error().Text());
      return 1;
    }
    password = *p;
  }
  DeviceConn conn(*legacy, !record->empty());
  auto client = redfish::Client::New(*host, conn.hc(), buildinfo::UserAgent());
  if (!client.ok()) {
    base::Print(err, "{}\n", client.error().Text());
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, *timeout);
  base::Print(out, "探测 {}\n", (*client)->BaseURL());
  base::Error e = probe(ctx, **client, *user, password, out);
  cancel();
  conn.finish(*record, "真机录制：kestrovan-center probe", out, err);
  if (e) {
    base::Print(err, "\n失败（{}）：{}\n{}\n", redfish::KindString(redfish::KindOf(e)), e.Text(), redfish::Advice(e));
    return 1;
  }
  return 0;
}

}  // namespace kestrov::cmd
