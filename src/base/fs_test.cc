/*
 * Runs the file functions against real temporary folders, so the same expectations hold for the
 * POSIX and the Windows primitives. An Error converts to true when it holds a failure, hence
 * ASSERT_FALSE on calls that must succeed. The cases cover non-ASCII names, portable error codes,
 * replacing a file that is open, byte-exact content and the pure path helpers.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/io.h"
#include "testing/tempdir.h"

namespace kestrov::base {
namespace {

TEST(FsTest, ChineseNamesRoundTrip) {
  testing::TempDir tmp;
  // Several missing levels, a space and non-ASCII names in one path, so MkdirAll has to recurse.
  const std::string dir = JoinPath(tmp.path(), "某某医院/20261215/设备 A");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  const std::string file = JoinPath(dir, "诊断包.zip");
  ASSERT_FALSE(WriteFileMode(file, "数据", 0644));
  auto back = ReadFile(file);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, "数据");
  auto st = StatPath(file);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->is_regular);
  // Two characters of three UTF-8 bytes each: the size counts bytes.
  EXPECT_EQ(st->size, 6);
  EXPECT_TRUE(StatPath(dir)->is_dir);
  // The folder walk of std::filesystem sees the same names.
  bool seen = false;
  for (const auto& e : std::filesystem::directory_iterator(FsPath(dir))) {
    seen = seen || Utf8Path(e.path().filename()) == "诊断包.zip";
  }
  EXPECT_TRUE(seen);
  auto real = RealPath(file);
  ASSERT_TRUE(real.ok()) << real.error().Text();
  // Just the tail is compared, since the temporary folder may itself lie behind a link that
  // RealPath resolves.
  EXPECT_TRUE(real->ends_with("设备 A/诊断包.zip")) << *real;
}

TEST(FsTest, ErrorsCarryPortableCodes) {
  testing::TempDir tmp;
  const std::string missing = JoinPath(tmp.path(), "无此文件");
  auto r = OpenFd(missing, kOpenRead);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(ErrnoCode(r.error()), ENOENT);
  EXPECT_TRUE(IsNotExist(StatPath(missing).error()));
  EXPECT_FALSE(PathExists(missing));

  // A folder is no file to read.
  auto d = OpenFd(tmp.path(), kOpenRead);
  ASSERT_FALSE(d.ok());
  // The systems get here differently: POSIX opens the folder and then finds out with fstat,
  // Windows refuses the open and the folder attribute explains why.
  EXPECT_EQ(ErrnoCode(d.error()), EISDIR);

  const std::string file = JoinPath(tmp.path(), "a.txt");
  auto fd = OpenFd(file, kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_TRUE(fd.ok());
  // Closed first, so the second open fails because the file exists and not because it is in use.
  ASSERT_FALSE(CloseFd(*fd));
  auto again = OpenFd(file, kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsExist(again.error()));
  // MakeDir reports an existing folder as an error, where MkdirAll accepts it.
  EXPECT_TRUE(IsExist(MakeDir(tmp.path(), 0755)));
  EXPECT_TRUE(IsNotExist(RemoveFile(missing)));
}

TEST(FsTest, ReplaceWhileAnotherReaderHoldsTheTarget) {
  testing::TempDir tmp;
  const std::string target = JoinPath(tmp.path(), "devices.json");
  ASSERT_FALSE(WriteFileMode(target, "old", 0600));
  // A virus scanner or an indexer has the file open for a moment.
  auto reader = OpenFd(target, kOpenRead);
  ASSERT_TRUE(reader.ok());
  std::string seen;
  std::thread scanner([&] {
    // Long enough for the replace to start while the file is still open, and well within the two
    // seconds or so that the Windows retry allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buf[8] = {};
    auto n = ReadFd(*reader, buf, sizeof buf);
    if (n.ok()) seen.assign(buf, *n);
    (void)CloseFd(*reader);
  });
  const std::string next = target + ".tmp";
  ASSERT_FALSE(WriteFileMode(next, "new", 0600));
  Error e = AtomicReplace(next, target);
  // The thread writes seen without a lock; joining it first makes the read below well ordered.
  scanner.join();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_FALSE(PathExists(next));
  // The reader read the file it opened, whole.
  EXPECT_EQ(seen, "old");
}

TEST(FsTest, AppendSyncStatAndRemove) {
  testing::TempDir tmp;
  const std::string log = JoinPath(tmp.path(), "日志.log");
  for (const char* line : {"一\n", "二\n"}) {
    // Without kOpenTruncate the second pass keeps the first line: it starts after the 4 bytes of
    // "一\n".
    auto fd = OpenFd(log, kOpenWrite | kOpenAppend | kOpenCreate, 0600);
    ASSERT_TRUE(fd.ok());
    ASSERT_FALSE(WriteFd(*fd, line));
    ASSERT_FALSE(SyncFd(*fd));
    auto st = StatFd(*fd);
    ASSERT_TRUE(st.ok());
    EXPECT_GT(st->mtime_ns, 0);
    ASSERT_FALSE(CloseFd(*fd));
  }
  EXPECT_EQ(*ReadFile(log), "一\n二\n");
  // Binary data passes unchanged (no line-end translation).
  const std::string bin = JoinPath(tmp.path(), "b.bin");
  // The length of 8 is given because the text holds a zero byte, where a plain literal would end
  // after 6. 0x1A ends a file in Windows text mode, so this also proves binary mode.
  ASSERT_FALSE(WriteFileMode(bin, std::string("a\r\nb\n\x1a\0c", 8), 0644));
  EXPECT_EQ(*ReadFile(bin), std::string("a\r\nb\n\x1a\0c", 8));

  const std::string tree = JoinPath(tmp.path(), "树/枝");
  ASSERT_FALSE(MkdirAll(tree, 0755));
  ASSERT_FALSE(WriteFileMode(JoinPath(tree, "叶"), "x", 0644));
  // Here the failure is expected: RemoveDir must refuse a folder that still holds "枝".
  EXPECT_TRUE(RemoveDir(JoinPath(tmp.path(), "树")));  // not empty
  EXPECT_FALSE(RemoveAll(JoinPath(tmp.path(), "树")));
  EXPECT_FALSE(PathExists(JoinPath(tmp.path(), "树")));
  EXPECT_FALSE(RemoveAll(JoinPath(tmp.path(), "树")));  // nothing there is fine
}

TEST(FsTest, TempFilesAreNewEachTime) {
  auto a = CreateTempFile("kestrov-fs-test-", ".tar.gz");
  auto b = CreateTempFile("kestrov-fs-test-", ".tar.gz");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(BaseName(a->path).starts_with("kestrov-fs-test-"));
  EXPECT_TRUE(a->path.ends_with(".tar.gz"));
  // The caller owns both the descriptor and the file, and closes the one before it removes the
  // other.
  for (const TempFile* t : {&*a, &*b}) {
    EXPECT_FALSE(WriteFd(t->fd, "x"));
    EXPECT_FALSE(CloseFd(t->fd));
    EXPECT_FALSE(RemoveFile(t->path));
  }
}

TEST(FsTest, PathPieces) {
  struct Case {
    std::string_view path, base;
  } cases[] = {{"a/b.zip", "b.zip"}, {"b.zip", "b.zip"}, {"C:\\x\\设备", "设备"}, {"/a/b/", "b"}, {"/", "/"}};
  // The table covers both separators, a bare name, a trailing slash and the root, which is its own
  // base name.
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  // A trailing backslash counts as a separator, so no slash is added after it.
  EXPECT_EQ(JoinPath("C:\\", "b"), "C:\\b");
  EXPECT_EQ(Utf8Path(FsPath("某/路径")), "某/路径");
}

}  // namespace
}  // namespace kestrov::base
