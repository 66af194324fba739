// GB18030 (GBK) text to UTF-8 and back, as masked copies of Chinese
// Windows' text files need it.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace kestrov::platform {
namespace {

TEST(GB18030Test, EncodesWhatItDecodes) {
  // "浙江某某医院 登录 10.0.0.1" as Chinese Windows writes it.
  const std::string gbk = "\xd5\xe3\xbd\xad\xc4\xb3\xc4\xb3\xd2\xbd\xd4\xba \xb5\xc7\xc2\xbc 10.0.0.1";
  auto utf8 = DecodeGB18030(gbk);
  ASSERT_TRUE(utf8.ok()) << utf8.error().Text();
  EXPECT_EQ(*utf8, "浙江某某医院 登录 10.0.0.1");
  auto back = EncodeGB18030(*utf8);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, gbk);
  EXPECT_EQ(*EncodeGB18030("customer-01 登录"), "customer-01 \xb5\xc7\xc2\xbc");
  EXPECT_EQ(*EncodeGB18030(""), "");
  EXPECT_FALSE(EncodeGB18030("\xff\xfe").ok());
}

}  // namespace
}  // namespace kestrov::platform
