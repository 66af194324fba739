#include "collect/inspur/inspur.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "drivers/drivers.h"
#include "drivers/drivers_test_util.h"
#include "redfish/errors.h"
#include "testing/devsim/inspur_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::inspur {
namespace {

using namespace std::chrono_literals;
using devsim::RedfishSim;

TEST(InspurParts, FirmwareAndPaths) {
  struct Case {
    std::string firmware;
    bool want;
  } cases[] = {{"4.34", true}, {"4.35.0", true}, {"5.01", true}, {"4.20", false}, {"V4.33.1", false},
               {"3.99", false}, {"", false}, {"BMC 4.40 (build 7)", true}, {"4", false}};
  for (const auto& c : cases) EXPECT_EQ(firmwareAtLeast434(c.firmware), c.want) << c.firmware;
  EXPECT_EQ(onlyPath("/api/session"), "/api/session");
  EXPECT_EQ(onlyPath("tmp/onekeylog.tar"), "/tmp/onekeylog.tar");
  EXPECT_EQ(onlyPath("//x/y?a=1"), "/x/y?a=1");
  EXPECT_EQ(onlyPath("https://10.0.0.5/onekeylog/a.tar.gz?t=1"), "/onekeylog/a.tar.gz?t=1");
}

class InspurTest : public ::testing::Test {
 protected:
  void Start(devsim::InspurOptions o) {
    sim = std::move(*RedfishSim::Start({.user = o.user, .password = o.password}));
    scenario = std::move(*devsim::InspurScenario::Install(*sim, o));
  }
  drivers::Outcome Collect(std::string brand = "", std::string password = "secret", base::Context ctx = base::Context(),
                           std::function<base::Error(const base::Context&, base::Duration)> sleep = nullptr) {
    return drivers::RunCollect(sim->base_url(), out.path(),
                               {.brand = brand, .password = password, .ctx = ctx, .sleep = sleep});
  }
  size_t Files() { return testing::CountFiles(out.path()); }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::InspurScenario> scenario;
};

TEST_F(InspurTest, CurrentGenerationWithAndWithoutRedfish) {
  for (bool redfish : {true, false}) {
    SCOPED_TRACE(redfish);
    Start({.redfish = redfish});
    drivers::Outcome run = Collect(redfish ? "" : "inspur");
    ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
    const auto& r = *run.result;
    EXPECT_TRUE(r.path.ends_with("/onekeylog.tar.gz"));
    EXPECT_EQ(*base::ReadFile(r.path), *base::ReadFile(scenario->archive_path()));
    EXPECT_EQ(r.manifest.log.type, "inspur.bmc.onekeylog");
    EXPECT_EQ(r.manifest.log.method, "bmc-web-api");
    EXPECT_EQ(r.manifest.device.vendor, "Inspur");
    EXPECT_EQ(r.manifest.device.controller.type, "BMC");
    EXPECT_EQ(r.manifest.files[0].sha256, base::Sha256Hex(*base::ReadFile(r.path)));
    EXPECT_EQ(scenario->triggers(), 1);
    EXPECT_EQ(scenario->web_logouts(), 1);
    EXPECT_EQ(scenario->open_web_sessions(), 0);
    EXPECT_EQ(sim->active_sessions(), 0);
    auto generating = run.Messages(collect::Stage::kGenerating);
    ASSERT_FALSE(generating.empty());
    EXPECT_EQ(generating.front(), "10|设备正在生成一键日志");
  }
  // Without a Redfish root and without the brand, nothing says it is Inspur.
  Start({.redfish = false});
  EXPECT_FALSE(Collect().result.ok());
}

TEST_F(InspurTest, ALogAlreadyRunningIsAwaited) {
  Start({.already_running = true, .steps = 2});
  drivers::Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  EXPECT_EQ(scenario->triggers(), 0);
  auto generating = run.Messages(collect::Stage::kGenerating);
  ASSERT_FALSE(generating.empty());
  EXPECT_EQ(generating.front(), "10|设备上已有一键日志正在生成，等它完成后直接下载");

  // A log that is "done" at once after the trigger is believed only at the
  // third poll: the first look and three polls.
  Start({.steps = 0});
  ASSERT_TRUE(Collect().result.ok());
  EXPECT_EQ(sim->count("GET", "/api/logs/onekeylog/progress"), 4);
}

TEST_F(InspurTest, LoginAndPollFailures) {
  Start({});
  drivers::Outcome wrong = Collect("", "bad");
  ASSERT_FALSE(wrong.result.ok());
  // The Redfish login fails first when there is a Redfish root.
  EXPECT_EQ(redfish::KindOf(wrong.result.error()), redfish::Kind::kAuth);

  Start({.redfish = false});
  drivers::Outcome web_wrong = Collect("inspur", "bad");
  ASSERT_FALSE(web_wrong.result.ok());
  EXPECT_TRUE(web_wrong.result.error().Text().starts_with("登录 BMC 网页接口：POST /api/session 返回 401"))
      << web_wrong.result.error().Text();
  EXPECT_TRUE(web_wrong.result.error().Text().ends_with("：Invalid username or password"));
  EXPECT_EQ(redfish::KindOf(web_wrong.result.error()), redfish::Kind::kAuth);

  Start({.redfish = false, .no_csrf = true});
  drivers::Outcome no_token = Collect("inspur");
  ASSERT_FALSE(no_token.result.ok());
  EXPECT_EQ(no_token.result.error().Text(), "登录 BMC 网页接口：设备接受了登录，但没有返回 CSRFToken");
  EXPECT_EQ(scenario->web_logouts(), 0);

  Start({.redfish = false, .reject_csrf = true});
  drivers::Outcome rejected = Collect("inspur");
  ASSERT_FALSE(rejected.result.ok());
  EXPECT_TRUE(rejected.result.error().Text().starts_with("查询一键日志进度：GET /api/logs/onekeylog/progress 返回 401"));
  EXPECT_EQ(redfish::KindOf(rejected.result.error()), redfish::Kind::kAuth);

  Start({.failing_polls = 4});
  drivers::Outcome flaky = Collect();
  ASSERT_FALSE(flaky.result.ok());
  EXPECT_TRUE(flaky.result.error().Text().starts_with("查询一键日志进度连续失败 4 次：")) << flaky.result.error().Text();
  EXPECT_EQ(scenario->open_web_sessions(), 0);

  Start({.failing_polls = 3});
  EXPECT_TRUE(Collect().result.ok());  // three in a row are tolerated

  Start({.forbidden_poll = true});
  const size_t files_before = Files();
  drivers::Outcome forbidden = Collect();
  ASSERT_FALSE(forbidden.result.ok());
  EXPECT_EQ(redfish::KindOf(forbidden.result.error()), redfish::Kind::kPermission);
  EXPECT_EQ(scenario->open_web_sessions(), 0);
  EXPECT_EQ(Files(), files_before);
}

TEST_F(InspurTest, OlderGenerationsByModelAndFirmware) {
  // Listed model (with a space), new enough firmware: the check-file procedure.
  Start({.generation = "m5check", .model = "NF5280 M5", .firmware = "4.35.0"});
  drivers::Outcome check = Collect();
  ASSERT_TRUE(check.result.ok()) << check.result.error().Text();
  EXPECT_TRUE(check.result->path.ends_with("/onekeylog_20261215.tar.gz")) << check.result->path;
  EXPECT_EQ(scenario->open_web_sessions(), 0);

  // Listed model with old firmware on a check-file BMC: the oldest form is
  // refused (404) and the check-file procedure follows.
  Start({.generation = "m5check", .model = "NF5280M5", .firmware = "4.20"});
  ASSERT_TRUE(Collect().result.ok());

  Start({.generation = "m5check", .model = "NF5280M5", .firmware = "4.35", .odd_check = true});
  drivers::Outcome odd = Collect();
  ASSERT_FALSE(odd.result.ok());
  EXPECT_EQ(odd.result.error().Text(), "设备报告一键日志状态异常（FileExistFlag=1，FileName=\"\"）");

  // Old firmware on a listed model: export, fixed wait, getonekeylog.
  Start({.generation = "m5", .model = "NF5280M5", .firmware = "4.20"});
  drivers::Outcome exported = Collect();
  ASSERT_TRUE(exported.result.ok()) << exported.result.error().Text();
  EXPECT_TRUE(exported.result->path.ends_with("/onekeylog.tar"));
  std::vector<std::string> minutes;
  for (const auto& m : exported.Messages(collect::Stage::kGenerating)) minutes.push_back(m.substr(m.find("剩余约 ") + 10, 1));
  EXPECT_EQ(minutes, (std::vector<std::string>{"5", "5", "4", "4", "3", "3", "2", "2", "1", "1"}));
  bool fetched = false;
  for (const auto& s : sim->requests()) fetched |= s.target == "/api/logs/getonekeylog";
  EXPECT_TRUE(fetched);

  // A model not in the list: /tmp/onekeylog.tar.
  Start({.generation = "m5", .model = "NF5466M6", .firmware = "4.20"});
  drivers::Outcome plain = Collect();
  ASSERT_TRUE(plain.result.ok()) << plain.result.error().Text();
  bool tmp = false;
  for (const auto& s : sim->requests()) tmp |= s.target == "/tmp/onekeylog.tar";
  EXPECT_TRUE(tmp);
}

TEST_F(InspurTest, FixedWaitCancelledPromptly) {
  Start({.generation = "m5", .model = "NF5466M6"});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Real waits; the test cancels a moment into the first one.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(700ms);
    c();
  });
  auto started = std::chrono::steady_clock::now();
  drivers::Outcome run = Collect("", "secret", ctx, [](const base::Context& c, base::Duration d) { return c.Sleep(d); });
  later.join();
  ASSERT_FALSE(run.result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(redfish::KindOf(run.result.error()), redfish::Kind::kCanceled);
  EXPECT_EQ(scenario->open_web_sessions(), 0);  // logged out after the cancellation
  EXPECT_EQ(Files(), 0u);
}

}  // namespace
}  // namespace kestrov::inspur
