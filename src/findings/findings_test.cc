#include "findings/findings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "base/fs.h"
#include "base/io.h"
#include "base/zipwriter.h"
#include "collect/standard/snapshot.h"
#include "findings/internal.h"
#include "redfish/client.h"
#include "testing/devsim/recorded_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::findings {
namespace {

// A recorded tree served by the simulator, snapshotted as a collection does;
// with recorded options, as the recorded AMI board's scenario serves it.
std::string SnapshotOf(const std::string& tree, std::optional<devsim::RecordedOptions> recorded = std::nullopt,
                       const std::function<void(devsim::RedfishSim&)>& change = nullptr) {
  devsim::RedfishOptions ro;
  ro.mockup_dir = tree;
  auto sim = devsim::RedfishSim::Start(ro);
  EXPECT_TRUE(sim.ok());
  if (!sim.ok()) return "";
  std::unique_ptr<devsim::RecordedScenario> scenario;
  if (recorded) {
    auto installed = devsim::RecordedScenario::Install(**sim, *recorded);
    EXPECT_TRUE(installed.ok());
    if (!installed.ok()) return "";
    scenario = std::move(*installed);
  }
  if (change) change(**sim);
  auto client = redfish::Client::New((*sim)->base_url());
  EXPECT_TRUE(client.ok());
  if (!client.ok() || (*client)->Login(base::Context(), "admin", "secret")) return "";
  auto snap = standard::Take(base::Context(), **client, {});
  EXPECT_TRUE(snap.ok()) << snap.error().Text();
  (void)(*client)->Logout(base::Context());
  return snap.ok() ? snap->zip : "";
}

// "severity|kind|component|title|count", sorted.
std::vector<std::string> Lines(const std::vector<Finding>& found) {
  std::vector<std::string> out;
  for (const auto& f : found)
    out.push_back(fmt::format("{}|{}|{}|{}|{}", SeverityText(f.severity), f.kind, f.component, f.title, f.count));
  std::sort(out.begin(), out.end());
  return out;
}

const Finding* Find(const std::vector<Finding>& found, std::string_view title_part) {
  for (const auto& f : found)
    if (f.title.find(title_part) != std::string::npos) return &f;
  return nullptr;
}

const base::SysTime kNow = *base::ParseRFC3339("2026-12-18T08:00:00Z");

// The real DL325 with iLO 5, its findings written down from the tree by
// hand: two network adapters whose status is Warning (each reached three
// ways: as a device of the chassis, a PCIe device and a base network
// adapter, told apart by serial number), and the four IML events the iLO
// still marks as not repaired, months old on its own clock, which is years
// behind ours. Empty bays, empty DIMM slots, a hundred repaired IML events,
// an entry dated 0000-00-00 and the security log's old warnings are none.
TEST(SnapshotFindingsTest, RecordedHPEServer) {
  const std::string zip = SnapshotOf(KESTROV_FIXTURES "/realbmc/hpe-dl325");
  ASSERT_FALSE(zip.empty());
  // Now, as at a collection: the BMC's clock against ours.
  const base::SysTime now = std::chrono::system_clock::now();
  std::vector<std::string> notes;
  auto found = internal::FromSnapshot(zip, now, {}, notes);
  const std::string md2 =
      "Marvell FastLinQ 41000 Series - 2P 25GbE SFP28 QL41232HLCU-HC MD2 Adapter - NIC Connectivity status changed to "
      "Link Failure for adapter in slot 1, port 1";
  const std::string ocp3 =
      "Marvell FastLinQ 41000 Series - 2P 25GbE SFP28 QL41232HQCU-HC OCP3 Adapter - NIC Connectivity status changed "
      "to Link Failure for adapter in slot 10, port 1";
  EXPECT_EQ(Lines(found), (std::vector<std::string>{
                              "故障|硬件|日志 Integrated Management Log|" + md2 + "|9",
                              "故障|硬件|日志 Integrated Management Log|" + ocp3 + "|8",
                              "警告|硬件|日志 Integrated Management Log|System Power Supplies Not Redundant|2",
                              "警告|硬件|日志 Integrated Management Log|System Power Supply: Input Power Loss or "
                              "Unplugged Power Cord, Verify Power Supply Input (Power Supply 1)|2",
                              "警告|硬件|网卡 OCP 3.0 Slot 10|状态 Warning|1",
                              "警告|硬件|网卡 PCI-E Slot 1|状态 Warning|1",
                          }));
  const Finding* open = Find(found, "slot 1, port 1");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->first, "2021-06-17T22:12:01Z");
  EXPECT_EQ(open->last, "2021-07-30T17:39:54Z");
  // Its age on the BMC's clock (2022-04-14), not ours.
  EXPECT_EQ(open->age_days, 257);
  EXPECT_TRUE(open->suggestion.starts_with("If the connection is lost")) << open->suggestion;
  EXPECT_EQ(open->file, "redfish_snapshot.zip");
  EXPECT_TRUE(open->where.starts_with("/redfish/v1/Systems/1/LogServices/IML/Entries/")) << open->where;
  // Every entry gives its text: no message registry is read.
  EXPECT_EQ(zip.find("redfish/v1/Registries"), std::string::npos);
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(notes.front().starts_with("BMC 的时钟比本机慢 ")) << notes.front();
  EXPECT_TRUE(notes.front().ends_with(" 天，日志时间按 BMC 的时钟判断")) << notes.front();

  // Over ten years the security log's warnings count too: as security
  // findings, never as hardware faults; the refused logins as a hint.
  auto all = internal::FromSnapshot(zip, now, {.window_days = 3650}, notes);
  int security = 0;
  for (const auto& f : all) {
    if (f.component != "日志 Security Log") continue;
    ++security;
    EXPECT_EQ(f.kind, kSecurity) << f.title;
    EXPECT_NE(f.severity, Severity::kFault) << f.title;
  }
  EXPECT_GT(security, 0);
  const Finding* refused = Find(all, "unauthorized login attempts");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->kind, kSecurity);
  EXPECT_EQ(refused->severity, Severity::kInfo);
  // Successful logins of the iLO event log are nothing.
  EXPECT_EQ(Find(all, "Browser login"), nullptr);
}

// An entry that gives only its MessageId: the snapshot keeps the one
// registry it names (not the others), and the finding reads its text.
TEST(SnapshotFindingsTest, MessagesFromTheRegistryTheEntryNames) {
  const std::string zip = SnapshotOf(KESTROV_FIXTURES "/realbmc/hpe-dl325", std::nullopt, [](devsim::RedfishSim& sim) {
    sim.SetJSON("/redfish/v1/Managers/1/LogServices/IEL/Entries",
                R"({"@odata.id":"/redfish/v1/Managers/1/LogServices/IEL/Entries",
                    "@odata.type":"#LogEntryCollection.LogEntryCollection","Members@odata.count":1,"Members":[
                    {"@odata.id":"/redfish/v1/Managers/1/LogServices/IEL/Entries/1","@odata.type":"#LogEntry.v1_1_0.LogEntry",
                     "Id":"1","Created":"2022-04-14T10:00:00Z","Severity":"Warning",
                     "MessageId":"iLOEvents.2.3.AdapterConfigurationChange","MessageArgs":["3"]}]})");
  });
  ASSERT_FALSE(zip.empty());
  EXPECT_NE(zip.find("redfish/v1/Registries/iLOEvents/index.json"), std::string::npos);
  EXPECT_NE(zip.find("redfish/v1/RegistryStore/registries/en/iLOEvents.json/index.json"), std::string::npos);
  EXPECT_EQ(zip.find("redfish/v1/Registries/Base/"), std::string::npos);
  std::vector<std::string> notes;
  auto found = internal::FromSnapshot(zip, std::chrono::system_clock::now(), {}, notes);
  const Finding* f = Find(found, "The adapter in slot 3 has had a configuration change.");
  ASSERT_NE(f, nullptr) << Lines(found).size();
  EXPECT_EQ(f->component, "日志 iLO Event Log");
  EXPECT_EQ(f->severity, Severity::kWarning);
  EXPECT_EQ(f->detail.substr(0, 40), "iLOEvents.2.3.AdapterConfigurationChange");
}

// The DMTF mockup: the conditions the service gives are reported once, at
// their origin (the temperature sensor, the power supply), not again at
// the system and processor whose rollups they cause; a storage rollup is
// reported at its drive; empty bays are none; the 2012 log entries lie
// years before the BMC's clock and are not marked open.
TEST(SnapshotFindingsTest, StandardMockupReportsEachFaultOnce) {
  const std::string zip = SnapshotOf(KESTROV_FIXTURES "/redfish/public-rackmount1");
  ASSERT_FALSE(zip.empty());
  std::vector<std::string> notes;
  auto found = internal::FromSnapshot(zip, kNow, {}, notes);
  EXPECT_EQ(Lines(found),
            (std::vector<std::string>{
                "警告|硬件|传感器 CPU #1 Temperature|Sensor 'CPU1 Temp' reading of 44 (Cel) is above the 42 upper "
                "caution threshold.|1",
                "警告|硬件|电源 PSU 1|Power supply 'PSU 1' has a predicted failure condition.|1",
                "警告|硬件|电源 Power Supply Bay 0|状态 Warning|1",
                "警告|硬件|硬盘 SATA Bay 2|状态 Warning|1",
            }));
}

// The recorded AMI board: its refused connections in the audit log are
// security findings, outside the 30 days before the BMC's clock they are
// none; its power control's "Critical" of a disabled feature is no fault.
TEST(SnapshotFindingsTest, RecordedAMIBoard) {
  const std::string zip = SnapshotOf(KESTROV_FIXTURES "/realbmc/gigabyte-ami");
  ASSERT_FALSE(zip.empty());
  const base::SysTime now = std::chrono::system_clock::now();
  std::vector<std::string> notes;
  EXPECT_EQ(Lines(internal::FromSnapshot(zip, now, {}, notes)), std::vector<std::string>{});
  auto wider = internal::FromSnapshot(zip, now, {.window_days = 60}, notes);
  ASSERT_EQ(wider.size(), 1u) << Lines(wider)[0];
  EXPECT_EQ(wider[0].kind, kSecurity);
  EXPECT_EQ(wider[0].severity, Severity::kWarning);
  EXPECT_EQ(wider[0].count, 1);
  EXPECT_EQ(wider[0].first, "2022-03-01T20:29:10+00:00");
}

// The simulator's health faults on the recorded AMI board, as the README's
// demo shows them, written down by hand: the failed drive once (its status,
// its predicted failure and its fault light are one finding), the power
// supply without input, the memory error the BMC still marks as open, and
// forty refused logins as one security finding; the empty bay beside the
// failed drive is none, and the board's own old audit entries lie outside
// the 30 days before its clock.
TEST(SnapshotFindingsTest, SimulatedHealthFaults) {
  const std::string zip = SnapshotOf(devsim::RecordedScenario::Tree(),
                                     devsim::RecordedOptions{.page_size = 4, .diagnostic = false, .health_faults = true});
  ASSERT_FALSE(zip.empty());
  std::vector<std::string> notes;
  auto found = internal::FromSnapshot(zip, std::chrono::system_clock::now(), {}, notes);
  EXPECT_EQ(Lines(found), (std::vector<std::string>{
                              "故障|硬件|日志 IPMI SEL|Uncorrectable ECC error on CPU0_DIMM_A1|1",
                              "故障|硬件|电源 PSU 2|状态 Critical|1",
                              "故障|硬件|硬盘 Bay 2|状态 Critical|1",
                              "警告|安全|日志 Audit Log|User: admin, IP: 127.0.0.10, Protocol: https - Login failed: "
                              "invalid password.|40",
                          }));
  const Finding* drive = Find(found, "状态 Critical");
  ASSERT_NE(drive, nullptr);
  const Finding* ecc = Find(found, "Uncorrectable ECC");
  ASSERT_NE(ecc, nullptr);
  EXPECT_EQ(ecc->suggestion, "Reseat or replace the DIMM CPU0_DIMM_A1.");
  EXPECT_EQ(ecc->age_days, 3);
  const Finding* logins = Find(found, "Login failed");
  ASSERT_NE(logins, nullptr);
  EXPECT_NE(logins->detail.find("同一类消息有 5 种不同内容"), std::string::npos) << logins->detail;
  for (const auto& f : found) {
    if (f.component == "硬盘 Bay 2") {
      EXPECT_NE(f.detail.find("FailurePredicted"), std::string::npos) << f.detail;
      EXPECT_NE(f.detail.find("StatusIndicator Fail"), std::string::npos) << f.detail;
    }
  }
}

// Hand-made documents for the rules the recorded trees do not show.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& docs) {
  base::StringWriter out;
  base::ZipWriter z(out);
  for (const auto& [name, text] : docs) EXPECT_FALSE(z.Add(name, text));
  EXPECT_FALSE(z.Close());
  return out.str();
}

TEST(SnapshotFindingsTest, RulesOnTheirOwn) {
  const std::string manager =
      R"({"@odata.id":"/redfish/v1/Managers/1","@odata.type":"#Manager.v1_5_0.Manager","DateTime":"2026-12-18T08:00:00Z"})";
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> want;
  } cases[] = {
      {"placeholder thresholds are no thresholds",
       R"({"@odata.id":"/redfish/v1/Chassis/1/Thermal","@odata.type":"#Thermal.v1_1_0.Thermal","Temperatures":[
          {"Name":"Inlet","ReadingCelsius":30,"UpperThresholdCritical":0,"UpperThresholdFatal":null,"Status":{"State":"Enabled","Health":"OK"}},
          {"Name":"CPU","ReadingCelsius":96,"UpperThresholdNonCritical":85,"UpperThresholdCritical":95,"Status":{"State":"Enabled"}}],
          "Fans":[{"Name":"Fan 4","Reading":0,"LowerThresholdCritical":0,"Status":{"State":"Enabled","Health":"OK"}},
          {"Name":"Fan 5","Reading":900,"LowerThresholdCritical":1000,"ReadingUnits":"RPM","Status":{"State":"Enabled"}},
          {"Name":"Fan 6","Status":{"State":"Absent","Health":"Critical"}}]})",
       {"故障|硬件|温度 CPU|读数 96°C 超过严重上限 95°C|1", "故障|硬件|风扇 Fan 5|读数 900 RPM 低于严重下限 1000 RPM|1"}},
      {"a drive predicts its failure",
       R"({"@odata.id":"/redfish/v1/Systems/1/Storage/1/Drives/3","@odata.type":"#Drive.v1_9_0.Drive","Name":"Disk 3",
          "PhysicalLocation":{"PartLocation":{"ServiceLabel":"槽位 3"}},"FailurePredicted":true,
          "PredictedMediaLifeLeftPercent":4,"Status":{"State":"Enabled","Health":"OK"}})",
       {"警告|硬件|硬盘 槽位 3|硬盘预测将要故障（FailurePredicted）|1"}},
      {"a rollup without a cause below is reported where it is",
       R"({"@odata.id":"/redfish/v1/Systems/1/Storage/1","@odata.type":"#Storage.v1_9_0.Storage","Name":"RAID",
          "Status":{"State":"Enabled","Health":"OK","HealthRollup":"Critical"}})",
       {"故障|硬件|存储控制器 RAID|下属部件汇总状态 Critical|1"}},
      {"a power supply without input",
       R"({"@odata.id":"/redfish/v1/Chassis/1/PowerSubsystem/PowerSupplies/2","@odata.type":"#PowerSupply.v1_5_0.PowerSupply",
          "Name":"PSU 2","LineInputStatus":"LossOfInput","Status":{"State":"Enabled","Health":"Critical"}})",
       {"故障|硬件|电源 PSU 2|状态 Critical|1"}},
      {"log entries: open whatever their age, others in the window, bad dates kept and marked",
       R"({"@odata.id":"/redfish/v1/Systems/1/LogServices/SEL/Entries","@odata.type":"#LogEntryCollection.LogEntryCollection",
          "Members":[
          {"@odata.id":"/e/1","Severity":"Critical","Message":"Uncorrectable ECC","Created":"2019-01-01T00:00:00Z","Resolved":false,
           "Resolution":"Replace the DIMM."},
          {"@odata.id":"/e/2","Severity":"Critical","Message":"Fan failed","Created":"2019-01-01T00:00:00Z","Resolved":true},
          {"@odata.id":"/e/3","Severity":"Warning","Message":"Fan failed","Created":"2026-12-10T00:00:00Z"},
          {"@odata.id":"/e/4","Severity":"Warning","Message":"Clock unset","Created":"1970-01-01T00:00:00Z"},
          {"@odata.id":"/e/5","Severity":"Warning","Message":"Clock unset","Created":"0000-00-00T00:00:00Z"},
          {"@odata.id":"/e/9","Severity":"Critical","Message":"Board fault","Created":"0000-00-00T00:00:00Z","Resolved":false},
          {"@odata.id":"/e/6","Severity":"OK","Message":"Login failed for user admin","Created":"2026-12-17T00:00:00Z"},
          {"@odata.id":"/e/7","Severity":"OK","Message":"Login succeeded for user admin","Created":"2026-12-17T00:00:00Z"},
          {"@odata.id":"/e/8","Severity":"Warning","Message":"From the future","Created":"2031-01-01T00:00:00Z"}]})",
       {"提示|安全|事件日志|Login failed for user admin|1", "故障|硬件|事件日志|Board fault|1",
        "故障|硬件|事件日志|Uncorrectable ECC|1", "警告|硬件|事件日志|Fan failed|1"}},
      {"hostile documents find nothing and break nothing",
       R"({"@odata.id":7,"@odata.type":["x"],"Status":"Critical","Temperatures":{"a":1},"Members":"x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    auto found = internal::FromSnapshot(Zip({{"redfish/v1/Managers/1/index.json", manager},
                                             {"redfish/v1/doc/index.json", c.doc}}),
                                        kNow, {}, notes);
    EXPECT_EQ(Lines(found), c.want);
  }
  // The open event with a zero date is kept, marked, and has no age.
  {
    std::vector<std::string> notes;
    auto found = internal::FromSnapshot(
        Zip({{"redfish/v1/Managers/1/index.json", manager},
             {"e/index.json", R"({"@odata.id":"/x/Entries","@odata.type":"#LogEntryCollection.LogEntryCollection",
                 "Members":[{"Severity":"Critical","Message":"Board fault","Created":"0000-00-00T00:00:00Z","Resolved":false}]})"}}),
        kNow, {}, notes);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].bad_date);
    EXPECT_EQ(found[0].first, "0000-00-00T00:00:00Z");
    EXPECT_EQ(found[0].age_days, -1);
  }
  std::vector<std::string> notes;
  EXPECT_TRUE(internal::FromSnapshot("not a zip", kNow, {}, notes).empty());
  EXPECT_EQ(notes, std::vector<std::string>{"证据快照不是完整的 zip 文件"});
}

// A NAS unit's inspection items as smartctl, mdstat and df print them on
// DSM: an array with a failed member, an NVMe SSD worn out with its critical
// warning set, a SAS disk whose health is not OK, a volume nearly full; and
// items that did not run, and healthy ones, which are none.
TEST(NASFindingsTest, Table) {
  auto item = [](std::string id, std::string category, std::string target, std::string out, std::string status = "ok") {
    return base::Json{{"id", id}, {"category", category}, {"target", target}, {"status", status}, {"stdout", out}};
  };
  base::Json index = {{"evidence", base::Json::array({
      item("raid", "metrics", "",
           "Personalities : [raid1] [raid5]\nmd3 : active raid5 sata4p3[3](F) sata3p3[2] sata2p3[1] sata1p3[0]\n"
           "      11706589632 blocks super 1.2 level 5, 64k chunk, algorithm 2 [4/3] [UUU_]\n\n"
           "md2 : active raid1 sata5p3[0] sata6p3[1]\n      3902296384 blocks super 1.2 [2/2] [UU]\n"),
      item("smart_0_0_0", "smart", "/dev/nvme0n1",
           "=== START OF SMART DATA SECTION ===\nSMART overall-health self-assessment test result: FAILED!\n"
           "- available spare has fallen below threshold\n\nSMART/Health Information (NVMe Log 0x02)\n"
           "Critical Warning:                   0x01\nTemperature:                        41 Celsius\n"
           "Available Spare:                    3%\nAvailable Spare Threshold:          10%\n"
           "Percentage Used:                    104%\n"),
      item("smart_1_0_0", "smart", "/dev/sas1", "SMART Health Status: FAILURE PREDICTION THRESHOLD EXCEEDED [asc=5d, ascq=10]\n"),
      item("smart_2_0_0", "smart", "/dev/sata5",
           "SMART overall-health self-assessment test result: PASSED\n"
           "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       0\n"
           "197 Current_Pending_Sector  0x0012   100   100   000    Old_age   Always       -       0\n"),
      item("smart_3_0_0", "smart", "/dev/sata6", "", "failed"),
      item("health_0", "disk_health", "/dev/sata5", "Normal\n"),
      item("df", "metrics", "",
           "Filesystem     1024-blocks       Used  Available Capacity Mounted on\n"
           "/dev/md0           2385528    1439712     827032      64% /\n"
           "/dev/mapper/cachedev_0 11238995448 10790000000 448995448 97% /volume1\n"
           "/dev/mapper/cachedev_1 3748118720 374811872 3373306848 10% /volume2\n"),
  })}};
  std::vector<std::string> notes;
  std::vector<std::string> lines;
  for (const auto& f : internal::FromNASInspection(index, notes))
    lines.push_back(fmt::format("{}|{}|{}|{}", SeverityText(f.severity), f.kind, f.component, f.title));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "故障|存储|RAID md3|阵列 md3 有成员盘已失效：sata4p3[3](F) sata3p3[2] sata2p3[1] sata1p3[0]",
                       "故障|存储|硬盘 /dev/nvme0n1|SMART 自检结果：失败",
                       "故障|存储|硬盘 /dev/sas1|SMART 自检结果：失败",
                       "警告|存储|存储空间 /volume1|已用 97%",
                   }));
  EXPECT_TRUE(notes.empty());

  // Recent error logs: the database's records of error level and above
  // within the window, a finding a message; an old error, warnings and
  // information are none; a log file's lines only where they tell of a disk.
  // 1797580800 is 2026-12-18 08:00 UTC.
  base::Json logs = {{"evidence", base::Json::array({
      item("log_System_db", "log", "System",
           "id,utcsec,ldate,ltime,level,who,msg\n"
           "9,1797570000,2026/12/18,05:00:00,err,SYSTEM,\"Volume 1 (Btrfs) checksum mismatch, data may be damaged\"\n"
           "8,1797560000,2026/12/18,02:13:20,err,SYSTEM,\"Volume 1 (Btrfs) checksum mismatch, data may be damaged\"\n"
           "7,1797550000,2026/12/17,23:26:40,crit,SYSTEM,Storage Pool 1 has crashed\n"
           "6,1797540000,2026/12/17,20:40:00,warn,SYSTEM,Fan speed was set to quiet mode\n"
           "5,1797530000,2026/12/17,17:53:20,info,admin,\"User [admin] logged in from [10.0.0.9] via [DSM]\"\n"
           "4,1790000000,2026/09/21,13:33:20,err,SYSTEM,An old error outside the window\n"),
      item("log_Connection_file", "log", "Connection",
           "2026-12-17T10:00:00+08:00 nas kernel: [ 812.112] Buffer I/O error on dev sata2, logical block 0\n"
           "2026-12-17T10:00:05+08:00 nas synoscgi: session timeout\n"),
  })}};
  lines.clear();
  const auto at = base::SysTime(std::chrono::seconds(1797580800));
  for (const auto& f : internal::FromNASInspection(logs, at, {}, notes))
    lines.push_back(fmt::format("{}|{}|{}|{}|{}", SeverityText(f.severity), f.component, f.title, f.count, f.first));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "故障|日志 System|Storage Pool 1 has crashed|1|2026-12-17T23:26:40Z",
                       "警告|日志 System|Volume 1 (Btrfs) checksum mismatch, data may be damaged|2|2026-12-18T02:13:20Z",
                       "警告|磁盘 I/O|磁盘 I/O 错误|1|",
                   }));
  EXPECT_TRUE(internal::FromNASInspection(base::Json::object(), notes).empty());
  EXPECT_EQ(notes, std::vector<std::string>{"inspection.json 里没有巡检项"});
}

// The Linux inspection's items as the commands print them: what needs
// attention, once each; virtual and loop file systems, a file system below
// 90 %, journal lines that repeat the kernel's, and healthy sensors are none.
TEST(LinuxFindingsTest, Items) {
  std::map<std::string, std::string> items = {
      {"storage.df",
       "### df -hT\nFilesystem     Type      Size  Used Avail Use% Mounted on\n"
       "/dev/sda2      ext4       98G   89G  4.2G  96% /\ntmpfs          tmpfs     7.8G  7.8G     0 100% /dev/shm\n"
       "/dev/sdb1      xfs       1.8T  1.6T  200G  89% /data\n/dev/loop0     squashfs   64M   64M     0 100% /snap/core\n"},
      {"storage.inode",
       "### df -i\nFilesystem      Inodes   IUsed   IFree IUse% Mounted on\n/dev/sda3      6553600 6490000   63600   99% /var\n"
       "tmpfs          2035000       1 2034999    1% /run\n"},
      {"storage.mdstat",
       "### /proc/mdstat\nPersonalities : [raid1]\nmd0 : active raid1 sdb1[1] sda1[0](F)\n"
       "      976630464 blocks super 1.2 [2/1] [_U]\n\nunused devices: <none>\n"},
      {"software.failed_units",
       "### systemctl --failed --no-pager\n  UNIT           LOAD   ACTIVE SUB    DESCRIPTION\n"
       "● nginx.service  loaded failed failed A high performance web server\n"
       "● backup.timer   loaded failed failed Nightly backup\n\n"
       "LOAD   = Reflects whether the unit definition was properly loaded.\n\n2 loaded units listed.\n"},
      {"logs.dmesg_err",
       "### dmesg -T --level=emerg,alert,crit,err | tail -n 400\n"
       "[Fri Dec 18 03:12:45 2026] mce: [Hardware Error]: Machine check events logged\n"
       "[Fri Dec 18 03:12:46 2026] EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0)\n"
       "[Fri Dec 18 03:20:01 2026] blk_update_request: I/O error, dev sdc, sector 123456 op 0x0:(READ) flags 0x0\n"
       "[Fri Dec 18 03:20:02 2026] Buffer I/O error on dev sdc, logical block 15432, async page read\n"},
      {"logs.journal_err",
       "### journalctl -p err -b\n2026-12-18T03:12:45+0800 db1 kernel: mce: [Hardware Error]: Machine check events logged\n"
       "2026-12-18T03:15:00+0800 db1 systemd[1]: Failed to start nginx.service - A high performance web server.\n"},
      {"logs.oom",
       "### dmesg -T | grep oom\n[Fri Dec 18 02:00:00 2026] Out of memory: Killed process 1234 (java) total-vm:16000000kB, "
       "anon-rss:8000000kB\n"},
      {"system.timedatectl",
       "### timedatectl\n               Local time: Fri 2026-12-18 10:00:00 CST\nSystem clock synchronized: no\n"
       "              NTP service: inactive\n"},
      {"hardware.ipmi_sensor",
       "### ipmitool sdr elist\nCPU1 Temp        | 30h | ok  |  3.1 | 45 degrees C\n"
       "PS2 Status       | 72h | cr  | 10.2 | Power Supply AC lost\nFAN3             | 43h | lnc | 29.3 | 1200 RPM\n"},
  };
  std::vector<std::string> notes;
  EXPECT_EQ(Lines(internal::FromLinuxItems(items, notes)),
            (std::vector<std::string>{
                "提示|系统|时钟|系统时钟没有同步（NTP）|1",
                "故障|存储|RAID md0|阵列 md0 有成员盘已失效：sdb1[1] sda1[0](F)|1",
                "故障|硬件|传感器 PS2 Status|IPMI 传感器状态 cr：Power Supply AC lost|1",
                "故障|硬件|处理器/内存|内核报告硬件错误（Machine Check）|1",
                "故障|系统|文件系统 /var|inode 已用 99%|1",
                "警告|硬件|传感器 FAN3|IPMI 传感器状态 lnc：1200 RPM|1",
                "警告|硬件|内存|内存可纠正错误（EDAC）|1",
                "警告|硬件|磁盘 I/O|磁盘 I/O 错误|2",
                "警告|系统|内存|内存不足，内核杀掉了 1 个进程|1",
                "警告|系统|文件系统 /|空间已用 96%|1",
                "警告|系统|系统服务|2 个单元启动失败：nginx.service、backup.timer|1",
            }));
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(internal::FromLinuxItems({}, notes).empty());
  EXPECT_EQ(notes, std::vector<std::string>{"巡检包里没有可读的巡检项"});
}

// Recorded output of real network devices (testing/fixtures/realcli), each
// under the file name the collector gives its command. Where a case changes
// the recorded text to show a fault, the change is one value and said so.
std::string RealCLI(const std::string& name) {
  auto text = base::ReadFile(KESTROV_FIXTURES "/realcli/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : "";
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "component|severity" of each finding, in order.
std::vector<std::string> Brief(const std::vector<Finding>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(fmt::format("{}|{}", f.component, SeverityText(f.severity)));
  std::sort(out.begin(), out.end());
  return out;
}

base::SysTime At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(NetdevFindingsTest, RecordedOutputs) {
  struct Case {
    std::string file;  // as saved by the collector
    std::string text;
    std::vector<std::string> want;
  };
  const std::string log_line =
      "000052: Dec  2 12:10:01.112: %PLATFORM_ENV-1-PWR_FAIL: Power supply 2 has failed or been turned off\n";
  const std::vector<Case> cases = {
      // A supply without input power; empty bays are no fault.
      {"show-environment-power-all.txt", RealCLI("ios-c3850.env-power.txt"), {"电源 2B|故障"}},
      {"show-environment-temperature.txt", RealCLI("ios-c3850.env-temperature.txt"), {}},
      // One state turned red.
      {"show-environment-temperature.txt",
       Replaced(RealCLI("ios-c3850.env-temperature.txt"),
                "Hotspot Temperature Value: 69 Degree Celsius\nTemperature State: GREEN",
                "Hotspot Temperature Value: 131 Degree Celsius\nTemperature State: RED"),
       {"温度 Switch 2 Hotspot|故障"}},
      {"show-environment.txt", RealCLI("nxos-n7k.environment.txt"), {}},
      {"show-environment.txt", Replaced(RealCLI("nxos-n7k.environment.txt"), "Fan_in_PS2      --                   --         Ok",
                                        "Fan_in_PS2      --                   --         Failure"),
       {"风扇 Fan_in_PS2|故障"}},
      {"display-device.txt", RealCLI("vrp-ce12808s.device.txt"), {}},
      {"display-device.txt",
       Replaced(RealCLI("vrp-ce12808s.device.txt"), "PWR3  -      PHD-3000WA               Present  On    Registered   Normal  ",
                "PWR3  -      PHD-3000WA               Present  On    Registered   Abnormal"),
       {"电源 PWR3|故障"}},
      // A configured board that is offline is no fault.
      {"display-device.txt", RealCLI("vrp-ce6850.device-all.txt"), {}},
      {"display-device.txt",
       Replaced(RealCLI("vrp-ce6850.device-all.txt"), "FAN1   FAN-40SA-B          Present  On    Registered   Normal",
                "FAN1   FAN-40SA-B          Present  On    Registered   Minor "),
       {"风扇 1 FAN1|警告"}},
      {"display-device-temperature-all.txt", RealCLI("vrp.device-temperature.txt"), {}},
      {"display-device-temperature-all.txt",
       Replaced(RealCLI("vrp.device-temperature.txt"), "LSW-1         Normal ", "LSW-1         Major  "),
       {"温度 1 LSW-1|故障"}},
      // An err-disabled port and a suspended member; notconnect, disabled
      // and monitoring ports are no fault.
      {"show-interfaces-status.txt", RealCLI("ios.interfaces-status.txt"),
       {"端口 Gi1/0/16|警告", "端口 Gi1/0/7|警告"}},
      // Down, administratively down, output drops: no fault.
      {"show-interfaces.txt", RealCLI("ios.interfaces.txt"), {}},
      {"show-interfaces.txt",
       Replaced(Replaced(RealCLI("ios.interfaces.txt"), "TenGigabitEthernet1/1/4 is up, line protocol is up (connected)",
                         "TenGigabitEthernet1/1/4 is up, line protocol is down (notconnect)"),
                "     0 input errors, 0 CRC, 0 frame, 0 overrun, 0 ignored\n     0 input packets with dribble condition detected\n     37553221421",
                "     1523 input errors, 1519 CRC, 0 frame, 0 overrun, 0 ignored\n     0 input packets with dribble condition detected\n     37553221421"),
       {"端口 TenGigabitEthernet1/1/4|警告"}},
      {"show-interfaces.txt",
       Replaced(RealCLI("ios.interfaces.txt"), "TenGigabitEthernet1/1/5 is administratively down, line protocol is down (disabled)",
                "TenGigabitEthernet1/1/5 is down, line protocol is down (err-disabled)"),
       {"端口 TenGigabitEthernet1/1/5|警告"}},
      // Protocol down on an up trunk; input errors on a member.
      {"display-interface-brief.txt", RealCLI("vrp.interface-brief.txt"),
       {"端口 Eth-Trunk4|警告", "端口 Eth-Trunk5|警告", "端口 GigabitEthernet16/0/1|警告"}},
      {"display-interface.txt", RealCLI("vrp.interface.txt"), {}},
      {"display-interface.txt",
       Replaced(RealCLI("vrp.interface.txt"), "GigabitEthernet0/0/01 current state : UP",
                "GigabitEthernet0/0/01 current state : ERROR DOWN(BPDU protection)"),
       {"端口 GigabitEthernet0/0/01|警告"}},
      {"display-interface.txt",
       Replaced(RealCLI("vrp.interface.txt"), "  Total Error:                      0\n  CRC:                              0,  Giants:                              0\n  Jabbers",
                "  Total Error:                     37\n  CRC:                             37,  Giants:                              0\n  Jabbers"),
       {"端口 GigabitEthernet0/0/01|提示"}},
      // Spoofing loopbacks and ports down without a link are no fault.
      {"display-interface-brief.txt", RealCLI("cw.interface-brief.txt"), {}},
      {"display-interface.txt", RealCLI("cw.interface.txt"), {}},
      {"display-interface.txt",
       Replaced(RealCLI("cw.interface.txt"), " Input:  0 input errors, 0 runts", " Input:  2210 input errors, 0 runts"),
       {"端口 Ten-GigabitEthernet2/0/0/48|警告"}},
      {"show-processes-cpu.txt", RealCLI("ios.processes-cpu.txt"), {}},
      {"show-processes-cpu.txt", Replaced(RealCLI("ios.processes-cpu.txt"), "five minutes: 0%", "five minutes: 93%"),
       {"CPU|警告"}},
      // Levels 5 and 6 are not reported; a level 1 message within the window is.
      {"show-logging.txt", RealCLI("ios-c2900.logging.txt"), {}},
      {"show-logging.txt", RealCLI("ios-c2900.logging.txt") + log_line, {"日志 PLATFORM_ENV-1-PWR_FAIL|故障"}},
      // Up for 15 hours.
      {"display-version.txt", RealCLI("vrp-ar617vw-v300r019.version.txt"), {"系统|提示"}},
      {"show-version.txt", RealCLI("ios-c921-15.8m.version.txt"), {}},
      {"show-version.txt", RealCLI("nx-aci-14.0.version.txt"), {}},
      {"display-version.txt", RealCLI("cw-ff5945-7.1.070.version.txt"), {}},
      // Inventories are no evidence of faults.
      {"display-device-manuinfo.txt", RealCLI("cw7-s12511-irf.manuinfo.txt"), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    auto found = internal::FromCLIText({{c.file, c.text}}, At("2026-12-18T10:00:00+08:00"), {}, notes);
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Brief(found), want) << c.file << "\n" << c.text.substr(0, 300);
    for (const auto& f : found) {
      EXPECT_EQ(f.file, c.file);
      EXPECT_FALSE(f.title.empty());
      EXPECT_FALSE(f.where.empty());
    }
  }
}

// A diagnostic output holds many commands: each is read by its own rules,
// the log read twice (in the output and in its own file) counts once, the
// window follows the device's clock, and plainly wrong dates are kept and
// marked.
TEST(NetdevFindingsTest, DiagnosticOutputOfManyCommands) {
  auto section = [](std::string_view command, const std::string& text) {
    return fmt::format("------------------ {} ------------------\n\n{}\n\n", command, text);
  };
  const std::string logs =
      "*Mar  1 00:00:09.511: %PLATFORM_ENV-1-PWR_FAIL: Power supply 2 has failed or been turned off\n"
      "000060: Dec  2 12:10:01.112: %PLATFORM_ENV-1-PWR_FAIL: Power supply 2 has failed or been turned off\n"
      "000061: Dec  5 08:00:00.000: %PLATFORM_ENV-1-PWR_FAIL: Power supply 2 has failed or been turned off\n"
      "000062: Oct  1 08:00:00.000: %SYS-2-MALLOCFAIL: Memory allocation of 65536 bytes failed\n";
  const std::string tech = section("show version", RealCLI("ios-c921-15.8m.version.txt")) +
                           section("show clock", "*10:31:02.123 UTC Tue Dec 8 2026") +
                           section("show running-config", "hostname core-01\ninterface Gi1/0/1\n description Status: FAILED uplink\n") +
                           section("show environment power all", RealCLI("ios-c3850.env-power.txt")) +
                           section("show interfaces status", RealCLI("ios.interfaces-status.txt")) +
                           section("show logging", RealCLI("ios-c2900.logging.txt") + logs) +
                           section("show processes cpu", RealCLI("ios.processes-cpu.txt"));
  std::vector<std::string> notes;
  // The dates have no year: the device's clock (8 December 2026) places
  // them, and October falls out of a 30-day window before it.
  auto found = internal::FromCLIText({{"show-tech-support.txt", tech}, {"show-logging.txt", RealCLI("ios-c2900.logging.txt") + logs}},
                                     At("2026-12-18T10:00:00+08:00"), {}, notes);
  EXPECT_EQ(Brief(found), (std::vector<std::string>{"日志 PLATFORM_ENV-1-PWR_FAIL|故障", "电源 2B|故障", "端口 Gi1/0/16|警告",
                                                    "端口 Gi1/0/7|警告"}));
  EXPECT_TRUE(notes.empty());
  for (const auto& f : found) {
    EXPECT_EQ(f.file, "show-tech-support.txt") << f.component;
    if (f.component != "日志 PLATFORM_ENV-1-PWR_FAIL") continue;
    EXPECT_EQ(f.count, 3);  // 2 and 5 December, and the one of 1 March (a clock never set) marked
    EXPECT_EQ(f.first, "2026-12-02 12:10:01");
    EXPECT_EQ(f.last, "2026-12-05 08:00:00");
    EXPECT_TRUE(f.bad_date);
  }

  // A longer window takes October in.
  found = internal::FromCLIText({{"show-tech-support.txt", tech}}, At("2026-12-18T10:00:00+08:00"),
                                {.window_days = 90}, notes);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const Finding& f) { return f.component == "日志 SYS-2-MALLOCFAIL"; }),
            1);

  // Huawei's and H3C's headers and log lines.
  const std::string vrp = "===============display version===============\n" + RealCLI("vrp-ar617vw-v300r019.version.txt") +
                          "\n===============display device===============\n" +
                          Replaced(RealCLI("vrp-ce12808s.device.txt"), "FAN4  -      FAN-600A-B               Present  On    Registered   Normal",
                                   "FAN4  -      FAN-600A-B               Present  On    Registered   Abnormal") +
                          "\n===============display logbuffer===============\n"
                          "Dec 17 2026 21:14:03+08:00 CORE %%01DEV/1/FAN_FAIL(l)[3]:Fan 4 failed.\n"
                          "Dec 17 2026 21:14:05+08:00 CORE %%01IFNET/4/LINK_STATE(l)[4]:The line protocol IP on the interface Vlanif10 has entered the DOWN state.\n";
  found = internal::FromCLIText({{"display-diagnostic-information.txt", vrp}}, At("2026-12-18T10:00:00+08:00"), {}, notes);
  EXPECT_EQ(Brief(found), (std::vector<std::string>{"日志 DEV/1/FAN_FAIL|故障", "系统|提示", "风扇 FAN4|故障"}));
  const std::string comware = "  =============display logbuffer=============\n"
                              "%Dec 16 09:12:44:521 2026 H3C DEV/2/POWER_FAILED: Power 2 failed.\n"
                              "%Dec 16 09:12:45:001 2026 H3C SHELL/5/SHELL_LOGIN: admin logged in from 10.0.0.9.\n";
  found = internal::FromCLIText({{"display-diagnostic-information.txt", comware}}, At("2026-12-18T10:00:00+08:00"), {}, notes);
  EXPECT_EQ(Brief(found), (std::vector<std::string>{"日志 DEV/2/POWER_FAILED|警告"}));

  // Text with no command it knows says so.
  notes.clear();
  found = internal::FromCLIText({{"show-tech-support.txt", "nothing here\n"}}, At("2026-12-18T10:00:00+08:00"), {}, notes);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(notes.size(), 1u);
}

// A result folder: the snapshot beside a vendor's package, the verdict, and
// folders that are no result.
TEST(AnalyzeTest, ResultFolders) {
  testing::TempDir dir;
  const std::string snapshot = Zip({{"redfish/v1/Chassis/1/PowerSubsystem/PowerSupplies/2/index.json",
                                     R"({"@odata.type":"#PowerSupply.v1_5_0.PowerSupply","Name":"PSU 2",
                                         "Status":{"State":"Enabled","Health":"Critical"}})"}});
  ASSERT_FALSE(base::WriteFileMode(dir.Join("redfish_snapshot.zip"), snapshot, 0644));
  ASSERT_FALSE(base::WriteFileMode(dir.Join("tsr.zip"), "x", 0644));
  ASSERT_FALSE(base::WriteFileMode(dir.Join("manifest.json"), R"({"schema":"kestrov.manifest/1",
      "collected_at":"2026-12-18T08:00:00+08:00","customer":"某某医院",
      "device":{"type":"server","vendor":"Dell","model":"PowerEdge R750","serial":"ABC1234","mgmt_ip":"10.0.0.5"},
      "log":{"type":"dell.idrac.tsr","method":"redfish-oem"},
      "files":[{"name":"tsr.zip","role":"main"},{"name":"redfish_snapshot.zip","role":"extra"},{"name":"../x","role":"extra"}]})",
                                     0644));
  auto h = Analyze(dir.path());
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->verdict, Verdict::kFault);
  EXPECT_EQ(VerdictText(h->verdict), "故障");
  EXPECT_EQ(h->customer, "某某医院");
  EXPECT_EQ(h->serial, "ABC1234");
  ASSERT_EQ(h->findings.size(), 1u);
  EXPECT_EQ(h->findings[0].component, "电源 PSU 2");
  EXPECT_EQ(h->notes, std::vector<std::string>{"厂商诊断包 tsr.zip 需由厂商分析，本报告不分析其内容"});

  // Without a snapshot nothing can be judged.
  ASSERT_FALSE(base::WriteFileMode(dir.Join("manifest.json"), R"({"device":{"type":"server"},
      "log":{"type":"dell.idrac.tsr"},"files":[{"name":"tsr.zip","role":"main"}]})", 0644));
  h = Analyze(dir.path());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->verdict, Verdict::kUnknown);
  EXPECT_EQ(h->notes.back(), "这次收集没有保存 Redfish 健康快照，无法判断硬件状态");

  // A damaged snapshot: it says so, and nothing is judged from it.
  ASSERT_FALSE(base::WriteFileMode(dir.Join("redfish_snapshot.zip"), "PK\x03\x04 damaged beyond reading", 0644));
  ASSERT_FALSE(base::WriteFileMode(dir.Join("manifest.json"), R"({"device":{"type":"server"},
      "files":[{"name":"redfish_snapshot.zip","role":"main"}]})", 0644));
  h = Analyze(dir.path());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->verdict, Verdict::kUnknown) << h->notes.front();
  EXPECT_FALSE(h->notes.empty());

  // A switch: its diagnostic output and its log, each finding under the
  // file it was read in; a healthy one is 正常.
  testing::TempDir sw;
  ASSERT_FALSE(base::WriteFileMode(sw.Join("show-tech-support.txt"),
                                   "------------------ show environment power all ------------------\n" +
                                       RealCLI("ios-c3850.env-power.txt"),
                                   0644));
  ASSERT_FALSE(base::WriteFileMode(sw.Join("show-logging.txt"),
                                   "000060: Dec  2 12:10:01.112: %PLATFORM_ENV-1-PWR_FAIL: Power supply 2 has failed\n", 0644));
  const std::string switch_manifest = R"({"collected_at":"2026-12-18T08:00:00+08:00",
      "device":{"type":"network","vendor":"Cisco","model":"C9300-48P"},"log":{"type":"cisco.ios.showtech"},
      "files":[{"name":"show-tech-support.txt","role":"main"},{"name":"show-logging.txt","role":"extra"}]})";
  ASSERT_FALSE(base::WriteFileMode(sw.Join("manifest.json"), switch_manifest, 0644));
  h = Analyze(sw.path());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->verdict, Verdict::kFault);
  ASSERT_EQ(h->findings.size(), 2u);
  std::map<std::string, std::string> files;
  for (const auto& f : h->findings) files[f.component] = f.file;
  EXPECT_EQ(files["电源 2B"], "show-tech-support.txt");
  EXPECT_EQ(files["日志 PLATFORM_ENV-1-PWR_FAIL"], "show-logging.txt");
  ASSERT_FALSE(base::WriteFileMode(sw.Join("show-tech-support.txt"),
                                   "------------------ show environment power all ------------------\n" +
                                       Replaced(RealCLI("ios-c3850.env-power.txt"), "No Input Power  Bad      Bad ",
                                                "OK              Good     Good"),
                                   0644));
  ASSERT_FALSE(base::WriteFileMode(sw.Join("show-logging.txt"), "", 0644));
  h = Analyze(sw.path());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->verdict, Verdict::kOK) << (h->findings.empty() ? "" : h->findings[0].title);

  testing::TempDir empty;
  EXPECT_TRUE(Analyze(empty.path()).error().Text().starts_with("不是结果文件夹")) << Analyze(empty.path()).error().Text();
}

}  // namespace
}  // namespace kestrov::findings
