#include "base/zipwriter.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/locale.h"
#include "testing/zipdir.h"

namespace kestrov::base {
namespace {

// Names as a Chinese, a Japanese and an emoji-loving device would give them:
// beyond Latin-1, in the Basic Multilingual Plane and beyond it.
const std::vector<std::string> kNames = {"演示医院/Dell_机架式_A1/日志.dat", "ログ/診断データ.txt",
                                         "emoji/😀🚀.json", "plain/ascii.txt"};

std::vector<std::string> NamesReadBack(const std::string& zip) {
  ScopedUTF8Locale utf8;  // as every reader of zip names does
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  std::vector<std::string> names;
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) return names;
  archive_entry* e = nullptr;
  for (int r; (r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
    names.push_back(ArchiveEntryPath(e));
    archive_read_data_skip(a.get());
  }
  return names;
}

TEST(ZipWriterTest, NamesBeyondLatin1AreStoredAsFlaggedUTF8AndReadBack) {
  StringWriter out;
  {
    ZipWriter z(out);
    for (const auto& name : kNames) ASSERT_EQ(z.Add(name, "content of " + name).Text(), "") << name;
    ASSERT_EQ(z.Close().Text(), "");
  }
  // The stored bytes are the UTF-8 names, flagged as such for other readers.
  auto dir = testing::ZipCentralDirectory(out.str());
  ASSERT_EQ(dir.size(), kNames.size());
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(dir[i].name, kNames[i]);
    EXPECT_EQ(dir[i].utf8(), i + 1 < kNames.size()) << kNames[i];
  }
  EXPECT_EQ(NamesReadBack(out.str()), kNames);
}

TEST(ZipWriterTest, EntryPathsRoundTripThroughAnEntry) {
  for (const auto& name : kNames) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    EXPECT_EQ(ArchiveEntryPath(e.get()), "");
    SetArchiveEntryPath(e.get(), name);
    EXPECT_EQ(ArchiveEntryPath(e.get()), name);
  }
}

}  // namespace
}  // namespace kestrov::base
