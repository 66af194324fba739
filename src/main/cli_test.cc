/*
 * Checks command dispatch, the layout of the help text, the console choice and the shared option
 * parsing, mostly through tables of arguments and expected results. Most cases call the functions
 * directly with in-memory streams, and the last test starts the built executable to cover the
 * process entry as well. Expected messages are written out as literals, so a change of wording in
 * the program has to be repeated here.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "testing/process.h"

namespace kestrov::cmd {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Calls run in this process with empty standard input, so a command that tried to read an answer
// would get end of input instead of blocking the test.
Outcome RunCli(std::vector<std::string> args) {
  base::StringReader in("");
  base::StringWriter out, err;
  int code = run(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Output and error text are compared in full, which also proves that a refused command writes
// nothing to standard output and that help writes nothing to the error stream.
TEST(RunTest, DispatchTable) {
  const std::string help(kHelpText);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"-h", {"-h"}, 0, help, ""},
      {"-help", {"-help", "x"}, 0, help, ""},
      {"--help", {"--help"}, 0, help, ""},
      {"help", {"help"}, 0, help, ""},
      {"help ignores the rest", {"help", "collect"}, 0, help, ""},
      {"version", {"version"}, 0, buildinfo::Get().String() + "\n", ""},
      {"empty command", {""}, 2, "", "未知命令 \"\"。\n\n" + help},
      {"unknown word", {"colect", "--host", "x"}, 2, "", "未知命令 \"colect\"。\n\n" + help},
      {"unknown word quoted", {"a\"b\tc"}, 2, "", "未知命令 \"a\\\"b\\tc\"。\n\n" + help},


      {"inspect", {"inspect", "--os", "windows"}, 2, "", "不支持的系统类型 \"windows\"，可选：linux\n"},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// Options without a command belong to the interface: "-h" after one shows
// the interface's options, an unknown one is refused; neither starts it.
TEST(RunTest, OptionsWithoutCommandAreTheInterfaces) {
  // "-v" comes first on purpose: a leading "-h" would be answered by run with the general help and
  // never reach the interface's own options.
  Outcome help = RunCli({"-v", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("-no-open"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("-idle-exit"), std::string::npos) << help.err;
  Outcome bad = RunCli({"--frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("frobnicate"), std::string::npos) << bad.err;
}

TEST(HelpTextTest, SixteenLinesWithAlignedColumns) {
  std::string_view help = kHelpText;
  // The loop below only keeps text that ends in a newline, so without this check an unterminated
  // last line would be dropped unnoticed.
  ASSERT_TRUE(help.ends_with("\n"));
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = help.find('\n', start)) != std::string_view::npos; start = nl + 1)
    lines.push_back(help.substr(start, nl - start));
  // Fatal, because the checks below index up to lines[15].
  ASSERT_EQ(lines.size(), 16u);
  // The description starts after 33 columns: 18 for the indented program name plus 15 spaces. The
  // version line reaches the same 33 with 26 plus 7.
  EXPECT_EQ(lines[3], "  kestrovan-center" + std::string(15, ' ') + "启动本机界面（与 ui 相同）");
  // substr counts bytes, so this takes the 34 spaces and the first byte of the three-byte
  // character after them; one space more or less fails.
  EXPECT_EQ(lines[7].substr(0, 35), std::string(34, ' ') + "\xe7");
  EXPECT_EQ(lines[9], "  kestrovan-center version" + std::string(7, ' ') + "显示版本");
  EXPECT_EQ(lines[11], "  kestrovan-center report [选项]  用已收集的结果生成巡检报告（HTML 和 Excel，不连网）");
  EXPECT_TRUE(lines[12].starts_with("  kestrovan-center mask [选项]    给")) << lines[12];
  EXPECT_TRUE(lines[13].starts_with("  kestrovan-center unmask [选项]  把")) << lines[13];
  EXPECT_EQ(lines[15], "查看子命令的选项：kestrovan-center <子命令> -h");
}

// The expected numbers are the ones documented for consoleNeedOf: 0 for no console, 1 for the
// parent's, 2 for its own.
TEST(ConsoleNeedTest, Table) {
  struct Case {
    std::vector<std::string> args;
    int need;
  } cases[] = {
      {{}, 0},
      {{"probe"}, 2},
      {{"collect", "--host", "x"}, 2},
      {{"inspect"}, 2},
      {{"version"}, 1},
      {{"verify", "a.zip"}, 1},
      {{"help"}, 1},
      {{"bogus"}, 1},
      {{""}, 1},
      {{"ui"}, 0},
      {{"ui", "-v"}, 0},
      {{"ui", "--no-open"}, 1},
      {{"ui", "-no-open=false"}, 1},
      {{"--no-open"}, 1},
      {{"-v", "---help"}, 1},
      {{"-h"}, 1},
      {{"-data", "h"}, 0},  // "h" is a value here, not an option
      {{"-addr=127.0.0.1:0"}, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep an empty argument visible in a failure message: {""} prints as "[]", while no
    // arguments print nothing.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(consoleNeedOf(c.args), c.need) << joined;
  }
}

TEST(ParseFlagsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool handled;
    int code;
    std::string err_prefix;
  } cases[] = {
      {"ok", {"--host", "h"}, false, 0, ""},
      {"help", {"-h"}, true, 0, "用法：test\n"},
      {"double-dash help", {"--help"}, true, 0, "用法：test\n"},
      {"undefined option", {"--bogus"}, true, 2, "flag provided but not defined: -bogus\n用法：test\n"},
      {"bad duration", {"--timeout=1x"}, true, 2, "invalid value \"1x\" for flag -timeout: parse error\n"},
      {"missing value", {"--host"}, true, 2, "flag needs an argument: -host\n"},
      {"stray argument", {"--host", "h", "extra", "more"}, true, 2, "多余的参数：extra more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringWriter err;
    // The flag set and parseFlags write to the same stream, so the expected prefix covers messages
    // from either. A fresh set for each case keeps parsed values from carrying over.
    base::FlagSet fs("test", err);
    fs.SetUsageText("用法：test\n");
    fs.String("host", "", "地址");
    fs.Duration("timeout", std::chrono::minutes(40), "时限");
    FlagsOutcome o = parseFlags(fs, c.args, err);
    EXPECT_EQ(o.handled, c.handled);
    EXPECT_EQ(o.code, c.code);
    EXPECT_TRUE(err.str().starts_with(c.err_prefix)) << err.str();
    // Every string starts with an empty prefix, so a successful parse needs this separate check
    // that nothing was printed.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(err.str(), "");
    }
  }
}

// The executable itself, as a user runs it.
TEST(ProcessTest, VersionHelpAndUnknownCommand) {
  auto version = testing::RunProcess(KESTROV_EXE, {"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, buildinfo::Get().String() + "\n");
  // The product name and version are spelled out here, so this line has to change whenever they
  // do.
  EXPECT_TRUE(version.out.starts_with("Kestrovan Center 0.1.0-beta.1 (")) << version.out;
  EXPECT_EQ(version.err, "");

  auto help = testing::RunProcess(KESTROV_EXE, {"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, kHelpText);

  auto unknown = testing::RunProcess(KESTROV_EXE, {"frobnicate"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  // A failing exit code is one half of the condition for the closing pause, so this run also shows
  // that piped streams alone do not trigger it.
  EXPECT_EQ(unknown.err, "未知命令 \"frobnicate\"。\n\n" + std::string(kHelpText));
  // No pause: the process did not wait for Enter on stdin.
  EXPECT_FALSE(unknown.timed_out);
}

}  // namespace
}  // namespace kestrov::cmd
