#include "drivers/drivers.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "collect/standard/snapshot.h"

#include "redfish/errors.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/dsmrig.h"
#include "testing/tempdir.h"

namespace kestrov::drivers {
namespace {

using devsim::HttpReply;
using devsim::RedfishSim;

base::Json J(std::string_view s) { return *base::ParseJson(s); }

TEST(DetectTest, Table) {
  struct Case {
    const char* name;
    std::string system, root, manager;
    std::string want;  // "" = not found
  } cases[] = {
      {"hpe full name", R"({"Manufacturer":"Hewlett Packard Enterprise"})", "{}", "{}", "hpe"},
      {"HPE", R"({"Manufacturer":"HPE"})", "{}", "{}", "hpe"},
      {"HP as a whole word", R"({"Manufacturer":"HP"})", "{}", "{}", "hpe"},
      {"Chip is not HP", R"({"Manufacturer":"Chip Maker Ltd"})", "{}", "{}", ""},
      {"symbols end a word", R"({"Manufacturer":"HP® ProLiant™"})", "{}", "{}", "hpe"},
      {"middle dot and times sign", R"({"Manufacturer":"Acme·Dell×2"})", "{}", "{}", "dell"},
      {"CJK letters join", R"({"Manufacturer":"华为技术"})", "{}", "{}", ""},
      {"Oem Dell with empty manufacturer", R"({"Manufacturer":""})", R"({"Oem":{"Dell":{}}})", "{}", "dell"},
      {"xfusion before huawei", R"({"Manufacturer":"Huawei xFusion"})", "{}", "{}", "xfusion"},
      {"ieit is inspur", R"({"Manufacturer":"IEIT SYSTEMS"})", "{}", "{}", "inspur"},
      {"manager Oem", R"({"Manufacturer":"Contoso"})", R"({"Vendor":"Contoso"})", R"({"Oem":{"Lenovo":{}}})", "lenovo"},
      {"product last", "{}", R"({"Product":"iBMC by Huawei"})", "{}", "huawei"},
      {"nothing", R"({"Manufacturer":"Contoso"})", R"({"Vendor":"Contoso","Product":"x"})", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = redfish::Resource::FromJson(J(c.system));
    auto root = redfish::ServiceRoot::FromJson(J(c.root));
    auto mgr = redfish::Resource::FromJson(J(c.manager));
    auto b = Detect(&root, &sys, &mgr);
    EXPECT_EQ(b ? b->key : "", c.want);
  }
  EXPECT_FALSE(Detect(nullptr, nullptr, nullptr));
}

TEST(BrandTest, KeysAndSerials) {
  EXPECT_EQ(BrandByKey("DELL")->key, "dell");
  EXPECT_FALSE(BrandByKey("acme"));
  EXPECT_EQ(brandKeyList(), "xfusion、huawei、inspur、lenovo、dell、hpe、redfish");
  EXPECT_EQ(BrandByKey("Redfish")->driver->Name(), "redfish-standard");
  EXPECT_EQ(BrandByKey("dell")->driver->Name(), "dell-idrac");
  auto sys = redfish::Resource::FromJson(J(R"({"SKU":" ABC1234 ","SerialNumber":"CN123"})"));
  Brand dell = *BrandByKey("dell"), hpe = *BrandByKey("hpe");
  EXPECT_EQ(serialOf(&dell, sys), "ABC1234");
  EXPECT_EQ(serialOf(&hpe, sys), "CN123");
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::move(*RedfishSim::Start({}));
    dell = std::move(*devsim::DellScenario::Install(*sim, {.steps = 1}));
    store = std::make_unique<collect::Store>(out.path(), "", collect::Tool{"Kestrovan Center", "test"});
    req.address = sim->base_url();
    req.user = "admin";
    req.password = "secret";
    req.store = store.get();
    req.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    req.progress = [this](const collect::Event& e) { events.push_back(e.message); };
  }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::DellScenario> dell;
  std::unique_ptr<collect::Store> store;
  Request req;
  std::vector<std::string> events;
};

TEST_F(DispatchTest, DetectsDellAndRecordsTheServiceTag) {
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->manifest.device.vendor, "Dell");
  EXPECT_EQ(r->manifest.device.serial, "ABC1234");
  EXPECT_EQ(r->manifest.device.model, "PowerEdge R750");
  EXPECT_EQ(r->manifest.device.address, "127.0.0.1");
  EXPECT_EQ(r->manifest.device.controller.type, "iDRAC");
  EXPECT_EQ(r->manifest.device.controller.firmware, "7.00.00.00");
  EXPECT_EQ(events[0], "读取 Redfish 服务根");
  EXPECT_EQ(events[1], "登录 Redfish 读取型号和序列号");
  EXPECT_EQ(events[2], "识别为 Dell PowerEdge R750（序列号 ABC1234，BMC 固件 7.00.00.00），使用驱动 dell-idrac");
  EXPECT_EQ(events.back(), "已保存到 " + r->path);
  EXPECT_EQ(sim->logouts(), 1);
}

// A brand's own package gets the Redfish evidence snapshot beside it, read
// on the same session with at most the standard walk's requests in flight;
// with the setting off, only the brand's package.
TEST_F(DispatchTest, EvidenceSnapshotBesideTheBrandsPackage) {
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> names;
  for (const auto& f : r->manifest.files) names.push_back(f.name + "/" + f.role);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "redfish_snapshot.zip/extra");
  auto zip = base::ReadFile(r->dir + "/redfish_snapshot.zip");
  ASSERT_TRUE(zip.ok());
  EXPECT_NE(zip->find("snapshot.json"), std::string::npos);
  EXPECT_EQ(zip->find("secret"), std::string::npos);  // the password never reaches it
  EXPECT_LE(sim->peak_in_flight(), standard::kInFlight);
  EXPECT_EQ(sim->logins(), 1);
  EXPECT_EQ(sim->logouts(), 1);

  req.snapshot = false;
  auto plain = Collect(base::Context(), req);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  ASSERT_EQ(plain->manifest.files.size(), 1u);
  EXPECT_EQ(plain->manifest.files[0].role, "main");
}

TEST_F(DispatchTest, RootNeedingAuthStillLogsInAtTheDefaultPath) {
  sim->Script("GET", "/redfish/v1/", {HttpReply::Json(401, "{}")});
  req.brand = "DELL";
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(sim->logins(), 1);
}

TEST_F(DispatchTest, EmptyCollections) {
  sim->SetJSON("/redfish/v1/Systems", R"({"Members":[]})");
  req.brand = "dell";
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->manifest.device.model, "");
  EXPECT_EQ(r->manifest.device.serial, "");

  sim->SetJSON("/redfish/v1", R"({"RedfishVersion":"1.0.0"})");
  sim->SetJSON("/redfish/v1/Managers", R"({"Members":[]})");
  auto e = Collect(base::Context(), req);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "读取管理器：/redfish/v1/Managers 是空的：设备不支持此操作");
  EXPECT_EQ(redfish::KindOf(e.error()), redfish::Kind::kUnsupported);
  EXPECT_EQ(sim->active_sessions(), 0);  // logged out on the way out
}

TEST_F(DispatchTest, FailuresBeforeTheDriver) {
  req.brand = "acme";
  EXPECT_EQ(Collect(base::Context(), req).error().Text(), "不认识品牌 \"acme\"，可选：xfusion、huawei、inspur、lenovo、dell、hpe、redfish");
  req.brand = "";
  req.password = "wrong";
  auto auth = Collect(base::Context(), req);
  EXPECT_EQ(redfish::KindOf(auth.error()), redfish::Kind::kAuth);
  EXPECT_TRUE(auth.error().Text().starts_with("登录：POST /redfish/v1/SessionService/Sessions 返回 401"));
  req.password = "secret";
  sim->SetJSON("/redfish/v1/Systems/System.Embedded.1", R"({"Manufacturer":"Contoso"})");
  sim->SetJSON("/redfish/v1", R"({"Systems":{"@odata.id":"/redfish/v1/Systems"},"Managers":{"@odata.id":"/redfish/v1/Managers"}})");
  sim->SetJSON("/redfish/v1/Managers/iDRAC.Embedded.1", R"({"FirmwareVersion":"1"})");
  // A brand without a driver of its own is collected the standard way.
  auto unknown = Collect(base::Context(), req);
  ASSERT_TRUE(unknown.ok()) << unknown.error().Text();
  EXPECT_EQ(unknown->manifest.log.type, "redfish.standard.snapshot");
  EXPECT_EQ(unknown->manifest.log.method, "redfish-standard");
  EXPECT_EQ(unknown->manifest.device.vendor, "Contoso");
  EXPECT_EQ(unknown->manifest.device.controller.type, "BMC");
  auto id = Identify(base::Context(), req);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(id->brand);
  EXPECT_EQ(id->Vendor(), "Contoso");
}

TEST(IdentifyTest, PublicMockupHasNoBrand) {
  auto sim = std::move(*RedfishSim::Start({.mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1"}));
  Request req{.address = sim->base_url(), .user = "admin", .password = "secret"};
  auto id = Identify(base::Context(), req);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_FALSE(id->brand);
  EXPECT_EQ(id->manufacturer, "Contoso");
  EXPECT_EQ(id->model, "3500");
  EXPECT_EQ(id->serial, "437XR1138R2");
  EXPECT_EQ(sim->logouts(), 1);
}

TEST(StorageBranch, IdentifiesAndCollectsASynology) {
  if (!testing::DsmRig::Available()) GTEST_SKIP() << "needs root and sshd";
  auto rig = testing::DsmRig::Start({.sudo = "nopasswd"});
  ASSERT_TRUE(rig.ok()) << rig.error().Text();
  Request req{.address = (*rig)->address(),
              .user = testing::DsmRig::user(),
              .password = testing::DsmRig::password(),
              .type = "storage"};
  auto id = Identify(base::Context(), req);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  ASSERT_TRUE(id->brand);
  EXPECT_EQ(id->brand->key, "synology");
  EXPECT_EQ(id->Vendor(), "Synology");
  EXPECT_EQ(id->manufacturer, "Synology");
  EXPECT_EQ(id->model, "DS920+");
  EXPECT_EQ(id->serial, "2080PDN123456");
  EXPECT_EQ(id->hostname, "nas-office");
  EXPECT_EQ(id->firmware, "7.2.1-69057-Update5");
  EXPECT_EQ(id->ssh_host_key, (*rig)->fingerprint());

  testing::TempDir dir;
  collect::Store store(dir.path(), "", {"Kestrovan Center", "test"});
  req.store = &store;
  req.skip_nas_archive = true;
  req.ssh_recorder = std::make_shared<sshx::Recorder>();
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->manifest.log.type, "synology.dsm.inspection");
  EXPECT_EQ(r->manifest.files.size(), 1u);
  // Skipping the archive is the only gap.
  ASSERT_EQ(r->warnings.size(), 1u);
  for (const auto& c : (*rig).get()->commands()) EXPECT_EQ(c.find("tar -czf"), std::string::npos);
  EXPECT_FALSE(req.ssh_recorder->Snapshot().steps.empty());
}

}  // namespace
}  // namespace kestrov::drivers
