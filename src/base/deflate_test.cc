/*
 * Checks that data comes back unchanged and that a cut stream or a wrong length is refused.
 */
#include "base/deflate.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

TEST(DeflateTest, RoundTripsAndRefusesDamage) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"path\": \"/redfish/v1/Systems/1\", \"status\": 200}\n";
  // The explicit length keeps the string from ending at its leading zero byte.
  const std::string binary("\0\xff\x01 kestrov \0", 12);
  for (const std::string& data : {std::string(), binary, text}) {
    const std::string z = Deflate(data);
    auto back = Inflate(z, data.size());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, data);
  }
  const std::string z = Deflate(text);
  EXPECT_LT(z.size(), text.size() / 20);  // repetitive JSON shrinks a lot
  // Cut in half, the stream never reaches its end, so zlib reports an error.
  EXPECT_FALSE(Inflate(z.substr(0, z.size() / 2), text.size()).ok());
  EXPECT_FALSE(Inflate(z, text.size() - 1).ok());  // the wrong length
}

}  // namespace
}  // namespace kestrov::base
