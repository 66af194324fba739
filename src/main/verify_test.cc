// The verify command as a user runs it, on packages built by the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "collect/collect.h"
#include "results/results.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::cmd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture, and with it an empty output folder and a serial counter starting
// at 0.
class VerifyCommandTest : public ::testing::Test {
 protected:
  // Saves one result and packs it, returning the path of the zip. The counter gives each call a
  // new serial, S1 and then S2, so a second package in the same test is for another device.
  std::string Package(const std::string& customer) {
    collect::Store store(out.path(), customer, {"Kestrovan Center", "0.1.0-beta.1"});
    collect::Job job;
    job.store = &store;
    job.device = {.vendor = "Dell", .model = "R750", .serial = "S" + std::to_string(++n)};
    // The long run of one letter is what DamagedAndForeignFiles later searches for in the bytes of
    // the zip.
    auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.dat",
                      [](base::Writer& w) { return w.Write(std::string(100000, 'z')); });
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // The selection is given relative to the output folder, so the folder of the saved result is
    // converted first.
    auto p = results::BuildPackage(out.path(), {fs::path(r->dir).lexically_relative(out.path()).string()},
                                   "Kestrovan Center", "0.1.0-beta.1", std::chrono::system_clock::now());
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p->path;
  }
  testing::ProcessResult Verify(std::vector<std::string> args) {
    args.insert(args.begin(), "verify");
    return testing::RunProcess(KESTROV_EXE, args);
  }
  testing::TempDir out;
  int n = 0;
};

TEST_F(VerifyCommandTest, GoodPackageTextAndJSON) {
  std::string pkg = Package("某某医院");
  auto r = Verify({pkg});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("离线上传包没有问题：1 台设备，客户“某某医院”，打包时间 ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  dell.idrac.tsr\n")) << r.out;
  auto j = Verify({pkg, "-json"});  // the option after the path
  EXPECT_EQ(j.exit_code, 0);
  auto doc = *base::ParseOrderedJson(j.out);
  EXPECT_EQ(doc["result"], "ok");
  EXPECT_EQ(doc["prefix"], "");
  EXPECT_EQ(doc["package"]["customer"], "某某医院");
  EXPECT_EQ(doc["problems"], base::OrderedJson::array());
  // A package without a customer is still valid; only the wording of the summary changes.
  EXPECT_TRUE(Verify({Package("")}).out.find("没有填客户") != std::string::npos);
}

TEST_F(VerifyCommandTest, DamagedAndForeignFiles) {
  std::string pkg = Package("C");
  std::string data = *base::ReadFile(pkg);
  // The run can be found only if the package stores this file uncompressed, so the assertion also
  // guards that condition.
  size_t at = data.find(std::string(1000, 'z'));
  ASSERT_NE(at, std::string::npos);
  // One byte is replaced in place, well inside the run. Sizes and the structure of the zip stay
  // the same, so a checksum mismatch is the one problem expected.
  data[at + 500] = 'y';
  // The temporary stream is closed at the end of the statement, so the copy is complete on disk
  // before the program reads it.
  std::ofstream(out.Join("copy.zip"), std::ios::binary) << data;
  auto bad = Verify({out.Join("copy.zip")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.out.starts_with("发现 1 个问题：\n  - ")) << bad.out;
  EXPECT_TRUE(bad.out.ends_with("\n\n有问题的设备网站不会接收。可以回到收集结果里重新打包；文件本身损坏时需要重新收集。\n"));
  auto bad_json = *base::ParseJson(Verify({"--json", out.Join("copy.zip")}).out);
  EXPECT_EQ(bad_json["result"], "problems");
  EXPECT_EQ(bad_json["problems"][0]["code"], "checksum_mismatch");

  std::ofstream(out.Join("notes.zip")) << "not a zip at all";
  auto text = Verify({"-json", out.Join("notes.zip")});
  EXPECT_EQ(text.exit_code, 1);
  auto tj = *base::ParseOrderedJson(text.out);
  // For a file that cannot be checked the document has just result and message, and none of the
  // package fields.
  EXPECT_EQ(tj.size(), 2u);
  EXPECT_EQ(tj["result"], "not_zip");
  EXPECT_TRUE(tj["message"].get<std::string>().starts_with("不是完整的 zip 文件："));

  // A genuine zip that lacks package.json, to tell "no package" from "no zip". It is made by a
  // shell command, so the zip tool must be installed where the test runs.
  ASSERT_EQ(std::system(("cd " + out.path() + " && echo img > a.jpg && zip -q photos.zip a.jpg").c_str()), 0);
  auto photos = Verify({out.Join("photos.zip")});
  EXPECT_EQ(photos.exit_code, 1);
  EXPECT_EQ(photos.out, "不是 Kestrovan 离线上传包（找不到 package.json）\n");
}

// A file that cannot be opened names the reason, not a zip problem.
TEST_F(VerifyCommandTest, FilesThatCannotBeOpened) {
  // Both paths fail on opening, so the message is expected on stderr while stdout stays empty.
  struct Case {
    std::string path, reason;
  } cases[] = {
      {out.Join("absent.zip"), "文件或文件夹不存在"},
      {out.path(), "这是一个文件夹，不是文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Verify({c.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "无法打开 " + c.path + "：" + c.reason + "\n");
  }
}

TEST_F(VerifyCommandTest, Usage) {
  const std::string hint = "请指定一个离线上传包，例如：kestrovan-center verify Kestrovan-示例客户-20261120-1430-5d0c8e1a.zip\n";
  auto none = Verify({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, hint);
  // The option stands between two paths, so this checks that parsing goes on after the first.
  // Neither file exists: the count is refused before anything is opened.
  auto two = Verify({"a.zip", "-json", "b.zip"});
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(two.err, hint);
  // Help is printed to stderr like other usage text, but counts as success.
  auto help = Verify({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.err.starts_with("用法：kestrovan-center verify [选项] <离线上传包.zip>\n"));
  EXPECT_EQ(Verify({"-bogus", "a.zip"}).exit_code, 2);
}

}  // namespace
}  // namespace kestrov::cmd
