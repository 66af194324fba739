/*
 * Drives the Dell driver through the general collection entry point against a simulated iDRAC, so
 * brand choice, login and the fallback to standard Redfish are covered too. Each test first starts
 * a simulator with options that shape the device's behaviour, then collects and looks at the
 * result, the events and the requests the simulator recorded. Some tests replace single resources
 * between runs to take an action or a link away. The last table checks on its own how a zip
 * address is recognised.
 */
#include "collect/dell/dell.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "drivers/drivers.h"
#include "redfish/errors.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::dell {
namespace {

using devsim::HttpReply;
using devsim::RedfishSim;

// The result starts out as an error, so a run that did not set it cannot pass for a success.
struct Outcome {
  base::Result<collect::Result> result = base::Error::New("not run");
  std::vector<collect::Event> events;
};

// Members are destroyed in reverse order, so the scenario goes before the simulator it was
// installed on.
class DellTest : public ::testing::Test {
 protected:
  // Must run before Collect, which needs the simulator's address. A further call in the same test
  // starts again with a new simulator and an empty request log.
  void Start(devsim::DellOptions o) {
    sim = std::move(*RedfishSim::Start({}));
    scenario = std::move(*devsim::DellScenario::Install(*sim, o));
  }
  // Each run gets its own store but shares the output directory and the simulator, so request
  // counts add up over the runs of a test. The callbacks refer to locals, which is fine because
  // they are used only during the call.
  Outcome Collect(bool accept_eula = false) {
    Outcome run;
    collect::Store store(out.path(), "", {"Kestrovan Center", "test"});
    drivers::Request req{.address = sim->base_url(), .user = "admin", .password = "secret", .brand = "dell",
                         .accept_eula = accept_eula, .store = &store};
    // Returns at once, so polling takes no real time, but still passes on a cancelled context.
    req.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    req.progress = [&](const collect::Event& e) { run.events.push_back(e); };
    run.result = drivers::Collect(base::Context(), req);
    return run;
  }
  // Gives the first matching request in the log, not the latest. A test that wants the body of a
  // later run must make sure that earlier runs posted no collection.
  std::string CollectionBody() {
    for (const auto& s : sim->requests()) {
      if (s.method == "POST" && s.target.ends_with("SupportAssistCollection")) return s.body;
    }
    return "";
  }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::DellScenario> scenario;
};

TEST_F(DellTest, CollectsTheSupportAssistZip) {
  Start({.zip_size = 300000});
  Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  const auto& r = *run.result;
  EXPECT_TRUE(r.path.ends_with("/sacollect.zip"));
  EXPECT_EQ(*base::ReadFile(r.path), *base::ReadFile(scenario->zip_path()));
  EXPECT_EQ(r.manifest.log.type, "dell.idrac.tsr");
  EXPECT_EQ(r.manifest.log.method, "redfish-oem");
  EXPECT_EQ(r.manifest.files[0].sha256, base::Sha256Hex(*base::ReadFile(scenario->zip_path())));
  // Compared as text, so the order of the keys and of the selectors counts as well.
  EXPECT_EQ(CollectionBody(), R"({"ShareType":"Local","DataSelectorArrayIn":["HWData","TTYLogs"]})");
  std::vector<std::string> generating;
  for (const auto& e : run.events) {
    // Joins percent and message into one string, so that one comparison covers both. -1 stands for
    // a step without a percentage.
    if (e.stage == collect::Stage::kGenerating) generating.push_back(fmt::format("{}|{}", e.percent, e.message));
  }
  ASSERT_GE(generating.size(), 3u);
  EXPECT_EQ(generating[0], "-1|iDRAC 正在生成 SupportAssist 收集包，通常需要 5 到 15 分钟");
  EXPECT_EQ(generating[1], "25|Job in progress: collecting hardware data");
  // The session must be closed exactly once, or it would stay open on the device.
  EXPECT_EQ(sim->logouts(), 1);
}

TEST_F(DellTest, ShareTypeAndSelectorRules) {
  // The action exists but cannot deliver locally. The run therefore ends in an error with advice
  // instead of falling back to the standard collection, and no collection request goes out.
  Start({.network_share_only = true});
  Outcome run = Collect();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().Text(), "这台 iDRAC 的 SupportAssist 收集只能推送到网络共享（可选 NFS、CIFS）：设备不支持此操作");
  EXPECT_EQ(redfish::KindOf(run.result.error()), redfish::Kind::kUnsupported);
  EXPECT_EQ(redfish::Advice(run.result.error()), kUnsupportedAdvice);
  EXPECT_EQ(scenario->collection_posts(), 0);

  std::string service = "/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService";
  // Lists no share types, which the driver accepts, and offers none of the selectors it prefers.
  // The first run sent no collection request, so the body found below belongs to this one. Its
  // result is dropped because only the request matters.
  sim->SetJSON(service, R"({"Actions":{"#DellLCService.SupportAssistCollection":{
      "target":"/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService/Actions/DellLCService.SupportAssistCollection",
      "DataSelectorArrayIn@Redfish.AllowableValues":["DebugLogs"]}}})");
  (void)Collect();
  EXPECT_EQ(CollectionBody(), R"({"ShareType":"Local","DataSelectorArrayIn":["HWData"]})");

  // Without the action at all, the standard collection stands in and says why.
  sim->SetJSON(service, R"({"Actions":{}})");
  Outcome missing = Collect();
  ASSERT_TRUE(missing.result.ok()) << missing.result.error().Text();
  EXPECT_EQ(missing.result->manifest.log.type, "redfish.standard.snapshot");
  EXPECT_EQ(missing.result->manifest.device.vendor, "Dell");
  EXPECT_EQ(missing.result->manifest.device.controller.type, "BMC");
  ASSERT_FALSE(missing.result->warnings.empty());
  // The reason for the fallback comes first among the warnings, with the driver's advice at its
  // end.
  EXPECT_EQ(missing.result->warnings.front(), "没有Dell的专用收集方法，已改用标准 Redfish：" + service +
                                                  " 没有 SupportAssistCollection 动作：设备不支持此操作。" +
                                                  std::string(kUnsupportedAdvice));
}

TEST_F(DellTest, MissingServiceIsUnsupported) {
  Start({});
  // The manager now has no link to the Dell service, and its id ends in a slash. The driver has to
  // build the path itself, without a double slash.
  sim->SetJSON("/redfish/v1/Managers/iDRAC.Embedded.1", R"({"@odata.id":"/redfish/v1/Managers/iDRAC.Embedded.1/"})");
  // A 404 for the service counts as unsupported, which is what lets the standard collection take
  // over.
  sim->Script("GET", "/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService",
              {HttpReply::Json(404, RedfishSim::ErrorBody("Base.1.8.ResourceMissingAtURI", "missing"))});
  Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  EXPECT_EQ(run.result->manifest.log.type, "redfish.standard.snapshot");
  // The fallback path was tried, without the trailing slash.
  ASSERT_FALSE(run.result->warnings.empty());
  const std::string& why = run.result->warnings.front();
  EXPECT_TRUE(why.starts_with("没有Dell的专用收集方法，已改用标准 Redfish：读取 DellLCService：GET "
                              "/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService 返回 404"))
      << why;
  EXPECT_TRUE(why.ends_with(kUnsupportedAdvice)) << why;
}

TEST_F(DellTest, EULAPendingWithAndWithoutPermission) {
  Start({.eula_pending = true});
  // Without permission the one attempt is refused, and nothing may be sent to the licence action.
  Outcome refused = Collect(false);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(redfish::KindOf(refused.result.error()), redfish::Kind::kConfirm);
  EXPECT_EQ(redfish::KindString(redfish::KindOf(refused.result.error())), "需要确认");
  EXPECT_EQ(redfish::Advice(refused.result.error()), kEULAAdvice);
  EXPECT_TRUE(refused.result.error().Text().starts_with("触发 SupportAssist 收集：POST "));
  EXPECT_EQ(scenario->eula_posts(), 0);
  EXPECT_EQ(scenario->collection_posts(), 1);

  Outcome accepted = Collect(true);
  ASSERT_TRUE(accepted.result.ok()) << accepted.result.error().Text();
  EXPECT_EQ(scenario->eula_posts(), 1);
  // The count covers both runs: one refused request from the first, then one refused and one
  // repeated after the licence was accepted, 1 + 2 = 3.
  EXPECT_EQ(scenario->collection_posts(), 3);
}

TEST_F(DellTest, CompletedWithErrorsStillDownloads) {
  Start({.completed_with_errors = true, .steps = 1});
  Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  bool warned = false;
  // The notice is one of many progress events, so the whole list is searched.
  for (const auto& e : run.events) {
    warned = warned || e.message == "iDRAC 报告收集完成但有错误，部分内容可能缺失：Some data could not be collected: OSAppData";
  }
  EXPECT_TRUE(warned);
}

TEST_F(DellTest, DownloadLocationFromTheTaskService) {
  // The finished job gives no zip address at its own monitor, so the driver has to take the
  // address from the task service.
  Start({.jid_location = true, .steps = 1});
  Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  EXPECT_TRUE(run.result->path.ends_with("/sacollect.zip"));

  // A monitor that already is the task-service path, finishing without a zip.
  Start({.steps = 0});
  // Answers the poll with a finished job that names no file. The monitor is already the
  // task-service path, so no other place is left to ask and the run must fail with a clear text.
  sim->RoutePrefix("GET", "/redfish/v1/TaskService/Tasks/JID_", [](const devsim::HttpRequest&) {
    return HttpReply::Json(200, R"({"JobState":"Completed"})");
  });
  Outcome none = Collect();
  ASSERT_FALSE(none.result.ok());
  EXPECT_EQ(none.result.error().Text(), "iDRAC 报告收集完成，但没有给出 sacollect.zip 的下载地址");
}

// A hit returns the address unchanged, with query and capitals. The ending .zip or the word
// sacollect must come before the question mark, so the last example is no match although its query
// ends in .zip.
TEST(ZipLocationTest, Table) {
  EXPECT_EQ(zipLocation("/redfish/v1/Dell/sacollect.zip"), "/redfish/v1/Dell/sacollect.zip");
  EXPECT_EQ(zipLocation("/downloads/TSR.ZIP?x=1"), "/downloads/TSR.ZIP?x=1");
  EXPECT_EQ(zipLocation("/redfish/v1/Dell/SAcollect?id=1"), "/redfish/v1/Dell/SAcollect?id=1");
  EXPECT_FALSE(zipLocation("/redfish/v1/Managers/iDRAC.Embedded.1/Jobs/JID_1"));
  EXPECT_FALSE(zipLocation("/x?f=a.zip"));
}

}  // namespace
}  // namespace kestrov::dell
