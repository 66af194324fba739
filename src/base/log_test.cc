/*
 * Checks the quoting rules on their own, then whole lines as a Logger writes them into a
 * StringWriter. The time varies between runs, so lines are searched for their fixed part and the
 * time is checked only by the position of its separators.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

TEST(LogQuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"启动", "启动"},
      {"", R"("")"},
      {"has space", R"("has space")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\data", "C:\\data"},  // a backslash alone needs no quotes
      {"line\nbreak", R"("line\nbreak")"},
      {"全角\xe3\x80\x80空格", R"("全角\u3000空格")"},
      {"bad\xff", R"("bad\xff")"},
  };
  // The input is streamed with each check, so a failure names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(LogQuote(c.in), c.want) << c.in;
  }
}

TEST(LoggerTest, LineFormatAndLevelFilter) {
  StringWriter out;
  Logger log(&out, Level::kInfo);
  log.Debug("hidden");
  // The version stays bare, while the path is quoted for its space.
  log.Info("界面已启动", {{"版本", "0.1.0-beta.1"}, {"数据文件夹", "/home/a b"}});
  log.Error("失败", {{"错误", Error::New("x=1")}, {"次数", 2}});
  std::string text = out.str();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = text.substr(0, first_end);
  ASSERT_TRUE(first.starts_with("time="));
  // time=YYYY-MM-DDTHH:MM:SS.mmm<zone>
  auto level_pos = first.find(" level=INFO msg=界面已启动 版本=0.1.0-beta.1 数据文件夹=\"/home/a b\"");
  EXPECT_NE(level_pos, std::string::npos) << first;
  // "time=" takes 5 characters and the date 10, so "T" is at index 15; the milliseconds follow 19
  // characters of date and time.
  EXPECT_EQ(first[5 + 10], 'T');
  EXPECT_EQ(first[5 + 19], '.');
  EXPECT_NE(text.find(" level=ERROR msg=失败 错误=\"x=1\" 次数=2\n"), std::string::npos) << text;
}

TEST(LoggerTest, DebugEnabledWhenAsked) {
  StringWriter out;
  Logger log(&out, Level::kDebug);
  log.Debug("detail");
  EXPECT_NE(out.str().find("level=DEBUG msg=detail"), std::string::npos);
  // Without a writer, even the highest level is off.
  EXPECT_FALSE(DiscardLogger().Enabled(Level::kError));
}

}  // namespace
}  // namespace kestrov::base
