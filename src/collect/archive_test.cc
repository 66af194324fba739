/*
 * Runs verifyArchive on real packages, whole and damaged. The fixture makes good ones with zip,
 * tar and gzip in a temporary folder before each of its tests and keeps three of them as bytes.
 * The tests cut or flip those bytes, write them under a chosen name and look at the error's text,
 * where empty text means the check passed. The last test builds its zip with base::ZipWriter
 * instead, to cover names beyond Latin-1.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.h"
#include "base/io.h"
#include "base/zipwriter.h"
#include "collect/collect.h"
#include "testing/linux_tools.h"
#include "testing/tempdir.h"

namespace kestrov::collect {
namespace {

// A failed ASSERT leaves only this function; the caller runs on after the failure is recorded.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// check opens it.
void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string Cut(const std::string& data, size_t keep) { return data.substr(0, keep); }

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTROV_NEEDS_LINUX_TOOLS();
    // Real archives made by the standard tools.
    Put(dir.Join("a.txt"), std::string(200000, 'a') + "tail");
    Put(dir.Join("b.txt"), "second file\n");
    // The folder archive holds one entry, "./", while the one made from the empty list /dev/null
    // holds none: the two sides of CheckTar's entry count.
    Sh("cd " + dir.path() + " && zip -q good.zip a.txt b.txt && tar -cf good.tar a.txt b.txt && "
       "tar -czf good.tar.gz a.txt b.txt && cp good.tar.gz good.tgz && gzip -c a.txt > good.gz && "
       "mkdir empty && tar -czf empty.tar.gz -C empty . && tar -czf reallyempty.tar.gz -T /dev/null");
    zip = *base::ReadFile(dir.Join("good.zip"));
    tar = *base::ReadFile(dir.Join("good.tar"));
    gz = *base::ReadFile(dir.Join("good.gz"));
  }
  std::string Check(const std::string& name, const std::string& data) {
    Put(dir.Join(name), data);
    return verifyArchive(dir.Join(name)).Text();
  }
  // Checks a file the setup made, without writing it anew.
  std::string Check(const std::string& existing) { return verifyArchive(dir.Join(existing)).Text(); }

  testing::TempDir dir;
  std::string zip, tar, gz;
};

TEST_F(ArchiveTest, GoodArchivesPass) {
  for (const char* name : {"good.zip", "good.tar", "good.tar.gz", "good.tgz", "good.gz"}) {
    EXPECT_EQ(Check(name), "") << name;
  }
  EXPECT_EQ(Check("renamed.bin", zip), "");   // zip by its magic bytes
  EXPECT_EQ(Check("renamed.log", gz), "");    // gzip by its magic bytes
  EXPECT_EQ(Check("plain.txt", "just text"), "");
  // One byte of the gzip signature is not enough to choose a check.
  EXPECT_EQ(Check("tiny.bin", "\x1f"), "");
}

TEST_F(ArchiveTest, DamagedArchivesFailWithTheirMessages) {
  std::string bad_crc = zip;
  // find stops at the name in the local header at the front, not the later one in the central
  // directory; 5 skips the name itself.
  bad_crc[zip.find("a.txt") + 5 + 200] ^= 0x55;  // inside a.txt's compressed data
  struct Case {
    std::string name;
    std::string data;
    std::string prefix;
  } cases[] = {
      {"cut.zip", Cut(zip, zip.size() - 30), "不是完整的 zip 文件："},
      {"crc.zip", bad_crc, "zip 里的 a.txt 已损坏："},
      {"notzip.zip", "hello", "不是完整的 zip 文件："},
      {"cut.tar", Cut(tar, 5000), "tar 包不完整："},
      {"cut.gz", Cut(gz, gz.size() / 2), "gzip 数据不完整："},
      {"trailer.gz", Cut(gz, gz.size() - 4), "gzip 数据不完整："},
      {"plain.gz", "not gzip at all", "不是 gzip 文件：gzip: invalid header"},
      {"unknown.bin", Cut(gz, gz.size() / 2), "gzip 数据不完整："},
      {"magic.dat", Cut(zip, zip.size() - 30), "不是完整的 zip 文件："},
  };
  // Cutting 30 bytes takes the zip's 22-byte end record; 5000 bytes of tar end inside a.txt; 4
  // bytes are half of gzip's trailer, so there all data is present and the file still fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Check(c.name, c.data);
    // What follows the prefix is mostly the library's own wording, so it is not compared.
    EXPECT_TRUE(got.starts_with(c.prefix)) << got;
  }
  EXPECT_EQ(Check("reallyempty.tar.gz"), "压缩包里没有文件");
  EXPECT_EQ(Check("empty.tar.gz"), "");  // holds the "./" folder entry
}

// Names beyond Latin-1, in the package's own name and its members': the check
// reads them and names a damaged member as it is called.
TEST(ArchiveNamesTest, NamesBeyondLatin1) {
  testing::TempDir dir;
  const std::string member = "诊断/日志_ログ_😀.txt";
  base::StringWriter out;
  {
    base::ZipWriter z(out, 1);
    ASSERT_FALSE(z.Add("清单.json", "{}"));
    std::string numbers;  // text that does not compress to nearly nothing
    // The values do not repeat within the loop: i = 1 gives 7919, i = 13 gives 102947 % 100003 =
    // 2944.
    for (int i = 0; i < 40000; ++i) numbers += std::to_string(i * 7919 % 100003) + "\n";
    ASSERT_FALSE(z.Add(member, numbers));
    ASSERT_FALSE(z.Close());
  }
  const std::string path = dir.Join("诊断包_😀.zip");
  ASSERT_FALSE(base::WriteFileMode(path, out.str(), 0644));
  EXPECT_EQ(verifyArchive(path).Text(), "");

  std::string damaged = out.str();
  damaged[damaged.size() / 2] ^= 0x55;  // inside the member's compressed data, which is most of the file
  ASSERT_FALSE(base::WriteFileMode(path, damaged, 0644));
  std::string got = verifyArchive(path).Text();
  EXPECT_TRUE(got.starts_with("zip 里的 " + member + " 已损坏：")) << "[" << got << "]";
}

}  // namespace
}  // namespace kestrov::collect
