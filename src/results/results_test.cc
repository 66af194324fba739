#include "results/results.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/text.h"
#include "collect/collect.h"
#include "testing/tempdir.h"

namespace kestrov::results {
namespace {

namespace fs = std::filesystem;

std::string Sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class ResultsTest : public ::testing::Test {
 protected:
  // A result folder made by the real Save.
  std::string Collect(const std::string& customer, const std::string& serial, const std::string& file,
                      const std::string& batch, base::SysTime t, std::string content = std::string(5000, 'x')) {
    collect::Store store(out.path(), customer, {"Kestrovan Center", "0.1.0-beta.1"}, batch, [t] { return t; });
    collect::Job job;
    job.store = &store;
    job.device = {.vendor = "Dell", .model = "R750", .serial = serial};
    auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, file,
                      [content](base::Writer& w) { return w.Write(content); }, {{"notes.txt", "n"}});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->dir : "";
  }
  std::string Rel(const std::string& dir) { return fs::path(dir).lexically_relative(out.path()).string(); }
  testing::TempDir out;
  base::SysTime t1 = *base::ParseRFC3339("2026-12-01T10:00:00Z");
  base::SysTime t2 = *base::ParseRFC3339("2026-12-02T10:00:00Z");
};

TEST_F(ResultsTest, ScanFindsResultFoldersAndTheirProblems) {
  EXPECT_TRUE(Scan(out.Join("nowhere"))->empty());
  std::string a = Collect("C", "A1", "a.bin", "b1", t1);
  std::string b = Collect("C", "B1", "b.bin", "b1", t2);
  std::string c = Collect("C", "C1", "c.bin", "b1", t2);
  fs::remove(c + "/c.bin");
  std::ofstream(a + "/a.bin", std::ios::app) << "grown";
  // Not walked, or too deep, or foreign.
  fs::create_directories(out.Join("离线上传包/x/y"));
  std::ofstream(out.Join("离线上传包/x/y/manifest.json")) << "{}";
  fs::create_directories(out.Join(".cache/x"));
  std::ofstream(out.Join(".cache/x/manifest.json")) << "{}";
  fs::create_directories(out.Join("d1/d2/d3/d4"));
  std::ofstream(out.Join("d1/d2/d3/d4/manifest.json")) << "{}";
  fs::create_directories(out.Join("other/foreign"));
  std::ofstream(out.Join("other/foreign/manifest.json")) << R"({"schema":"acme.manifest/1"})";
  fs::create_directories(out.Join("other/v2"));
  std::ofstream(out.Join("other/v2/manifest.json")) << R"({"schema":"kestrov.manifest/2","collected_at":"2000","files":[]})";
  auto entries = Scan(out.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> seen;
  for (const auto& e : *entries) seen.push_back(e.dir + "|" + e.problem);
  std::string date1 = base::LocalYYYYMMDD(t1), date2 = base::LocalYYYYMMDD(t2);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      Rel(b) + "|",
                      Rel(c) + "|文件 c.bin 不存在",
                      Rel(a) + "|文件 a.bin 的大小与记录不符",
                      "other/v2|manifest.json 里没有文件",
                      "other/foreign|manifest.json 无法读取",
                  }));
  const Entry& missing = (*entries)[1];
  EXPECT_TRUE(missing.files[0].missing);
  EXPECT_FALSE(missing.files[0].size_ok);
  EXPECT_TRUE(missing.files[1].size_ok);
  EXPECT_EQ(missing.size, 5001);
}

TEST(SafeNameTest, Table) {
  EXPECT_EQ(safeName("sub/dir/log.tar.gz"), "log.tar.gz");
  EXPECT_EQ(safeName("../../x"), "x");
  EXPECT_EQ(safeName("plain.zip"), "plain.zip");
  EXPECT_TRUE(Within("/out", "/out"));
  EXPECT_TRUE(Within("/out", "/out/a/b"));
  EXPECT_FALSE(Within("/out", "/out/../other"));
  EXPECT_FALSE(Within("/out", "/outside"));
  EXPECT_EQ(safePart(" a/b:c d "), "a-b-c-d");
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "院";
  EXPECT_EQ(base::RuneCount(safePart(sixty)), 40u);
  EXPECT_EQ(safePart("..x.."), "x");
}

TEST_F(ResultsTest, BuildsAVerifiablePackage) {
  testing::TempDir src;
  std::ofstream(src.Join("log.txt")) << std::string(5000, 'x');
  Sh("tar -czf " + src.Join("tsr.tar.gz") + " -C " + src.path() + " log.txt");
  std::string targz = *base::ReadFile(src.Join("tsr.tar.gz"));
  std::string a = Collect("某某 医院", "A1", "tsr.tar.gz", "batch-1", t1, targz);
  std::string b = Collect("某某 医院", "B1", "tsr.dat", "batch-1", t2);
  auto now = *base::ParseRFC3339("2026-12-15T02:04:05Z");
  auto r = BuildPackage(out.path(), {Rel(a), Rel(b) + "/"}, "Kestrovan Center", "0.1.0-beta.1", now);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->devices, 2);
  std::string name = fs::path(r->path).filename().string();
  EXPECT_TRUE(name.starts_with("Kestrovan-某某-医院-" + base::LocalYYYYMMDD_HHMM(now) + "-")) << name;
  EXPECT_EQ(fs::path(r->path).parent_path().filename(), "离线上传包");
  EXPECT_EQ(r->size, static_cast<int64_t>(fs::file_size(r->path)));
  EXPECT_EQ(Sh("unzip -tq '" + r->path + "' >/dev/null 2>&1; echo $?"), "0\n");
  std::string verbose = Sh("unzip -v '" + r->path + "'");
  std::string da = fs::path(a).filename().string(), db = fs::path(b).filename().string();
  EXPECT_NE(verbose.find("Stored  "), std::string::npos);
  auto method = [&](const std::string& entry) {
    size_t at = verbose.find(entry + "\n");
    size_t line = verbose.rfind('\n', at);
    return verbose.substr(line + 1, at - line);
  };
  EXPECT_NE(method(da + "/tsr.tar.gz").find("Stored"), std::string::npos) << verbose;
  EXPECT_NE(method(da + "/manifest.json").find("Defl"), std::string::npos) << verbose;
  EXPECT_NE(method("package.json").find("Defl"), std::string::npos) << verbose;
  auto pkg = *base::ParseOrderedJson(Sh("unzip -p '" + r->path + "' package.json"));
  EXPECT_EQ(pkg["schema"], "kestrov.package/1");
  EXPECT_EQ(pkg["customer"], "某某 医院");
  EXPECT_EQ(pkg["batch_ids"], base::OrderedJson::parse(R"(["batch-1"])"));
  EXPECT_EQ(pkg["devices"][0]["dir"], da);
  EXPECT_EQ(pkg["devices"][0]["log_type"], "dell.idrac.tsr");
  EXPECT_EQ(pkg["devices"][0]["files"][0]["role"], "manifest");
  EXPECT_EQ(pkg["devices"][0]["files"][1]["name"], "tsr.tar.gz");
  EXPECT_EQ(pkg["devices"][0]["files"][1]["sha256"], base::Sha256Hex(targz));
  std::string order = Sh("unzip -Z1 '" + r->path + "'");
  EXPECT_TRUE(order.starts_with(da + "/manifest.json\n" + da + "/tsr.tar.gz\n" + da + "/notes.txt\n")) << order;
  EXPECT_TRUE(order.ends_with("package.json\n")) << order;  // last
}

TEST_F(ResultsTest, RefusedSelections) {
  std::string a = Collect("ACME", "A1", "x.dat", "", t1);
  std::string b = Collect("acme", "B1", "x.dat", "", t2);
  auto build = [&](std::vector<std::string> sel) {
    return BuildPackage(out.path(), sel, "Kestrovan Center", "v", t2);
  };
  EXPECT_EQ(build({}).error().Text(), "请先选择要打包的结果");
  EXPECT_EQ(build({"../other"}).error().Text(), "\"../other\" 不在保存位置里");
  EXPECT_EQ(build({"."}).error().Text(), "\".\" 不在保存位置里");
  EXPECT_EQ(build({Rel(a), Rel(b)}).error().Text(), "一个离线上传包只能包含一个客户的结果，请按客户分开打包");
  // The same device collected on two days: folders named alike.
  fs::create_directories(out.Join("ACME/20990101"));
  fs::copy(a, out.Join("ACME/20990101/" + fs::path(a).filename().string()), fs::copy_options::recursive);
  EXPECT_EQ(build({Rel(a), "ACME/20990101/" + fs::path(a).filename().string()}).error().Text(),
            "选中的结果里有两个同名文件夹 " + fs::path(a).filename().string() + "，请分开打包");
  // One byte changed after collection: the digest check fails and nothing is left.
  std::fstream f(a + "/x.dat", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(10);
  f.put('y');
  f.close();
  auto tampered = build({Rel(a)});
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().Text(),
            fs::path(a).filename().string() + "/x.dat 的 SHA-256 与收集时记录的不一致，文件可能已损坏或被修改");
  EXPECT_TRUE(fs::is_empty(out.Join("离线上传包")));
}

}  // namespace
}  // namespace kestrov::results
