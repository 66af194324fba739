/*
 * Writes result folders into a temporary directory, runs them through Build and checks the Report,
 * then the HTML and the workbook made from it. MakeResult produces the layout on disk, and a test
 * names just the fields that matter to it, with ResultSpec supplying the rest. The first test is
 * about which results are chosen and how an unreadable one is treated; the second sends markup,
 * control characters and formula-like text through both outputs. Outside Windows the workbook is
 * also read back by other programs, which needs python3 with openpyxl.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/zipwriter.h"
#include "testing/linux_tools.h"
#include "testing/tempdir.h"
#ifndef _WIN32
#include "testing/process.h"
#endif

namespace kestrov::report {
namespace {

// A result folder as a collection leaves it: the manifest and a snapshot
// holding the documents given.
struct ResultSpec {
  std::string customer = "某某医院";
  // The day names the folder while collected_at goes into the manifest, and nothing ties the two
  // together. A test that moves a result to another day sets both, as the one for 20261217 does.
  std::string day = "20261218";
  std::string model = "PowerEdge R750";
  std::string serial = "ABC1234";
  std::string collected_at = "2026-12-18T10:00:00+08:00";
  std::vector<std::pair<std::string, std::string>> docs;
};

// Writes <root>/<customer>/<day>/<name> and returns its full path. An Error is true when it holds
// a failure, so EXPECT_FALSE here means the step worked.
std::string MakeResult(const std::string& root, const std::string& name, const ResultSpec& s) {
  const std::string dir = base::JoinPath(root, s.customer + "/" + s.day + "/" + name);
  EXPECT_FALSE(base::MkdirAll(dir, 0755));
  base::StringWriter zip;
  {
    // The writer is closed before zip.str() is read, since a zip's central directory comes at its
    // end and the archive can't be opened without it.
    base::ZipWriter z(zip);
    for (const auto& [entry, text] : s.docs) EXPECT_FALSE(z.Add(entry, text));
    EXPECT_FALSE(z.Close());
  }
  EXPECT_FALSE(base::WriteFileMode(base::JoinPath(dir, "redfish_snapshot.zip"), zip.str(), 0644));
  base::OrderedJson m;
  m["schema"] = "kestrov.manifest/1";
  m["collected_at"] = s.collected_at;
  m["customer"] = s.customer;
  m["device"] = {{"type", "server"}, {"vendor", "Dell"}, {"model", s.model}, {"serial", s.serial}, {"mgmt_ip", "10.0.0.5"}};
  m["log"] = {{"type", "redfish.standard.snapshot"}, {"method", "redfish"}};
  // Size and digest are taken from the same bytes that were written to disk. A manifest with no
  // files, or with a size that differs, gets a problem in results::readEntry, so even a spec
  // without docs lists its empty zip.
  m["files"] = base::OrderedJson::array();
  m["files"].push_back({{"name", "redfish_snapshot.zip"},
                        {"size", zip.str().size()},
                        {"sha256", base::Sha256Hex(zip.str())},
                        {"role", "main"}});
  EXPECT_FALSE(base::WriteFileMode(base::JoinPath(dir, "manifest.json"), base::MarshalIndent(m), 0644));
  return dir;
}

// One enabled power supply with Critical health, which is enough for the verdict kFault.
const std::pair<std::string, std::string> kFailedPSU = {
    "redfish/v1/Chassis/1/PowerSubsystem/PowerSupplies/2/index.json",
    R"({"@odata.type":"#PowerSupply.v1_5_0.PowerSupply","Name":"PSU 2","Status":{"State":"Enabled","Health":"Critical"}})"};

// The generation time is fixed, so the output doesn't change with the clock.
Meta TestMeta(Lang lang = Lang::kZh) {
  return {"张工", "0.1.0-beta.1", *base::ParseRFC3339("2026-12-18T12:00:00+08:00"), lang};
}

// The newest result per device, filtered by customer and day; a damaged
// result is listed, the others reported.
TEST(ReportTest, SelectionAndDamagedResults) {
  testing::TempDir out;
  // Has the default serial ABC1234, like the next folder, but is a day older and has no findings.
  // Choosing it by mistake would show in both the folder and the verdict.
  MakeResult(out.path(), "Dell_R750_ABC1234_old", {.day = "20261217", .collected_at = "2026-12-17T10:00:00+08:00"});
  MakeResult(out.path(), "Dell_R750_ABC1234_new", {.docs = {kFailedPSU}});
  MakeResult(out.path(), "Dell_R750_XYZ_new",
             {.serial = "XYZ",
              .docs = {{"redfish/v1/Systems/1/index.json",
                        R"({"@odata.type":"#ComputerSystem.v1_5_0.ComputerSystem","Status":{"Health":"OK"}})"}}});
  MakeResult(out.path(), "Other_R750_Q", {.customer = "别的客户", .serial = "Q"});
  const std::string broken = base::JoinPath(out.path(), "某某医院/20261218/Broken");
  ASSERT_FALSE(base::MkdirAll(broken, 0755));
  ASSERT_FALSE(base::WriteFileMode(broken + "/manifest.json", "{not json", 0644));

  // Of the four readable results two remain: the older ABC1234 gives way to the newer, and the one
  // of 别的客户 is filtered out.
  auto r = Build({.root = out.path(), .customer = "某某医院"}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->devices.size(), 2u);
  EXPECT_EQ(r->devices[0].dir, "某某医院/20261218/Dell_R750_ABC1234_new");  // the newest, and the worst
  EXPECT_EQ(r->devices[0].verdict, findings::Verdict::kFault);
  EXPECT_EQ(r->devices[1].serial, "XYZ");
  EXPECT_EQ(r->devices[1].verdict, findings::Verdict::kOK);
  EXPECT_EQ(r->customer, "某某医院");
  // The replaced result of the 17th doesn't widen the range of days.
  EXPECT_EQ(r->first_day, "2026-12-18");
  // The scan lists a folder with a bad manifest as a problem; the report
  // says it could not read it and goes on.
  ASSERT_EQ(r->damaged.size(), 1u) << r->devices.size();
  EXPECT_EQ(r->damaged[0].dir, "某某医院/20261218/Broken");
  std::string html = Html(*r, TestMeta());
  EXPECT_NE(html.find("某某医院/20261218/Broken"), std::string::npos);

  // The day filter applies before the newest result is picked. Otherwise the result of the 18th
  // would win for ABC1234 and this selection would be empty.
  auto day = Build({.root = out.path(), .customer = "某某医院", .date = "20261217"}, {});
  ASSERT_TRUE(day.ok());
  ASSERT_EQ(day->devices.size(), 1u);
  EXPECT_EQ(day->devices[0].dir, "某某医院/20261217/Dell_R750_ABC1234_old");

  auto chosen = Build({.root = out.path(), .dirs = {"别的客户/20261218/Other_R750_Q"}}, {});
  ASSERT_TRUE(chosen.ok());
  ASSERT_EQ(chosen->devices.size(), 1u);
  EXPECT_EQ(chosen->customer, "别的客户");
  // An empty selection is an error, not a report without devices.
  EXPECT_FALSE(Build({.root = out.path(), .customer = "没有的客户"}, {}).ok());
  EXPECT_EQ(Build({.root = out.path(), .customer = "没有的客户"}, {}).error().Text(), "没有符合条件的收集结果");
}

// A BMC may put markup and control characters into its strings; nothing of
// it runs or breaks the files.
TEST(ReportTest, HostileDeviceStrings) {
  testing::TempDir out;
  const std::string hostile_model = "<script>alert(1)</script>\x01\x07 R750";
  MakeResult(out.path(), "Evil",
             {.model = hostile_model,
              .serial = "=HYPERLINK(\"http://127.0.0.1\")",
              .docs = {{"redfish/v1/Chassis/1/Drives/1/index.json",
                        R"({"@odata.type":"#Drive.v1_9_0.Drive","Name":"@SUM(1+1)\u0001<img src=x onerror=alert(1)>",
                            "Status":{"State":"Enabled","Health":"Warning"}})"}}});
  auto r = Build({.root = out.path()}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  for (Lang lang : {Lang::kZh, Lang::kEn}) {
    std::string html = Html(*r, TestMeta(lang));
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    // The escaped form has to be present, so a page that simply dropped the model would not pass.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(html.find('\x01'), std::string::npos);
    EXPECT_EQ(html.find('\x07'), std::string::npos);
    EXPECT_TRUE(base::ValidUTF8(html));
    // Self-contained: no outside resource.
    for (const char* outside : {"src=\"http", "href=\"http", "@import", "url("}) EXPECT_EQ(html.find(outside), std::string::npos);
  }
  EXPECT_NE(Html(*r, TestMeta(Lang::kEn)).find("Site health report"), std::string::npos);

  testing::TempDir files;
  base::StringWriter book;
  ASSERT_FALSE(Xlsx(book, *r, TestMeta()));
  const std::string path = files.Join("report.xlsx");
  ASSERT_FALSE(base::WriteFileMode(path, book.str(), 0644));
#ifndef _WIN32
  // openpyxl reads every cell as text: nothing starting with "=", "+", "-"
  // or "@" is a formula.
  auto read = testing::RunProcess(
      "/usr/bin/python3",
      {"-c",
       "import json, sys, openpyxl\n"
       "wb = openpyxl.load_workbook(sys.argv[1])\n"
       "out = {'sheets': wb.sheetnames, 'cells': []}\n"
       "for ws in wb:\n"
       "    for row in ws.iter_rows():\n"
       "        for c in row:\n"
       "            if c.value is not None: out['cells'].append([c.data_type, c.value])\n"
       "print(json.dumps(out, ensure_ascii=False))\n",
       path});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  auto j = base::Json::parse(read.out);
  EXPECT_EQ(j["sheets"], base::Json::parse(R"(["汇总", "问题清单", "说明"])"));
  // The checks in the loop would also pass on an empty list of cells. These flags prove that the
  // two dangerous strings reached the workbook.
  bool saw_formula_text = false, saw_markup = false;
  for (const auto& cell : j["cells"]) {
    // openpyxl gives "s" for text, "f" for a formula and "n" for a number, so a numeric cell fails
    // here as well.
    EXPECT_EQ(cell[0], "s") << cell[1];
    const std::string v = cell[1].get<std::string>();
    saw_formula_text |= v.starts_with("=HYPERLINK");
    saw_markup |= v.find("<script>") != std::string::npos;
    EXPECT_EQ(v.find('\x01'), std::string::npos);
  }
  EXPECT_TRUE(saw_formula_text);
  EXPECT_TRUE(saw_markup);

  // LibreOffice opens it too, and keeps the formula-like text as text.
  if (base::ReadFile("/usr/bin/soffice").ok()) {
    // HOME and the profile lie in the temporary directory, which keeps the run apart from the
    // user's own LibreOffice settings.
    testing::ProcessOptions o;
    o.env = {{"HOME", files.path()}};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.timeout = std::chrono::seconds(120);
    auto conv = testing::RunProcess("/usr/bin/soffice",
                                    {"-env:UserInstallation=file://" + files.Join("profile"), "--headless",
                                     "--norestore", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1",
                                     "--outdir", files.Join("csv"), path},
                                    o);
    ASSERT_EQ(conv.exit_code, 0) << conv.out << conv.err;
    auto csv = base::ReadFile(files.Join("csv/report.csv"));
    ASSERT_TRUE(csv.ok());
    // CSV doubles a quote inside a quoted field, hence the pairs around the address.
    EXPECT_NE(csv->find("=HYPERLINK(\"\"http://127.0.0.1\"\")"), std::string::npos) << *csv;
    EXPECT_NE(csv->find("故障"), std::string::npos) << *csv;
  }
#endif
}

}  // namespace
}  // namespace kestrov::report
