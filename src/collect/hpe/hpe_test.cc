#include "collect/hpe/hpe.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "drivers/drivers.h"
#include "drivers/drivers_test_util.h"
#include "redfish/errors.h"
#include "testing/devsim/hpe_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::hpe {
namespace {

using devsim::HttpReply;
using devsim::RedfishSim;

// Local noon of a day.
base::SysTime Local(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string LocalRFC(int y, int m, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return base::FormatRFC3339(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

base::Json Links(const std::string& location) {
  return base::Json::parse(R"({"AHSLocation":{"extref":")" + location + R"("}})");
}

TEST(HpeParts, DownloadPathAndRange) {
  const base::SysTime now = Local(2024, 5, 10);
  struct Case {
    std::string location, start, end, want;
  } cases[] = {
      {"/ahsdata/x.ahs?downloadAll=1", "2024-05-08T01:00:00Z", "2024-05-09T02:00:00Z",
       "/ahsdata/x.ahs?from=2024-05-08&&to=2024-05-09"},
      {"/ahsdata/x.ahs?downloadAll=1", "2023-05-10", "2024-05-10", "/ahsdata/x.ahs?from=2024-05-04&&to=2024-05-10"},
      // The AHS ends before the window: both ends are its last day.
      {"/ahsdata/x.ahs", "2024-01-01", "2024-04-01", "/ahsdata/x.ahs?from=2024-04-01&&to=2024-04-01"},
      // No dates: the last seven days.
      {"/ahsdata/x.ahs?a=1", "", "", "/ahsdata/x.ahs?a=1&from=2024-05-04&&to=2024-05-10"},
      {"/ahsdata/?a=1&downloadAll=1", "bad", "2024-05-09", "/ahsdata/?a=1&from=2024-05-04&&to=2024-05-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(recentURI(Links(c.location), c.start, c.end, now), c.want) << c.location;
  EXPECT_EQ(recentURI(base::Json::parse(R"({"RecentWeek":{"extref":"/ahsdata/x.ahs?days=7"},"AHSLocation":{"extref":"/y"}})"),
                      "", "", now),
            "/ahsdata/x.ahs?days=7");
  EXPECT_EQ(recentURI(base::Json::object(), "", "", now), "");

  collect::LogRange r = rangeOf("/ahsdata/x.ahs?from=2024-05-08&&to=2024-05-09", now);
  EXPECT_EQ(r.from, LocalRFC(2024, 5, 8, 0, 0, 0));
  EXPECT_EQ(r.to, LocalRFC(2024, 5, 9, 23, 59, 59));
  r = rangeOf("/ahsdata/x.ahs?days=7", now);
  EXPECT_EQ(r.from, LocalRFC(2024, 5, 4, 0, 0, 0));
  EXPECT_EQ(r.to, LocalRFC(2024, 5, 10, 23, 59, 59));
  for (std::string none : {"/ahsdata/x.ahs", "/x?from=2024-05-09&&to=2024-05-08", "/x?from=2024-05-08", "/x?days=0",
                           "/x?days=-3", "/x?from=2024-02-31&to=2024-03-01"}) {
    r = rangeOf(none, now);
    EXPECT_TRUE(r.from.empty() && r.to.empty()) << none;
  }
  EXPECT_EQ(withExpand("/e/"), "/e/?$expand=.");
  EXPECT_EQ(withExpand("/e/?page=2"), "/e/?page=2&$expand=.");
  EXPECT_EQ(withExpand("/e/?$expand=.&page=2"), "/e/?$expand=.&page=2");
}

class HpeTest : public ::testing::Test {
 protected:
  void Start(devsim::HpeOptions o) {
    sim = std::move(*RedfishSim::Start({}));
    scenario = std::move(*devsim::HpeScenario::Install(*sim, o));
  }
  drivers::Outcome Collect(std::string brand = "") { return drivers::RunCollect(sim->base_url(), out.path(), {.brand = brand}); }
  static std::string Today(int offset = 0) {
    std::time_t t = std::time(nullptr) + offset * 86400L;
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<devsim::HpeScenario> scenario;
};

TEST_F(HpeTest, CollectsTheWeekWithBothEventLogs) {
  // The AHS began three days ago: the window is clipped to those days.
  Start({.ahs_start = Today(-2), .bytes_per_day = 20000});
  drivers::Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  const collect::Result& r = *run.result;
  EXPECT_EQ(scenario->ahs_queries(), std::vector<std::string>{"from=" + Today(-2) + "&&to=" + Today()});
  const std::string file = "HPE_CZJ1234ABC_" + base::ReplaceAll(Today(), "-", "") + ".ahs";
  EXPECT_TRUE(r.path.ends_with("/" + file)) << r.path;
  EXPECT_EQ(r.manifest.log.type, "hpe.ilo.ahs");
  EXPECT_EQ(r.manifest.log.method, "redfish-oem");
  EXPECT_TRUE(r.manifest.log.range.from.starts_with(Today(-2) + "T00:00:00")) << r.manifest.log.range.from;
  EXPECT_TRUE(r.manifest.log.range.to.starts_with(Today() + "T23:59:59")) << r.manifest.log.range.to;
  EXPECT_EQ(r.manifest.device.vendor, "HPE");
  EXPECT_EQ(r.manifest.device.controller.type, "iLO 5");
  // The AHS, both event logs, and the evidence snapshot beside them.
  ASSERT_EQ(r.manifest.files.size(), 4u);
  EXPECT_EQ(r.manifest.files[3].name, "redfish_snapshot.zip");
  EXPECT_EQ(r.manifest.files[0].size, 512 + 3 * 20000);
  EXPECT_EQ(r.manifest.files[0].sha256, base::Sha256Hex(*base::ReadFile(r.path)));
  EXPECT_EQ(r.manifest.files[1].name, "IML.json");
  EXPECT_EQ(r.manifest.files[2].name, "IEL.json");
  // 95 entries over three pages, all kept, each with its content.
  std::string iml_text = *base::ReadFile(r.dir + "/IML.json");
  auto iml = base::OrderedJson::parse(iml_text);
  EXPECT_TRUE(iml_text.starts_with("{\n  \"@odata.id\": \"/redfish/v1/Systems/1/LogServices/IML/Entries/\",\n"
                                   "  \"Members@odata.count\": 95,\n  \"Members\": ["))
      << iml_text.substr(0, 200);
  ASSERT_EQ(iml["Members"].size(), 95u);
  EXPECT_EQ(iml["Members"][94]["Id"], "95");
  EXPECT_EQ(iml["Members"][6]["Severity"], "Critical");
  auto iel = base::Json::parse(*base::ReadFile(r.dir + "/IEL.json"));
  EXPECT_EQ(iel["Members@odata.count"], 30);
  EXPECT_TRUE(run.Said("读取 IML 日志"));
  EXPECT_TRUE(run.Said("下载最近 7 天的 AHS 日志（" + file + "）"));
  EXPECT_EQ(sim->logouts(), 1);
}

TEST_F(HpeTest, WindowsAndLinksAsTheILOGivesThem) {
  // The AHS ends a month ago: one day, its last.
  Start({.ahs_start = Today(-60), .ahs_end = Today(-30)});
  drivers::Outcome old = Collect();
  ASSERT_TRUE(old.result.ok()) << old.result.error().Text();
  EXPECT_EQ(scenario->ahs_queries(), std::vector<std::string>{"from=" + Today(-30) + "&&to=" + Today(-30)});
  EXPECT_EQ(old.result->manifest.files[0].size, 512 + (16 << 10));

  // A RecentWeek link is used unchanged; its range comes from "days".
  Start({.recent_week = true});
  drivers::Outcome week = Collect("hpe");
  ASSERT_TRUE(week.result.ok()) << week.result.error().Text();
  EXPECT_EQ(scenario->ahs_queries(), std::vector<std::string>{"days=7"});
  EXPECT_TRUE(week.result->manifest.log.range.from.starts_with(Today(-6) + "T00:00:00"));
}

TEST_F(HpeTest, EventLogsThatCannotBeReadAreSkipped) {
  // $expand not honoured: both logs skipped, the AHS still saved.
  Start({.expand_ignored = true});
  drivers::Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  EXPECT_EQ(run.result->manifest.files.size(), 2u);  // the AHS and the evidence snapshot
  EXPECT_TRUE(run.Said("跳过 IML 日志：iLO 不支持一次读出条目内容（$expand）"));

  // 60 pages of one entry: the first 50 are kept.
  Start({.iml_entries = 60, .iel_entries = 0, .page_size = 1});
  drivers::Outcome paged = Collect();
  ASSERT_TRUE(paged.result.ok()) << paged.result.error().Text();
  auto iml = base::Json::parse(*base::ReadFile(paged.result->dir + "/IML.json"));
  EXPECT_EQ(iml["Members"].size(), 50u);
  EXPECT_EQ(iml["Members@odata.count"], 50);
  EXPECT_TRUE(paged.Said("IML 日志超过 50 页，只保存前 50 条"));
  auto iel = base::Json::parse(*base::ReadFile(paged.result->dir + "/IEL.json"));
  EXPECT_EQ(iel["Members"].size(), 0u);

  // A log service that is missing: skipped with the reason.
  Start({});
  sim->Script("GET", "/redfish/v1/Managers/1/LogServices/IEL",
              {HttpReply::Json(404, RedfishSim::ErrorBody("Base.1.4.ResourceMissingAtURI", "missing"))});
  drivers::Outcome missing = Collect();
  ASSERT_TRUE(missing.result.ok());
  EXPECT_EQ(missing.result->manifest.files.size(), 3u);
  bool skipped = false;
  for (const auto& e : missing.events) skipped |= e.message.starts_with("跳过 IEL 日志：GET ");
  EXPECT_TRUE(skipped);
}

TEST_F(HpeTest, BusyDisabledAndOldILOs) {
  Start({.state = "InUse"});
  drivers::Outcome busy = Collect();
  ASSERT_FALSE(busy.result.ok());
  EXPECT_EQ(busy.result.error().Text(), "AHS 当前不可用（InUse）");
  EXPECT_EQ(redfish::KindOf(busy.result.error()), redfish::Kind::kBusy);
  EXPECT_EQ(redfish::Advice(busy.result.error()), kBusyAdvice);
  EXPECT_TRUE(scenario->ahs_queries().empty());

  Start({.ahs_disabled = true});
  drivers::Outcome disabled = Collect();
  ASSERT_FALSE(disabled.result.ok());
  EXPECT_EQ(disabled.result.error().Text(),
            "/redfish/v1/Managers/1/ActiveHealthSystem/ 没有给出 AHS 下载地址：设备不支持此操作");
  EXPECT_EQ(redfish::Advice(disabled.result.error()), kUnsupportedAdvice);

  // An older iLO without the AHS link; a model without "iLO" is called iLO.
  Start({.ilo_model = "Integrated Lights-Out"});
  sim->SetJSON("/redfish/v1/Managers/1/", R"({"@odata.id":"/redfish/v1/Managers/1/","Id":"1","Model":"Integrated Lights-Out","Oem":{"Hpe":{"Links":{}}}})");
  drivers::Outcome none = Collect();
  ASSERT_TRUE(none.result.ok()) << none.result.error().Text();
  EXPECT_EQ(none.result->manifest.log.type, "redfish.standard.snapshot");
  ASSERT_FALSE(none.result->warnings.empty());
  EXPECT_EQ(none.result->warnings.front(),
            "没有HPE的专用收集方法，已改用标准 Redfish：管理器 /redfish/v1/Managers/1/ 没有 ActiveHealthSystem 链接：设备不支持此操作。" +
                std::string(kUnsupportedAdvice));

  // An HPE system whose manager is no iLO at all (an HPE Cray EX blade's
  // BMC): not told to upgrade an iLO it does not have.
  Start({});
  sim->SetJSON("/redfish/v1/Managers/1/",
               R"({"@odata.id":"/redfish/v1/Managers/1/","Id":"1","ManagerType":"EnclosureManager",)"
               R"("Model":"HPE Cray EX BMC","FirmwareVersion":"1.6.12","Oem":{}})");
  drivers::Outcome cray = Collect();
  ASSERT_TRUE(cray.result.ok()) << cray.result.error().Text();
  EXPECT_EQ(cray.result->manifest.log.type, "redfish.standard.snapshot");
  EXPECT_EQ(cray.result->manifest.device.controller.type, "BMC");
  ASSERT_FALSE(cray.result->warnings.empty());
  EXPECT_EQ(cray.result->warnings.front(),
            "没有HPE的专用收集方法，已改用标准 Redfish：这台 HPE 系统的管理器不是 iLO（HPE Cray EX BMC），"
            "没有 Active Health System 日志，暂不支持一键收集：设备不支持此操作");
}

TEST_F(HpeTest, DownloadCutShortLeavesNoResult) {
  Start({});
  const std::string file = "/ahsdata/HPE_CZJ1234ABC_" + base::ReplaceAll(Today(), "-", "") + ".ahs";
  HttpReply cut;
  cut.header.Set("Content-Type", "application/octet-stream");
  cut.body = std::string(1000, 'x');
  cut.declared_length = 5000;
  sim->Script("GET", file, {cut, cut, cut, cut});
  drivers::Outcome run = Collect();
  ASSERT_FALSE(run.result.ok());
  EXPECT_TRUE(run.result.error().Text().starts_with("下载 AHS 日志：")) << run.result.error().Text();
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(out.path()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace kestrov::hpe
