#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace kestrov::buildinfo {
namespace {

TEST(InfoTest, StringTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string commit_part;
  } cases[] = {
      {"no stamp", {}, "unknown"},
      {"short commit", {{"vcs.revision", "0123456789abcdef"}}, "0123456"},
      {"dirty", {{"vcs.revision", "0123456789abcdef"}, {"vcs.modified", "true"}}, "0123456-dirty"},
      {"only exactly true marks dirty", {{"vcs.revision", "0123456789"}, {"vcs.modified", "TRUE"}}, "0123456"},
      {"shorter than 7", {{"vcs.revision", "abc"}, {"vcs.modified", "true"}}, "abc-dirty"},
      {"modified without commit", {{"vcs.modified", "true"}}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = FromSettings(c.settings);
    std::string want = "Kestrovan Center 0.1.0-beta.1 (" + c.commit_part + ", " + info.toolchain +
                       " " + info.os + "/" + info.arch + ")";
    EXPECT_EQ(info.String(), want);
  }
}

TEST(InfoTest, FieldsOfThisBuild) {
  Info info = Get();
  EXPECT_EQ(info.product, "Kestrovan Center");
  EXPECT_EQ(info.version, "0.1.0-beta.1");
  EXPECT_FALSE(info.toolchain.empty());
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "amd64");
#endif
  EXPECT_EQ(UserAgent(), "KestrovanCenter/0.1.0-beta.1");
}

TEST(InfoTest, JsonOmitsEmptyStamp) {
  EXPECT_EQ(base::Marshal(FromSettings({}).ToJson()),
            R"({"product":"Kestrovan Center","version":"0.1.0-beta.1","go":")" +
                FromSettings({}).toolchain + R"(","os":")" + FromSettings({}).os +
                R"(","arch":")" + FromSettings({}).arch + R"("})");
  auto j = FromSettings({{"vcs.revision", "abc"}, {"vcs.time", "2026-12-15T02:00:00Z"},
                         {"vcs.modified", "true"}})
               .ToJson();
  EXPECT_EQ(j["commit"], "abc");
  EXPECT_EQ(j["commitTime"], "2026-12-15T02:00:00Z");
  EXPECT_EQ(j["modified"], true);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "commit", "commitTime",
                                            "modified", "go", "os", "arch"}));
}

}  // namespace
}  // namespace kestrov::buildinfo
