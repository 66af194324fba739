#include "oscheck/oscheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "findings/findings.h"
#include "testing/hostrig.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::oscheck {
namespace {

using namespace std::chrono_literals;
using kestrov::testing::HostOptions;
using kestrov::testing::HostRig;

TEST(OSCheckParts, Catalogue) {
  auto all = Scripts();
  ASSERT_EQ(all.size(), 1u);
  auto linux_script = ScriptFor("linux");
  ASSERT_TRUE(linux_script);
  EXPECT_EQ(linux_script->name, "linux-check-v2.0.0.sh");
  EXPECT_EQ(linux_script->log_type, "kestrov.linux.pm");
  EXPECT_FALSE(ScriptFor("Linux"));
  EXPECT_FALSE(ScriptFor("windows"));
  auto file = base::ReadFile(KESTROV_SCRIPTS "/linux-check-v2.0.0.sh");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(linux_script->content, *file);
  EXPECT_EQ(SHA256(*linux_script), base::Sha256Hex(*file));
}

TEST(OSCheckParts, TextRules) {
  EXPECT_EQ(StripControl("plain\r\r"), "plain");
  EXPECT_EQ(StripControl("\x1b[1;32mgreen\x1b[0m ok\r"), "green ok");
  EXPECT_EQ(StripControl("cut \x1b[12"), "cut ");
  EXPECT_EQ(StripControl("lone \x1b x"), "lone \x1b x");
  EXPECT_EQ(ErrorTail(""), "");
  EXPECT_EQ(ErrorTail("\n  \n"), "");
  EXPECT_EQ(ErrorTail("a\n\n b \nc\nd\n"), "：b；c；d");
  EXPECT_EQ(ErrorTail("\x1b[31monly\x1b[0m"), "：only");
  EXPECT_EQ(Quote("/tmp/it's"), "'/tmp/it'\\''s'");

  struct Serial {
    std::string base, host, want;
  } serials[] = {
      {"web01.ABC123.check-20261215_100405.tar.gz", "web01", "ABC123"},
      {"web01.example.ABC123.check-20261215_100405.tar.gz", "web01.example", "ABC123"},
      {"web01.example.ABC123.check-20261215_100405.tar.gz", "other", "ABC123"},
      {"web01.NotAvailable.check-20261215_100405.tar.gz", "web01", ""},
      {"web01.notavailable.pm-1.tar.gz", "", ""},
      {".SN1.check-1.tar.gz", "", ""},  // the dot is the first character
      {"nodot.check-1.tar.gz", "", ""},
      {"web01.SN.tar.gz", "web01", ""},
  };
  for (const auto& s : serials) EXPECT_EQ(SerialFromArchive(s.base, s.host), s.want) << s.base;

  struct Path {
    std::string path;
    bool safe;
  } paths[] = {
      {"/tmp/web01.SN.check-20261215_100405.tar.gz", true},
      {"/tmp/web01.SN.pm-1/", true},
      {"/tmp/other.txt", false},
      {"/tmp/sub/x.check-1.tar.gz", false},
      {"tmp/x.check-1", false},
      {"/var/tmp/x.check-1", false},
      {"/tmp/..", false},
      {"/tmp/", false},
  };
  for (const auto& p : paths) EXPECT_EQ(SafeToRemove(p.path, "/tmp"), p.safe) << p.path;
}

TEST(OSCheckParts, CksumMatchesThePosixTool) {
  kestrov::testing::TempDir dir;
  for (std::string data : {std::string(), std::string("a"), std::string("hello world\n"), std::string(70000, 'x'),
                           std::string(ScriptFor("linux")->content)}) {
    std::string path = dir.Join("f");
    ASSERT_FALSE(base::WriteFileMode(path, data, 0644));
    auto r = kestrov::testing::RunProcess("/usr/bin/cksum", {path});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, fmt::format("{} {} {}\n", Cksum(data), data.size(), path)) << data.size();
  }
}

// The temporary folders and archives a host's runs named in their
// commands: every "/tmp/kestrov-inspect.*" folder and "/tmp/*.check-*" path.
std::set<std::string> NamedPaths(const HostRig& rig) {
  std::set<std::string> out;
  for (const auto& c : rig.commands()) {
    for (size_t at = 0; (at = c.find("/tmp/", at)) != std::string::npos; ++at) {
      size_t end = c.find_first_of("'/ \n", at + 5);
      std::string path = c.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (path.ends_with("XXXXXX")) continue;  // the mktemp template
      if (path.starts_with("/tmp/kestrov-inspect.") || path.find(".check-") != std::string::npos) out.insert(path);
    }
  }
  return out;
}

class OSCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HostRig::Available()) GTEST_SKIP() << "needs root and sshd";
  }
  // Nothing a run put in /tmp is left: checked for every host the test
  // started (other tests may be running inspections beside this one).
  void TearDown() override {
    for (const auto& rig : rigs_) {
      auto paths = NamedPaths(*rig);
      for (const auto& p : paths) EXPECT_FALSE(std::filesystem::exists(p)) << p << " was left on the host";
    }
  }
  HostRig* Start(HostOptions o = {}) {
    auto r = HostRig::Start(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return nullptr;
    rigs_.push_back(std::move(*r));
    return rigs_.back().get();
  }
  Request Req(const HostRig& rig) {
    return {.address = rig.address(),
            .user = HostRig::user(),
            .password = HostRig::password(),
            .store = &store_,
            .progress = [this](const collect::Event& e) {
              std::lock_guard lock(mu_);
              events_.push_back(e);
            }};
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
  }
  static Script Custom(std::string content) {
    Script s = *ScriptFor("linux");
    s.content = Keep(std::move(content));
    return s;
  }
  static std::string_view Keep(std::string s) {
    static std::mutex mu;
    static std::vector<std::unique_ptr<std::string>> kept;
    std::lock_guard lock(mu);
    kept.push_back(std::make_unique<std::string>(std::move(s)));
    return *kept.back();
  }
  static std::string ScriptCommand(const HostRig& rig) {
    for (const auto& c : rig.commands())
      if (c.find("linux-check-v2.0.0.sh") != std::string::npos && !c.starts_with("tee ") && !c.starts_with("cksum "))
        return c;
    return "";
  }

  std::vector<std::unique_ptr<HostRig>> rigs_;
  kestrov::testing::TempDir dir_;
  collect::Store store_{dir_.path(), "演示医院", {"Kestrovan Center", "test"}};
  std::mutex mu_;
  std::vector<collect::Event> events_;
};

TEST_F(OSCheckTest, NonRootWithoutSudo) {
  auto rig = Start();
  ASSERT_TRUE(rig);
  auto r = oscheck::Run(base::Context(), Req(*rig), *ScriptFor("linux"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{"当前账号不是 root，系统上也没有 sudo，部分硬件和日志信息会缺失。",
                                      "脚本提示：WARNING: not running as root, some hardware/log data will be incomplete."}));
  EXPECT_EQ(r->result.warnings, r->warnings);
  EXPECT_TRUE(r->host_key.starts_with("ssh-ed25519 SHA256:")) << r->host_key;
  EXPECT_TRUE(r->host_key.ends_with(rig->fingerprint()));
  const collect::Manifest& m = r->result.manifest;
  EXPECT_EQ(m.log.type, "kestrov.linux.pm");
  EXPECT_EQ(m.log.method, "ssh");
  EXPECT_EQ(m.device.type, "os");
  EXPECT_EQ(m.device.host_ip, rig->address());
  EXPECT_FALSE(m.device.hostname.empty());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_TRUE(m.files[0].name.find(".check-") != std::string::npos) << m.files[0].name;
  EXPECT_TRUE(m.files[0].name.ends_with(".tar.gz"));
  // The archive holds the index of the contract.
  auto listing = kestrov::testing::RunProcess("/usr/bin/tar", {"-xzOf", r->result.path, "--wildcards", "*/inspection.json"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  auto index = base::ParseJson(listing.out);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)["schema"], "kestrov.linux.inspection/1");
  EXPECT_EQ((*index)["collection"]["is_root"], false);
  EXPECT_EQ((*index)["collection"]["status"], "partial");
  auto msgs = Messages();
  for (std::string want : std::vector<std::string>{"连接并登录系统", "上传巡检脚本", "开始巡检", "Collecting system information",
                           "Collecting performance snapshot (live sampling skipped)", "Compressing inspection data",
                           "取回结果"}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << want;
  }
  EXPECT_TRUE(ScriptCommand(*rig).starts_with("bash '/tmp/kestrov-inspect.")) << ScriptCommand(*rig);
  // The folder and the archive, removed by the clean-up (checked on tear-down).
  auto named = NamedPaths(*rig);
  EXPECT_EQ(named.size(), 2u) << base::Join(std::vector<std::string>(named.begin(), named.end()), " ");
}

// A host with a nearly full file system and a failed service: the health
// findings read them from the archive the inspection brought back.
TEST_F(OSCheckTest, FindingsOfAnInspectedHost) {
  auto rig = Start({.full_disk = true, .failed_unit = true});
  ASSERT_TRUE(rig);
  auto r = oscheck::Run(base::Context(), Req(*rig), *ScriptFor("linux"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto health = findings::Analyze(r->result.dir);
  ASSERT_TRUE(health.ok()) << health.error().Text();
  std::vector<std::string> found;
  for (const auto& f : health->findings) {
    if (f.component == "文件系统 /data" || f.component == "系统服务")
      found.push_back(std::string(findings::SeverityText(f.severity)) + "|" + f.component + "|" + f.title);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"故障|文件系统 /data|inode 已用 99%", "警告|文件系统 /data|空间已用 97%",
                                             "警告|系统服务|1 个单元启动失败：backup.service"}));
  EXPECT_NE(health->verdict, findings::Verdict::kUnknown);
}

TEST_F(OSCheckTest, SudoWithPasswordAndWithout) {
  {
    auto rig = Start({.sudo = "password"});
    ASSERT_TRUE(rig);
    auto r = oscheck::Run(base::Context(), Req(*rig), *ScriptFor("linux"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(ScriptCommand(*rig).starts_with("sudo -S -p '' bash '/tmp/kestrov-inspect.")) << ScriptCommand(*rig);
    // The password reached sudo on standard input only: the script run, the
    // download and the archive's removal.
    EXPECT_EQ(rig->sudo_inputs(), std::vector<std::string>(3, HostRig::password()));
    for (const auto& c : rig->commands()) EXPECT_EQ(c.find(HostRig::password()), std::string::npos) << c;
  }
  {
    auto rig = Start({.sudo = "nopasswd"});
    ASSERT_TRUE(rig);
    auto r = oscheck::Run(base::Context(), Req(*rig), *ScriptFor("linux"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(ScriptCommand(*rig).starts_with("sudo -n bash '/tmp/kestrov-inspect.")) << ScriptCommand(*rig);
  }
  {
    // sudo is there but not chosen, or wants a password nobody gave.
    auto rig = Start({.sudo = "password"});
    ASSERT_TRUE(rig);
    Request req = Req(*rig);
    req.elevate = false;
    auto r = oscheck::Run(base::Context(), req, *ScriptFor("linux"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->warnings.front(), "当前账号不是 root，也没有选择 sudo 提权，部分硬件和日志信息会缺失。");
    EXPECT_TRUE(ScriptCommand(*rig).starts_with("bash ")) << ScriptCommand(*rig);
  }
}

TEST_F(OSCheckTest, RefusalsStopTheRunAndCleanUp) {
  auto other = Start({.uname = "FreeBSD"});
  ASSERT_TRUE(other);
  auto r = oscheck::Run(base::Context(), Req(*other), *ScriptFor("linux"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "这台设备的系统是 \"FreeBSD\"，不是 Linux，请选对巡检脚本或设备");

  auto lower = Start({.uname = "linux"});
  ASSERT_TRUE(lower);
  auto silent = oscheck::Run(base::Context(), Req(*lower),
                    Custom("echo 'Collecting system information ...'\necho one >&2\necho two >&2\necho three >&2\n"
                           "echo four >&2\nexit 0\n"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().Text(), "没有在脚本输出里找到结果文件路径：two；three；four");

  auto outside = oscheck::Run(base::Context(), Req(*lower), Custom("echo 'Inspection data saved to /var/tmp/x.check-1.tar.gz'\n"));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Text(), "脚本给出的结果路径异常：\"/var/tmp/x.check-1.tar.gz\"");

  auto failing = oscheck::Run(base::Context(), Req(*lower), Custom("echo 'ERROR: cannot create output' >&2\nexit 1\n"));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Text(), "巡检脚本以退出码 1 结束：ERROR: cannot create output");

  auto corrupt = Start({.corrupt_upload = true});
  ASSERT_TRUE(corrupt);
  const Script s = *ScriptFor("linux");
  auto bad = oscheck::Run(base::Context(), Req(*corrupt), s);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with(
      fmt::format("上传的脚本校验和不符（本地 {}/{}，设备 \"", Cksum(s.content), s.content.size())))
      << bad.error().Text();
  EXPECT_TRUE(bad.error().Text().ends_with(" 1024 /tmp/kestrov-inspect.")  ||
              bad.error().Text().find(" 1024 /tmp/kestrov-inspect.") != std::string::npos)
      << bad.error().Text();
  EXPECT_TRUE(bad.error().Text().ends_with("\"），已中止"));
  EXPECT_TRUE(ScriptCommand(*corrupt).empty());  // never ran
}

TEST_F(OSCheckTest, ArchivesOfOtherRunsStay) {
  // Someone else's inspection of the same host finishes while ours runs: the
  // clean-up removes our archive and leaves theirs for them to fetch.
  auto rig = Start();
  ASSERT_TRUE(rig);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string stamp = std::to_string(getpid());
  const std::string ours = fmt::format("/tmp/{}.SN.check-20261215_{}.tar.gz", host, stamp);
  const std::string theirs = fmt::format("/tmp/{}.SN.check-20261215_{}1.tar.gz", host, stamp);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove_theirs{theirs};
  auto r = oscheck::Run(base::Context(), Req(*rig),
                        Custom(fmt::format("d=$(dirname \"$0\")\n"
                                           "echo ours > \"$d/who\"; tar -czf '{0}' -C \"$d\" who\n"
                                           "echo theirs > \"$d/who\"; tar -czf '{1}' -C \"$d\" who\n"
                                           "echo 'Inspection data saved to {0}'\n",
                                           ours, theirs)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(kestrov::testing::RunProcess("/usr/bin/tar", {"-xzOf", r->result.path, "who"}).out, "ours\n");
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_TRUE(std::filesystem::exists(theirs));
}

TEST_F(OSCheckTest, CancelledDuringTheScriptStillCleansUp) {
  auto rig = Start();
  ASSERT_TRUE(rig);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&, c = cancel] {
    for (int i = 0; i < 200; ++i) {
      auto m = Messages();
      if (std::find(m.begin(), m.end(), "Collecting system information") != m.end()) break;
      std::this_thread::sleep_for(50ms);
    }
    c();
  });
  // Leaves an archive, then takes its time.
  auto r = oscheck::Run(ctx,  Req(*rig),
               Custom("touch /tmp/$(hostname).SN.check-20261215_000000.tar.gz\n"
                      "echo 'Collecting system information ...'\nsleep 30\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_FALSE(std::filesystem::exists(std::string("/tmp/") + host + ".SN.check-20261215_000000.tar.gz"));
}

}  // namespace
}  // namespace kestrov::oscheck
