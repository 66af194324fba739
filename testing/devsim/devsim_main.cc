// kestrovan-devsim: simulated BMCs on 127.0.0.1 for trying the program on a
// machine without hardware.
//   kestrovan-devsim --scenario dell [--listen 127.0.0.1:PORT] [--user U] [--password P] [--fault F]...
//   kestrovan-devsim --scenario ios|iosxe|nxos|mds|asa|vrp|comware [--enable E] [--cli-login] ...
//   kestrovan-devsim --scenario synology [--fault degraded] [--fault sudo-refused] ...
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/flags.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"
#include "platform/platform.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/hpe_scenario.h"
#include "testing/devsim/ibmc_scenario.h"
#include "testing/devsim/inspur_scenario.h"
#include "testing/devsim/lenovo_scenario.h"
#include "testing/devsim/recorded_scenario.h"
#include "testing/devsim/room.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/devsim/switch_sim.h"
#include "testing/dsmrig.h"

using namespace kestrov;

int main(int argc, char** argv) {
  base::FdWriter out(1), err(2);
  base::FlagSet fs("kestrovan-devsim", err);
  fs.SetUsageText(
      "用法：kestrovan-devsim --scenario <场景> [--listen 127.0.0.1:端口] [--user 账号] [--password 密码] [--fault 故障]...\n\n"
      "场景：dell（iDRAC9 SupportAssist 收集）、mockup（公开的 Redfish 样例服务，只读）。\n"
      "dell 的故障：eula（许可协议未接受）、network-share-only（只能推送到网络共享）、\n"
      "completed-with-errors（任务完成但有错误）、slow（任务运行较久）、jid（下载地址要从任务服务查）。\n"
      "hpe（iLO 5 的 AHS 日志和 IML/IEL）的故障：ahs-disabled、empty-window（AHS 一个月前就停了）、in-use（AHS 正被占用）、\n"
      "no-expand（不支持 $expand）、recent-week（给出 RecentWeek 链接）。\n"
      "huawei、xfusion（iBMC 一键收集）的故障：dump-fails（任务失败）、download-short（下载中途断开）、no-task、slow。\n"
      "lenovo（XCC 的 FFDC）的故障：standard-only（只有标准的 CollectDiagnosticData）、push-only（只能推送到文件服务器）。\n"
      "inspur-m6、inspur-m5check、inspur-m5（浪潮 BMC 网页接口的三代一键日志）的故障：no-redfish（/redfish/v1 返回 404）、no-csrf。\n"
      "gigabyte（真机录下的技嘉/AMI BMC Redfish 树，标准 Redfish 收集，带 CollectDiagnosticData）的故障：\n"
      "no-diagnostic（没有诊断数据动作）、diagnostic-fails（诊断任务失败）、outside-links（有指向别的主机和 /redfish/v1 之外的链接）、\n"
      "health（硬件健康问题：2 号盘位的硬盘坏了而 3 号盘位空着、一个电源断电、未解决的内存错误、审计日志里大量登录失败）。\n"
      "all：以上每种服务器各一台，各用一个随机端口。\n"
      "room：整个机房，--devices 台（默认 300，最多 500）各用一个端口，各品牌服务器和各系列交换机混在一起，\n"
      "约 --fault-share 的设备有故障（密码不对、地址不通、任务失败、下载中断、任务不结束），\n"
      "--time-scale 放慢或加快设备的速度，--table-out 写出可导入的设备表 room.csv 和 room.xlsx。\n"
      "交换机和防火墙（SSH 命令行）：ios、iosxe、nxos、mds、asa、vrp、comware。\n"
      "它们的故障：silent（登录后不输出）、stall（诊断输出中途停住）、disconnect（诊断输出中途断开）、\n"
      "hostname（第一条命令后提示符里的主机名变了）、password-change（要求先改密码）、\n"
      "change-now（询问是否现在改密码）、question（诊断命令提出无法回答的问题）。\n"
      "群晖 NAS（SSH，需要 root 和 sshd；账号和密码固定为测试账号的）：synology。\n"
      "它的故障：degraded（RAID 降级）、failing-disk（一块盘 SMART 失败）、nvme（加一块 NVMe 缓存盘）、\n"
      "hang（一块盘的 smartctl 不返回）、sudo-password（sudo 要密码，默认）、sudo-nopasswd、sudo-refused、\n"
      "sudo-nomarker（sudo 没有真正执行）、root（账号就是 root）、no-synodisk（只能读 /proc/partitions）、\n"
      "sparse-logs（部分日志要走备用读法）、not-dsm（普通 Linux）。\n\n选项：\n");
  std::string* scenario =
      fs.String("scenario", "", "模拟的设备（必填）：all、room、dell、hpe、huawei、xfusion、inspur-m6、inspur-m5check、inspur-m5、lenovo、gigabyte、mockup、synology、ios、iosxe、nxos、mds、asa、vrp、comware");
  std::string* listen = fs.String("listen", "127.0.0.1:0", "监听地址，只允许 127.0.0.1；端口 0 表示随机");
  std::string* user = fs.String("user", "admin", "BMC 或交换机的账号");
  std::string* password = fs.String("password", "KestrovanDemo1", "BMC 或交换机的密码");
  auto* faults = fs.Strings("fault", "故障，可重复");
  int64_t* zip_mib = fs.Int("zip-mib", 4, "dell、huawei、xfusion、lenovo、inspur、gigabyte：收集包大小（MiB）");
  std::string* enable = fs.String("enable", "KestrovanEnable1", "交换机：enable 密码（ios、iosxe、asa）");
  bool* cli_login = fs.Bool("cli-login", false, "交换机：SSH 登录后在命令行再要一次账号和密码");
  bool* privileged = fs.Bool("privileged", false, "交换机：账号登录后直接是特权模式");
  int64_t* page_lines = fs.Int("page-lines", 24, "交换机：分页时每页行数，0 表示按终端行数");
  int64_t* diag_mib = fs.Int("diag-mib", 1, "交换机：诊断输出大小（MiB）");
  int64_t* latency_ms = fs.Int("latency-ms", 0, "服务器：每个请求先等这么多毫秒再回答（模拟真机的速度）");
  int64_t* page_size = fs.Int("page-size", 4, "gigabyte：日志条目每页条数，0 表示按录下的一页全给");
  int64_t* room_devices = fs.Int("devices", 300, "room：设备台数");
  std::string* time_scale = fs.String("time-scale", "1", "room：设备速度的倍数（2 表示慢一倍）");
  std::string* fault_share = fs.String("fault-share", "0.1", "room：有故障的设备比例");
  std::string* table_out = fs.String("table-out", ".", "room：设备表写到的文件夹");
  int64_t* package_kib = fs.Int("package-kib", 256, "room：每台设备的收集包大小（KiB）");
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Error e = fs.Parse(args);
  if (base::Is(e, base::ErrHelp())) return 0;
  if (e) return 2;
  if (!fs.Args().empty() || scenario->empty()) {
    fs.PrintUsage();
    return 2;
  }
  const std::string prefix = "127.0.0.1:";
  int port = -1;
  if (listen->starts_with(prefix)) {
    std::string_view p = std::string_view(*listen).substr(prefix.size());
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || ptr != p.data() + p.size() || port < 0 || port > 65535) port = -1;
  }
  if (port < 0) {
    base::Print(err, "--listen 只能是 127.0.0.1:端口，不认识 {}\n", base::Quote(*listen));
    return 2;
  }
  std::set<std::string> fault_set(faults->begin(), faults->end());
  // The faults a scenario knows; false (after saying so) for any other.
  auto faultsKnown = [&](const std::string& name, const std::set<std::string>& known) {
    for (const auto& f : fault_set) {
      if (!known.contains(f)) {
        base::Print(err, "{} 场景没有故障 {}\n", name, base::Quote(f));
        return false;
      }
    }
    return true;
  };
  if (*latency_ms < 0 || *latency_ms > 60000 || *page_size < 0) {
    base::Print(err, "--latency-ms 应在 0 到 60000 之间，--page-size 不能为负\n");
    return 2;
  }
  devsim::RedfishOptions o{.user = *user, .password = *password, .server = {.port = port}};
  o.latency = std::chrono::milliseconds(*latency_ms);
  std::unique_ptr<devsim::DellScenario> dell;
  std::unique_ptr<devsim::HpeScenario> hpe;
  std::unique_ptr<devsim::IbmcScenario> ibmc;
  std::unique_ptr<devsim::LenovoScenario> lenovo;
  std::unique_ptr<devsim::InspurScenario> inspur;
  std::unique_ptr<devsim::RecordedScenario> recorded;
  std::unique_ptr<devsim::RedfishSim> sim;
  auto startSim = [&]() -> bool {
    auto started = devsim::RedfishSim::Start(o);
    if (!started.ok()) {
      base::Print(err, "{}\n", started.error().Text());
      return false;
    }
    sim = std::move(*started);
    return true;
  };
  if (*scenario == "mockup") {
    o.mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1";
    auto s = devsim::RedfishSim::Start(o);
    if (!s.ok()) {
      base::Print(err, "{}\n", s.error().Text());
      return 1;
    }
    sim = std::move(*s);
  } else if (*scenario == "room") {
    if (!faultsKnown("room", {})) return 2;
    char* end = nullptr;
    double scale = std::strtod(time_scale->c_str(), &end);
    bool scale_ok = end && *end == '\0';
    double share = std::strtod(fault_share->c_str(), &end);
    if (!scale_ok || !end || *end != '\0') {
      base::Print(err, "--time-scale 和 --fault-share 应是数字\n");
      return 2;
    }
    devsim::RoomOptions ro{.devices = static_cast<int>(*room_devices),
                           .time_scale = scale,
                           .fault_share = share,
                           .user = *user,
                           .password = *password,
                           .package_bytes = static_cast<size_t>(std::clamp<int64_t>(*package_kib, 1, 1 << 20)) << 10,
                           .table_dir = *table_out};
    if (*latency_ms > 0) ro.latency_ms = static_cast<int>(*latency_ms);
    auto room = devsim::Room::Start(ro);
    if (!room.ok()) {
      base::Print(err, "{}\n", room.error().Text());
      return room.error().Text().starts_with("--") ? 2 : 1;
    }
    for (const auto& d : (*room)->devices())
      base::Print(out, "{} {} {}{}\n", d.kind, d.address, d.type, d.fault.empty() ? "" : " fault=" + d.fault);
    base::Print(out, "room {} 台：{}\n设备表：{} 和 {}（账号 {}，密码 {}）\n", (*room)->devices().size(), (*room)->Mix(),
                base::JoinPath(*table_out, "room.csv"), base::JoinPath(*table_out, "room.xlsx"), *user, *password);
    platform::InterruptContext interrupt{base::Context()};
    while (!interrupt.ctx().Done()) (void)interrupt.ctx().Sleep(std::chrono::seconds(1));
    return 0;
  } else if (*scenario == "gigabyte") {
    if (!faultsKnown("gigabyte", {"no-diagnostic", "diagnostic-fails", "outside-links", "health"})) return 2;
    o.mockup_dir = devsim::RecordedScenario::Tree();
    if (!startSim()) return 1;
    auto r = devsim::RecordedScenario::Install(*sim, {.page_size = static_cast<int>(*page_size),
                                                      .diagnostic = !fault_set.contains("no-diagnostic"),
                                                      .diagnostic_fails = fault_set.contains("diagnostic-fails"),
                                                      .outside_links = fault_set.contains("outside-links"),
                                                      .health_faults = fault_set.contains("health"),
                                                      .archive_size = static_cast<size_t>(*zip_mib) << 20});
    if (!r.ok()) {
      base::Print(err, "{}\n", r.error().Text());
      return 1;
    }
    recorded = std::move(*r);
  } else if (*scenario == "dell") {
    for (const auto& f : fault_set) {
      if (f != "eula" && f != "network-share-only" && f != "completed-with-errors" && f != "slow" && f != "jid") {
        base::Print(err, "dell 场景没有故障 {}\n", base::Quote(f));
        return 2;
      }
    }
    auto s = devsim::RedfishSim::Start(o);
    if (!s.ok()) {
      base::Print(err, "{}\n", s.error().Text());
      return 1;
    }
    sim = std::move(*s);
    auto d = devsim::DellScenario::Install(
        *sim, {.zip_size = static_cast<size_t>(*zip_mib) << 20,
               .eula_pending = fault_set.contains("eula"),
               .network_share_only = fault_set.contains("network-share-only"),
               .completed_with_errors = fault_set.contains("completed-with-errors"),
               .jid_location = fault_set.contains("jid"),
               .steps = fault_set.contains("slow") ? 12 : 3});
    if (!d.ok()) {
      base::Print(err, "{}\n", d.error().Text());
      return 1;
    }
    dell = std::move(*d);
  } else if (*scenario == "hpe") {
    if (!faultsKnown("hpe", {"ahs-disabled", "empty-window", "in-use", "no-expand", "recent-week"})) return 2;
    if (!startSim()) return 1;
    devsim::HpeOptions ho;
    ho.recent_week = fault_set.contains("recent-week");
    ho.ahs_disabled = fault_set.contains("ahs-disabled");
    ho.expand_ignored = fault_set.contains("no-expand");
    if (fault_set.contains("in-use")) ho.state = "InUse";
    if (fault_set.contains("empty-window")) {
      // The AHS stopped recording a month ago.
      std::time_t t = std::time(nullptr) - 30 * 86400L, t0 = t - 60 * 86400L;
      std::tm a{}, b{};
      localtime_r(&t0, &a);
      localtime_r(&t, &b);
      ho.ahs_start = fmt::format("{:04}-{:02}-{:02}", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday);
      ho.ahs_end = fmt::format("{:04}-{:02}-{:02}", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday);
    }
    auto h = devsim::HpeScenario::Install(*sim, ho);
    if (!h.ok()) {
      base::Print(err, "{}\n", h.error().Text());
      return 1;
    }
    hpe = std::move(*h);
  } else if (scenario->starts_with("inspur-")) {
    std::string generation = scenario->substr(7);
    if (generation != "m6" && generation != "m5check" && generation != "m5") {
      base::Print(err, "不认识场景 {}，浪潮有 inspur-m6、inspur-m5check、inspur-m5\n", base::Quote(*scenario));
      return 2;
    }
    if (!faultsKnown(*scenario, {"no-redfish", "no-csrf"})) return 2;
    if (!startSim()) return 1;
    devsim::InspurOptions io{.generation = generation,
                             .redfish = !fault_set.contains("no-redfish"),
                             .model = generation == "m6" ? "NF5280M6" : "NF5280M5",
                             .firmware = generation == "m5" ? "4.20.5" : "4.36.2",
                             .user = *user,
                             .password = *password,
                             .no_csrf = fault_set.contains("no-csrf"),
                             .archive_size = static_cast<size_t>(*zip_mib) << 20};
    auto i = devsim::InspurScenario::Install(*sim, io);
    if (!i.ok()) {
      base::Print(err, "{}\n", i.error().Text());
      return 1;
    }
    inspur = std::move(*i);
  } else if (*scenario == "all") {
    // One of each server brand, each on a port of its own.
    struct Running {
      std::string name;
      std::unique_ptr<devsim::RedfishSim> sim;
      std::shared_ptr<void> scenario;
    };
    std::vector<Running> all;
    devsim::RedfishOptions each = o;
    each.server.port = 0;
    for (const std::string name : {"dell", "hpe", "huawei", "xfusion", "inspur-m6", "inspur-m5check", "inspur-m5", "lenovo", "gigabyte"}) {
      devsim::RedfishOptions these = each;
      if (name == "gigabyte") these.mockup_dir = devsim::RecordedScenario::Tree();
      auto started = devsim::RedfishSim::Start(these);
      if (!started.ok()) {
        base::Print(err, "{}\n", started.error().Text());
        return 1;
      }
      devsim::RedfishSim& r = **started;
      base::Result<std::shared_ptr<void>> installed = base::Error::New("unknown");
      auto keep = [](auto result) -> base::Result<std::shared_ptr<void>> {
        if (!result.ok()) return result.error();
        return std::shared_ptr<void>(std::move(*result));
      };
      if (name == "dell") installed = keep(devsim::DellScenario::Install(r, {.zip_size = static_cast<size_t>(*zip_mib) << 20}));
      if (name == "hpe") installed = keep(devsim::HpeScenario::Install(r, {}));
      if (name == "huawei" || name == "xfusion")
        installed = keep(devsim::IbmcScenario::Install(r, {.vendor = name == "xfusion" ? "xFusion" : "Huawei"}));
      if (name.starts_with("inspur-")) {
        std::string g = name.substr(7);
        installed = keep(devsim::InspurScenario::Install(r, {.generation = g,
                                                             .model = g == "m6" ? "NF5280M6" : "NF5280M5",
                                                             .firmware = g == "m5" ? "4.20.5" : "4.36.2",
                                                             .user = *user,
                                                             .password = *password}));
      }
      if (name == "lenovo") installed = keep(devsim::LenovoScenario::Install(r, {}));
      if (name == "gigabyte")
        installed = keep(devsim::RecordedScenario::Install(r, {.page_size = static_cast<int>(*page_size)}));
      if (!installed.ok()) {
        base::Print(err, "{}\n", installed.error().Text());
        return 1;
      }
      base::Print(out, "{} {} user={} password={}\n", name, r.base_url(), *user, *password);
      all.push_back({name, std::move(*started), std::move(*installed)});
    }
    platform::InterruptContext interrupt{base::Context()};
    while (!interrupt.ctx().Done()) (void)interrupt.ctx().Sleep(std::chrono::seconds(1));
    for (auto& r : all) r.sim->server().Stop();
    return 0;
  } else if (*scenario == "lenovo") {
    if (!faultsKnown("lenovo", {"standard-only", "push-only"})) return 2;
    if (!startSim()) return 1;
    devsim::LenovoOptions lo;
    if (fault_set.contains("standard-only")) lo.route = "standard";
    if (fault_set.contains("push-only")) lo.route = "push";
    lo.archive_size = static_cast<size_t>(*zip_mib) << 20;
    auto l = devsim::LenovoScenario::Install(*sim, lo);
    if (!l.ok()) {
      base::Print(err, "{}\n", l.error().Text());
      return 1;
    }
    lenovo = std::move(*l);
  } else if (*scenario == "huawei" || *scenario == "xfusion") {
    if (!faultsKnown(*scenario, {"dump-fails", "download-short", "no-task", "slow"})) return 2;
    if (!startSim()) return 1;
    auto b = devsim::IbmcScenario::Install(
        *sim, {.vendor = *scenario == "xfusion" ? "xFusion" : "Huawei",
               .archive_size = static_cast<size_t>(*zip_mib) << 20,
               .steps = fault_set.contains("slow") ? 12 : 3,
               .dump_fails = fault_set.contains("dump-fails"),
               .no_task = fault_set.contains("no-task"),
               .download_short_by = fault_set.contains("download-short") ? 4096u : 0u});
    if (!b.ok()) {
      base::Print(err, "{}\n", b.error().Text());
      return 1;
    }
    ibmc = std::move(*b);
  } else if (std::find(devsim::SwitchVendors().begin(), devsim::SwitchVendors().end(), *scenario) !=
             devsim::SwitchVendors().end()) {
    for (const auto& f : fault_set) {
      static const std::set<std::string> known = {"silent", "stall", "disconnect", "hostname",
                                                  "password-change", "change-now", "question"};
      if (!known.contains(f)) {
        base::Print(err, "交换机场景没有故障 {}\n", base::Quote(f));
        return 2;
      }
    }
    if (*page_lines < 0 || *diag_mib < 0 || *diag_mib > 4096) {
      base::Print(err, "--page-lines 不能为负，--diag-mib 应在 0 到 4096 之间\n");
      return 2;
    }
    devsim::SwitchOptions so{.vendor = *scenario,
                             .user = *user,
                             .password = *password,
                             .enable = *enable,
                             .privileged = *privileged,
                             .cli_login = *cli_login,
                             .page_lines = static_cast<int>(*page_lines),
                             .diag_bytes = static_cast<size_t>(*diag_mib) << 20,
                             .faults = fault_set};
    auto sw = devsim::SwitchServer::Start(so, port);
    if (!sw.ok()) {
      base::Print(err, "{}\n", sw.error().Text());
      return 1;
    }
    base::Print(out, "{} ssh {} user={} password={} enable={} hostkey={}\n", *scenario, (*sw)->address(), *user,
                *password, *enable, (*sw)->fingerprint());
    platform::InterruptContext interrupt{base::Context()};
    while (!interrupt.ctx().Done()) (void)interrupt.ctx().Sleep(std::chrono::seconds(1));
    return 0;
  } else if (*scenario == "synology") {
    static const std::set<std::string> known = {"degraded", "failing-disk", "nvme", "hang", "sudo-password",
                                                "sudo-nopasswd", "sudo-refused", "sudo-nomarker", "root",
                                                "no-synodisk", "sparse-logs", "not-dsm"};
    for (const auto& f : fault_set) {
      if (!known.contains(f)) {
        base::Print(err, "synology 场景没有故障 {}\n", base::Quote(f));
        return 2;
      }
    }
    if (!testing::DsmRig::Available()) {
      base::Print(err, "synology 场景要用本机的 sshd，需要以 root 运行并装好 openssh-server\n");
      return 1;
    }
    testing::DsmOptions dso{.root = fault_set.contains("root"),
                            .dsm = !fault_set.contains("not-dsm"),
                            .degraded = fault_set.contains("degraded"),
                            .failing_disk = fault_set.contains("failing-disk"),
                            .nvme = fault_set.contains("nvme"),
                            .hang_smart = fault_set.contains("hang"),
                            .no_synodisk = fault_set.contains("no-synodisk"),
                            .sparse_logs = fault_set.contains("sparse-logs"),
                            .port = port};
    for (const char* mode : {"nopasswd", "refused", "nomarker"})
      if (fault_set.contains(std::string("sudo-") + mode)) dso.sudo = mode;
    auto nas = testing::DsmRig::Start(dso);
    if (!nas.ok()) {
      base::Print(err, "{}\n", nas.error().Text());
      return 1;
    }
    base::Print(out, "synology ssh {} user={} password={} hostkey={}\n", (*nas)->address(), testing::DsmRig::user(),
                testing::DsmRig::password(), (*nas)->fingerprint());
    platform::InterruptContext interrupt{base::Context()};
    while (!interrupt.ctx().Done()) (void)interrupt.ctx().Sleep(std::chrono::seconds(1));
    return 0;
  } else {
    base::Print(err, "不认识场景 {}，可选：all、room、dell、hpe、huawei、xfusion、inspur-m6、inspur-m5check、inspur-m5、lenovo、gigabyte、mockup、synology、{}\n", base::Quote(*scenario),
                base::Join(devsim::SwitchVendors(), "、"));
    return 2;
  }
  base::Print(out, "{} {} user={} password={}\n", *scenario, sim->base_url(), *user, *password);
  platform::InterruptContext interrupt{base::Context()};
  while (!interrupt.ctx().Done()) (void)interrupt.ctx().Sleep(std::chrono::seconds(1));
  sim->server().Stop();
  return 0;
}
