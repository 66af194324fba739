#include "collect/huawei/huawei.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "drivers/drivers.h"
#include "drivers/drivers_test_util.h"
#include "redfish/errors.h"
#include "testing/devsim/ibmc_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::huawei {
namespace {

using devsim::HttpReply;
using devsim::RedfishSim;

class IbmcTest : public ::testing::Test {
 protected:
  void Start(devsim::IbmcOptions o) {
    sim = std::move(*RedfishSim::Start({}));
    scenario = std::move(*devsim::IbmcScenario::Install(*sim, o));
  }
  drivers::Outcome Collect(std::string brand = "") { return drivers::RunCollect(sim->base_url(), out.path(), {.brand = brand}); }
  size_t Files() { return testing::CountFiles(out.path()); }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::IbmcScenario> scenario;
};

TEST_F(IbmcTest, DumpTaskThenDownloadForBothBrands) {
  struct Case {
    std::string vendor, log_type;
  } cases[] = {{"Huawei", "huawei.ibmc.dump"}, {"xFusion", "xfusion.ibmc.dump"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    Start({.vendor = c.vendor, .archive_size = 300000});
    drivers::Outcome run = Collect();
    ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
    const auto& r = *run.result;
    EXPECT_TRUE(r.path.ends_with("/dump_info.tar.gz"));
    EXPECT_EQ(*base::ReadFile(r.path), *base::ReadFile(scenario->archive_path()));
    EXPECT_EQ(r.manifest.log.type, c.log_type);
    EXPECT_EQ(r.manifest.log.method, "redfish-oem");
    EXPECT_EQ(r.manifest.device.vendor, c.vendor);
    EXPECT_EQ(r.manifest.device.controller.type, "iBMC");
    EXPECT_EQ(r.manifest.files[0].sha256, base::Sha256Hex(*base::ReadFile(scenario->archive_path())));
    std::vector<std::string> generating;
    for (const auto& e : run.events) {
      if (e.stage == collect::Stage::kGenerating) generating.push_back(fmt::format("{}|{}", e.percent, e.message));
    }
    ASSERT_GE(generating.size(), 2u);
    EXPECT_EQ(generating[0], "-1|设备正在生成一键收集包，通常需要 3 到 10 分钟");
    EXPECT_EQ(generating[1].substr(0, 3), "25|");
    EXPECT_EQ(scenario->dumps(), 1);
    EXPECT_EQ(sim->logouts(), 1);
    // The dump request as the iBMC expects it.
    for (const auto& s : sim->requests()) {
      if (s.method == "POST" && s.target.ends_with("Manager.Dump")) {
        EXPECT_EQ(s.body, R"({"Type":"URI","Content":"/tmp/web/dump_info.tar.gz"})");
      }
      if (s.method == "POST" && s.target.ends_with("Manager.GeneralDownload")) {
        EXPECT_EQ(s.body, R"({"TransferProtocol":"HTTPS","Path":"/tmp/web/dump_info.tar.gz"})");
      }
    }
  }
}

TEST_F(IbmcTest, VendorFromTheActionWhenTheJobHasNone) {
  Start({.vendor = "xFusion", .no_task = true});
  auto client = redfish::Client::New(sim->base_url(), nullptr, "test", nullptr);
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Login(base::Context(), "admin", "secret"));
  base::Json manager;
  ASSERT_FALSE((*client)->Get(base::Context(), "/redfish/v1/Managers/1", &manager).error);
  collect::Store store(out.path(), "", {"Kestrovan Center", "test"});
  collect::Job job;
  job.redfish = client->get();
  job.manager = redfish::Resource::FromJson(manager);
  job.store = &store;
  auto r = NewDriver()->Collect(base::Context(), job);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->manifest.device.vendor, "xFusion");
  EXPECT_EQ(r->manifest.log.type, "xfusion.ibmc.dump");
  EXPECT_EQ(scenario->downloads(), 1);
  (void)(*client)->Logout(base::Context());
}

TEST_F(IbmcTest, FailuresKeepTheirKinds) {
  Start({.steps = 1, .dump_fails = true});
  drivers::Outcome failed = Collect();
  ASSERT_FALSE(failed.result.ok());
  EXPECT_TRUE(failed.result.error().Text().starts_with("等待一键收集：")) << failed.result.error().Text();
  EXPECT_EQ(redfish::KindOf(failed.result.error()), redfish::Kind::kTaskFailed);
  EXPECT_EQ(scenario->downloads(), 0);
  EXPECT_EQ(Files(), 0u);

  Start({.no_dump_action = true});
  drivers::Outcome missing = Collect();
  ASSERT_TRUE(missing.result.ok()) << missing.result.error().Text();
  EXPECT_EQ(missing.result->manifest.log.type, "redfish.standard.snapshot");
  ASSERT_FALSE(missing.result->warnings.empty());
  EXPECT_EQ(missing.result->warnings.front(),
            "没有Huawei的专用收集方法，已改用标准 Redfish：管理器 /redfish/v1/Managers/1 没有一键收集动作 Manager.Dump：设备不支持此操作");

  // A download cut short leaves no result folder.
  const size_t before = Files();
  Start({.download_short_by = 1000});
  drivers::Outcome cut = Collect();
  ASSERT_FALSE(cut.result.ok());
  EXPECT_TRUE(cut.result.error().Text().starts_with("下载一键收集包：")) << cut.result.error().Text();
  EXPECT_EQ(Files(), before);

  // A refused download: the HTTP error inside the download error.
  Start({});
  sim->Script("POST", "/redfish/v1/Managers/1/Actions/Oem/Huawei/Manager.GeneralDownload",
              {HttpReply::Json(403, RedfishSim::ErrorBody("Base.1.0.InsufficientPrivilege", "There are insufficient privileges."))});
  drivers::Outcome refused = Collect();
  ASSERT_FALSE(refused.result.ok());
  EXPECT_TRUE(refused.result.error().Text().starts_with("下载一键收集包：")) << refused.result.error().Text();
  EXPECT_TRUE(base::As<redfish::HTTPError>(refused.result.error()));
  EXPECT_EQ(redfish::KindOf(refused.result.error()), redfish::Kind::kPermission);

  // A trigger refused as busy.
  Start({});
  sim->Script("POST", "/redfish/v1/Managers/1/Actions/Oem/Huawei/Manager.Dump",
              {HttpReply::Json(503, RedfishSim::ErrorBody("iBMC.1.0.TaskLimitExceeded", "The task is being executed."))});
  drivers::Outcome busy = Collect();
  ASSERT_FALSE(busy.result.ok());
  EXPECT_TRUE(busy.result.error().Text().starts_with("触发一键收集：")) << busy.result.error().Text();
  EXPECT_EQ(redfish::KindOf(busy.result.error()), redfish::Kind::kBusy);
}

}  // namespace
}  // namespace kestrov::huawei
