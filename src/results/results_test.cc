/*
 * Tests scanning, naming and packaging of result folders against real files on disk. The fixture
 * writes folders through Store and Job, and the tests then damage them, link them elsewhere or
 * edit their manifests before calling Scan, readEntry or BuildPackage. Built packages are read
 * back with unzip, python3 and a central-directory reader, and in one test with VerifyPackage.
 * Each fixture test starts with a fresh output folder, so the expected messages and orders depend
 * only on what that test put there.
 */
#include "results/results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/text.h"
#include "collect/collect.h"
#include "results/verify.h"
#include "testing/linux_tools.h"
#include "testing/tempdir.h"
#include "testing/zipdir.h"

namespace kestrov::results {
namespace {

namespace fs = std::filesystem;

// Gives back standard output only. The exit status from pclose is dropped, so a caller that needs
// it has the command echo $?. If popen fails the result is empty, as it is for every call on
// Windows.
std::string Sh(const std::string& cmd) {
#ifdef _WIN32
  (void)cmd;
  return "";
#else
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
#endif
}

class ResultsTest : public ::testing::Test {
 protected:
  // A result folder made by the real Save.
  std::string Collect(const std::string& customer, const std::string& serial, const std::string& file,
                      const std::string& batch, base::SysTime t, std::string content = std::string(5000, 'x'),
                      std::string model = "R750") {
    // The clock passed in returns t every time, so the caller decides the collection time and with
    // it the place of the folder in a scan.
    collect::Store store(out.path(), customer, {"Kestrovan Center", "0.1.0-beta.1"}, batch, [t] { return t; });
    collect::Job job;
    job.store = &store;
    job.device = {.vendor = "Dell", .model = model, .serial = serial};
    // The manifest lists the collected file as files[0] and the one-byte notes.txt as files[1];
    // several tests index those positions directly.
    auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, file,
                      [content](base::Writer& w) { return w.Write(content); }, {{"notes.txt", "n"}});
    // A fatal ASSERT_ macro cannot be used in a function that returns a value, so a failed save is
    // recorded here and the caller receives an empty path.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->dir : "";
  }
  // "/"-separated and in UTF-8 on every system, as the program names them.
  std::string Rel(const std::string& dir) {
    // lexically_relative compares the path texts and does not touch the disk, so links stay
    // unresolved and dir must start with the same spelling as out.path().
    std::string rel = base::Utf8Path(base::FsPath(dir).lexically_relative(base::FsPath(out.path())));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
  }
  testing::TempDir out;
  base::SysTime t1 = *base::ParseRFC3339("2026-12-01T10:00:00Z");
  base::SysTime t2 = *base::ParseRFC3339("2026-12-02T10:00:00Z");
};

TEST_F(ResultsTest, ScanFindsResultFoldersAndTheirProblems) {
  // A folder that does not exist scans as an empty list and not as an error; dereferencing a
  // failed result would break here.
  EXPECT_TRUE(Scan(out.Join("nowhere"))->empty());
  std::string a = Collect("C", "A1", "a.bin", "b1", t1);
  std::string b = Collect("C", "B1", "b.bin", "b1", t2);
  std::string c = Collect("C", "C1", "c.bin", "b1", t2);
  fs::remove(c + "/c.bin");
  // Five bytes are appended, so the file has 5005 bytes while the manifest records 5000.
  std::ofstream(a + "/a.bin", std::ios::app) << "grown";
  // Not walked, or too deep, or foreign.
  fs::create_directories(base::FsPath(out.Join("离线上传包/x/y")));
  ASSERT_FALSE(base::WriteFileMode(out.Join("离线上传包/x/y/manifest.json"), "{}", 0644));
  fs::create_directories(out.Join(".cache/x"));
  std::ofstream(out.Join(".cache/x/manifest.json")) << "{}";
  fs::create_directories(out.Join("d1/d2/d3/d4"));
  std::ofstream(out.Join("d1/d2/d3/d4/manifest.json")) << "{}";
  fs::create_directories(out.Join("other/foreign"));
  // A schema of another family does not hide the folder: it is listed below with a problem.
  std::ofstream(out.Join("other/foreign/manifest.json")) << R"({"schema":"acme.manifest/1"})";
  fs::create_directories(out.Join("other/v2"));
  // Scan reports this folder for its empty file list and not for its version number, whereas the
  // verifier turns such a version away by its schema.
  std::ofstream(out.Join("other/v2/manifest.json")) << R"({"schema":"kestrov.manifest/2","collected_at":"2000","files":[]})";
  auto entries = Scan(out.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> seen;
  for (const auto& e : *entries) seen.push_back(e.dir + "|" + e.problem);
  std::string date1 = base::LocalYYYYMMDD(t1), date2 = base::LocalYYYYMMDD(t2);
  // Newest first: the two t2 folders, then t1, then the entry collected in "2000", and the
  // unreadable manifest last. Folders of the same time follow in path order, B1 before C1.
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
  // The total is taken from the manifest, 5000 for the deleted c.bin plus 1 for notes.txt, so a
  // missing file still counts.
  EXPECT_EQ(missing.size, 5001);
}

TEST(SafeNameTest, Table) {
  EXPECT_EQ(safeName("sub/dir/log.tar.gz"), "log.tar.gz");
  EXPECT_EQ(safeName("../../x"), "x");
  EXPECT_EQ(safeName("plain.zip"), "plain.zip");
  EXPECT_TRUE(Within("/out", "/out"));
  EXPECT_TRUE(Within("/out", "/out/a/b"));
  // The ".." is folded before comparing, which makes this path /other. The next case shows that a
  // shared text prefix is not enough: the match must end at a separator.
  EXPECT_FALSE(Within("/out", "/out/../other"));
  EXPECT_FALSE(Within("/out", "/outside"));
  // Outer spaces are trimmed, while the slash, the colon and the inner space each become a hyphen.
  EXPECT_EQ(safePart(" a/b:c d "), "a-b-c-d");
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "院";
  // The limit counts characters and not bytes: sixty characters of three bytes each are cut to 40,
  // or 120 bytes, without splitting one.
  EXPECT_EQ(base::RuneCount(safePart(sixty)), 40u);
  EXPECT_EQ(safePart("..x.."), "x");
}

TEST_F(ResultsTest, BuildsAVerifiablePackage) {
  KESTROV_NEEDS_LINUX_TOOLS();
  testing::TempDir src;
  std::ofstream(src.Join("log.txt")) << std::string(5000, 'x');
  // A real gzip archive goes in, so the check for "Stored" further down covers data that is
  // already compressed.
  Sh("tar -czf " + src.Join("tsr.tar.gz") + " -C " + src.path() + " log.txt");
  std::string targz = *base::ReadFile(src.Join("tsr.tar.gz"));
  const std::string batch = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string a = Collect("某某 医院", "A1", "tsr.tar.gz", batch, t1, targz);
  std::string b = Collect("某某 医院", "B1", "tsr.dat", batch, t2);
  auto now = *base::ParseRFC3339("2026-12-15T02:04:05Z");
  // The second selection ends in a slash and must still be taken as the same folder.
  auto r = BuildPackage(out.path(), {Rel(a), Rel(b) + "/"}, "Kestrovan Center", "0.1.0-beta.1", now);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->devices, 2);
  std::string name = fs::path(r->path).filename().string();
  // The space in the customer name becomes a hyphen in the file name, while package.json keeps the
  // customer as it was entered.
  EXPECT_TRUE(name.starts_with("Kestrovan-某某-医院-" + base::LocalYYYYMMDD_HHMM(now) + "-")) << name;
  EXPECT_EQ(fs::path(r->path).parent_path().filename(), "离线上传包");
  EXPECT_EQ(r->size, static_cast<int64_t>(fs::file_size(r->path)));
  // unzip -t reads each entry and compares its CRC; the echoed exit code 0 means that none failed.
  EXPECT_EQ(Sh("unzip -tq '" + r->path + "' >/dev/null 2>&1; echo $?"), "0\n");
  std::string verbose = Sh("unzip -v '" + r->path + "'");
  std::string da = fs::path(a).filename().string(), db = fs::path(b).filename().string();
  EXPECT_NE(verbose.find("Stored  "), std::string::npos);
  // Returns the line of the unzip -v table that ends with the given name, by finding the name and
  // going back to the line break before it. The compression method stands in that line.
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
  EXPECT_EQ(pkg["batch_ids"], base::OrderedJson::array({batch}));
  EXPECT_EQ(pkg["devices"][0]["dir"], da);
  EXPECT_EQ(pkg["devices"][0]["log_type"], "dell.idrac.tsr");
  // The package lists the manifest itself first, so the collected file is files[1] here although
  // it is files[0] in the folder's own manifest.
  EXPECT_EQ(pkg["devices"][0]["files"][0]["role"], "manifest");
  EXPECT_EQ(pkg["devices"][0]["files"][1]["name"], "tsr.tar.gz");
  EXPECT_EQ(pkg["devices"][0]["files"][1]["sha256"], base::Sha256Hex(targz));
  std::string order = Sh("unzip -Z1 '" + r->path + "'");
  EXPECT_TRUE(order.starts_with(da + "/manifest.json\n" + da + "/tsr.tar.gz\n" + da + "/notes.txt\n")) << order;
  EXPECT_TRUE(order.ends_with("package.json\n")) << order;  // last
}

TEST_F(ResultsTest, RefusedSelections) {
  std::string a = Collect("ACME", "A1", "x.dat", "", t1);
  // The names differ only in case and still count as two customers when packed together.
  std::string b = Collect("acme", "B1", "x.dat", "", t2);
  auto build = [&](std::vector<std::string> sel) {
    return BuildPackage(out.path(), sel, "Kestrovan Center", "v", t2);
  };
  EXPECT_EQ(build({}).error().Text(), "请先选择要打包的结果");
  EXPECT_EQ(build({"../other"}).error().Text(), "\"../other\" 不在保存位置里");
  // The output folder itself is refused as a selection, even though Within treats a folder as
  // lying inside itself.
  EXPECT_EQ(build({"."}).error().Text(), "\".\" 不在保存位置里");
  EXPECT_EQ(build({Rel(a), Rel(b)}).error().Text(), "一个离线上传包只能包含一个客户的结果，请按客户分开打包");
  // The same device collected on two days: folders named alike.
  fs::create_directories(out.Join("ACME/20990101"));
  // The copy keeps its last path component, and that alone names the folder inside a package, so
  // the two would collide there.
  fs::copy(a, out.Join("ACME/20990101/" + fs::path(a).filename().string()), fs::copy_options::recursive);
  EXPECT_EQ(build({Rel(a), "ACME/20990101/" + fs::path(a).filename().string()}).error().Text(),
            "选中的结果里有两个同名文件夹 " + fs::path(a).filename().string() + "，请分开打包");
  // One byte changed after collection: the digest check fails and nothing is left.
  std::fstream f(a + "/x.dat", std::ios::in | std::ios::out | std::ios::binary);
  // An x is overwritten by a y at offset 10. The length stays 5000, so the size check passes and
  // only the digest can tell.
  f.seekp(10);
  f.put('y');
  f.close();
  auto tampered = build({Rel(a)});
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().Text(),
            fs::path(a).filename().string() + "/x.dat 的 SHA-256 与收集时记录的不一致，文件可能已损坏或被修改");
  // fs::is_empty fails on a path that does not exist, so this also requires that the package
  // folder was created.
  EXPECT_TRUE(fs::is_empty(base::FsPath(out.Join("离线上传包"))));
}

// Other programs must read the names as written: the entries carry the zip
// UTF-8 flag, and our verifier accepts what we build. Names beyond Latin-1
// once crashed the Windows program's zip writer.
TEST_F(ResultsTest, NonASCIINamesAreMarkedUTF8) {
  std::string a = Collect("医院", "A1", "日志_ログ_😀.dat", "", t1, std::string(5000, 'x'), "机架式");
  auto r = BuildPackage(out.path(), {Rel(a)}, "Kestrovan Center", "v", t2);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string folder = base::Utf8Path(fs::path(base::FsPath(a)).filename());
  // Without the non-Latin model in the folder name, the flag on manifest.json and notes.txt below
  // would have nothing to show.
  ASSERT_NE(folder.find("机架式"), std::string::npos) << folder;
  auto bytes = base::ReadFile(r->path);
  ASSERT_TRUE(bytes.ok());
  std::vector<std::string> flagged;
  for (const auto& e : testing::ZipCentralDirectory(*bytes)) {
    if (e.utf8()) flagged.push_back(e.name);
  }
  // The plain ASCII package.json is absent from this list: the flag is set only on entries whose
  // full path needs it.
  EXPECT_EQ(flagged, (std::vector<std::string>{folder + "/manifest.json", folder + "/日志_ログ_😀.dat",
                                               folder + "/notes.txt"}));
  // The folder was collected with an empty batch argument, yet the verifier requires a well-formed
  // batch_id, so Save must have filled one in.
  auto v = VerifyPackage(r->path);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_TRUE(v->OK()) << v->problems[0].message;
#ifndef _WIN32
  std::string listed = Sh("python3 -c \"import sys, zipfile\n"
                          "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.flag_bits & 0x800)\" '" +
                          r->path + "'");
  // 0x800 is bit 11 of the zip entry flags, which marks a UTF-8 name; Python prints it as 2048
  // when set.
  EXPECT_NE(listed.find(folder + "/日志_ログ_😀.dat 2048\n"), std::string::npos) << listed;
#endif
}

// A result folder the receiving side would reject never leaves the machine.
TEST_F(ResultsTest, RefusesFoldersTheVerifierWouldReject) {
  KESTROV_NEEDS_LINUX_TOOLS();
  // Some edits change the disk as well, so that only the intended rule fails: the colon case
  // renames the file to match, and the zero-size case empties notes.txt. In the case of two names
  // alike, sub/x.dat and x.dat share the last component x.dat.
  struct Case {
    const char* name;
    std::string edit;  // Python on the manifest dict m of the result folder d
    // Expected after the folder's relative path and a full-width colon.
    std::string want;
  } cases[] = {
      {"no digest", "del m['files'][0]['sha256']", "manifest.json：files[0].sha256 缺失"},
      {"no batch", "m['batch_id'] = ''", "manifest.json：batch_id 格式不对"},
      {"bad log type", "m['log']['type'] = 'Dell TSR'", "manifest.json：log.type 格式不对"},
      {"colon in a name", "m['files'][0]['name'] = 'a:b.dat'; os.rename(d + '/x.dat', d + '/a:b.dat')",
       "文件名 \"a:b.dat\" 不能放进离线上传包"},
      {"two names alike", "m['files'].append(dict(m['files'][0])); m['files'][-1]['name'] = 'sub/x.dat'",
       "manifest.json 里的文件 x.dat 重复"},
      {"zero size", "m['files'][1]['size'] = 0; open(d + '/notes.txt', 'w').close()",
       "manifest.json：files[1].size 不能是 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new customer and serial per case, C0 and S0, then C1 and S1, keep one edit from reaching
    // the next case.
    std::string a = Collect("C" + std::to_string(n), "S" + std::to_string(n), "x.dat", "", t1);
    ++n;
    Sh("python3 -c \"import json, os, sys\nd = sys.argv[1]\np = d + '/manifest.json'\nm = json.load(open(p))\n" + c.edit +
       "\njson.dump(m, open(p, 'w'))\" '" + a + "'");
    auto r = BuildPackage(out.path(), {Rel(a)}, "Kestrovan Center", "v", t2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), Rel(a) + "：" + c.want);
  }
}

// Links inside the output folder that lead out of it are not followed.
TEST_F(ResultsTest, LinksOutOfTheOutputFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  testing::TempDir elsewhere;
  std::string a = Collect("C", "A1", "x.dat", "", t1);
  // A whole result folder outside, linked in.
  fs::create_directories(out.Join("C/20991231"));
  // After the move the link is the only way to the folder from inside, so an empty scan proves
  // that it was not followed.
  fs::rename(a, elsewhere.Join("dev"));
  fs::create_directory_symlink(elsewhere.Join("dev"), out.Join("C/20991231/dev"));
  auto scanned = Scan(out.path());
  ASSERT_TRUE(scanned.ok());
  EXPECT_TRUE(scanned->empty());
  EXPECT_EQ(BuildPackage(out.path(), {"C/20991231/dev"}, "Kestrovan Center", "v", t2).error().Text(),
            "\"C/20991231/dev\" 不在保存位置里");
  // A collected file replaced by a link to a file outside.
  std::string b = Collect("C", "B1", "x.dat", "", t2);
  fs::copy_file(b + "/x.dat", elsewhere.Join("x.dat"));
  fs::remove(b + "/x.dat");
  fs::create_symlink(elsewhere.Join("x.dat"), b + "/x.dat");
  // A link that leads out is reported with the same text as a deleted file.
  Entry e = readEntry(out.path(), b);
  EXPECT_EQ(e.problem, "文件 x.dat 不存在");
  EXPECT_FALSE(BuildPackage(out.path(), {Rel(b)}, "Kestrovan Center", "v", t2).ok());
  // Links that stay inside are fine.
  fs::remove(b + "/x.dat");
  // The target lies outside the result folder but inside the output folder, and it holds the same
  // bytes, so size and digest still match.
  fs::copy_file(elsewhere.Join("x.dat"), out.Join("C/kept.dat"));
  fs::create_symlink(out.Join("C/kept.dat"), b + "/x.dat");
  EXPECT_TRUE(BuildPackage(out.path(), {Rel(b)}, "Kestrovan Center", "v", t2).ok());
}

}  // namespace
}  // namespace kestrov::results
