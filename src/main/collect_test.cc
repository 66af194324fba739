// The collect command as a user runs it, against the simulated iDRAC.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "main/commands.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/devsim/switch_sim.h"
#include "testing/process.h"
#include "testing/dsmrig.h"
#include "testing/tempdir.h"

namespace kestrov::cmd {
namespace {

using devsim::RedfishSim;

// Plain substring search; an empty part matches any text.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the real executable against a simulated Dell controller. Each test calls Start with the
// behaviour it needs and then Collect as often as it likes; the simulator's counters add up over
// all runs in the test. The scenario is declared after the simulator it is installed on, so it is
// destroyed first.
class CollectTest : public ::testing::Test {
 protected:
  // The simulator has to exist before the scenario can be installed on it. Both results are
  // dereferenced unchecked, so a failed start ends the test program instead of failing one test.
  void Start(devsim::DellOptions o = {}) {
    sim = std::move(*RedfishSim::Start({}));
    dell = std::move(*devsim::DellScenario::Install(*sim, o));
  }
  testing::ProcessResult Collect(std::vector<std::string> extra, testing::ProcessOptions o = {}) {
    std::vector<std::string> args = {"collect", "--host", sim->base_url(), "--user", "admin", "--out", out.path()};
    // Extra arguments go after the defaults, so a repeated option such as --out replaces the one
    // set above; the output folder test depends on that.
    args.insert(args.end(), extra.begin(), extra.end());
    // A caller's own password wins; otherwise the default one is supplied, so no run stops at a
    // prompt.
    if (!o.env.contains("KESTROV_PASSWORD")) o.env["KESTROV_PASSWORD"] = "secret";
    // The older variable is removed so that a value in the developer's environment cannot affect
    // the result.
    o.unset_env.push_back("PEMBLOR_PASSWORD");
    return testing::RunProcess(KESTROV_EXE, args, o);
  }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::DellScenario> dell;
};

TEST_F(CollectTest, SuccessSummaryAndManifest) {
  Start({.zip_size = 200000, .steps = 1});
  auto r = Collect({"--customer", "某某 医院"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("收集 " + sim->base_url() + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "[探测] 识别为 Dell PowerEdge R750（序列号 ABC1234，BMC 固件 7.00.00.00），使用驱动 dell-idrac\n"));
  EXPECT_TRUE(Has(r.out, "[设备生成中] Job in progress: collecting hardware data（50%）\n")) << r.out;
  // Searching with the leading newline finds the summary heading at the start of a line, not the
  // same word inside a progress message.
  auto done = r.out.find("\n完成：");
  ASSERT_NE(done, std::string::npos);
  std::string tail = r.out.substr(done);
  // The tail itself begins with a newline, so the search for the end of the line starts at 1.
  // Subtracting the heading's length from that position leaves just the path.
  std::string path = tail.substr(std::string("\n完成：").size(), tail.find('\n', 1) - std::string("\n完成：").size());
  std::string dir = path.substr(0, path.rfind('/'));
  // The customer was given as "某某 医院"; the folder name drops the space.
  EXPECT_TRUE(Has(dir, "/某某医院/"));
  std::string zip = *base::ReadFile(path);
  auto manifest = *base::ParseJson(*base::ReadFile(dir + "/manifest.json"));
  // The hash is recomputed from the file on disk, so the manifest is checked against what was
  // really saved and not just against the printed summary.
  EXPECT_EQ(manifest["files"][0]["sha256"], base::Sha256Hex(zip));
  EXPECT_TRUE(Has(tail, fmt::format("  大小：{:.1f} MB\n  SHA-256：{}\n  说明文件：{}/manifest.json\n",
                                    static_cast<double>(zip.size()) / 1048576.0, base::Sha256Hex(zip), dir)));
  EXPECT_TRUE(Has(r.out, "\n证书指纹（SHA-256）：" + sim->cert_sha256() + "\n"));
  // Exactly one logout: the session is closed on success and not closed twice.
  EXPECT_EQ(sim->logouts(), 1);
}

TEST_F(CollectTest, EULAPending) {
  Start({.eula_pending = true, .steps = 1});
  auto refused = Collect({});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Has(refused.err, "\n失败（需要确认）：触发 SupportAssist 收集：POST ")) << refused.err;
  EXPECT_TRUE(Has(refused.err, "（命令行加 --accept-eula）后重试。\n加 --record diag.json 再运行一次"));
  // Without the option the run must fail and leave the device setting alone, so no acceptance may
  // have been posted.
  EXPECT_EQ(dell->eula_posts(), 0);
  auto accepted = Collect({"--accept-eula"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_TRUE(Has(accepted.out, "[触发] 接受 SupportAssist 许可协议（设置里已允许）\n"));
  // The counter covers both runs, so 1 means that the second run accepted the agreement once and
  // the first not at all.
  EXPECT_EQ(dell->eula_posts(), 1);
}

TEST_F(CollectTest, WrongPasswordAndRecord) {
  Start({.steps = 1});
  auto wrong = Collect({}, {.env = {{"KESTROV_PASSWORD", "nope"}}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(Has(wrong.err, "\n失败（认证失败）：登录：POST /redfish/v1/SessionService/Sessions 返回 401 Unauthorized"));
  EXPECT_TRUE(wrong.err.ends_with("加 --record diag.json 再运行一次，可把接口往返保存下来发给开发者。\n")) << wrong.err;
  // One login for the whole run shows that a refused password is not tried again, since repeated
  // attempts can lock an account.
  EXPECT_EQ(sim->logins(), 1);

  std::string record = out.Join("diag.json");
  auto recorded = Collect({"--record", record});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  std::string saved = *base::ReadFile(record);
  // The search includes the quotes, so it looks for the password as a complete JSON string and
  // ignores the word inside longer text.
  EXPECT_FALSE(Has(saved, "\"secret\""));
  // The simulator listens on the loopback address, so its absence shows that the device address
  // was removed from the record too.
  EXPECT_FALSE(Has(saved, "127.0.0.1"));
  EXPECT_TRUE(Has(saved, "\"note\": \"真机录制：kestrovan-center collect\""));
  EXPECT_TRUE(Has(recorded.out, "\n诊断记录已保存到 " + record));
}

TEST_F(CollectTest, InterruptDuringTheWaitLogsOut) {
  Start({.steps = 30});
  // Thirty steps keep the job unfinished when the signal arrives after 2.5 seconds, so the
  // interrupt lands in the waiting phase. Fewer steps or a much longer delay could let the run
  // finish first.
  auto r = Collect({}, {.signal_after = SIGINT, .signal_delay = std::chrono::milliseconds(2500)});
  // An ordinary exit code of 1 shows that the signal was turned into a cancellation and did not
  // kill the process, which would have skipped the logout.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "\n失败（已取消）：等待 SupportAssist 收集：context canceled\n设备端可能仍在生成，稍后可再次收集。\n"))
      << r.err;
  EXPECT_EQ(sim->logouts(), 1);
  // The logout has to get through although the run's own context is already cancelled; otherwise
  // the session would stay open on the device.
  EXPECT_EQ(sim->active_sessions(), 0);
}

TEST_F(CollectTest, CompletedWithErrorsIsRepeatedUnderTheSummary) {
  Start({.completed_with_errors = true, .steps = 1});
  auto r = Collect({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the text from the summary onward is searched, because the same warning during the run
  // would not prove that it is repeated at the end.
  auto summary = r.out.substr(r.out.find("\n完成："));
  EXPECT_TRUE(Has(summary, "/manifest.json\n  注意：iDRAC 报告收集完成但有错误，部分内容可能缺失：Some data could not be collected: OSAppData\n"))
      << summary;
}

// Nothing reaches the device when the output folder or the address is
// unusable: no login, no password prompt.
TEST_F(CollectTest, UnusableOutputOrAddressBeforeAnyContact) {
  Start({.steps = 1});
  // A plain file in the way gives two different failures: used as the folder itself it is caught
  // by the type check, used as a parent it is caught when the folder is created.
  std::ofstream(out.Join("a-file")) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  } cases[] = {
      {{"--out", out.Join("a-file")}, "保存位置 " + out.Join("a-file") + " 不是文件夹\n", 1},
      {{"--out", out.Join("a-file/sub")}, "无法创建保存位置 " + out.Join("a-file/sub") + "：路径中有一部分是文件，不是文件夹\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Collect(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    // Compared in full, so a prompt or a second message would fail the case.
    EXPECT_EQ(r.err, c.err);
  }
  // Port 70000 is above 65535 and 999 is above 255, so neither address can be valid. Both exit
  // with 2, as usage errors, while an unusable folder exits with 1.
  for (const std::string host : {"10.0.0.5:70000", "999.1.1.1"}) {
    auto r = testing::RunProcess(KESTROV_EXE, {"collect", "--host", host, "--user", "u", "--out", out.path()},
                                 {.unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"}});
    EXPECT_EQ(r.exit_code, 2) << host;
    // No password variable is set in these runs, so a prompt would come first in the error text;
    // starting with the address message proves that nothing was asked.
    EXPECT_TRUE(r.err.starts_with("管理口地址 \"" + host + "\" ")) << r.err;
  }
  // Checked after all the runs above, so it covers the output folder cases, which do name the
  // simulator as their host.
  EXPECT_EQ(sim->logins(), 0);
}

TEST(NetCollectTest, SwitchEndToEndWithRecord) {
  // The two passwords differ so that each can be searched for separately in the saved files. 128
  // << 10 makes the diagnostic output 131072 bytes.
  devsim::SwitchOptions o{.vendor = "ios", .password = "Login#Pass1", .enable = "Enable#Pass2", .diag_bytes = 128 << 10};
  auto sw = std::move(*devsim::SwitchServer::Start(o));
  testing::TempDir out;
  std::string record = out.Join("diag.netrec.json");
  // The enable password comes from the older variable name, unasked.
  auto r = testing::RunProcess(
      KESTROV_EXE,
      {"collect", "--type", "network", "--host", sw->address(), "--user", "admin", "--enable", "--out", out.path(),
       "--customer", "演示医院", "--record", record},
      {.env = {{"KESTROV_PASSWORD", o.password}, {"PEMBLOR_ENABLE_PASSWORD", o.enable}},
       .unset_env = {"PEMBLOR_PASSWORD", "KESTROV_ENABLE_PASSWORD"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("收集 " + sw->address() + "（网络设备，SSH）\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "[探测] 进入特权模式\n"));
  EXPECT_TRUE(Has(r.out, "[探测] 识别为 Cisco WS-C2960X-48FPD-L（序列号 FOC1234X0AB，IOS 15.2(7)E4）\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  附带：show-logging.txt\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nSSH 主机密钥指纹：" + sw->fingerprint() + "\n（首次连接")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n诊断记录已保存到 " + record + "（")) << r.out;
  // An empty error stream shows that both passwords came from variables, since a prompt would have
  // been written there.
  EXPECT_EQ(r.err, "");
  std::string saved = *base::ReadFile(record);
  // Neither password nor the device address may survive in the record, which is meant to be passed
  // on to others.
  for (const std::string& s : {o.password, o.enable, std::string("127.0.0.1")}) EXPECT_FALSE(Has(saved, s)) << s;
  auto rec = *base::ParseJson(saved);
  EXPECT_EQ(rec["format"], "kestrov.netrec/1");
  EXPECT_EQ(rec["note"], "真机录制：kestrovan-center collect --type network");
  // The number of steps announced to the user is compared with the length of the array really
  // saved.
  EXPECT_TRUE(Has(r.out, fmt::format("（{} 步）", rec["steps"].size())));
  auto done = r.out.find("\n完成：");
  ASSERT_NE(done, std::string::npos);
  std::string path = r.out.substr(done + std::string("\n完成：").size());
  path = path.substr(0, path.find('\n'));
  EXPECT_TRUE(Has(path, "/演示医院/")) << path;
  std::string main = *base::ReadFile(path);
  // The saved text keeps the device prompt and the command in front of the output, as a terminal
  // session would show them.
  EXPECT_TRUE(main.starts_with("sw-ios1#show tech-support\n"));
  // These are secrets that the simulated switch prints in its own output, so this checks the
  // masking of the collected text and not of the login.
  for (const auto& s : devsim::SwitchSecrets(o)) EXPECT_FALSE(Has(main, s)) << s;

  // A wrong password, no record: the kind, the advice and the record hint.
  auto bad = testing::RunProcess(KESTROV_EXE,
                                 {"collect", "--type", "network", "--host", sw->address(), "--user", "admin", "--out",
                                  out.path(), "--host-key", sw->fingerprint()},
                                 {.env = {{"KESTROV_PASSWORD", "wrong"}}, .unset_env = {"PEMBLOR_PASSWORD"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(Has(bad.err, "\n失败（认证失败）：SSH 登录：账号或密码错误")) << bad.err;
  // The hint has to be the last thing printed. Its file name differs from the server hint,
  // diag.json, because this records a command-line session.
  EXPECT_TRUE(bad.err.ends_with("加 --record diag.netrec.json 再运行一次，可把命令行会话保存下来发给开发者。\n")) << bad.err;
}

TEST(NASCollectTest, SynologyEndToEnd) {
  // The rig needs root and an SSH server, so elsewhere the test is skipped and not failed.
  if (!testing::DsmRig::Available()) GTEST_SKIP() << "needs root and sshd";
  testing::TempDir out;
  auto keys = testing::MakeKeyPair(out.path(), "nas_key");
  ASSERT_TRUE(keys.ok());
  // The second half of the pair is installed as the authorized key; the private half is the file
  // nas_key, which the later runs pass with --key.
  auto rig = testing::DsmRig::Start({.authorized_key = keys->second});
  ASSERT_TRUE(rig.ok()) << rig.error().Text();
  const std::string pw = testing::DsmRig::password();
  std::string record = out.Join("nas.sshrec.json");
  // Password login, asked on standard input; archive skipped; record kept.
  auto r = testing::RunProcess(KESTROV_EXE,
                               {"collect", "--type", "storage", "--host", (*rig)->address(), "--user",
                                testing::DsmRig::user(), "--out", out.path(), "--customer", "演示医院", "--record",
                                record, "--skip-log-archive"},
                               {.input = pw + "\n", .unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The prompt and a newline are all there is on the error stream, so the typed password is not
  // echoed.
  EXPECT_EQ(r.err, testing::DsmRig::user() + " 的密码：\n");
  EXPECT_TRUE(r.out.starts_with("采集 " + (*rig)->address() + "（群晖 NAS，SSH）\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "] 识别群晖 NAS（0%）\n")) << r.out;
  // A package with some items missing still counts as success: the exit code above is 0 and the
  // message says where the details are.
  EXPECT_TRUE(Has(r.out, "巡检数据已保存，部分项目缺失；详情见包内 inspection.json")) << r.out;
  EXPECT_TRUE(Has(r.out, "诊断记录已保存到 " + record + "（不含日志原文）。\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nSSH 主机密钥指纹：" + (*rig)->fingerprint() + "\n首次连接请核对并保存，下次用 --host-key 传入。\n"))
      << r.out;
  auto done = r.out.find("完成：");
  ASSERT_NE(done, std::string::npos);
  std::string path = r.out.substr(done + std::string("完成：").size());
  path = path.substr(0, path.find('\n'));
  EXPECT_TRUE(path.ends_with("/synology-inspection.zip")) << path;
  EXPECT_TRUE(Has(path, "/演示医院/")) << path;
  EXPECT_FALSE(Has(*base::ReadFile(path), pw));
  std::string saved = *base::ReadFile(record);
  // The password was typed and not read from a variable in this run, so this shows that an entered
  // secret is kept out of the record as well.
  EXPECT_FALSE(Has(saved, pw));
  auto rec = *base::ParseJson(saved);
  EXPECT_EQ(rec["format"], "kestrov.sshrec/1");
  EXPECT_EQ(rec["note"], "真机录制：kestrovan-center collect --type storage（型号和固件见巡检数据包；仅记录命令和输出大小）");

  // Key login: nobody is asked, sudo gets the password from the variable;
  // the pinned key is checked and no fingerprint is printed.
  auto k = testing::RunProcess(KESTROV_EXE,
                               {"collect", "--type", "storage", "--host", (*rig)->address(), "--user",
                                testing::DsmRig::user(), "--out", out.path(), "--key", out.Join("nas_key"),
                                "--host-key", (*rig)->fingerprint()},
                               {.env = {{"PEMBLOR_PASSWORD", pw}}, .unset_env = {"KESTROV_PASSWORD"}});
  ASSERT_EQ(k.exit_code, 0) << k.out << k.err;
  // With a key there is no prompt even though the usual variable is unset; the password comes from
  // the older name.
  EXPECT_EQ(k.err, "");
  // The host key was given on the command line, so there is nothing left for the user to compare.
  EXPECT_FALSE(Has(k.out, "SSH 主机密钥指纹"));
  // Looks at the last input sudo received, because the rig has already collected entries from the
  // first run.
  EXPECT_EQ((*rig)->sudo_inputs().back(), pw);

  // A key login without the password sudo needs: refused, with the advice
  // and no record hint.
  auto bad = testing::RunProcess(KESTROV_EXE,
                                 {"collect", "--type", "storage", "--host", (*rig)->address(), "--user",
                                  testing::DsmRig::user(), "--out", out.path(), "--key", out.Join("nas_key")},
                                 {.unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("失败（权限不足）：无法取得巡检所需的读取权限：账号权限不足\n请检查该账号的 sudo 权限和密码"))
      << bad.err;
  // The missing permission is explained by the advice, so the offer to run again with a record
  // must not appear.
  EXPECT_FALSE(Has(bad.err, "--record"));
}

// Checks which complaint comes first for each wrong combination. Both password variables are
// unset, so a case that passes the option checks shows itself by the prompt and fails with 1,
// while refused options give 2.
TEST(CollectUsageTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  } cases[] = {
      {{"--host", "h"}, "缺少 --host 或 --user。\n", 2},
      {{"--host", "h", "--user", "u", "--type", "storage", "--brand", "Synology"},
       "群晖 NAS 使用 SSH；品牌可留空或填 synology，不使用 enable、TLS 或 Dell 选项。\n", 2},
      {{"--host", "h", "--user", "u", "--type", "storage", "--legacy-tls"},
       "群晖 NAS 使用 SSH；品牌可留空或填 synology，不使用 enable、TLS 或 Dell 选项。\n", 2},
      {{"--host", "h", "--user", "u", "--type", "network", "--key", "k"},
       "--key 和 --skip-log-archive 用于群晖 NAS，请加 --type storage。\n", 2},
      {{"--host", "h", "--user", "u", "--skip-log-archive"}, "--key 和 --skip-log-archive 用于群晖 NAS，请加 --type storage。\n", 2},
      {{"--host", "h", "--user", "u", "--type", "network", "--brand", "cisco"}, "网络设备按登录后的系统自动识别，不用 --brand。\n", 2},
      {{"--host", "h", "--user", "u", "--type", "Server"}, "--type 只能是 server、storage 或 network，不认识 \"Server\"。\n", 2},
      {{"--host", "h", "--user", "u", "--enable"}, "--enable 和 --host-key 只用于网络设备，请加 --type network。\n", 2},
      {{"--host", "h", "--user", "u", "--host-key", "SHA256:x"}, "--enable 和 --host-key 只用于网络设备，请加 --type network。\n", 2},
      {{"--host", "h", "--user", "u", "--brand", "acme"}, "不认识品牌 \"acme\"，可选：xfusion、huawei、inspur、lenovo、dell、hpe、redfish\n", 2},
      // The TLS switch means nothing to a network device: its path runs and
      // asks for the password.
      {{"--host", "h", "--user", "u", "--type", "network", "--legacy-tls"}, "u 的密码：", 1},
      {{"--host", "10.0.0.5:70000", "--user", "u", "--type", "network"},
       "地址 \"10.0.0.5:70000\" 的端口 70000 无效，应为 1 到 65535\n", 2},
      // The NAS path runs: it asks for the password (none comes).
      {{"--host", "h", "--user", "u", "--type", "storage", "--brand", "synology"}, "u 的密码：", 1},
      {{"--host", "h", "--user", "u", "--type", "storage", "--key", "/nonexistent/key"}, "读取私钥失败：", 1},
      {{"--host", "10.0.0.5:70000", "--user", "u", "--type", "storage"},
       "地址 \"10.0.0.5:70000\" 的端口 70000 无效，应为 1 到 65535\n", 2},
      {{"--host", "h", "--user", "u", "stray"}, "多余的参数：stray\n", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"collect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProcess(KESTROV_EXE, args, {.unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"}});
    // Only the last argument labels a case, so cases that end alike have to be told apart by the
    // printed error text.
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.exit_code, c.code);
    // A prefix is compared because some refusals print the usage after the message.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // Nothing may reach standard output, so the "收集" heading must not be printed before the
    // options are accepted and the password is read.
    EXPECT_EQ(r.out, "");
  }
  // A brand in capitals is accepted for a server; the password is read next.
  auto caps = testing::RunProcess(KESTROV_EXE, {"collect", "--host", "127.0.0.1:1", "--user", "u", "--brand", "DELL"},
                                  {.input = "pw\n", .unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"}});
  // Server brands are matched without regard to case, unlike the storage brand. Reaching the
  // prompt proves that the brand passed, and the run then fails because the device cannot be
  // reached.
  EXPECT_TRUE(caps.err.starts_with("u 的密码：\n")) << caps.err;
  EXPECT_EQ(caps.exit_code, 1);
}

TEST(ProgressPrinterTest, DuplicatesAndPercent) {
  base::StringWriter out;
  // Uses the overload that decides for itself whether the writer is a terminal.
  auto print = progressPrinter(out);
  print({collect::Stage::kGenerating, 57, "生成中"});
  print({collect::Stage::kGenerating, 57, "生成中"});
  print({collect::Stage::kDownload, -1, "下载 /x"});
  std::string text = out.str();
  // Three events give two lines because the second repeats the first in stage, percentage and
  // message.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // The first eight bytes are the time, HH:MM:SS, which changes from run to run; everything after
  // them is fixed.
  EXPECT_EQ(text.substr(8, std::string::npos).substr(0, std::string(" [设备生成中] 生成中（57%）\n").size()),
            " [设备生成中] 生成中（57%）\n");
  EXPECT_EQ(text[2], ':');
  EXPECT_TRUE(text.ends_with(" [下载] 下载 /x\n"));
  EXPECT_EQ(sizeText(0), "0 KB");
  EXPECT_EQ(sizeText(1), "1 KB");
  // One byte below the limit: (1048575 + 1023) / 1024 rounds down to 1024, and the unit changes
  // only at 1048576.
  EXPECT_EQ(sizeText(1048575), "1024 KB");
  EXPECT_EQ(sizeText(1048576), "1.0 MB");
  EXPECT_EQ(sizeText(1572864), "1.5 MB");
}

// Byte counts of a download: one rewritten line on a terminal, a plain line
// at most every ten seconds elsewhere.
TEST(ProgressPrinterTest, TransferLines) {
  base::StringWriter tty;
  auto on_tty = progressPrinter(tty, true);
  on_tty({collect::Stage::kDownload, -1, "下载 /x"});
  on_tty({collect::Stage::kDownload, -1, "已收到 1.0 MB / 4.0 MB，1.0 MB/s", true});
  on_tty({collect::Stage::kDownload, -1, "已收到 2.0 MB / 4.0 MB，1.0 MB/s", true});
  on_tty({collect::Stage::kVerify, -1, "检查文件完整性"});
  std::string t = tty.str();
  // Three newlines: one after the first plain line, one that ends the open transfer line, and one
  // after the final line. The two transfer events themselves add none, only a carriage return
  // each.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 3) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\r'), 2) << t;
  // The newline directly after the erase code shows that the last byte count stays on screen and
  // the next stage starts on a line of its own.
  EXPECT_TRUE(Has(t, " [下载] 已收到 2.0 MB / 4.0 MB，1.0 MB/s\x1b[K\n")) << t;
  EXPECT_TRUE(t.ends_with(" [校验] 检查文件完整性\n")) << t;

  base::StringWriter log;
  auto on_log = progressPrinter(log, false);
  on_log({collect::Stage::kDownload, -1, "已收到 1.0 MB，1.0 MB/s", true});
  on_log({collect::Stage::kDownload, -1, "已收到 2.0 MB，1.0 MB/s", true});
  on_log({collect::Stage::kVerify, -1, "检查文件完整性"});
  std::string l = log.str();
  EXPECT_EQ(l.find('\r'), std::string::npos);
  EXPECT_TRUE(Has(l, "已收到 1.0 MB，1.0 MB/s\n")) << l;
  // The second transfer event comes well within ten seconds of the first, so it is dropped and not
  // held back for later.
  EXPECT_FALSE(Has(l, "已收到 2.0 MB")) << l;
  // The first transfer line and the verify line. The verify event is not a transfer, so the time
  // limit does not apply to it.
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 2);
}

TEST(DevsimProgramTest, PrintsItsAddressAndStopsOnInterrupt) {
  // The delay gives the simulator time to start and print its address before the interrupt; one
  // sent too early could arrive before the program handles it.
  auto r = testing::RunProcess(KESTROV_DEVSIM, {"--scenario", "dell", "--user", "root", "--password", "calvin", "--zip-mib", "1"},
                               {.signal_after = SIGINT, .signal_delay = std::chrono::milliseconds(1500)});
  // Being interrupted is the normal way to stop this program, so it exits with 0, unlike a
  // collection, which exits with 1.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("dell https://127.0.0.1:")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" user=root password=calvin\n")) << r.out;
  auto bad = testing::RunProcess(KESTROV_DEVSIM, {"--scenario", "dell", "--listen", "0.0.0.0:0"});
  // Listening on all network interfaces is refused as a usage error.
  EXPECT_EQ(bad.exit_code, 2);
}

}  // namespace
}  // namespace kestrov::cmd
