// The probe command as a user runs it, against the device simulator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::cmd {
namespace {

using devsim::RedfishSim;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::move(*RedfishSim::Start({.mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1"}));
  }
  testing::ProcessResult Probe(std::vector<std::string> args, testing::ProcessOptions o = {}) {
    args.insert(args.begin(), "probe");
    o.unset_env = {"KESTROV_PASSWORD", "PEMBLOR_PASSWORD"};
    o.timeout = std::chrono::seconds(60);
    return testing::RunProcess(KESTROV_EXE, args, o);
  }
  std::unique_ptr<RedfishSim> sim;
};

TEST_F(ProbeTest, AnonymousProbeAsksNothingAndLogsNothingIn) {
  testing::ProcessOptions o;
  auto r = Probe({"--host", sim->base_url()}, {.env = {{"KESTROV_PASSWORD", "secret"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("探测 " + sim->base_url() + "\n\n[服务根（匿名读取）]\n  Redfish 版本：1.15.0\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "  UUID：92384634-2938-2342-8820-489239905423\n"));
  EXPECT_TRUE(Has(r.out, "\n未提供账号，只做了匿名探测。加 --user 可读取型号、序列号、固件版本和可用的日志动作。\n"));
  EXPECT_TRUE(Has(r.out, "\n证书指纹（SHA-256）：" + sim->cert_sha256() + "\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim->logins(), 0);
}

TEST_F(ProbeTest, LoggedInProbeWithPasswordSources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string input;
  } cases[] = {
      {"KESTROV_PASSWORD", {{"KESTROV_PASSWORD", "secret"}, {"PEMBLOR_PASSWORD", "wrong"}}, ""},
      {"legacy variable", {{"PEMBLOR_PASSWORD", "secret"}}, ""},
      {"piped stdin", {}, "secret\r\nnot read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Probe({"--host", sim->base_url(), "--user", "admin"}, {.input = c.input, .env = c.env});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.input.empty() ? "" : "admin 的密码：\n");
    EXPECT_TRUE(Has(r.out, "\n登录成功。\n"));
    EXPECT_TRUE(Has(r.out, "\n[系统 /redfish/v1/Systems/437XR1138R2]\n  制造商：Contoso\n  型号：3500\n"));
    EXPECT_TRUE(Has(r.out, "\n[管理器 /redfish/v1/Managers/BMC]\n"));
    EXPECT_TRUE(Has(r.out, "  动作：\n    #ComputerSystem.Reset  /redfish/v1/Systems/437XR1138R2/Actions/ComputerSystem.Reset\n"
                           "      ResetType 可选："));
    EXPECT_TRUE(Has(r.out, "  日志服务（1 个）：\n    /redfish/v1/Managers/BMC/LogServices/Log\n"));
    EXPECT_TRUE(Has(r.out, "\n已退出会话。\n"));
  }
  EXPECT_EQ(sim->logouts(), 3);
  EXPECT_EQ(sim->active_sessions(), 0);
}

TEST_F(ProbeTest, FailureAfterTheHandshakeStillReportsFingerprintAndRecord) {
  testing::TempDir dir;
  std::string record = dir.Join("probe.json");
  auto r = Probe({"--host", sim->base_url(), "--user", "admin", "--record", record},
                 {.env = {{"KESTROV_PASSWORD", "wrong-pass"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "\n证书指纹（SHA-256）：" + sim->cert_sha256() + "\n"));
  EXPECT_TRUE(Has(r.out, "\n诊断记录已保存到 " + record + "（2 次请求）。\n")) << r.out;
  EXPECT_EQ(r.err,
            "\n失败（认证失败）：登录：POST /redfish/v1/SessionService/Sessions 返回 401 Unauthorized：Invalid "
            "username or password（Base.1.8.GeneralError）\n检查账号和密码。为避免账号被锁定，工具不会自动重试。\n");
  std::string saved = *base::ReadFile(record);
  EXPECT_FALSE(Has(saved, "wrong-pass"));
  EXPECT_FALSE(Has(saved, "127.0.0.1"));
  EXPECT_TRUE(Has(saved, "\"note\": \"真机录制：kestrovan-center probe\""));
  EXPECT_TRUE(Has(saved, "\"tool\": \"Kestrovan Center 0.1.0-beta.1 ("));
}

TEST_F(ProbeTest, RecordOfASuccessfulProbeHoldsNoSecrets) {
  testing::TempDir dir;
  std::string record = dir.Join("probe.json");
  auto r = Probe({"--host", sim->base_url(), "--user", "admin", "--record", record},
                 {.env = {{"KESTROV_PASSWORD", "secret"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string saved = *base::ReadFile(record);
  EXPECT_FALSE(Has(saved, "\"secret\""));
  EXPECT_FALSE(Has(saved, "127.0.0.1"));
  EXPECT_TRUE(Has(saved, "REDACTED"));
  for (const auto& s : sim->requests()) {
    std::string token = s.header.Get("X-Auth-Token");
    if (!token.empty()) {
      EXPECT_FALSE(Has(saved, token));
    }
  }
}

TEST_F(ProbeTest, UsageErrorsAndUnreachableDevices) {
  auto missing = Probe({});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(missing.err.starts_with("缺少 --host。\n用法：kestrovan-center probe --host <地址>")) << missing.err;
  auto bad = Probe({"--host", "ftp://x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "管理口地址 \"ftp://x\" 的协议必须是 https 或 http\n");
  auto extra = Probe({"--host", "x", "stray"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "多余的参数：stray\n");
  auto help = Probe({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Has(help.err, "  -legacy-tls\n    \t老设备：允许 TLS 1.0/1.1 和旧加密套件\n"));
  EXPECT_TRUE(Has(help.err, "  -timeout duration\n    \t整体超时 (default 3m0s)\n"));
  auto down = Probe({"--host", "127.0.0.1:1", "--timeout", "20s"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_FALSE(Has(down.out, "证书指纹"));
  EXPECT_TRUE(Has(down.err, "\n失败（网络不可达）：读取服务根："));
}

TEST(ProbeLayoutTest, FourMembersAndTheDellServicePath) {
  auto sim = std::move(*RedfishSim::Start({.require_auth = false}));
  sim->SetJSON("/redfish/v1", R"({"RedfishVersion":"1.6.0","Systems":{"@odata.id":"/redfish/v1/Systems"},
                                 "Managers":{"@odata.id":"/redfish/v1/Managers"},"Oem":{"Zeta":{},"Dell":{}}})");
  std::string members;
  for (int i = 1; i <= 6; ++i) {
    members += fmt::format(R"({}{{"@odata.id":"/redfish/v1/Systems/{}"}})", i > 1 ? "," : "", i);
    sim->SetJSON(fmt::format("/redfish/v1/Systems/{}", i), fmt::format(R"({{"Model":"M{}"}})", i));
  }
  sim->SetJSON("/redfish/v1/Systems", R"({"Members":[)" + members + "]}");
  sim->SetJSON("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/iDRAC.Embedded.1/"}]})");
  sim->SetJSON("/redfish/v1/Managers/iDRAC.Embedded.1/",
               R"({"@odata.id":"/redfish/v1/Managers/iDRAC.Embedded.1/","Oem":{"Dell":{}}})");
  sim->SetJSON("/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService",
               R"({"Actions":{"#DellLCService.ExportTechSupportReport":{"target":"/x",
                   "ShareType@Redfish.AllowableValues":["Local","NFS"],"DataSelectorArrayIn@Redfish.AllowableValues":["HWData"]},
                   "#DellLCService.Plain":{"target":"/y"}}})");
  auto r = testing::RunProcess(KESTROV_EXE, {"probe", "--host", sim->base_url(), "--user", "admin"},
                               {.env = {{"KESTROV_PASSWORD", "secret"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "  OEM 扩展：Dell、Zeta\n"));
  EXPECT_TRUE(Has(r.out, "[系统 /redfish/v1/Systems/4]"));
  EXPECT_FALSE(Has(r.out, "[系统 /redfish/v1/Systems/5]"));
  EXPECT_TRUE(Has(r.out,
                  "  Dell DellLCService：/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService\n"
                  "    动作：\n"
                  "      #DellLCService.ExportTechSupportReport  /x\n"
                  "        DataSelectorArrayIn 可选：HWData\n"
                  "        ShareType 可选：Local、NFS\n"
                  "      #DellLCService.Plain  /y\n"))
      << r.out;
}

}  // namespace
}  // namespace kestrov::cmd
