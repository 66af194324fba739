/*
 * Checks the length, alphabet and fixed UUID digits of generated identifiers over 200 rounds.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kestrov::base {
namespace {

TEST(IdsTest, HexAndUUIDForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = RandomHex(8);
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
    std::string u = NewUUID();
    ASSERT_TRUE(std::regex_match(
        u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << u;
  }
  // With 64 random bits per identifier, a repeat among 200 is practically impossible and would
  // point to a broken source.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(RandomHex(32).size(), 64u);
}

}  // namespace
}  // namespace kestrov::base
