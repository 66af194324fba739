// The Windows forms of the platform layer, run under Wine in CI.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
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
  // A DPAPI blob: version 1, then the provider's GUID
  // {df9d8cd0-1501-11d1-8c7a-00c04fc297eb} on Windows, or Wine's own
  // marker where Wine plays the system; not the AES-GCM form of the Linux
  // build (version byte 1, a 12-byte nonce, the text, a 16-byte tag).
  ASSERT_GE(sealed->size(), 20u);
  const std::string head(sealed->begin(), sealed->begin() + 20);
  const std::string windows("\x01\0\0\0\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 20);
  const std::string wine("\x01\0\0\0Wine Crypt32 ok\0", 20);
  EXPECT_TRUE(head == windows || head == wine) << base::HexEncode(std::span(sealed->data(), 20));
  EXPECT_NE(sealed->size(), 1 + 12 + secret.size() + 16);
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
  // "某某医院" in GBK.
  auto gbk = DecodeGB18030("\xc4\xb3\xc4\xb3\xd2\xbd\xd4\xba");
  ASSERT_TRUE(gbk.ok()) << gbk.error().Text();
  EXPECT_EQ(*gbk, "某某医院");
  EXPECT_EQ(*DecodeGB18030(""), "");
  EXPECT_FALSE(DecodeGB18030("\xc4").ok());
  // A four-byte GB18030 sequence (U+20087), where the system has that code
  // page (Windows has; Wine has GBK only).
  if (!IsValidCodePage(54936)) GTEST_SKIP() << "no GB18030 code page on this system";
  EXPECT_EQ(*DecodeGB18030("a\x95\x32\x82\x36"), "a\xf0\xa0\x82\x87");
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
