/*
 * Checks window placement, browser arguments and Windows quoting as plain calculations, then,
 * except on Windows, launches real processes through OpenWindow and OpenFolder. Those tests make a
 * temporary folder the whole PATH, so only the scripts placed there under browser or opener names
 * can be found. A launched script is detached from the test, which learns what ran by polling for
 * the file the script writes.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/tempdir.h"

namespace kestrov::platform {
namespace {

TEST(WindowTest, BoundsInWorkArea) {
  struct Case {
    int left, top, right, bottom, dpi;
    std::optional<WindowBounds> want;
  };
  // In the first case 90% of 1920 is 1728, capped at 1440; 5/8 of that is 900. The space left over
  // is halved: (1920 - 1440) / 2 = 240 and (1040 - 900) / 2 = 70.
  const Case cases[] = {
      {0, 0, 1920, 1040, 96, WindowBounds{240, 70, 1440, 900}},
      // The same screen at 150%: 1280 x 693 units.
      {0, 0, 1920, 1040, 144, WindowBounds{64, 35, 1152, 623}},
      // Height-bound: 90% of 600.
      {0, 0, 1024, 600, 96, WindowBounds{51, 30, 921, 540}},
      // A work area that does not start at the origin (task bar on the left).
      {100, 0, 1380, 1024, 96, WindowBounds{164, 152, 1152, 720}},
      {0, 0, 639, 800, 96, std::nullopt},
      {0, 0, 800, 479, 96, std::nullopt},
      // 1280 x 720 pixels at 200% is 640 x 360 units: too small.
      {0, 0, 1280, 720, 192, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.right << "x" << c.bottom << "@" << c.dpi);
    EXPECT_EQ(BoundsInWorkArea(c.left, c.top, c.right, c.bottom, c.dpi), c.want);
  }
}

TEST(WindowTest, QuoteWindowsArg) {
  const std::pair<std::string, std::string> cases[] = {
      {"--no-first-run", "--no-first-run"},
      {"", "\"\""},
      {"--user-data-dir=C:\\Users\\A B\\Kestrovan Center\\Edge",
       "\"--user-data-dir=C:\\Users\\A B\\Kestrovan Center\\Edge\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteWindowsArg(in), want) << in;
}

TEST(WindowTest, WindowArgs) {
  EXPECT_EQ(WindowArgs("http://127.0.0.1:5/?token=ab", "/c/Kestrovan Center/Edge",
                       WindowBounds{240, 70, 1440, 900}),
            (std::vector<std::string>{"--app=http://127.0.0.1:5/?token=ab", "--no-first-run",
                                      "--no-default-browser-check",
                                      "--user-data-dir=/c/Kestrovan Center/Edge",
                                      "--window-position=240,70", "--window-size=1440,900"}));
  // An empty profile and missing bounds add nothing, which leaves the three fixed arguments.
  EXPECT_EQ(WindowArgs("http://127.0.0.1:5/", "", std::nullopt).size(), 3u);
}

#ifndef _WIN32

// A fake program that writes its arguments, one per line, to out.
void WriteRecorder(const std::string& path, const std::string& out) {
  // The script writes to a temporary name and then renames it, so a polling reader never sees half
  // the arguments. It calls /bin/mv by full path because PATH holds only the test's folder.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out
                      << ".tmp\"\n/bin/mv \"" << out << ".tmp\" \"" << out << "\"\n";
  ::chmod(path.c_str(), 0755);
}

// Polls up to 200 times, 25 ms apart, so about five seconds at least before giving up. A timeout
// returns an empty string, which then fails the caller's comparison.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "";
}

TEST(WindowTest, OpenWindowPrefersABrowserAndFallsBackToTheOpener) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Join("bin"));
  testing::ScopedEnv path("PATH", dir.Join("bin").c_str());
  testing::ScopedEnv cache("XDG_CACHE_HOME", dir.Join("cache").c_str());

  // Only the default opener.
  WriteRecorder(dir.Join("bin/xdg-open"), dir.Join("opener.txt"));
  // No browser name is on PATH yet, so the address goes to xdg-open as its single argument,
  // without the --app form.
  ASSERT_FALSE(OpenWindow("http://127.0.0.1:9/?token=1"));
  EXPECT_EQ(WaitForFile(dir.Join("opener.txt")), "http://127.0.0.1:9/?token=1\n");

  // Chromium and Edge present: Edge wins, with a profile of its own.
  WriteRecorder(dir.Join("bin/chromium"), dir.Join("chromium.txt"));
  // Created after chromium on purpose of the check: the order in kBrowsers decides, not the order
  // of the files.
  WriteRecorder(dir.Join("bin/microsoft-edge"), dir.Join("edge.txt"));
  ASSERT_FALSE(OpenWindow("http://127.0.0.1:9/?token=2"));
  // No position or size arguments are expected, since windowBounds gives no value on Linux.
  EXPECT_EQ(WaitForFile(dir.Join("edge.txt")),
            "--app=http://127.0.0.1:9/?token=2\n--no-first-run\n--no-default-browser-check\n"
            "--user-data-dir=" + dir.Join("cache") + "/Kestrovan Center/Edge\n");
  // OpenWindow returns after the first browser that starts, so this one must not have run.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("chromium.txt")));

  // A browser that cannot be run falls through to the next one.
  std::filesystem::remove(dir.Join("bin/microsoft-edge"));
  // The file is regular and executable, so FindOnPath accepts it, but execv fails for lack of the
  // interpreter. SpawnDetached gets that errno through its pipe and returns an error, and the loop
  // moves on.
  std::ofstream(dir.Join("bin/microsoft-edge")) << "#!/nonexistent/interpreter\n";
  ::chmod(dir.Join("bin/microsoft-edge").c_str(), 0755);
  ASSERT_FALSE(OpenWindow("http://127.0.0.1:9/?token=3"));
  EXPECT_NE(WaitForFile(dir.Join("chromium.txt")).find("--app=http://127.0.0.1:9/?token=3\n"),
            std::string::npos);
}

TEST(WindowTest, OpenWindowWithNothingToRunFails) {
  testing::TempDir dir;
  // The folder is empty, so the browser loop finds nothing and the error comes from OpenExternal.
  testing::ScopedEnv path("PATH", dir.path().c_str());
  base::Error err = OpenWindow("http://127.0.0.1:9/");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("xdg-open"), std::string::npos) << err.Text();
}

TEST(WindowTest, OpenFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("bin"));
  std::filesystem::create_directories(dir.Join("out/sub"));
  std::ofstream(dir.Join("out/sub/file.txt")) << "x";
  testing::ScopedEnv path("PATH", dir.Join("bin").c_str());
  WriteRecorder(dir.Join("bin/xdg-open"), dir.Join("opened.txt"));

  ASSERT_FALSE(OpenFolder(dir.Join("out/sub")));
  EXPECT_EQ(WaitForFile(dir.Join("opened.txt")), dir.Join("out/sub") + "\n");
  // The next call expects the same text, so a leftover file would let it pass without the opener
  // running.
  std::filesystem::remove(dir.Join("opened.txt"));

  // A file opens the folder that holds it.
  ASSERT_FALSE(OpenFolder(dir.Join("out/sub/file.txt")));
  EXPECT_EQ(WaitForFile(dir.Join("opened.txt")), dir.Join("out/sub") + "\n");
  std::filesystem::remove(dir.Join("opened.txt"));

  // The path is checked with stat before anything is started, so the error carries the path.
  base::Error err = OpenFolder(dir.Join("out/missing"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing"), std::string::npos) << err.Text();
  // A wrongly started opener would write its file a little later, so the check for its absence
  // waits first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("opened.txt")));
}

#endif

}  // namespace
}  // namespace kestrov::platform
