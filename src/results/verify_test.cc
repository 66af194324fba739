/*
 * Builds upload packages as zip files, runs VerifyPackage on them and compares the problems it
 * reports. Good supplies the Python body of a correct package, Zip wraps that in a script and runs
 * it, and Codes flattens the resulting problems into strings. A case departs from the good package
 * by changing its dictionaries before the manifest is serialised, or by replacing the statements
 * that write the entries. The strict readers are also called directly with JSON text, without an
 * archive.
 */
#include "results/verify.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "base/fs.h"
#include "base/io.h"
#include "testing/linux_tools.h"
#include "testing/tempdir.h"

namespace kestrov::results {
namespace {

// Packages are written with Python's zipfile so that each case can shape
// exactly the archive it needs.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTROV_NEEDS_LINUX_TOOLS(); }
  // files: name → content; package: package.json text (made from the files
  // when empty).
  std::string Zip(const std::string& name, const std::string& python_body) {
    std::string script = dir.Join(name + ".py");
    // The stream is a temporary, so the script is flushed and closed when this statement ends,
    // before python3 opens it. The appended z.close() writes the zip's central directory.
    std::ofstream(script) << "import zipfile, json, hashlib\n"
                             "def h(b): return hashlib.sha256(b).hexdigest()\n"
                             "z = zipfile.ZipFile('" + dir.Join(name) + "', 'w')\n" + python_body + "z.close()\n";
    // The path reaches the shell unquoted, so name must hold no spaces. A Python exception gives a
    // non-zero status and fails the test here; -W ignore silences zipfile's warning about entries
    // written twice.
    EXPECT_EQ(std::system(("python3 -W ignore " + script).c_str()), 0);
    return dir.Join(name);
  }
  // A good package's Python body; `edit` runs before writing.
  static std::string Good(const std::string& edit = "", const std::string& write = "") {
    // The order of the pieces matters. edit runs before mtext is made, so a changed manifest still
    // matches the size and digest listed for it; dev does not exist yet at that point. write runs
    // after dev was appended, and since Python appends a reference, changing dev there also
    // changes pkg. A given write replaces all three writestr calls, so it must write package.json
    // itself.
    return R"(
main = b'x' * 5000
manifest = {"schema": "kestrov.manifest/1", "tool": {"name": "Kestrovan Center", "version": "0.1.0-beta.1"},
  "collected_at": "2026-12-01T10:00:00+08:00", "customer": "C", "batch_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "device": {"type": "server", "vendor": "Dell", "model": "R750", "serial": "A1", "controller": {"type": "iDRAC", "firmware": "7"}},
  "log": {"type": "dell.idrac.tsr", "method": "redfish-oem"},
  "files": [{"name": "tsr.zip", "size": len(main), "sha256": h(main), "role": "main"}],
  "redaction": {"applied": False}}
pkg = {"schema": "kestrov.package/1", "package_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "created_at": "2026-12-15T10:04:05+08:00", "tool": {"name": "Kestrovan Center", "version": "0.1.0-beta.1"},
  "customer": "C", "batch_ids": ["0f8fad5b-d9cb-469f-a165-70867728950e"], "devices": []}
)" + edit + R"(
mtext = json.dumps(manifest, indent=2).encode()
dev = {"dir": "dev1", "log_type": "dell.idrac.tsr", "files": [
  {"name": "manifest.json", "size": len(mtext), "sha256": h(mtext), "role": "manifest"},
  {"name": "tsr.zip", "size": len(main), "sha256": h(main), "role": "main"}]}
pkg["devices"].append(dev)
)" + (write.empty() ? std::string(R"(
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip', main)
z.writestr('package.json', json.dumps(pkg, indent=2))
)")
                         : write);
  }
  // Keeps the order of the problems, so comparing whole vectors also checks the order of
  // reporting.
  std::vector<std::string> Codes(const Verification& v) {
    std::vector<std::string> out;
    for (const auto& p : v.problems) out.push_back(p.code + "|" + p.path + "|" + p.message);
    return out;
  }
  testing::TempDir dir;
};

TEST_F(VerifyTest, GoodPackagesAndPrefixes) {
  auto v = VerifyPackage(Zip("good.zip", Good()));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // gtest evaluates the streamed text only when the check fails, so [0] is not reached on an empty
  // list.
  EXPECT_TRUE(v->OK()) << Codes(*v)[0];
  EXPECT_EQ(v->prefix, "");
  ASSERT_TRUE(v->package);
  // package.json still names the folder dev1: listed paths are resolved against the prefix, so
  // dev1/tsr.zip is looked up as pkg/dev1/tsr.zip.
  auto nested = VerifyPackage(Zip("nested.zip", Good("", R"(
z.writestr('pkg/dev1/manifest.json', mtext)
z.writestr('pkg/dev1/tsr.zip', main)
z.writestr('pkg/package.json', json.dumps(pkg))
)")));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->prefix, "pkg/");
  EXPECT_TRUE(nested->OK());
  // top.txt lies beside pkg/, so the entries share no single top folder. The archive is refused as
  // a whole, and the absent tsr.zip is not reported as a problem.
  auto stray = VerifyPackage(Zip("stray.zip", Good("", R"(
z.writestr('pkg/dev1/manifest.json', mtext)
z.writestr('pkg/package.json', json.dumps(pkg))
z.writestr('top.txt', b'x')
)")));
  EXPECT_TRUE(base::Is(stray.error(), ErrNotPackage()));
  auto photos = VerifyPackage(Zip("photos.zip", "z.writestr('a.jpg', b'jpg')\n"));
  EXPECT_TRUE(base::Is(photos.error(), ErrNotPackage()));
  std::ofstream(dir.Join("text.zip")) << "just text";
  auto text = VerifyPackage(dir.Join("text.zip"));
  EXPECT_TRUE(base::Is(text.error(), ErrNotZip()));
  EXPECT_TRUE(text.error().Text().starts_with("不是完整的 zip 文件：")) << text.error().Text();
  auto legacy = VerifyPackage(Zip("legacy.zip", Good("pkg['schema'] = 'pemblor.package/1'\n")));
  EXPECT_TRUE(legacy->OK());
}

TEST_F(VerifyTest, PackageJSONProblemsStopTheChecks) {
  struct Case {
    const char* name;
    std::string edit;
    std::string problem;
  } cases[] = {
      {"newer", "pkg['schema'] = 'kestrov.package/2'\n",
       "schema_unsupported|package.json|格式版本 kestrov.package/2 比这个程序支持的 kestrov.package/1 新，请升级"},
      {"number schema", "pkg['schema'] = 5\n", "package_invalid|package.json|package.json schema 的类型不对"},
      {"foreign schema", "pkg['schema'] = 'acme.package/1'\n",
       "package_invalid|package.json|schema 应为 kestrov.package/1，实际是 \"acme.package/1\""},
      {"no schema", "del pkg['schema']\n", "package_invalid|package.json|schema 缺失"},
      {"bad id", "pkg['package_id'] = 'x'\n", "package_invalid|package.json|package.json 的 package_id 格式不对"},
      {"wrong type", "pkg['customer'] = 7\n", "package_invalid|package.json|package.json customer 的类型不对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = std::string(c.name) + ".zip";
    // The name ends up in an unquoted shell command, so "number schema" becomes number-schema.zip.
    std::replace(file.begin(), file.end(), ' ', '-');
    auto v = VerifyPackage(Zip(file, Good(c.edit)));
    // A bad package.json is a finding, not an error: the result is ok, holds exactly one problem
    // and leaves package unset.
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->problems.size(), 1u);
    EXPECT_EQ(Codes(*v)[0], c.problem);
    EXPECT_FALSE(v->package);
  }
  auto trailing = VerifyPackage(Zip("trailing.zip", Good("", R"(
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip', main)
z.writestr('package.json', json.dumps(pkg) + json.dumps({}))
)")));
  EXPECT_EQ(Codes(*trailing)[0], "package_invalid|package.json|package.json 不是合法的 JSON：后面还有多余的内容");
  // devices is emptied in the write part because Good appends dev after edit has run. No other
  // entry is needed, as checking stops at package.json.
  auto empty = VerifyPackage(Zip("empty.zip", Good("", R"(
pkg['devices'] = []
z.writestr('package.json', json.dumps(pkg))
)")));
  EXPECT_EQ(Codes(*empty)[0], "package_invalid|package.json|package.json 的 devices 不能为空");
  // dev is the same object that pkg already holds, so this edit reaches package.json; files[0] is
  // the manifest.json entry.
  auto negative = VerifyPackage(Zip("neg.zip", Good("", R"(
dev['files'][0]['size'] = -1
z.writestr('package.json', json.dumps(pkg))
)")));
  EXPECT_EQ(Codes(*negative)[0], "package_invalid|package.json|package.json 的 devices[0].files[0].size 不能是负数");
  auto upper = VerifyPackage(Zip("upper.zip", Good("", R"(
dev['files'][1]['sha256'] = h(main).upper()
z.writestr('package.json', json.dumps(pkg))
)")));
  EXPECT_EQ(Codes(*upper)[0], "package_invalid|package.json|package.json 的 devices[0].files[1].sha256 格式不对");
}

TEST_F(VerifyTest, FileProblemsAreCollected) {
  // main[:-1] + b'y' is still 5000 bytes long, so only the digest can tell it apart. The JSON
  // round trip makes dev2 a deep copy, which keeps dev1's entry unchanged. Listing dev2 twice and
  // writing its tsr.zip twice give two different duplicate_path problems.
  std::string body = Good("", R"(
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip', main[:-1] + b'y')
dev2 = json.loads(json.dumps(dev)); dev2['dir'] = 'dev2'
dev2['files'].append({"name": "../evil", "size": 1, "sha256": h(b'e'), "role": "extra"})
dev2['files'].append({"name": "gone.txt", "size": 1, "sha256": h(b'g'), "role": "extra"})
pkg['devices'].append(dev2)
pkg['devices'].append(dev2)
z.writestr('dev2/manifest.json', mtext)
z.writestr('dev2/tsr.zip', main)
z.writestr('dev2/tsr.zip', main)
z.writestr('package.json', json.dumps(pkg))
)");
  auto v = VerifyPackage(Zip("files.zip", body));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // dev1 comes first, then dev2's files, then dev2's manifest comparison, which fails because the
  // manifest lacks the two extra files. The second dev2 adds one problem for the folder and does
  // not repeat those of its files.
  EXPECT_EQ(Codes(*v), (std::vector<std::string>{
                           "checksum_mismatch|dev1/tsr.zip|dev1/tsr.zip 的内容和记录的 SHA-256 不一致，可能在拷贝时损坏或被修改过",
                           "duplicate_path|dev2/tsr.zip|包里有不止一个 dev2/tsr.zip",
                           "path_invalid|dev2/../evil|文件名 \"../evil\" 不安全",
                           "file_missing|dev2/gone.txt|包里没有 dev2/gone.txt",
                           "manifest_mismatch|dev2/manifest.json|dev2/manifest.json 和 package.json 对不上：文件列表（文件名、大小、SHA-256、role）不一致",
                           "duplicate_path|dev2|设备文件夹 dev2 列出了不止一次",
                       }));
}

TEST_F(VerifyTest, ManifestChecks) {
  auto zero = VerifyPackage(Zip("zero.zip", Good("manifest['files'][0]['size'] = 0\n")));
  ASSERT_TRUE(zero.ok());
  // The package lists the real size, so only the manifest's own check fails.
  bool found = false;
  for (const auto& c : Codes(*zero)) found = found || c == "manifest_invalid|dev1/manifest.json|dev1/manifest.json：files[0].size 不能是 0";
  EXPECT_TRUE(found) << Codes(*zero)[0];
  auto other = VerifyPackage(Zip("other.zip", Good("manifest['customer'] = 'D'\n")));
  EXPECT_EQ(Codes(*other), std::vector<std::string>{
                               "manifest_mismatch|dev1/manifest.json|dev1/manifest.json 和 package.json 对不上：customer 是 \"D\"，package.json 里是 \"C\""});
  // The manifest lists tsr.zip, notes.txt; the package lists manifest.json, notes.txt, tsr.zip.
  // They agree because order is ignored and the manifest's own entry does not count as a
  // difference.
  auto reordered = VerifyPackage(Zip("order.zip", Good(R"(
manifest['files'].append({"name": "notes.txt", "size": 1, "sha256": h(b'n'), "role": "extra"})
)", R"(
dev['files'] = [dev['files'][0], {"name": "notes.txt", "size": 1, "sha256": h(b'n'), "role": "extra"}, dev['files'][1]]
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip', main)
z.writestr('dev1/notes.txt', b'n')
z.writestr('package.json', json.dumps(pkg))
)")));
  EXPECT_TRUE(reordered->OK()) << Codes(*reordered)[0];
  auto folder_entry = VerifyPackage(Zip("folder.zip", Good("", R"(
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip/', b'')
z.writestr('package.json', json.dumps(pkg))
)")));
  EXPECT_EQ(Codes(*folder_entry)[0], "file_missing|dev1/tsr.zip|包里没有 dev1/tsr.zip");
}

// Readers match member names ignoring case; a package written that way is
// valid, and every later lookup must use what was read, not the exact key.
TEST_F(VerifyTest, MemberNamesInAnyLetterCase) {
  // cap upper-cases the first letter of each key at every depth, so package_id becomes Package_id.
  // It must precede Good's text because edit already calls it.
  const std::string cap = R"(
def cap(o):
    if isinstance(o, dict): return {k[:1].upper() + k[1:]: cap(v) for k, v in o.items()}
    if isinstance(o, list): return [cap(v) for v in o]
    return o
)";
  auto v = VerifyPackage(Zip("cased.zip", cap + Good("manifest = cap(manifest)\n", R"(
pkg['Extra'] = {'unknown': 1}
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip', main)
z.writestr('package.json', json.dumps(cap(pkg)))
)")));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_TRUE(v->OK()) << Codes(*v)[0];
  // The package as its record: the format's names in its order, unknown members left out.
  base::OrderedJson j = v->ToJson();
  // The input spelled these Schema, Package_id and so on, so matching lists show that ToJson takes
  // its names from the format, not from the file.
  std::vector<std::string> keys;
  for (const auto& [k, _] : j["package"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "package_id", "created_at", "tool", "customer", "batch_ids",
                                            "devices"}));
  keys.clear();
  for (const auto& [k, _] : j["package"]["devices"][0]["files"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "sha256", "role"}));
}

// Python's zipfile marks non-ASCII names as UTF-8, as the format asks.
TEST_F(VerifyTest, UTF8Names) {
  auto v = VerifyPackage(Zip("utf8.zip", Good("", R"(
dev['dir'] = 'Dell_医院_R750'
z.writestr('Dell_医院_R750/manifest.json', mtext)
z.writestr('Dell_医院_R750/tsr.zip', main)
z.writestr('package.json', json.dumps(pkg))
)")));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_TRUE(v->OK()) << Codes(*v)[0];
}

// The same, from a file Python wrote once (testdata/make_names_package.py), so
// that the Windows program reads a zip it did not write itself: folder and
// member names in Chinese, Japanese and with an emoji beyond the BMP.
TEST(VerifyNamesTest, NamesBeyondLatin1FromAnotherWriter) {
  auto v = VerifyPackage(KESTROV_RESULTS_TESTDATA "/names_package.zip");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  ASSERT_TRUE(v->OK()) << v->problems[0].path << ": " << v->problems[0].message;
  ASSERT_TRUE(v->package.has_value());
  const base::Json& device = (*v->package)["devices"][0];
  EXPECT_EQ(device["dir"], "Dell_机架式服务器_A1_tsr_20261201-100000");
  EXPECT_EQ(device["files"][1]["name"], "診断ログ_😀.zip");
}

TEST_F(VerifyTest, ManifestTypes) {
  // The last two sizes sit at integer limits: 2**63 is one more than a signed 64-bit integer
  // holds, and 2**64 - 1 is the largest unsigned one. Converted to signed they would wrap to
  // negative numbers, so both must be refused as a wrong type.
  struct Case {
    const char* edit;
    const char* problem;
  } cases[] = {
      {"manifest['device']['controller']['type'] = 5", "device.controller.type 的类型不对"},
      {"manifest['device']['controller']['firmware'] = []", "device.controller.firmware 的类型不对"},
      {"manifest['log']['range'] = 'today'", "log.range 的类型不对"},
      {"manifest['log']['range'] = {'from': 5}", "log.range.from 的类型不对"},
      {"manifest['log']['range'] = {'from': 'yesterday'}", "log.range.from 格式不对"},
      {"manifest['redaction']['rules'] = 'all'", "redaction.rules 的类型不对"},
      {"manifest['redaction']['rules'] = [1]", "redaction.rules 的类型不对"},
      {"manifest['files'][0]['size'] = 2**63", "files.size 的类型不对"},
      {"manifest['files'][0]['size'] = 2**64 - 1", "files.size 的类型不对"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit);
    auto v = VerifyPackage(Zip(fmt::format("types{}.zip", n++), Good(std::string(c.edit) + "\n")));
    ASSERT_TRUE(v.ok()) << v.error().Text();
    ASSERT_FALSE(v->problems.empty());
    EXPECT_EQ(Codes(*v)[0], std::string("manifest_invalid|dev1/manifest.json|dev1/manifest.json：") + c.problem);
  }
}

TEST_F(VerifyTest, StructureFaults) {
  // A top-level entry whose name starts with "/" has an empty first component.
  auto rooted = VerifyPackage(Zip("rooted.zip", Good("", R"(
z.writestr('pkg/dev1/manifest.json', mtext)
z.writestr('pkg/dev1/tsr.zip', main)
z.writestr('pkg/package.json', json.dumps(pkg))
z.writestr(zipfile.ZipInfo('/x'), b'x')
)")));
  ASSERT_FALSE(rooted.ok());
  EXPECT_TRUE(base::Is(rooted.error(), ErrNotPackage()));

  // The medium fails between the passes (a USB stick pulled while the
  // digests are read): entries the last pass never reached are damaged, not
  // different.
  std::string good = Zip("intact.zip", Good());
  // Zeroes the first byte of the local header of dev1/tsr.zip. The central directory stays intact,
  // so the entry is still listed but cannot be read. The archive is closed first so that its bytes
  // are complete, and z is then rebound to give the z.close() added by Zip another file to act on.
  std::string failing = Zip("failing.zip", Good("", R"(
z.writestr('dev1/manifest.json', mtext)
z.writestr('dev1/tsr.zip', main)
z.writestr('package.json', json.dumps(pkg, indent=2))
z.close()
data = bytearray(open(z.filename, 'rb').read())
data[zipfile.ZipFile(z.filename).getinfo('dev1/tsr.zip').header_offset] = 0
open(z.filename, 'wb').write(bytes(data))
z = zipfile.ZipFile(z.filename + '.unused', 'w')
)"));
  // Passes 1 and 2 see the intact archive, so the entry list and package.json are accepted and
  // only reading the digests can fail.
  auto cut = internal::VerifyPackageFrom(good, [&](int pass) { return pass == 3 ? failing : good; });
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  std::vector<std::string> codes = Codes(*cut);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_TRUE(codes[0].starts_with("checksum_mismatch|dev1/tsr.zip|dev1/tsr.zip 已损坏：")) << codes[0];
}

}  // namespace
}  // namespace kestrov::results

namespace kestrov::results {
namespace {

// Found by fuzzing: a number out of range must be a reading problem, not a crash.
TEST(StrictReadingTest, OutOfRangeNumbersAndOtherDocuments) {
  // 2e999 and 1e400 exceed the largest double, about 1.8e308, and "[" is cut short. null and
  // "text" are valid JSON but not objects, so each reader must refuse them after parsing succeeds.
  base::Json out;
  for (const char* text : {"2e999", "{\"size\": 1e400}", "[", "null", "\"text\""}) {
    auto p = ReadPackageJSON(text, &out);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->code, "package_invalid");
    EXPECT_TRUE(p->message.starts_with("package.json ")) << p->message;
    auto m = ReadManifestJSON(text, "d/manifest.json", &out);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->code, "manifest_invalid");
  }
  // Pins the message for text that parses but has the wrong top-level type, as distinct from a
  // syntax problem.
  EXPECT_EQ(ReadPackageJSON("null", &out)->message, "package.json 不是 JSON 对象");
}

}  // namespace
}  // namespace kestrov::results
