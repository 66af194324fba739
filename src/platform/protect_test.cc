/*
 * Runs the Linux sealing code against real key files in temporary folders. The first test calls
 * PublishKey directly with a link function that fails, so the fallback runs whatever the file
 * system supports. The others go through ProtectData and UnprotectData, with XDG_DATA_HOME
 * pointing at a new folder, so no key cached for an earlier path is used.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "platform/protect_internal.h"
#include "testing/tempdir.h"

namespace kestrov::platform {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Some network and FAT home folders have no hard links: the key is
// published all the same, and an existing key is never replaced.
TEST(ProtectDataTest, KeyPublishedWithoutHardLinks) {
  kestrov::testing::TempDir dir;
  auto no_links = [](const char*, const char*) {
    // PublishKey reads errno after the call, and EPERM is among the codes that send it on to the
    // rename; EACCES, for one, would be returned as an error.
    errno = EPERM;
    return -1;
  };
  std::vector<uint8_t> first(32, 1), second(32, 2);
  std::string path = dir.Join("dpapi.key");
  ASSERT_FALSE(internal::PublishKey(first, path, dir.Join("a.tmp"), no_links));
  // The path is taken by now, which PublishKey counts as success, so only the file's content shows
  // which key won.
  ASSERT_FALSE(internal::PublishKey(second, path, dir.Join("b.tmp"), no_links));
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, first);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("a.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("b.tmp")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProtectDataTest, SealsWithEntropyAndKeepsTheKeyPrivate) {
  testing::TempDir dir;
  testing::ScopedEnv env("XDG_DATA_HOME", dir.path().c_str());
  auto a = ProtectData(Bytes("pässword"), "entropy-a");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = ProtectData(Bytes("pässword"), "entropy-a");
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);  // fresh nonce every time
  EXPECT_EQ(*UnprotectData(*a, "entropy-a"), Bytes("pässword"));
  EXPECT_EQ(*UnprotectData(*b, "entropy-a"), Bytes("pässword"));
  EXPECT_FALSE(UnprotectData(*a, "entropy-b").ok());

  std::vector<uint8_t> flipped = *a;
  // The blob is 1 + 12 + 9 + 16 = 38 bytes, so index 19 falls in the encrypted text (13 to 21) and
  // the tag no longer matches.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(UnprotectData(flipped, "entropy-a").ok());
  EXPECT_FALSE(UnprotectData(Bytes("short"), "entropy-a").ok());

  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/kestrovan-center/dpapi.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat((dir.path() + "/kestrovan-center").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProtectDataTest, AnotherKeyCannotOpen) {
  testing::TempDir first, second;
  std::vector<uint8_t> blob;
  {
    testing::ScopedEnv env("XDG_DATA_HOME", first.path().c_str());
    blob = *ProtectData(Bytes("secret"), "e");
  }
  // LoadKey caches by path, so the new folder makes it create a second key.
  testing::ScopedEnv env("XDG_DATA_HOME", second.path().c_str());
  EXPECT_FALSE(UnprotectData(blob, "e").ok());
}

TEST(ProtectDataTest, DamagedKeyFileIsAnErrorNotANewKey) {
  testing::TempDir dir;
  testing::ScopedEnv env("XDG_DATA_HOME", dir.path().c_str());
  ASSERT_EQ(mkdir((dir.path() + "/kestrovan-center").c_str(), 0700), 0);
  std::ofstream(dir.path() + "/kestrovan-center/dpapi.key") << "short";
  // Five bytes are read without an errno error, and LoadKey creates a key only on ENOENT.
  EXPECT_FALSE(ProtectData(Bytes("x"), "e").ok());
  std::ifstream in(dir.path() + "/kestrovan-center/dpapi.key");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "short");  // never replaced by a new key: old seals would be lost
}

}  // namespace
}  // namespace kestrov::platform
