#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "oscheck/oscheck.h"
#include "testing/hostrig.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::cmd {
namespace {

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(InspectTest, UsageAndShowScript) {
  auto show = testing::RunProcess(KESTROV_EXE, {"inspect", "--show-script"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  auto s = *oscheck::ScriptFor("linux");
  const std::string head = "# Linux 巡检脚本 linux-check-v2.0.0.sh\n# SHA-256：" + oscheck::SHA256(s) + "\n# 出处：https://";
  EXPECT_TRUE(show.out.starts_with(head)) << show.out.substr(0, 200);
  EXPECT_TRUE(Has(show.out.substr(0, 300), "/tools/os-check/\n\n#!/usr/bin/env bash\n"));
  EXPECT_TRUE(show.out.ends_with(std::string(s.content)));
  EXPECT_EQ(base::Sha256Hex(show.out.substr(show.out.find("#!/usr/bin/env bash"))), oscheck::SHA256(s));

  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  } cases[] = {
      {{"--os", "windows", "--host", "h", "--user", "u"}, "不支持的系统类型 \"windows\"，可选：linux\n", 2},
      {{"--host", "h"}, "缺少 --host 或 --user。\n用法：kestrovan-center inspect --host <地址> --user <账号>", 2},
      {{"--host", "h", "--user", "u", "--key", "/nonexistent/key"}, "读取私钥失败：", 1},
      {{"--host", "h", "--user", "u"}, "u 的密码：\n读取密码失败：", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"inspect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProcess(KESTROV_EXE, args, {.unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"}});
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(InspectTest, EndToEndAgainstTheLocalHost) {
  if (!testing::HostRig::Available()) GTEST_SKIP() << "needs root and sshd";
  auto rig = testing::HostRig::Start({.sudo = "password"});
  ASSERT_TRUE(rig.ok()) << rig.error().Text();
  testing::TempDir out;
  std::string record = out.Join("inspect.sshrec.json");
  const std::string pw = testing::HostRig::password();
  auto r = testing::RunProcess(KESTROV_EXE,
                               {"inspect", "--host", (*rig)->address(), "--user", testing::HostRig::user(), "--out",
                                out.path(), "--customer", "演示医院", "--record", record},
                               {.input = pw + "\n",
                                .unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"},
                                .timeout = std::chrono::seconds(240)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, testing::HostRig::user() + " 的密码：\n");
  EXPECT_TRUE(r.out.starts_with("巡检 " + (*rig)->address() + "（Linux）\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "] Collecting storage information\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n主机密钥指纹：ssh-ed25519 " + (*rig)->fingerprint() +
                             "\n（首次连接，请记下；下次用 --host-key 传入即可核对是否被冒充）\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "提示：脚本提示：WARNING: not running as root")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n诊断记录已保存到 " + record + "。\n")) << r.out;
  auto done = r.out.find("\n完成：");
  ASSERT_NE(done, std::string::npos);
  std::string path = r.out.substr(done + std::string("\n完成：").size());
  path = path.substr(0, path.find('\n'));
  EXPECT_TRUE(Has(path, "/演示医院/")) << path;
  EXPECT_TRUE(path.ends_with(".tar.gz"));
  EXPECT_TRUE(Has(r.out, "  大小：") && Has(r.out, " MB\n  SHA-256：" + base::Sha256Hex(*base::ReadFile(path))));
  std::string manifest = std::filesystem::path(path).parent_path() / "manifest.json";
  EXPECT_TRUE(Has(r.out, "  说明文件：" + manifest + "\n"));
  auto m = base::ParseJson(*base::ReadFile(manifest));
  EXPECT_EQ((*m)["log"]["type"], "kestrov.linux.pm");
  std::string saved = *base::ReadFile(record);
  EXPECT_FALSE(Has(saved, pw));
  EXPECT_EQ((*base::ParseJson(saved))["note"], "真机录制：kestrovan-center inspect");

  // Without sudo, and with the pinned key: the warning, no fingerprint.
  auto plain = testing::RunProcess(KESTROV_EXE,
                                   {"inspect", "--host", (*rig)->address(), "--user", testing::HostRig::user(), "--out",
                                    out.path(), "--sudo=false", "--host-key", (*rig)->fingerprint()},
                                   {.env = {{"KESTROV_PASSWORD", pw}}, .timeout = std::chrono::seconds(240)});
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  EXPECT_TRUE(Has(plain.out, "提示：当前账号不是 root，也没有选择 sudo 提权，部分硬件和日志信息会缺失。\n")) << plain.out;
  EXPECT_FALSE(Has(plain.out, "主机密钥指纹"));

  // A wrong pinned key: the kind and its own advice.
  auto wrong = testing::RunProcess(KESTROV_EXE,
                                   {"inspect", "--host", (*rig)->address(), "--user", testing::HostRig::user(), "--out",
                                    out.path(), "--host-key", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                                   {.env = {{"KESTROV_PASSWORD", pw}}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(wrong.err.starts_with("\n失败（主机密钥不符）：")) << wrong.err;
}

}  // namespace
}  // namespace kestrov::cmd
