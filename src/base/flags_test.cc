/*
 * Checks which option spellings are accepted, what bad ones print and how the usage is laid out.
 * Output goes to a StringWriter, so the tests can demand silence on success as well as exact text
 * on failure. The table tests make a fresh Options for each case, because values and output would
 * otherwise carry over from the one before.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

using namespace std::chrono_literals;

// Member order matters: fs keeps a reference to out, so out must be built first and destroyed
// last, and the pointers below are initialized by calls on fs.
struct Options {
  StringWriter out;
  FlagSet fs{"probe", out};
  std::string* host = fs.String("host", "", "BMC 地址");
  bool* json = fs.Bool("json", false, "输出 JSON");
  std::chrono::nanoseconds* timeout = fs.Duration("timeout", 30min, "总时限");
  int64_t* n = fs.Int("n", 1, "次数");
  Options() { fs.SetUsageText("用法：probe\n\n选项：\n"); }
};

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string host;
    bool json;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> rest;
  } cases[] = {
      {"one dash, next arg", {"-host", "10.0.0.1"}, "10.0.0.1", false, 30min, {}},
      {"two dashes, equals", {"--host=h:8443"}, "h:8443", false, 30min, {}},
      {"empty value by equals", {"-host="}, "", false, 30min, {}},
      {"value starting with dash", {"-host", "-x"}, "-x", false, 30min, {}},
      {"bool alone", {"-json"}, "", true, 30min, {}},
      {"bool =false", {"--json=false"}, "", false, 30min, {}},
      {"bool does not take next arg", {"-json", "false"}, "", true, 30min, {"false"}},
      {"duration 1h30m", {"-timeout", "1h30m"}, "", false, 90min, {}},
      {"duration 90s", {"--timeout=90s"}, "", false, 90s, {}},
      {"duration 500ms", {"-timeout=500ms"}, "", false, 500ms, {}},
      {"stops at first plain argument", {"a", "-json"}, "", false, 30min, {"a", "-json"}},
      {"double dash ends options", {"-json", "--", "-host"}, "", true, 30min, {"-host"}},
      {"lone dash is an argument", {"-"}, "", false, 30min, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // An Error converts to true when it holds an error, so false here means the parse succeeded.
    ASSERT_FALSE(o.fs.Parse(c.args));
    EXPECT_EQ(*o.host, c.host);
    EXPECT_EQ(*o.json, c.json);
    EXPECT_EQ(*o.timeout, c.timeout);
    EXPECT_EQ(o.fs.Args(), c.rest);
    EXPECT_EQ(o.out.str(), "");
  }
}

TEST(FlagSetTest, ErrorsPrintOneLineThenUsage) {
  // line is both the first line printed and the error's text. It names the option with one dash
  // however it was typed, as "--timeout" shows; only the syntax error repeats the argument as
  // given.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"---host"}, "bad flag syntax: ---host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Options o;
    Error e = o.fs.Parse(c.args);
    ASSERT_TRUE(e);
    EXPECT_FALSE(Is(e, ErrHelp()));
    EXPECT_EQ(e.Text(), c.line);
    // The usage must follow the error line directly; the option list after it is left to the
    // layout tests.
    EXPECT_TRUE(o.out.str().starts_with(c.line + "\n用法：probe\n")) << o.out.str();
  }
}

TEST(FlagSetTest, HelpPrintsUsage) {
  // "-h=1" asks for help too, since the value is split off before the name is looked up.
  for (const char* h : {"-h", "--h", "-help", "--help", "-h=1"}) {
    Options o;
    // -host consumes "x", so parsing goes on to the help option instead of stopping at a plain
    // argument.
    std::vector<std::string> args = {"-host", "x", h};
    EXPECT_TRUE(Is(o.fs.Parse(args), ErrHelp())) << h;
    EXPECT_TRUE(o.out.str().starts_with("用法：probe\n")) << h;
  }
}

TEST(FlagSetTest, DefinedHelpOptionIsNotHelp) {
  StringWriter out;
  FlagSet fs("x", out);
  // Once defined, h is found by the lookup and acts as an ordinary boolean.
  bool* h = fs.Bool("h", false, "");
  std::vector<std::string> args = {"-h"};
  EXPECT_FALSE(fs.Parse(args));
  EXPECT_TRUE(*h);
}

TEST(FlagSetTest, OptionListFormat) {
  Options o;
  o.fs.PrintDefaults();
  // Sorted by name, not by definition: -n was defined after -timeout but comes before it. The
  // empty host and the false json show no default.
  EXPECT_EQ(o.out.str(),
            "  -host string\n"
            "    \tBMC 地址\n"
            "  -json\n"
            "    \t输出 JSON\n"
            "  -n int\n"
            "    \t次数 (default 1)\n"
            "  -timeout duration\n"
            "    \t总时限 (default 30m0s)\n");
}

TEST(FlagSetTest, UsageWithoutTextNamesTheSetAndShortNamesUseTab) {
  StringWriter out;
  FlagSet fs("ui", out);
  fs.Bool("v", false, "输出调试日志");
  fs.String("addr", "127.0.0.1:0", "监听地址");
  fs.String("record", "", "保存诊断记录到 `文件`");
  fs.PrintUsage();
  // Covers a quoted string default, a back-quoted word replacing the type name, and a one-letter
  // boolean whose help stays on its line.
  EXPECT_EQ(out.str(),
            "Usage of ui:\n"
            "  -addr string\n"
            "    \t监听地址 (default \"127.0.0.1:0\")\n"
            "  -record 文件\n"
            "    \t保存诊断记录到 文件\n"
            "  -v\t输出调试日志\n");
}

TEST(FlagSetTest, IsSetTracksGivenOptions) {
  Options o;
  // Gives json the value it already has, so only IsSet can tell that the option was present.
  std::vector<std::string> args = {"-json=false"};
  ASSERT_FALSE(o.fs.Parse(args));
  EXPECT_TRUE(o.fs.IsSet("json"));
  EXPECT_FALSE(o.fs.IsSet("host"));
}

}  // namespace
}  // namespace kestrov::base
