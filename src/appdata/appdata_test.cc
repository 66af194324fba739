/*
 * Tests the appdata functions through real files: each test works in fresh temporary folders,
 * redirects HOME, XDG_CONFIG_HOME or APPDATA where results depend on them, calls the public
 * function and then compares both the returned value and what is left on disk. Put, Get and Names
 * prepare and inspect those folders without using the code under test to write. The settings tests
 * follow one path, from opening a file through validation to Update, and check that a failure at
 * any tested stage leaves memory, revision and file as they were. Folder and path rules are
 * compiled per platform, while the migration and atomic write tests build on both.
 */
#include "appdata/appdata.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/timefmt.h"
#include "testing/tempdir.h"

namespace kestrov::appdata {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Creates the parent folders first, so a test can name a nested file directly. The stream is a
// temporary and closes at the end of its statement, so the content is readable once Put returns;
// binary mode keeps the bytes unchanged on Windows.
void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A failed read becomes the text "<missing>", so a comparison fails with a readable value instead
// of the test using an empty result.
std::string Get(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Sorted because directory iteration has no defined order. Folders and leftover temporary files
// are listed too, which is how the tests notice a stray file.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

#ifndef _WIN32
// The POSIX folders and path forms; the Windows ones follow below.
// A user whose home is a fresh folder.
class HomeTest : public ::testing::Test {
 protected:
  // Must stay ahead of env_home_: members are initialised in declaration order and HOME takes its
  // value from this folder's path.
  TempDir home_;
  ScopedEnv env_home_{"HOME", home_.path().c_str()};
  ScopedEnv env_config_{"XDG_CONFIG_HOME", nullptr};
};

TEST_F(HomeTest, FoldersFollowTheUsersConfiguration) {
  EXPECT_EQ(*DefaultDir(), home_.path() + "/.config/Kestrovan Center");
  EXPECT_EQ(*LegacyDirs(), (std::vector<std::string>{home_.path() + "/.config/Kestrov Center",
                                                     home_.path() + "/.config/Pemblor Collector"}));
  EXPECT_EQ(DefaultOutputDir(), home_.path() + "/Documents/Kestrovan Center");
  // Until this file exists the answer is Documents under the home folder, although no such folder
  // was created. Afterwards the entry wins, with its comment line skipped and $HOME replaced by
  // the home folder.
  Put(home_.path() + "/.config/user-dirs.dirs", "# x\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  EXPECT_EQ(DefaultOutputDir(), home_.path() + "/文档/Kestrovan Center");
  {
    // The inner block limits this override, so the later checks see XDG_CONFIG_HOME as the fixture
    // set it.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg-test");
    EXPECT_EQ(*DefaultDir(), "/etc/xdg-test/Kestrovan Center");
  }
  // With neither variable to go by, the two functions that return a Result fail. DefaultOutputDir
  // has no way to report an error and falls back to the bare folder name.
  ScopedEnv no_home("HOME", nullptr);
  auto dir = DefaultDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().Text().starts_with("找不到用户配置文件夹：")) << dir.error().Text();
  EXPECT_FALSE(LegacyDirs().ok());
  EXPECT_EQ(DefaultOutputDir(), "Kestrovan Center");
}

// Opening must not create settings.json: the folder is still empty at the end, and the revision
// stays 0 because only a successful Update counts.
TEST_F(HomeTest, NoFileGivesDefaultsAndWritesNothing) {
  TempDir data;
  auto opened = OpenSettings(data.path());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->warning, "");
  auto [s, rev] = opened->store->Snapshot();
  EXPECT_EQ(rev, 0u);
  EXPECT_EQ(s.output_dir, home_.path() + "/Documents/Kestrovan Center");
  EXPECT_EQ(s.concurrency, 8);
  EXPECT_EQ(s.timeout_minutes, 40);
  EXPECT_TRUE(s.record);
  EXPECT_FALSE(s.accept_eula);
  EXPECT_TRUE(s.os_module);
  EXPECT_EQ(s.language, "");
  EXPECT_TRUE(Names(data.path()).empty());
}

TEST_F(HomeTest, ReadingTable) {
  struct Case {
    const char* name;
    std::string content;
    bool damaged;
    // Null for the damaged rows, which is fine because only undamaged rows reach the call. For the
    // path row, "/logs/./2024//x/../" loses ".", the doubled separator, the pair "x/.." and the
    // trailing separator, which gives "/logs/2024".
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"only concurrency", R"({"concurrency":4})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.concurrency, 4);
         EXPECT_EQ(s.timeout_minutes, 40);
         EXPECT_TRUE(s.record);
       }},
      {"language trimmed and lowered", R"({"language":"  EN "})", false,
       [](const Settings& s) { EXPECT_EQ(s.language, "en"); }},
      {"unknown language dropped", R"({"language":"fr"})", false,
       [](const Settings& s) { EXPECT_EQ(s.language, ""); }},
      {"path cleaned", R"({"output_dir":"/logs/./2024//x/../"})", false,
       [](const Settings& s) { EXPECT_EQ(s.output_dir, "/logs/2024"); }},
      {"unknown keys ignored, nulls keep defaults", R"({"colour":"red","record":null,"Os_Module":false})",
       false,
       [](const Settings& s) {
         // The file says null for record, so the default true survives. "Os_Module" still sets
         // os_module, so keys match without regard to case.
         EXPECT_TRUE(s.record);
         EXPECT_FALSE(s.os_module);
       }},
      {"concurrency 0", R"({"concurrency":0})", true, nullptr},
      {"empty output folder", R"({"output_dir":""})", true, nullptr},
      {"relative output folder", R"({"output_dir":"logs"})", true, nullptr},
      {"timeout 181", R"({"timeout_minutes":181})", true, nullptr},
      {"not JSON", "{concurrency: 4", true, nullptr},
      {"wrong type", R"({"concurrency":"4"})", true, nullptr},
      {"fraction", R"({"concurrency":4.5})", true, nullptr},
      {"not an object", "[1,2]", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    Put(data.Join("settings.json"), c.content);
    auto opened = OpenSettings(data.path());
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    Settings s = opened->store->Get();
    if (!c.damaged) {
      EXPECT_EQ(opened->warning, "");
      c.check(s);
      // Corrections such as "  EN " to "en" happen in memory only; opening a good file must not
      // rewrite it.
      EXPECT_EQ(Get(data.Join("settings.json")), c.content);
      continue;
    }
    // One bad member discards the whole file, not just that member. The single name in the folder
    // then shows that the file was renamed rather than copied, and that no new settings.json was
    // written in its place.
    EXPECT_EQ(s, Defaults());
    auto names = Names(data.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("settings.json.bad-")) << names[0];
    // The time stamp varies from run to run, so only the length is compared: 18 characters of
    // prefix plus 15 of stamp make 33.
    EXPECT_EQ(names[0].size(), std::string("settings.json.bad-20261215-100405").size());
    EXPECT_EQ(Get(data.Join(names[0])), c.content);
    EXPECT_EQ(opened->warning, "设置文件已损坏，已改用默认设置，原文件备份为 " + data.Join(names[0]));
  }
}

TEST_F(HomeTest, DamagedFileThatCannotBeSetAsideIsAnError) {
  TempDir data;
  Put(data.Join("settings.json"), "{");
  // Occupy the backup names of the next few seconds with non-empty folders.
  auto now = std::chrono::system_clock::now();
  // Stamps have a resolution of one second and the open may happen in a later second than now, so
  // the loop blocks the names from now up to nine seconds ahead.
  for (int i = 0; i < 10; ++i) {
    std::string stamp = base::LocalYYYYMMDD_HHMMSS(now + std::chrono::seconds(i));
    Put(data.Join("settings.json.bad-" + stamp + "/keep"), "x");
  }
  auto opened = OpenSettings(data.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Text().starts_with("设置文件已损坏，也无法改名备份：")) << opened.error().Text();
  // When the backup fails, the damaged file must stay in place with its content, since it is the
  // user's only copy.
  EXPECT_EQ(Get(data.Join("settings.json")), "{");
}

// A file that exists but can't be read is treated differently from a missing one: falling back to
// defaults here would let the next save replace settings nobody has seen.
TEST_F(HomeTest, UnreadableFileIsAnError) {
  TempDir data;
  fs::create_directories(data.Join("settings.json"));  // a folder cannot be read as a file
  auto opened = OpenSettings(data.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Text().starts_with("读取设置：")) << opened.error().Text();
}

TEST_F(HomeTest, UpdateValidatesSavesAndCounts) {
  TempDir data;
  auto store = std::move(OpenSettings(data.path())->store);

  // mutate itself succeeds here and validation refuses the result. The caller gets zeroed
  // settings, not the rejected ones, and the file has still not been created.
  auto refused = store->Update([](Settings& s) {
    s.timeout_minutes = 181;
    return base::Error();
  });
  EXPECT_EQ(refused.error.Text(), "单台超时应在 5 到 180 分钟之间");
  EXPECT_EQ(refused.revision, 0u);
  EXPECT_EQ(refused.settings, Settings{});
  EXPECT_FALSE(fs::exists(data.Join("settings.json")));

  // An error returned by mutate must come back as the same error, not wrapped or replaced, so a
  // caller can recognise its own.
  base::Error mine = base::Error::New("mine");
  auto failed = store->Update([&](Settings&) { return mine; });
  EXPECT_TRUE(failed.error.SameAs(mine));

  // Validation runs before saving, so the returned settings and the file both hold the corrected
  // forms: "/data/./logs/" becomes "/data/logs" and "ZH" becomes "zh".
  auto ok = store->Update([](Settings& s) {
    s.concurrency = 4;
    s.output_dir = "/data/./logs/";
    s.language = "ZH";
    return base::Error();
  });
  ASSERT_FALSE(ok.error) << ok.error.Text();
  EXPECT_EQ(ok.revision, 1u);
  EXPECT_EQ(ok.settings.output_dir, "/data/logs");
  // Compares exact bytes, which fixes the key order, the indent of two spaces and the final
  // newline. engineer and mask_kinds are empty and therefore absent.
  EXPECT_EQ(Get(data.Join("settings.json")),
            "{\n  \"output_dir\": \"/data/logs\",\n  \"concurrency\": 4,\n  \"timeout_minutes\": 40,\n"
            "  \"record\": true,\n  \"accept_eula\": false,\n  \"os_module\": true,\n"
            "  \"redfish_snapshot\": true,\n  \"language\": \"zh\"\n}\n");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(data.Join("settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // A refusal after a success reports the current revision 1 rather than 0, and the earlier
  // concurrency of 4 stays in force.
  auto again = store->Update([](Settings& s) {
    s.concurrency = 33;
    return base::Error();
  });
  EXPECT_EQ(again.error.Text(), "同时收集的设备数应在 1 到 32 之间");
  EXPECT_EQ(again.revision, 1u);
  EXPECT_EQ(store->Snapshot().second, 1u);
  EXPECT_EQ(store->Get().concurrency, 4);

  // Reopened, the file gives back what was saved.
  auto reopened = OpenSettings(data.path());
  EXPECT_EQ(reopened->store->Get(), store->Get());
}

TEST_F(HomeTest, FailedSaveLeavesMemoryAndFileAlone) {
  TempDir data;
  auto store = std::move(OpenSettings(data.path())->store);
  // Must come after the open, which would itself fail on a folder of this name. Mutation and
  // validation then pass and only the save fails, so the defaults 8 and revision 0 below show that
  // memory changes after the save, not before.
  fs::create_directories(data.Join("settings.json/inner"));  // the rename cannot replace it
  auto r = store->Update([](Settings& s) {
    s.concurrency = 2;
    return base::Error();
  });
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.Text().starts_with("保存设置：")) << r.error.Text();
  EXPECT_EQ(store->Get().concurrency, 8);
  EXPECT_EQ(store->Snapshot().second, 0u);
  EXPECT_EQ(Names(data.path()), std::vector<std::string>{"settings.json"});  // no temporary file
}

// Validate reports one failure at a time and looks at the output folder first. concurrency is 0
// throughout, yet it is reported only once the folder is valid.
TEST(ValidateTest, OrderOfChecks) {
  Settings s = Defaults();
  s.output_dir = "";
  s.concurrency = 0;
  EXPECT_EQ(s.Validate().Text(), "保存位置不能为空");
  s.output_dir = "D:\\logs";
  // A drive path is not absolute on this platform. The message quotes the value with its backslash
  // escaped, so D:\logs appears as "D:\\logs".
  EXPECT_EQ(s.Validate().Text(), "保存位置 \"D:\\\\logs\" 不是完整路径，请写成 D:\\日志 这样的形式");
  s.output_dir = "/x";
  EXPECT_EQ(s.Validate().Text(), "同时收集的设备数应在 1 到 32 之间");
}

// The default kinds of masked copies: known names only, at least one;
// normalised to lower case; empty means the program's default.
TEST(ValidateTest, MaskKinds) {
  Settings s = Defaults();
  // A fixed absolute folder keeps the verdict independent of the environment, because this test
  // does not use the HomeTest fixture.
  s.output_dir = "/x";
  EXPECT_FALSE(s.Validate());
  s.mask_kinds = " IP,mac,serial ";
  EXPECT_FALSE(s.Validate());
  EXPECT_EQ(s.mask_kinds, "ip,mac,serial");
  EXPECT_EQ(s.ToJson()["mask_kinds"], "ip,mac,serial");
  s.mask_kinds = "ip,phone";
  EXPECT_EQ(s.Validate().Text(), "不认识的脱敏类别 \"phone\"");
  // A lone comma is not empty but names no kind, so it is refused. A truly empty value passes and
  // leaves the key out of the JSON.
  s.mask_kinds = ",";
  EXPECT_EQ(s.Validate().Text(), "至少要选一个脱敏类别");
  s.mask_kinds.clear();
  EXPECT_FALSE(s.Validate());
  EXPECT_FALSE(s.ToJson().contains("mask_kinds"));
}

// Nothing here has to exist on disk. ".." directly under the root is dropped, since the root has
// no parent. In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so
// ".." remains.
TEST(CleanPathTest, Table) {
  EXPECT_EQ(CleanPath("/logs/./2024/"), "/logs/2024");
  EXPECT_EQ(CleanPath("//a//b/"), "/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
}

#else
// A path is absolute only with a drive followed by a separator, or as a network share. "C:logs"
// depends on the drive's current folder and "/logs" on the current drive, so neither counts.
// Cleaning turns slashes into backslashes, keeps the case of the drive letter and keeps the
// doubled separator that begins a share.
TEST(WindowsPathTest, AbsoluteAndClean) {
  struct Case {
    const char* path;
    bool absolute;
    const char* clean;
  } cases[] = {
      {"D:\\日志", true, "D:\\日志"},
      {"d:/logs/./2024//x/../", true, "d:\\logs\\2024"},
      {"C:\\", true, "C:\\"},
      {"C:", false, "C:."},
      {"C:logs", false, "C:logs"},
      {"\\\\server\\share\\日志", true, "\\\\server\\share\\日志"},
      {"//server/share/a/../b", true, "\\\\server\\share\\b"},
      {"/logs", false, "\\logs"},
      {"logs", false, "logs"},
      {"", false, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
}

TEST(WindowsPathTest, SettingsTakeWindowsFolders) {
  TempDir roaming;
  ScopedEnv appdata("APPDATA", roaming.path().c_str());
  EXPECT_EQ(*DefaultDir(), roaming.path() + "/Kestrovan Center");
  Settings s = Defaults();
  ASSERT_FALSE(s.Validate()) << s.output_dir;
  // DefaultDir joins with "/", but Validate cleans the output folder in place, so the separator is
  // a backslash by now.
  EXPECT_TRUE(s.output_dir.ends_with("\\Kestrovan Center")) << s.output_dir;
  s.output_dir = "D:/日志/";
  ASSERT_FALSE(s.Validate());
  EXPECT_EQ(s.output_dir, "D:\\日志");
  s.output_dir = "/logs";
  EXPECT_TRUE(s.Validate());

  // Saved and read back through the store.
  TempDir data;
  auto opened = OpenSettings(data.path());
  ASSERT_TRUE(opened.ok());
  auto saved = opened->store->Update([](Settings& t) {
    // Backslashes have to be escaped in JSON and the names are not ASCII, so reopening checks that
    // both survive the round trip.
    t.output_dir = "E:\\某某医院\\日志";
    return base::Error();
  });
  ASSERT_FALSE(saved.error) << saved.error.Text();
  auto again = OpenSettings(data.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->warning, "");
  EXPECT_EQ(again->store->Get().output_dir, "E:\\某某医院\\日志");
}
#endif

TEST(MigrateLegacyTest, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to a root: new/, old1/, old2/
    bool want;
    // Compared as a whole, so an extra file fails too: other.txt must not be copied, and in the
    // first row old2/settings.json must not be merged in once old1 has supplied devices.json.
    std::map<std::string, std::string> new_files;  // what new/ holds afterwards
  } cases[] = {
      {"first legacy folder with devices only", {{"old1/devices.json", "D1"}, {"old2/settings.json", "S2"}},
       true, {{"devices.json", "D1"}}},
      {"empty first folder, second has all",
       {{"old1/other.txt", "x"}, {"old2/devices.json", "D2"}, {"old2/settings.json", "S2"}, {"old2/secret.key", "K"}},
       true, {{"devices.json", "D2"}, {"secret.key", "K"}, {"settings.json", "S2"}}},
      {"new folder already has settings", {{"new/settings.json", "S"}, {"old1/devices.json", "D1"}},
       false, {{"settings.json", "S"}}},
      {"nothing anywhere", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root.Join("new"));
    fs::create_directories(root.Join("old1"));
    for (const auto& [rel, content] : c.files) Put(root.Join(rel), content);
    // Every row also passes entries that must be skipped: an empty name, the target itself spelt
    // "new/.", and a folder that does not exist.
    auto r = MigrateLegacy(root.Join("new"), {"", root.Join("new/."), root.Join("missing"),
                                              root.Join("old1"), root.Join("old2")});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    std::map<std::string, std::string> have;
    for (const auto& name : Names(root.Join("new"))) have[name] = Get(root.Join("new/" + name));
    EXPECT_EQ(have, c.new_files);
    // Legacy files are copied, never moved.
    for (const auto& [rel, content] : c.files) EXPECT_EQ(Get(root.Join(rel)), content);
  }
  EXPECT_FALSE(*MigrateLegacy("", {"/tmp"}));
}

// A data file that is present but unreadable must surface as an error; a plain false would look as
// if there were nothing to migrate.
TEST(MigrateLegacyTest, ReadFailureStops) {
  TempDir root;
  fs::create_directories(root.Join("new"));
  fs::create_directories(root.Join("old/devices.json"));  // a folder where a file should be
  auto r = MigrateLegacy(root.Join("new"), {root.Join("old")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("读取旧版数据文件 devices.json：")) << r.error().Text();
}

TEST(WriteFileTest, CreatesOwnerOnlyFolderAndFile) {
  TempDir root;
  std::string path = root.Join("a/b/devices.json");
  // An Error converts to true on failure, so ASSERT_FALSE means the write worked. The first call
  // creates both folders, the second replaces an existing file.
  ASSERT_FALSE(WriteFile(path, "one"));
  ASSERT_FALSE(WriteFile(path, "two"));
  EXPECT_EQ(Get(path), "two");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(root.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(Names(root.Join("a/b")), std::vector<std::string>{"devices.json"});
}

TEST(WriteFileTest, FailedWriteLeavesNoTemporaryFile) {
  TempDir root;
  // A folder with content can't be replaced by a rename, so the write fails at its last stage,
  // when the temporary file already exists and has to be removed.
  fs::create_directories(root.Join("target/x"));
  base::Error e = WriteFile(root.Join("target"), "data");
  ASSERT_TRUE(e);
  EXPECT_EQ(Names(root.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(root.Join("target/x")));
}

// A child process rewrites a large file in a loop and is killed at random
// moments: the target must always hold one complete version.
TEST(WriteFileTest, KilledWriterNeverLeavesATornTarget) {
  TempDir root;
  std::string path = root.Join("devices.json");
  constexpr size_t kSize = 4 << 20;
  // A complete version exists before the first kill, so a writer that dies before its first rename
  // still leaves a valid target.
  ASSERT_FALSE(WriteFile(path, std::string(kSize, 'a')));
  // The fixed seed repeats the same delays on each run, though where in a write the kill lands
  // still varies.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
#ifdef _WIN32
    // The writer is this test program again, running the writer loop below.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) +
                       L"\" --gtest_filter=WriteFileTest.DISABLED_WriterLoop --gtest_also_run_disabled_tests";
    // Set before the process starts, because the child inherits this environment and learns the
    // path from it.
    ScopedEnv target("KESTROV_WRITER_PATH", path.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Long enough for it to be mid-write in later rounds (its start is slow).
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 400));
    DWORD running = 0;
    GetExitCodeProcess(pi.hProcess, &running);
    ASSERT_EQ(running, STILL_ACTIVE) << "the writer failed on its own";
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        // Each version is one letter repeated, so i = 27 writes only "b". A failed write leaves
        // through _exit, which skips the parent's exit handlers, and the status check below then
        // sees a normal exit instead of a signal.
        if (WriteFile(path, std::string(kSize, static_cast<char>('a' + i % 26)))) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 120));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
#endif
    std::string content = Get(path);
    // The size catches a truncated or missing file and guarantees that content[0] exists. The next
    // check catches a mix of two versions, which would contain a second letter.
    ASSERT_EQ(content.size(), kSize) << "round " << round;
    ASSERT_EQ(content.find_first_not_of(content[0]), std::string::npos) << "round " << round;
  }
}

#ifdef _WIN32
// Run only as the writer of the test above: rewrites the file it names until killed.
TEST(WriteFileTest, DISABLED_WriterLoop) {
  // The DISABLED_ prefix keeps this endless loop out of normal runs; the parent enables it by flag
  // and supplies the path.
  const char* path = std::getenv("KESTROV_WRITER_PATH");
  ASSERT_NE(path, nullptr);
  constexpr size_t kSize = 4 << 20;
  for (int i = 0;; ++i) {
    if (WriteFile(path, std::string(kSize, static_cast<char>('a' + i % 26)))) std::exit(3);
  }
}
#endif

}  // namespace
}  // namespace kestrov::appdata
