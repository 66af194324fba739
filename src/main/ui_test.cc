/*
 * Runs the built program without a display and checks its start, the hand-over to a running
 * instance, the interrupt and the log file. Helpers take the launch address from the printed
 * output and trade its token for a session cookie. In the main test the output callback of the
 * first process starts a thread that plays the user while that process is still running; the
 * thread ends it with SIGINT, which lets the main thread go on to the checks. The last test calls
 * openLog directly, without a process.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "main/commands.h"
#include "testing/listener.h"
#include "testing/process.h"
#include "testing/tempdir.h"
#include "ui/ui_test_util.h"

namespace kestrov::cmd {
namespace {

using namespace std::chrono_literals;

// A headless user's environment inside dir.
testing::ProcessOptions Headless(const testing::TempDir& dir) {
  // Without the display variables the program prints its address instead of opening a window. The
  // home and XDG folders point into the temporary folder so that the user's own settings are
  // neither read nor changed.
  testing::ProcessOptions o;
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.env = {{"HOME", dir.path()},
           {"XDG_CONFIG_HOME", dir.Join("config")},
           {"XDG_DATA_HOME", dir.Join("share")},
           {"XDG_CACHE_HOME", dir.Join("cache")}};
  o.timeout = 60s;
  return o;
}

// Output may arrive in pieces, so the pattern asks for all 64 token digits and the line end: an
// address cut in the middle gives "" and the caller tries again with more output.
std::string LaunchAddress(const std::string& out) {
  std::smatch m;
  static const std::regex re("已启动，请在浏览器中打开：(http://127\\.0\\.0\\.1:([0-9]+)/\\?token=[0-9a-f]{64})\n");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

int PortOf(const std::string& launch) {
  return std::stoi(launch.substr(17, launch.find('/', 17) - 17));
}

// The client does not follow redirects by default, so the 303 answer and its cookie can be read
// here. Only the part before the first semicolon is kept, since attributes are not sent back:
// "a=b; Path=/" gives "a=b". Any other answer gives "".
std::string FollowLaunch(const std::string& launch) {
  httplib::Client c("127.0.0.1", PortOf(launch));
  auto res = c.Get(launch.substr(launch.find('/', 17)));
  if (!res || res->status != 303) return "";
  std::string set = res->get_header_value("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// The program as a user starts it on a machine without a display: the
// address is printed, a browser follows it, a second start hands over, and
// an interrupt shuts everything down.
TEST(UIProcessTest, StartHandOverAndInterrupt) {
  testing::TempDir dir;
  const std::string data = dir.Join("data");
  testing::ProcessOptions o = Headless(dir);

  std::mutex mu;
  std::string page, second_out, second_err, second_launch;
  // No exit code of the program; if it is still there at the end, the second start was never run.
  int second_code = -2;
  bool hello = false, stream_ended = false;
  std::jthread user;
  o.on_output = [&](const std::string& out, int pid) {
    // The thread is started once, by the first output that holds a whole address; later output
    // finds it joinable and returns. Its launch and pid are copied because they are locals of this
    // callback.
    if (user.joinable()) return;
    std::string launch = LaunchAddress(out);
    if (launch.empty()) return;
    user = std::jthread([&, launch, pid] {
      std::string cookie = FollowLaunch(launch);
      httplib::Client c("127.0.0.1", PortOf(launch));
      auto res = c.Get("/", {{"Cookie", cookie}});
      // Opened before the interrupt and kept open, so that the thread can see the stream end when
      // the program shuts down.
      ui::testutil::SseReader events(PortOf(launch), cookie);
      bool got_hello = events.WaitEvents(1, 10s);
      // A second start on the same data folder.
      testing::ProcessOptions o2 = Headless(dir);
      // This call waits for the second process to exit, so the hand-over is complete before the
      // first one gets its signal.
      auto second = testing::RunProcess(KESTROV_EXE, {"--data", data}, o2);
      std::string launch2 = LaunchAddress(second.out);
      std::string cookie2 = launch2.empty() ? "" : FollowLaunch(launch2);
      ::kill(pid, SIGINT);
      bool ended = events.WaitEnded(10s);
      std::lock_guard lock(mu);
      page = res ? res->body : "";
      hello = got_hello && !events.events().empty() && events.events()[0].name == "hello";
      second_out = second.out;
      second_err = second.err;
      second_code = second.exit_code;
      // Kept only if following it gave a cookie, so a printed address that does not work fails the
      // test as well.
      second_launch = cookie2.empty() ? "" : launch2;
      stream_ended = ended;
    });
  };
  // Returns when the first process has exited, which the thread brings about. The join after it
  // makes sure that the results are written before they are read.
  auto first = testing::RunProcess(KESTROV_EXE, {"--data", data}, o);
  if (user.joinable()) user.join();

  EXPECT_EQ(first.exit_code, 0) << first.err;
  std::string launch = LaunchAddress(first.out);
  ASSERT_FALSE(launch.empty()) << first.out;
  std::lock_guard lock(mu);
  EXPECT_NE(page.find("Kestrovan中心"), std::string::npos) << page;
  EXPECT_TRUE(hello);
  EXPECT_TRUE(stream_ended) << "the event stream outlived the program";

  // The second start handed over: a fresh launch address on the same server.
  EXPECT_EQ(second_code, 0) << second_err;
  EXPECT_EQ(second_err, "");
  ASSERT_FALSE(second_launch.empty()) << second_out;
  EXPECT_EQ(PortOf(second_launch), PortOf(launch));
  // The port is the same, so the difference must lie in the token.
  EXPECT_NE(second_launch, launch);

  EXPECT_FALSE(std::filesystem::exists(data + "/instance.json"));
  auto log = base::ReadFile(data + "/kestrovan-center.log");
  ASSERT_TRUE(log.ok());
  const std::string& text = *log;
  size_t started = text.find("level=INFO msg=已启动 版本=");
  size_t interrupted = text.find("level=INFO msg=收到退出信号");
  EXPECT_NE(started, std::string::npos) << text;
  EXPECT_NE(interrupted, std::string::npos) << text;
  EXPECT_LT(started, interrupted);
  // The search resumes one character after the first hit, so finding nothing means a single start
  // was logged.
  EXPECT_EQ(text.find("msg=已启动", text.find("msg=已启动") + 1), std::string::npos)
      << "the second start logged";
}

TEST(UIProcessTest, StartUpFailures) {
  testing::TempDir dir;
  // Holds its port for the whole test, so listening on the same address must fail.
  testing::SilentListener taken;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // One case names the ui command and the other gives only options, so both ways of starting the
  // interface are covered.
  const Case cases[] = {
      {{"ui", "--no-open", "--addr", taken.address()}, "无法监听 " + taken.address() + "：Address already in use\n"},
      {{"--no-open", "--addr", "0.0.0.0:0"},
       "出于安全考虑，界面只能监听本机回环地址（如 127.0.0.1），不能用 \"0.0.0.0\"；局域网模式尚未开放\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--data");
    args.push_back(dir.Join("data"));
    auto r = testing::RunProcess(KESTROV_EXE, args, Headless(dir));
    EXPECT_EQ(r.exit_code, 1);
    // The log line reaches stderr too (it is a pipe), then the message.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_NE(r.err.find("level=ERROR msg=启动失败 错误="), std::string::npos) << r.err;
  }
  auto log = base::ReadFile(dir.Join("data/kestrovan-center.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("msg=启动失败"), std::string::npos);
}

TEST(UILogTest, OversizedLogIsSetAsideAtStart) {
  testing::TempDir dir;
  const std::string log = dir.Join("kestrovan-center.log");
  const std::string old = dir.Join("kestrovan-center.old.log");
  struct Case {
    size_t size;
    bool moved;
  };
  // The two sizes lie on either side of the limit. The first file stays and grows to 1048581
  // bytes; the second is moved away, and the new log holds just the five bytes of "line\n".
  for (Case c : {Case{1048576, false}, Case{1048577, true}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove(old);
    { std::ofstream(log, std::ios::trunc) << std::string(c.size, 'x'); }
    base::StringWriter err;
    auto [w, close] = openLog(dir.path(), err);
    ASSERT_FALSE(w->Write("line\n"));
    close();
    EXPECT_EQ(std::filesystem::exists(old), c.moved);
    EXPECT_EQ(std::filesystem::file_size(log), c.moved ? 5u : c.size + 5);
    // A string writer counts as visible, so the line is copied to it as well as to the file.
    EXPECT_EQ(err.str(), "line\n");
  }
}

}  // namespace
}  // namespace kestrov::cmd
