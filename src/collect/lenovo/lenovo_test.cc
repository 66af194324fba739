#include "collect/lenovo/lenovo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "drivers/drivers.h"
#include "drivers/drivers_test_util.h"
#include "redfish/errors.h"
#include "testing/devsim/lenovo_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::lenovo {
namespace {

using devsim::RedfishSim;

TEST(LenovoParts, TypeChoice) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("ServiceDataFile, ProcessorDump")", "ProcessorDump"},
      {R"(["ServiceDataFile"])", "ServiceDataFile"},
      {R"("ServiceDataFile")", "ServiceDataFile"},
      {R"(["BMCLogs","Other"])", "ProcessorDump"},
      {R"(null)", "ProcessorDump"},
      {R"(" , ServiceDataFile ,")", "ServiceDataFile"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickType(splitList(base::Json::parse(c.raw))), c.want) << c.raw;
  EXPECT_EQ(splitList(base::Json::parse(R"("a, b,,c ")")), (std::vector<std::string>{"a", "b", "c"}));
}

class XccTest : public ::testing::Test {
 protected:
  void Start(devsim::LenovoOptions o) {
    sim = std::move(*RedfishSim::Start({}));
    scenario = std::move(*devsim::LenovoScenario::Install(*sim, o));
  }
  drivers::Outcome Collect() { return drivers::RunCollect(sim->base_url(), out.path()); }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::LenovoScenario> scenario;
};

TEST_F(XccTest, ServiceDataExport) {
  Start({});
  drivers::Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  const auto& r = *run.result;
  EXPECT_TRUE(r.path.ends_with("/7X06CTO1WW_J30ABCDE_xcc_261215-100405.tzz")) << r.path;
  EXPECT_EQ(*base::ReadFile(r.path), *base::ReadFile(scenario->archive_path()));
  EXPECT_EQ(r.manifest.log.type, "lenovo.xcc.ffdc");
  EXPECT_EQ(r.manifest.log.method, "redfish-oem");
  EXPECT_EQ(r.manifest.device.vendor, "Lenovo");
  EXPECT_EQ(r.manifest.device.controller.type, "XCC");
  EXPECT_EQ(scenario->last_body(), R"({"InitializationNeeded":true,"DataCollectionType":"ProcessorDump"})");
  bool said = false;
  for (const auto& e : run.events)
    said |= e.message == "调用 FFDC 收集（LenovoServiceData.ExportFFDCData，ProcessorDump）";
  EXPECT_TRUE(said);
  EXPECT_EQ(sim->logouts(), 1);

  // Only the service data file is offered.
  Start({.collection_types = R"(["ServiceDataFile"])"});
  sim->SetJSON("/redfish/v1/Managers/1/Oem/Lenovo/ServiceData", R"({"DataCollectionType":["ServiceDataFile"],
    "Actions":{"#LenovoServiceData.ExportFFDCData":{"target":"/redfish/v1/Managers/1/Oem/Lenovo/ServiceData/Actions/LenovoServiceData.ExportFFDCData"}}})");
  ASSERT_TRUE(Collect().result.ok());
  EXPECT_EQ(scenario->last_body(), R"({"InitializationNeeded":true,"DataCollectionType":"ServiceDataFile"})");
}

TEST_F(XccTest, StandardDiagnosticDataWhenTheExportIsMissing) {
  for (bool in_payload : {false, true}) {
    SCOPED_TRACE(in_payload);
    Start({.route = "standard", .entry_in_payload = in_payload});
    drivers::Outcome run = Collect();
    ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
    EXPECT_TRUE(run.result->path.ends_with("/xcc_ffdc.tzz")) << run.result->path;
    EXPECT_EQ(run.result->manifest.log.method, "redfish-standard");
    EXPECT_EQ(scenario->last_body(), R"({"DiagnosticDataType":"Manager"})");
  }

  Start({.route = "standard", .diagnostic_types = R"(["OS"])"});
  drivers::Outcome os_only = Collect();
  ASSERT_TRUE(os_only.result.ok()) << os_only.result.error().Text();
  ASSERT_FALSE(os_only.result->warnings.empty());
  EXPECT_EQ(os_only.result->warnings.front(),
            "没有Lenovo的专用收集方法，已改用标准 Redfish：CollectDiagnosticData 不支持 Manager 类型（可选 OS）：设备不支持此操作。" +
                std::string(kUnsupportedAdvice));
}

TEST_F(XccTest, PushOnlyAndNothing) {
  Start({.route = "push"});
  drivers::Outcome push = Collect();
  ASSERT_FALSE(push.result.ok());
  EXPECT_EQ(push.result.error().Text(), "管理器 /redfish/v1/Managers/1 只有 DownloadServiceData（推送到文件服务器）：设备不支持此操作");
  EXPECT_EQ(redfish::KindOf(push.result.error()), redfish::Kind::kUnsupported);
  EXPECT_EQ(redfish::Advice(push.result.error()), kPushOnlyAdvice);

  Start({.route = "push"});
  sim->SetJSON("/redfish/v1/Managers/1", R"({"@odata.id":"/redfish/v1/Managers/1","Id":"1","Actions":{}})");
  drivers::Outcome none = Collect();
  ASSERT_TRUE(none.result.ok()) << none.result.error().Text();
  EXPECT_EQ(none.result->manifest.log.type, "redfish.standard.snapshot");
  ASSERT_FALSE(none.result->warnings.empty());
  EXPECT_EQ(none.result->warnings.front(),
            "没有Lenovo的专用收集方法，已改用标准 Redfish：管理器 /redfish/v1/Managers/1 没有 FFDC 收集接口：设备不支持此操作。" +
                std::string(kUnsupportedAdvice));
}

}  // namespace
}  // namespace kestrov::lenovo
