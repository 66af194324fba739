// The collect command: one device's diagnostic package from the command line.
#include <fmt/format.h>


#include <chrono>
#include <ctime>
#include <optional>

#include "base/timefmt.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "collect/collect.h"
#include "drivers/drivers.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/device.h"
#include "platform/platform.h"
#include "redfish/errors.h"
#include "sshx/client.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kCollectUsage =
    "用法：kestrovan-center collect --host <地址> --user <账号> [--brand <品牌>] [--record <文件>]\n"
    "      kestrovan-center collect --type network --host <地址> --user <账号> [--enable] [--record <文件>]\n\n"
    "      kestrovan-center collect --type storage --host <SSH地址> --user <账号> [--key <私钥>] [--record <文件>]\n\n"
    "群晖 NAS：采集容量、RAID、SMART、系统状态和近期日志，交给 Kestrovan 网站解析，不生成本地报告。\n"
    "服务器：让设备生成一键日志包并下载，旁边写一份 manifest.json。不清除日志、不重启设备。\n"
    "没有专用驱动的品牌（或 --brand redfish）用标准 Redfish：BMC 有诊断数据收集动作时下载它，\n"
    "并总是保存一份只读的 Redfish 证据快照（清单、传感器和各日志服务的条目，最多同时 3 个请求）。\n"
    "网络设备（思科、华为、新华三）：SSH 登录后执行 show tech-support 或 display diagnostic-information，\n"
    "连同日志缓冲区保存成文本，口令和团体名会被遮盖。只执行查看类命令、不改配置；诊断命令会让设备 CPU 短时升高，\n"
    "业务高峰期慎用。\n"
    "密码会提示输入，也可以放在环境变量 KESTROV_PASSWORD 里（enable 密码是 KESTROV_ENABLE_PASSWORD）。\n"
    "按 Ctrl+C 取消时会退出会话，设备端的生成任务不受影响。\n\n选项：\n";

// The output folder, made if needed and tried with a file, before any
// device spends minutes building a package for it.
base::Error usableOutput(const std::string& dir) {
  // A path that cannot be examined, such as one that does not exist yet, is not refused here; it
  // goes on to MkdirAll, which creates it or reports why it cannot.
  if (auto st = base::StatPath(dir); st.ok() && !st->is_dir)
    return base::Error::New(fmt::format("保存位置 {} 不是文件夹", dir));
  if (base::Error e = base::MkdirAll(dir, 0755)) {
    const auto* d = base::As<base::ErrnoDetail>(e);
    // Prefers the readable reason for the system error number and falls back to the error's own
    // text when it carries none.
    return base::Errorf("无法创建保存位置 {}：{}", dir, base::Error::New(d ? base::FileErrorReason(d->code) : e.Text()));
  }
  // The random suffix together with exclusive creation means an existing file is never opened, so
  // the removal below deletes only the file made here.
  std::string probe = base::JoinPath(dir, ".kestrov-write-test-" + base::RandomHex(6));
  auto fd = base::OpenFd(probe, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0644);
  if (!fd.ok()) {
    return base::Error::New(
        fmt::format("保存位置 {} 不能写入文件：{}", dir, base::FileErrorReason(base::ErrnoCode(fd.error()))));
  }
  (void)base::CloseFd(*fd);
  (void)base::RemoveFile(probe);
  return {};
}

// What cannot work over SSH is refused before any secret is asked: the exit
// code, or 0 to go on.
int sshPreflight(const std::string& host, const std::string& out_dir, base::Writer& err) {
  // The address is checked first so that a mistyped host leaves no new folder behind. A bad
  // address counts as a usage error (2), an unusable folder as a failed run (1).
  if (auto a = sshx::HostPort(host); !a.ok()) {
    base::Print(err, "{}\n", a.error().Text());
    return 2;
  }
  if (base::Error e = usableOutput(out_dir)) {
    base::Print(err, "{}\n", e.Text());
    return 1;
  }
  return 0;
}

}  // namespace

std::function<void(const collect::Event&)> progressPrinter(base::Writer& out) {
  // Whether lines may be rewritten in place is decided once, from the descriptor behind the
  // writer; the two-argument form lets a caller force either style.
  return progressPrinter(out, platform::IsConsole(out.Fd()));
}

// The returned function holds the writer by reference, so the writer must outlive it. Its state
// sits behind a shared pointer because std::function can be copied, and copies have to share one
// view of what was printed last.
std::function<void(const collect::Event&)> progressPrinter(base::Writer& out, bool terminal) {
  struct State {
    collect::Event last{collect::Stage::kQueued, 0, ""};
    bool line_open = false;  // a transfer line waits to be overwritten
    // Empty until the first transfer line is printed, so that one appears without waiting ten
    // seconds.
    std::optional<std::chrono::steady_clock::time_point> last_transfer;
  };
  auto st = std::make_shared<State>();
  return [&out, st, terminal](const collect::Event& e) {
    // Drops an event that repeats the previous stage, percentage and message; the transfer flag is
    // not compared. A very first event equal to the initial state (queued, 0, empty message) is
    // dropped too.
    if (e.stage == st->last.stage && e.percent == st->last.percent && e.message == st->last.message) return;
    // Stored before the throttling below, so an event that gets suppressed still counts as the
    // previous one.
    st->last = e;
    std::string text = fmt::format("[{}] {}", collect::StageString(e.stage), e.message);
    // A negative percentage means that none is known: 57 adds "（57%）", -1 adds nothing.
    if (e.percent >= 0) text += fmt::format("（{}%）", e.percent);
    std::time_t now = std::time(nullptr);
    std::tm tm = base::LocalTm(now);
    std::string line = fmt::format("{:02}:{:02}:{:02} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, text);
    if (e.transfer) {
      if (terminal) {
        // One line, rewritten in place.
        base::Print(out, "\r{}\x1b[K", line);
        // The line has no newline yet. The next event that is not a transfer must end it first, or
        // its text would be appended to the byte counts.
        st->line_open = true;
        return;
      }
      // Plain lines for logs and pipes, at most one every ten seconds.
      auto t = std::chrono::steady_clock::now();
      // Measured on the steady clock, so a change of the system time can neither silence the
      // output nor flood it.
      if (st->last_transfer && t - *st->last_transfer < std::chrono::seconds(10)) return;
      st->last_transfer = t;
    }
    if (st->line_open) (void)out.Write("\n");
    st->line_open = false;
    base::Print(out, "{}\n", line);
  };
}

// Below 1 MiB the size is rounded up to whole KB, so 1 byte gives (1 + 1023) / 1024 = 1 KB and
// only 0 shows as 0 KB. 1048575 bytes still print as "1024 KB", and 1572864 print as "1.5 MB".
std::string sizeText(int64_t bytes) {
  if (bytes < 1048576) return fmt::format("{} KB", (bytes + 1023) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

// Checks run from cheap to costly: options, address, output folder, password, then the device.
// Storage and network devices branch off to their own functions before the server-only checks, and
// each check further down relies on the types already handled above it.
int runCollect(const base::Context& parent, std::span<const std::string> args, base::Reader& in,
               base::Writer& out, base::Writer& err) {
  base::FlagSet fs("collect", err);
  fs.SetUsageText(std::string(kCollectUsage));
  // The registration calls return pointers whose targets are filled in by parseFlags, so they hold
  // only defaults until that call has succeeded.
  std::string* host = fs.String("host", "", "管理口地址，例如 10.0.0.10 或 10.0.0.10:8443（必填）");
  std::string* user = fs.String("user", "", "管理口账号（必填）");
  std::string* brand = fs.String("brand", "", "品牌：" + drivers::brandKeyList() + "；不填则自动识别");
  std::string* type = fs.String("type", "server", "设备类型：server（服务器）、storage（群晖 NAS）、network（网络设备）");
  bool* enable = fs.Bool("enable", false, "网络设备：账号登录后在普通模式（提示符是 >）时加上，会提示输入 enable 密码");
  std::string* host_key = fs.String("host-key", "", "SSH 设备：期望的主机密钥指纹（SHA256:…）；不填则首次连接时显示指纹");
  std::string* key = fs.String("key", "", "群晖 NAS：SSH 私钥路径（不带口令）；需要 sudo 密码时设置 KESTROV_PASSWORD");
  bool* skip_archive = fs.Bool("skip-log-archive", false, "群晖 NAS：跳过较大的系统日志归档，仍采集近期日志");
  std::string* out_dir = fs.String("out", ".", "保存位置；会在其中按 [客户]/日期/设备 建文件夹");
  std::string* customer = fs.String("customer", "", "客户名称，可以只写代号");
  std::string* record = fs.String("record", "", "把接口往返保存到此文件（已去掉密码和令牌），失败时发给开发者");
  bool* legacy = fs.Bool("legacy-tls", false, "老设备：允许 TLS 1.0/1.1 和旧加密套件");
  bool* accept_eula = fs.Bool("accept-eula", false, "Dell：iDRAC 还没接受 SupportAssist 许可协议时代为接受（会改动设备设置）");
  bool* snapshot = fs.Bool("snapshot", true, "服务器：品牌自己的日志包之外，同时保存一份 Redfish 健康快照（供巡检报告用）");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(40), "整体超时");
  if (auto o = parseFlags(fs, args, err); o.handled) return o.code;

  if (host->empty() || user->empty()) {
    base::Print(err, "缺少 --host 或 --user。\n");
    fs.PrintUsage();
    return 2;
  }
  if (*type == "storage") {
    // The brand is compared exactly here, so "Synology" with a capital is refused.
    if (!*enable && !*legacy && !*accept_eula && (brand->empty() || *brand == "synology")) {
      // Zero means go on; any other value is already the exit code, and its message has been
      // printed.
      if (int code = sshPreflight(*host, *out_dir, err)) return code;
      return runNASCollect(parent, in, out, err,
                           {.host = *host,
                            .user = *user,
                            .host_key = *host_key,
                            .key = *key,
                            .out_dir = *out_dir,
                            .customer = *customer,
                            .record = *record,
                            .timeout = *timeout,
                            .skip_archive = *skip_archive});
    }
    base::Print(err, "群晖 NAS 使用 SSH；品牌可留空或填 synology，不使用 enable、TLS 或 Dell 选项。\n");
    return 2;
  }
  // Storage has returned by now, so either option here belongs to a server or network run that
  // would otherwise ignore it silently.
  if (!key->empty() || *skip_archive) {
    base::Print(err, "--key 和 --skip-log-archive 用于群晖 NAS，请加 --type storage。\n");
    return 2;
  }
  if (*type == "network") {
    if (!brand->empty()) {
      base::Print(err, "网络设备按登录后的系统自动识别，不用 --brand。\n");
      return 2;
    }
    if (int code = sshPreflight(*host, *out_dir, err)) return code;
    return runNetCollect(parent, in, out, err,
                         {.host = *host,
                          .user = *user,
                          .enable = *enable,
                          .host_key = *host_key,
                          .out_dir = *out_dir,
                          .customer = *customer,
                          .record = *record,
                          .timeout = *timeout});
  }
  // After this only "server" is left. The comparison is exact, so "Server" is refused.
  if (*type != "server") {
    base::Print(err, "--type 只能是 server、storage 或 network，不认识 {}。\n", base::Quote(*type));
    return 2;
  }
  if (*enable || !host_key->empty()) {
    base::Print(err, "--enable 和 --host-key 只用于网络设备，请加 --type network。\n");
    return 2;
  }
  if (!brand->empty() && !drivers::BrandByKey(*brand)) {
    base::Print(err, "不认识品牌 {}，可选：{}\n", base::Quote(*brand), drivers::brandKeyList());
    return 2;
  }
  // An address that cannot be valid and an unusable output folder are found
  // before the password is asked and before the device is contacted.
  if (auto a = redfish::parseAddress(*host); !a.ok()) {
    base::Print(err, "{}\n", a.error().Text());
    return 2;
  }
  if (base::Error e = usableOutput(*out_dir)) {
    base::Print(err, "{}\n", e.Text());
    return 1;
  }
  // Two variable names are passed, the second being the older one. The prompt goes to the error
  // stream, which keeps it out of redirected output.
  auto password = askSecret(*user + " 的密码：", "KESTROV_PASSWORD", "PEMBLOR_PASSWORD", in, err);
  if (!password.ok()) {
    base::Print(err, "读取密码失败：{}\n", password.error().Text());
    return 1;
  }
  DeviceConn conn(*legacy, !record->empty());
  buildinfo::Info info = buildinfo::Get();
  collect::Store store(*out_dir, *customer, {info.product, info.version});
  // The clock starts after the password has been read, so time spent typing does not use up the
  // limit. Deriving from the parent keeps Ctrl+C working as well.
  auto [ctx, cancel] = base::WithTimeout(parent, *timeout);
  base::Print(out, "收集 {}\n", *host);
  drivers::Request req;
  req.address = *host;
  req.user = *user;
  req.password = *password;
  req.brand = *brand;
  req.accept_eula = *accept_eula;
  req.snapshot = *snapshot;
  req.http_client = conn.hc();
  req.user_agent = buildinfo::UserAgent();
  // The request points at the local store and uses the connection's client, so both must stay
  // alive until Collect returns.
  req.store = &store;
  req.progress = progressPrinter(out);
  auto result = drivers::Collect(ctx, req);
  cancel();
  // Runs before the result is looked at, so a failed collection is recorded too, which is when the
  // record is needed most.
  conn.finish(*record, "真机录制：kestrovan-center collect", out, err);
  // Success requires at least one file, because the summary below describes the first entry of the
  // manifest.
  if (result.ok() && !result->manifest.files.empty()) {
    const collect::FileEntry& f = result->manifest.files.front();
    base::Print(out, "\n完成：{}\n  大小：{:.1f} MB\n  SHA-256：{}\n  说明文件：{}\n", result->path,
                static_cast<double>(f.size) / 1048576.0, f.sha256, base::JoinPath(result->dir, "manifest.json"));
    // A partial package is said again here: mid-run it scrolled by.
    for (const auto& w : result->warnings) base::Print(out, "  注意：{}\n", w);
    return 0;
  }
  // A result that reports success but lists no files is turned into an error here, so it takes the
  // same path as a real failure and exits with 1.
  base::Error e = result.ok() ? base::Error::New("收集结果里没有文件") : result.error();
  base::Print(err, "\n失败（{}）：{}\n{}\n", redfish::KindString(redfish::KindOf(e)), e.Text(), redfish::Advice(e));
  if (record->empty()) base::Print(err, "加 --record diag.json 再运行一次，可把接口往返保存下来发给开发者。\n");
  return 1;
}

}  // namespace kestrov::cmd
