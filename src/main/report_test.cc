// The report command as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/io.h"
#include "collect/collect.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::cmd {
namespace {

namespace fs = std::filesystem;

// Puts the command name in front, so callers pass options only, and runs the built program as a
// separate process.
testing::ProcessResult Report(std::vector<std::string> args) {
  args.insert(args.begin(), "report");
  return testing::RunProcess(KESTROV_EXE, args);
}

TEST(ReportCommandTest, WritesBothFormatsAndRefusesBadOptions) {
  testing::TempDir out;
  // One saved package of 1000 filler bytes is all the input the whole test has, so later calls
  // select from this single device.
  collect::Store store(out.path(), "某某医院", {"Kestrovan Center", "0.1.0-beta.1"});
  collect::Job job;
  job.store = &store;
  job.device = {.type = "server", .vendor = "Dell", .model = "R750", .serial = "S1"};
  ASSERT_TRUE(job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.dat",
                       [](base::Writer& w) { return w.Write(std::string(1000, 'z')); })
                  .ok());

  // Without --format and --to the command takes its defaults: both formats, in the report folder
  // inside the output folder.
  auto r = Report({"--out", out.path(), "--customer", "某某医院"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A vendor's package alone says nothing of the hardware: unknown.
  EXPECT_TRUE(r.out.starts_with("巡检报告：1 台设备（未知 1 台）\n")) << r.out;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(base::FsPath(out.Join("巡检报告")))) files.push_back(base::Utf8Path(e.path()));
  // The order of a directory listing is unspecified, so each file is looked up in the output
  // instead of being compared by position.
  ASSERT_EQ(files.size(), 2u) << r.out;
  for (const auto& f : files) {
    EXPECT_NE(r.out.find("已保存 " + f + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(base::BaseName(f).starts_with("巡检报告-某某医院-")) << f;
  }

  // One format into a named file.
  auto one = Report({"--out", out.path(), "--format", "xlsx", "--to", out.Join("r.xlsx"), "--lang", "en"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_TRUE(base::ReadFile(out.Join("r.xlsx")).ok());

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "请用 --out 指定收集结果所在的文件夹\n"},
      {{"--out", out.path(), "--date", "2026-12-18"}, 2, "日期 \"2026-12-18\" 不对，请写成 YYYYMMDD，例如 20261218\n"},
      {{"--out", out.path(), "--date", "20261218", "--since", "20261201"}, 2, "--date 和 --since 只能用一个\n"},
      {{"--out", out.path(), "--format", "pdf"}, 2, "不认识的格式 \"pdf\"：只能是 html 或 xlsx\n"},
      {{"--out", out.path(), "--to", out.Join("x.html")}, 2,
       "--to 是一个文件时只能生成一种格式，请同时用 --format 选 html 或 xlsx\n"},
      {{"--out", out.path(), "--customer", "没有这个客户"}, 1, "没有符合条件的收集结果\n"},
  };
  for (const auto& c : cases) {
    auto e = Report(c.args);
    EXPECT_EQ(e.exit_code, c.code) << e.err;
    EXPECT_EQ(e.err, c.err);
  }
}

}  // namespace
}  // namespace kestrov::cmd
