#include "ui/instance.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "buildinfo/buildinfo.h"
#include "testing/listener.h"
#include "testing/tempdir.h"
#include "ui/server.h"
#include "ui/ui_test_util.h"

namespace kestrov::ui {
namespace {

using namespace std::chrono_literals;
using testutil::Running;
using testutil::SseReader;

std::unique_ptr<Server> NewServer() {
  Options o;
  o.files = testutil::kOnePage;
  o.logger = &base::DiscardLogger();
  o.idle_exit = 30s;
  auto s = Server::New(o);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(InstanceTest, RegisterWritesOwnerOnlyAndUnregistersOnlyItsOwn) {
  testing::TempDir dir;
  auto server = NewServer();
  auto [unregister, err] = server->Register(dir.path());
  ASSERT_FALSE(err) << err.Text();
  std::string path = dir.Join("instance.json");
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  std::string key = base::StringOr(*base::ParseJson(*bytes), "key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(*bytes, fmt::format("{{\"pid\":{},\"version\":\"{}\",\"url\":\"{}\",\"key\":\"{}\"}}",
                                ::getpid(), buildinfo::kVersion, server->baseAddress(), key));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  unregister();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A file another instance wrote meanwhile stays.
  auto [unregister2, err2] = server->Register(dir.path());
  ASSERT_FALSE(err2);
  WriteText(path, "{\"pid\":1,\"url\":\"http://127.0.0.1:1/\",\"key\":\"k\"}");
  unregister2();
  EXPECT_TRUE(std::filesystem::exists(path));

  // A folder that cannot be written: an error and a harmless function.
  auto [noop, err3] = server->Register(dir.Join("missing/\0bad"));
  (void)err3;
  noop();
}

TEST(InstanceTest, NothingRunning) {
  testing::TempDir dir;
  testing::SilentListener silent;
  const std::string path = dir.Join("instance.json");
  const std::string key(64, 'a');
  const std::string cases[] = {
      "",  // no file
      "not json",
      "{\"pid\":1,\"version\":\"1\",\"url\":\"http://127.0.0.1:1/\",\"key\":\"\"}",
      // Anywhere but http://127.0.0.1:port/ is ignored, never contacted.
      "{\"version\":\"1\",\"url\":\"http://192.0.2.1:80/\",\"key\":\"" + key + "\"}",
      "{\"version\":\"1\",\"url\":\"http://localhost:80/\",\"key\":\"" + key + "\"}",
      "{\"version\":\"1\",\"url\":\"https://127.0.0.1:443/\",\"key\":\"" + key + "\"}",
      "{\"version\":\"1\",\"url\":\"http://127.0.0.1:1/other\",\"key\":\"" + key + "\"}",
      "{\"version\":\"1\",\"url\":\"http://127.0.0.1:1/?x=1\",\"key\":\"" + key + "\"}",
      // A stale file whose port nobody listens on.
      "{\"version\":\"1\",\"url\":\"http://127.0.0.1:1/\",\"key\":\"" + key + "\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path);
    if (!text.empty()) WriteText(path, text);
    auto start = std::chrono::steady_clock::now();
    auto found = findRunning(dir.path(), buildinfo::kVersion);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(*found, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // A listener that never answers: the handshake gives up after its time limit.
  WriteText(path, "{\"version\":\"1\",\"url\":\"http://" + silent.address() + "/\",\"key\":\"" + key + "\"}");
  auto start = std::chrono::steady_clock::now();
  auto found = findRunning(dir.path(), buildinfo::kVersion);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(InstanceTest, SameVersionHandsOver) {
  testing::TempDir dir;
  Running run(NewServer());
  auto [unregister, err] = run.server().Register(dir.path());
  ASSERT_FALSE(err);

  auto found = findRunning(dir.path(), buildinfo::kVersion);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  std::string prefix = run.server().baseAddress() + "?token=";
  ASSERT_TRUE(found->starts_with(prefix)) << *found;
  httplib::Client c("127.0.0.1", run.port());
  auto res = c.Get("/?token=" + found->substr(prefix.size()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);

  // A wrong key is refused and hands out nothing.
  auto bytes = base::ReadFile(dir.Join("instance.json"));
  std::string forged = *bytes;
  std::string key = base::StringOr(*base::ParseJson(*bytes), "key");
  forged.replace(forged.find(key), key.size(), std::string(64, '0'));
  WriteText(dir.Join("instance.json"), forged);
  found = findRunning(dir.path(), buildinfo::kVersion);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "");
  unregister();
}

TEST(InstanceTest, OtherVersionInUseIsRefused) {
  testing::TempDir dir;
  Running run(NewServer());
  auto [unregister, err] = run.server().Register(dir.path());
  ASSERT_FALSE(err);
  std::string cookie = run.Login();
  SseReader window(run.port(), cookie);
  ASSERT_TRUE(window.WaitEvents(1, 5s));

  auto found = findRunning(dir.path(), "9.9.9");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Text(),
            fmt::format("已有另一版本的 Kestrovan Center（v{}）正在运行。请先关闭已打开的旧窗口（如有收集任务请等完成后退出），"
                        "再启动当前版本（v9.9.9）。",
                        buildinfo::kVersion));
  EXPECT_FALSE(run.server().idleFired());
  unregister();
}

TEST(InstanceTest, IdleOtherVersionStepsDown) {
  testing::TempDir dir;
  auto run = std::make_unique<Running>(NewServer());
  auto [unregister, err] = run->server().Register(dir.path());
  ASSERT_FALSE(err);
  // The old program shuts down as it would: serving ends, then the file goes.
  std::jthread old_exit([&] {
    run->WaitDone(10s);
    unregister();
  });
  auto start = std::chrono::steady_clock::now();
  auto found = findRunning(dir.path(), "9.9.9");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(*found, "");
  EXPECT_TRUE(run->server().idleFired());
  old_exit.join();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("instance.json")))
      << "the new start went on before the old one had gone";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(InstanceTest, OlderReleaseWithoutVersion) {
  testing::TempDir dir;
  Running run(NewServer());
  const std::string record =
      "{\"pid\":1,\"url\":\"" + run.server().baseAddress() + "\",\"key\":\"" + std::string(64, 'b') + "\"}";
  WriteText(dir.Join("instance.json"), record);
  auto found = findRunning(dir.path(), buildinfo::kVersion);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Text(),
            "检测到旧版 Kestrovan Center 仍在运行。请先关闭已打开的旧窗口，等待约 30 秒后台自动退出（或在任务管理器结束旧进程）"
            "后再打开新版本。");
  run.Stop();
  found = findRunning(dir.path(), buildinfo::kVersion);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "");
}

TEST(InstanceTest, ReplyOutsideTheRecordedAddressIsIgnored) {
  testing::TempDir dir;
  httplib::Server fake;
  const std::string replies[] = {
      "{\"url\":\"http://192.0.2.7/?token=x\"}",
      "{\"url\":\"http://127.0.0.1:1/?token=x\"}",
      "not json",
      std::string(10000, ' ') + "{\"url\":\"\"}",
  };
  std::atomic<int> which{0};
  fake.Post("/instance/open", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(replies[which.load()], "application/json");
  });
  int port = fake.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serve([&] { fake.listen_after_bind(); });
  WriteText(dir.Join("instance.json"), "{\"version\":\"1\",\"url\":\"http://127.0.0.1:" +
                                           std::to_string(port) + "/\",\"key\":\"" +
                                           std::string(64, 'c') + "\"}");
  for (int i = 0; i < 4; ++i) {
    which = i;
    auto found = findRunning(dir.path(), "1");
    ASSERT_TRUE(found.ok()) << i;
    EXPECT_EQ(*found, "") << i;
  }
  fake.stop();
}

}  // namespace
}  // namespace kestrov::ui
