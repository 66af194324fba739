// The Windows forms of the platform layer, run under Wine in CI.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/platform.h"
#include "testing/tempdir.h"

namespace kestrov::platform {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WindowsPlatformTest, DataProtectionIsDPAPI) {
  const std::string secret = "口令 KestrovanDemo1";
  auto sealed = ProtectData(Bytes(secret), "device:1");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  // A DPAPI blob: version 1 and the provider's GUID {df9d8cd0-1501-11d1-8c7a-00c04fc297eb},
  // not the AES-GCM form of the Linux build (version byte 1, then a nonce).
  ASSERT_GE(sealed->size(), 20u);
  const uint8_t dpapi_head[] = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11};
  EXPECT_TRUE(std::equal(std::begin(dpapi_head), std::end(dpapi_head), sealed->begin()));
  auto opened = UnprotectData(*sealed, "device:1");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);
  // Other entropy, or a changed byte, does not open.
  EXPECT_FALSE(UnprotectData(*sealed, "device:2").ok());
  auto broken = *sealed;
  broken.back() ^= 1;
  EXPECT_FALSE(UnprotectData(broken, "device:1").ok());
  EXPECT_NE(DataProtectionMethod().find("DPAPI"), std::string_view::npos);
}

TEST(WindowsPlatformTest, FoldersFromTheSystem) {
  testing::TempDir tmp;
  const std::string roaming = tmp.Join("用户/AppData/Roaming");
  testing::ScopedEnv appdata("APPDATA", roaming.c_str());
  auto config = UserConfigDir();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, roaming);
  {
    testing::ScopedEnv none("APPDATA", nullptr);
    EXPECT_FALSE(UserConfigDir().ok());
  }
  auto docs = DocumentsDir();
  ASSERT_TRUE(docs.ok()) << docs.error().Text();
  EXPECT_FALSE(docs->empty());
  EXPECT_TRUE(UserCacheDir().ok());
  EXPECT_TRUE(UserHomeDir().ok());
}

TEST(WindowsPlatformTest, GB18030Decoding) {
  // "某某医院" in GBK, and a four-byte GB18030 sequence (U+20087).
  EXPECT_EQ(*DecodeGB18030("\xc4\xb3\xc4\xb3\xd2\xbd\xd4\xba"), "某某医院");
  EXPECT_EQ(*DecodeGB18030("a\x95\x32\x82\x36"), "a\xf0\xa0\x82\x87");
  EXPECT_EQ(*DecodeGB18030(""), "");
  EXPECT_FALSE(DecodeGB18030("\xc4").ok());
}

TEST(WindowsPlatformTest, SystemDescription) {
  std::string v = WindowsVersion();
  EXPECT_FALSE(v.empty());
  EXPECT_LE(v.size(), 200u);
  EXPECT_EQ(v, WindowsVersion());
  EXPECT_TRUE(HasDisplay());
}

TEST(WindowsPlatformTest, StandardFilesCarryBytesUnchanged) {
  PrepareProcess();
  testing::TempDir tmp;
  const std::string path = tmp.Join("out.bin");
  auto fd = base::OpenFd(path, base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(Redirected(*fd));
  EXPECT_FALSE(IsConsole(*fd));
  ASSERT_FALSE(base::WriteFd(*fd, "行\n"));
  ASSERT_FALSE(base::CloseFd(*fd));
  EXPECT_EQ(*base::ReadFile(path), "行\n");
}

}  // namespace
}  // namespace kestrov::platform
