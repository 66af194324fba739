/*
 * Checks that RedfishSim::Start fails with a message naming index.json when its sample tree is
 * absent or an empty directory, and that it starts on a tree from the fixtures.
 */
#include "testing/devsim/redfish_sim.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace kestrov::devsim {
namespace {

TEST(RedfishSimTest, RefusesToStartWithoutItsSampleTree) {
  kestrov::testing::TempDir dir;
  for (const std::string& missing : {dir.Join("absent"), dir.path()}) {
    SCOPED_TRACE(missing);
    auto s = RedfishSim::Start({.mockup_dir = missing});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "样例服务的数据不在：" + missing + "/index.json");
  }
  auto s = RedfishSim::Start({.mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1"});
  ASSERT_TRUE(s.ok()) << s.error().Text();
}

}  // namespace
}  // namespace kestrov::devsim
