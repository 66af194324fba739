/*
 * Tests the sealing of saved passwords: what Seal returns must open again to the same text, and
 * whatever cannot be opened must give one fixed error. The fixture points XDG_DATA_HOME at a
 * temporary directory, so each test starts with its own data directory and a new Box.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "platform/platform.h"
#include "testing/tempdir.h"

namespace kestrov::secret {
namespace {

class SecretTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Members are initialised in this order: the directory must exist before its path goes into the
  // environment, and the box comes last so that it is created with the variable already set.
  testing::ScopedEnv env_{"XDG_DATA_HOME", dir_.path().c_str()};
  std::unique_ptr<Box> box_ = NewBox();
};

TEST_F(SecretTest, EmptyPasswordIsTheEmptyString) {
  EXPECT_EQ(*box_->Seal(""), "");
  EXPECT_EQ(*box_->Open(""), "");
}

TEST_F(SecretTest, TwoSealsDifferAndBothOpen) {
  std::string a = *box_->Seal("Admin@123 密码");
  std::string b = *box_->Seal("Admin@123 密码");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("dpapi:"));
  EXPECT_EQ(a.find("Admin"), std::string::npos);
  EXPECT_EQ(*box_->Open(a), "Admin@123 密码");
  EXPECT_EQ(*box_->Open(b), "Admin@123 密码");
  // The payload is standard Base64 with padding.
  EXPECT_TRUE(base::Base64Decode(a.substr(6)).ok());
}

TEST_F(SecretTest, MalformedSealedStringsGiveTheFixedMessage) {
  std::string good = *box_->Seal("pw");
  // The prefix "dpapi:" is 6 characters long, so this leaves the bare Base64 text.
  std::string payload = good.substr(6);
  const std::string cases[] = {
      "DPAPI:" + payload,  // prefix is case-sensitive
      "dpapi" + payload,   // no colon
      "dpapi:",            // nothing after the colon
      "dpapi:not base64!",
      "dpapi:" + payload.substr(1),
      "aes:" + payload,
      "dpapi:AAAA",  // decodes, but is no sealed blob
  };
  for (const auto& c : cases) {
    auto r = box_->Open(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_TRUE(base::Is(r.error(), ErrCannotOpen())) << c;
    EXPECT_EQ(r.error().Text(),
              "无法解密已保存的密码：设备库可能是从别的电脑或别的 Windows 账号复制来的，请重新填写密码");
  }
}

TEST_F(SecretTest, LegacyEntropiesOpenAndResealUsesTheCurrentOne) {
  for (std::string_view legacy : kLegacyEntropies) {
    std::string_view pw = "old-password";
    auto blob = platform::ProtectData(
        std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), legacy);
    ASSERT_TRUE(blob.ok());
    std::string sealed = "dpapi:" + base::Base64Encode(*blob);
    EXPECT_EQ(*box_->Open(sealed), pw);
    std::string resealed = *box_->Seal(pw);
    auto raw = base::Base64Decode(resealed.substr(6));
    ASSERT_TRUE(raw.ok());
    // The new blob opens with kEntropy and fails with the old value, which shows that sealing used
    // the current one.
    EXPECT_TRUE(platform::UnprotectData(*raw, kEntropy).ok());
    EXPECT_FALSE(platform::UnprotectData(*raw, legacy).ok());
  }
}

// The key file of the Linux form; Windows keeps its keys itself.
#ifndef _WIN32
TEST_F(SecretTest, BlobFromAnotherKeyGivesTheFixedMessage) {
  std::string sealed = *box_->Seal("pw");
  testing::TempDir other;
  testing::ScopedEnv env("XDG_DATA_HOME", other.path().c_str());
  // A second box, made after the variable changed, looks in an empty directory and so has a
  // different key.
  auto r = NewBox()->Open(sealed);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrCannotOpen()));
}

TEST_F(SecretTest, SealFailureIsWrapped) {
  // box_ was built while XDG_DATA_HOME was set, so the failure expected here depends on the
  // environment being read at Seal time.
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  testing::ScopedEnv home("HOME", nullptr);
  auto r = box_->Seal("pw");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("加密密码失败：")) << r.error().Text();
}

#endif

}  // namespace
}  // namespace kestrov::secret
