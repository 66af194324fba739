/*
 * Checks the two description builders against tables of literal inputs, so the Windows rules are
 * tested on every system that builds this. The last test calls the real system query instead and
 * checks only what holds on any machine.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/platform.h"

namespace kestrov::platform {
namespace {

// Each row gives the os-release text, the kernel release and the exact result. The row with an
// empty kernel also shows that no brackets are added then.
TEST(OSReleaseTest, Fallbacks) {
  struct Case {
    const char* name;
    std::string os_release;
    std::string kernel;
    std::string want;
  } cases[] = {
      {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"},
      {"name and version", "NAME=Alpine\nVERSION_ID=3.19.1\n", "6.6.1", "Alpine 3.19.1 (6.6.1)"},
      {"name only, single quotes", "NAME='Arch Linux'\n", "6.7.0", "Arch Linux (6.7.0)"},
      {"empty pretty name falls back", "PRETTY_NAME=\"\"\nNAME=Foo\n", "1", "Foo (1)"},
      {"escaped quote", "PRETTY_NAME=\"My \\\"Linux\\\"\"\n", "", "My \"Linux\""},
      {"nothing known", "", "5.10", "Linux (5.10)"},
      {"comments and spaces", "# PRETTY_NAME=No\n  PRETTY_NAME=Yes  \n", "k", "Yes (k)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeOSRelease(c.os_release, c.kernel), c.want);
  }
  // 300 letters plus " (k)" exceed the limit, so exactly 200 runes must remain and the kernel part
  // is cut off.
  std::string long_name = "PRETTY_NAME=" + std::string(300, 'x') + "\n";
  EXPECT_EQ(base::RuneCount(DescribeOSRelease(long_name, "k")), 200u);
}

// Fields a row leaves out keep their defaults: key_opened is true and ubr is absent. The row {}
// therefore means an opened key without values, which differs from "key missing" but gives the
// same text.
TEST(WindowsDescriptionTest, Table) {
  struct Case {
    const char* name;
    WindowsVersionValues v;
    std::string want;
  } cases[] = {
      {"key missing", {.key_opened = false}, "Windows"},
      {"windows 11 by build",
       {.product_name = "Windows 10 Pro", .display_version = "23H2", .current_build = "22631", .ubr = 2861},
       "Windows 11 Pro 23H2 (22631.2861)"},
      {"build below 22000 keeps name",
       {.product_name = "Windows 10 Pro", .display_version = "22H2", .current_build = "19045"},
       "Windows 10 Pro 22H2 (19045)"},
      {"non-numeric build keeps name",
       {.product_name = "Windows 10 Pro", .display_version = "x", .current_build = "22000a"},
       "Windows 10 Pro x (22000a)"},
      {"only first occurrence replaced",
       {.product_name = "Windows 10 / Windows 10", .current_build = "22000"},
       "Windows 11 / Windows 10 (22000)"},
      {"release id fallback", {.product_name = "Windows Server 2016", .release_id = "1607", .current_build_number = "14393"},
       "Windows Server 2016 1607 (14393)"},
      {"no release", {.product_name = "Windows 10 Enterprise", .current_build = "17763", .ubr = 0},
       "Windows 10 Enterprise (17763.0)"},
      {"empty product", {}, "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeWindows(c.v), c.want);
  }
}

TEST(WindowsVersionTest, ComputedOnceAndStable) {
  // The text depends on the machine, so only its length limits and its equality across two calls
  // can be checked.
  std::string first = WindowsVersion();
  EXPECT_FALSE(first.empty());
  EXPECT_LE(base::RuneCount(first), 200u);
  EXPECT_EQ(WindowsVersion(), first);
}

}  // namespace
}  // namespace kestrov::platform
