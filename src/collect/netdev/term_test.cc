/*
 * Tests Term against simulated devices, from login to disconnection. A Device joins a PairShell,
 * the program's end, and a PairIo, the device's end, over a socket pair and plays the switch
 * simulator on its own thread; ScriptShell replays timed bytes where the simulator cannot produce
 * them, and one test goes over real SSH. The shells in the first two setups record what Term
 * writes, so tests check the answers sent as well as the results. A shell must outlive the Term
 * using it, which is why each test declares the device first.
 */
#include "collect/netdev/term.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/text.h"
#include "collect/netdev/conn.h"
#include "collect/netdev/netrec.h"
#include "redfish/errors.h"
#include "sshx/errors.h"
#include "testing/devsim/switch_sim.h"

namespace kestrov::netdev {
namespace {

using namespace std::chrono_literals;
using devsim::SwitchOptions;

// Short time-outs: the simulated devices answer at once.
Timing Fast() { return {.quiet = 40ms, .big_quiet = 80ms, .login = 400ms, .command = 400ms, .big = 400ms, .progress = 1ms}; }

// The program's end of a socket pair; hands out at most `piece` bytes per
// read, so that output arrives split at every kind of boundary.
class PairShell final : public Shell {
 public:
  // Takes over fd and closes it in the destructor.
  PairShell(int fd, size_t piece) : fd_(fd), piece_(piece) {}
  ~PairShell() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    // The socket is read again only after everything held has been handed out.
    if (pos_ == have_.size()) {
      have_.resize(32768);
      ssize_t n = ::read(fd_, have_.data(), have_.size());
      if (n < 0) return base::ErrnoError("read", errno);
      have_.resize(static_cast<size_t>(n));
      pos_ = 0;
      if (n == 0) return size_t{0};
    }
    // With a piece of 3 and 10 bytes held, four calls return 3, 3, 3 and 1 bytes.
    size_t n = std::min({buf.size(), piece_, have_.size() - pos_});
    std::copy_n(have_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Records one entry per call, before sending, so a test can compare whole writes even when the
    // socket takes them in parts.
    writes_.emplace_back(data);
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test program.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) return base::ErrnoError("write", errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Error WriteSecret(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      // The lock is released before Write is called, as Write takes the same non-recursive mutex.
      // A secret therefore shows up both in this count and in writes_.
      secret_writes_++;
    }
    return Write(data);
  }
  // Shuts the socket down without closing it: a reader blocked in read() wakes with the end of the
  // stream, and the descriptor stays valid until the destructor.
  base::Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int secret_writes() {
    std::lock_guard lock(mu_);
    return secret_writes_;
  }

 private:
  int fd_;
  size_t piece_;
  // Bytes from the last socket read; pos_ tells how many of them have been handed out.
  std::string have_;
  size_t pos_ = 0;
  // Guards writes_ and secret_writes_.
  std::mutex mu_;
  std::vector<std::string> writes_;
  int secret_writes_ = 0;
};

// The device's end of the pair.
class PairIo final : public devsim::SwitchIo {
 public:
  explicit PairIo(int fd) : fd_(fd) {}
  ~PairIo() override { ::close(fd_); }
  // Returns -1 when nothing came within the timeout, 0 when the stream ended or failed, and
  // otherwise the number of bytes.
  int Read(std::span<char> buf, std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    return n <= 0 ? 0 : static_cast<int>(n);
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Stopped() const override { return stop_.load(); }
  void Stop() { stop_ = true; }
  // Drops the connection the way a device that goes away does.
  void Drop() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  // Atomic, because the test's thread sets it while the device's thread reads it.
  std::atomic<bool> stop_ = false;
};

// A simulated device on a socket pair, played on its own thread.
struct Device {
  explicit Device(SwitchOptions o, size_t piece = 32768) : opts(std::move(o)) {
    // fds[0] becomes the program's end and fds[1] the device's; each wrapper owns its descriptor.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    shell = std::make_unique<PairShell>(fds[0], piece);
    io = std::make_unique<PairIo>(fds[1]);
    // Started last, since the session uses opts and io. When the session ends, Drop lets the
    // program see the end of the stream.
    thread = std::jthread([this] {
      devsim::RunSwitchSession(opts, *io, 0);
      io->Drop();
    });
  }
  ~Device() {
    // Stop and Close give the session two ways to notice the end before the join. The sockets are
    // closed after that, when the members are destroyed.
    io->Stop();
    (void)shell->Close();
    thread.join();
  }
  SwitchOptions opts;
  std::unique_ptr<PairShell> shell;
  std::unique_ptr<PairIo> io;
  std::jthread thread;
};

// The lines a command prints, as an exec request would give them.
std::vector<std::string> CommandLines(const SwitchOptions& o, std::string_view command) {
  // The expected text for the paged runs: the same command run without prompt, echo or paging.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string out;
  {
    // The inner block closes the device's end, without which the read loop below would not see the
    // end of the stream. The output is written before any of it is read, so it has to fit in the
    // socket's buffer.
    PairIo io(fds[1]);
    devsim::RunSwitchCommand(o, io, command);
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  std::vector<std::string> lines;
  for (size_t from = 0; from < out.size();) {
    size_t end = out.find("\r\n", from);
    // A last line without a line end is taken whole; from then passes the end of out and the loop
    // stops.
    if (end == std::string::npos) end = out.size();
    std::string_view l = std::string_view(out).substr(from, end - from);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    lines.emplace_back(l);
    from = end + 2;
  }
  return lines;
}

std::string PagingOff(const std::string& vendor) {
  if (vendor == "asa") return "terminal pager 0";
  if (vendor == "vrp") return "screen-length 0 temporary";
  if (vendor == "comware") return "screen-length disable";
  return "terminal length 0";
}

std::string VersionCommand(const std::string& vendor) {
  return vendor == "vrp" || vendor == "comware" ? "display version" : "show version";
}

TEST(TermTest, DrivesEveryVendorThroughLoginEnableAndPagedOutput) {
  for (const std::string& vendor : devsim::SwitchVendors()) {
    // One byte at a time splits every prompt, line end and control sequence; three bytes gives
    // other boundaries, and 32768 delivers output as it comes.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{32768}}) {
      SCOPED_TRACE(vendor + " piece " + std::to_string(piece));
      // A page of 3 lines makes the version output stop at more prompts.
      SwitchOptions o{.vendor = vendor, .cli_login = vendor == "ios" || vendor == "vrp", .page_lines = 3};
      Device dev(o, piece);
      Term t(*dev.shell, Fast());
      ASSERT_FALSE(t.Login(base::Context(), o.user, o.password));
      std::string host = devsim::SwitchHostname(o);
      EXPECT_NE(t.Prompt().find(host), std::string::npos) << t.Prompt();
      // The user-level prompt of these vendors ends in '>', and Enable has to turn it into the '#'
      // form of the same host name.
      if (!t.Privileged() && (vendor == "ios" || vendor == "iosxe" || vendor == "asa")) {
        ASSERT_FALSE(t.Enable(base::Context(), o.enable));
        EXPECT_EQ(t.Prompt(), host + "#");
      }
      // Paged: the version output is longer than a page; each more prompt
      // is answered once and leaves nothing in the lines.
      std::vector<std::string> got;
      auto out = t.Run(base::Context(), VersionCommand(vendor), {.sink = [&](std::string_view l) {
                                                                   got.emplace_back(l);
                                                                   return base::Error();
                                                                 }});
      ASSERT_TRUE(out.ok()) << out.error().Text();
      std::vector<std::string> want = CommandLines(o, VersionCommand(vendor));
      ASSERT_FALSE(got.empty());
      // The prompt was still on display when the device echoed the command, so both form the first
      // line.
      EXPECT_EQ(got.front(), t.Prompt() + VersionCommand(vendor));
      EXPECT_EQ(out->echo, got.front());
      // Equality with the unpaged text shows that neither a more prompt nor its erasure leaves a
      // trace in the lines.
      EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
      EXPECT_EQ(out->lines, static_cast<int64_t>(want.size()));
      EXPECT_EQ(out->head, std::vector<std::string>(want.begin(), want.begin() + std::min<size_t>(6, want.size())));
      EXPECT_EQ(Rejected(*out), "");
      ASSERT_TRUE(t.Run(base::Context(), PagingOff(vendor)).ok());
      // With paging off the same command gives the same number of lines, and it adds no spaces to
      // the count below.
      auto again = t.Run(base::Context(), VersionCommand(vendor));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->lines, static_cast<int64_t>(want.size()));
      // A single space per page, nothing else but the commands and secrets.
      int spaces = 0;
      for (const auto& w : dev.shell->writes()) spaces += w == " ";
      // No prompt follows the last line: 7 lines in pages of 3 need 2 spaces, and 6 lines need (6
      // - 1) / 3 = 1.
      EXPECT_EQ(spaces, static_cast<int>((want.size() - 1) / 3));
      t.Close();
    }
  }
}

TEST(TermTest, LoginFailuresStopWithoutRetrying) {
  struct Case {
    std::string name;
    SwitchOptions o;
    // Empty means the device's own password, so the login is tried with the right one.
    std::string password;
    std::string want;
    // True for an error of the bad-credentials class, false for a time-out; an error must belong
    // to one and not to the other.
    bool auth;
  } cases[] = {
      {"wrong password", {.vendor = "ios", .cli_login = true}, "nope", "设备再次要求输入账号，账号或密码错误。为避免账号被锁定，工具不会再试", true},
      {"password change", {.vendor = "ios", .faults = {"password-change"}}, "", "设备要求先修改这个账号的密码（“Enter old password:”）。工具不会修改密码，请手动登录设备改好密码，再更新这里保存的密码后重试", true},
      {"silence", {.vendor = "vrp", .faults = {"silent"}}, "", "登录后没有等到命令行提示符（设备 400ms 没有任何输出）", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(c.o);
    Term t(*dev.shell, Fast());
    // The wrong password brings the device back to its user name prompt, and the second appearance
    // of that prompt ends the login.
    base::Error e = t.Login(base::Context(), c.o.user, c.password.empty() ? c.o.password : c.password);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(base::Is(e, sshx::ErrBadCredentials()), c.auth);
    EXPECT_EQ(base::Is(e, redfish::ErrTimeout()), !c.auth);
    auto writes = dev.shell->writes();
    if (c.name == "wrong password") {
      // The user, the password, and nothing after the second prompt.
      EXPECT_EQ(writes, (std::vector<std::string>{"admin\n", "nope\n"}));
      EXPECT_EQ(dev.shell->secret_writes(), 1);
    }
    if (c.name == "silence") {
      // The one line end is the nudge after the first idle time-out; the second time-out ends the
      // login. Nothing was shown, so the message quotes no last line.
      EXPECT_EQ(writes, (std::vector<std::string>{"\n"}));
    }
  }
  // A device that asks to change the password now is told no, and the
  // login goes on.
  Device dev({.vendor = "vrp", .faults = {"change-now"}});
  Term t(*dev.shell, Fast());
  ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
  EXPECT_EQ(t.Prompt(), "<HUAWEI-SW1>");
  // The refusal is the first thing written, ahead of the line end that makes the device repeat its
  // prompt.
  EXPECT_EQ(dev.shell->writes().front(), "N\n");
}

TEST(TermTest, EnableRightWrongAndMissingPasswords) {
  struct Case {
    // device_enable is the password set on the device, given the one passed to Enable, and want
    // the error text, empty for success.
    std::string device_enable, given, want;
    // Whether the error is of the permission class: true when no password was given or none is set
    // on the device, false when a wrong one was refused.
    bool permission;
  } cases[] = {
      {"Secret1", "Secret1", "", false},
      {"Secret1", "wrong", "enable 密码不对，设备拒绝进入特权模式。为避免账号被锁定，工具不会再试", false},
      {"Secret1", "", "进入特权模式需要 enable 密码，请在设备里填写：账号权限不足", true},
      {"", "", "设备没有进入特权模式（% No password set）。请给账号配置 privilege 15，或在设备上配置 enable 密码后填写到这里：账号权限不足", true},
  };
  // The two vendors word a refusal differently, yet the error text has to be the same, as Enable
  // judges by the prompts.
  for (const auto& vendor : {"ios", "asa"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(vendor) + " " + c.given);
      Device dev({.vendor = vendor, .enable = c.device_enable});
      Term t(*dev.shell, Fast());
      ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
      EXPECT_FALSE(t.Privileged());
      base::Error e = t.Enable(base::Context(), c.given);
      if (c.want.empty()) {
        ASSERT_FALSE(e) << e.Text();
        EXPECT_TRUE(t.Privileged());
        continue;
      }
      ASSERT_TRUE(e);
      // The ASA says "Invalid password" between its prompts.
      EXPECT_EQ(e.Text(), c.want);
      EXPECT_EQ(base::Is(e, redfish::ErrPermission()), c.permission);
      EXPECT_EQ(base::Is(e, sshx::ErrBadCredentials()), !c.permission);
      int secrets = dev.shell->secret_writes();
      // One password at most, so a wrong one cannot use up the device's allowed attempts.
      EXPECT_LE(secrets, 1);
    }
  }
}

TEST(TermTest, QuestionsRefusalsSilenceAndDisconnection) {
  {
    Device dev({.vendor = "ios", .privileged = true});
    Term t(*dev.shell, Fast());
    ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
    // An unknown question stops the command.
    auto q = t.Run(base::Context(), "clear logging");
    // Run leaves such a question unanswered on the device, which is why the empty command follows:
    // its line end answers it and brings the prompt back.
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Text(),
              "执行 clear logging 时设备提出了无法自动回答的问题：“Clear logging buffer [confirm]”。请导出诊断记录发给开发者：设备不支持此操作");
    EXPECT_TRUE(base::Is(q.error(), redfish::ErrNotSupported()));
    // Answer the device by hand and wait for its prompt.
    ASSERT_TRUE(t.Run(base::Context(), "").ok());
    // Answered when the caller knows it.
    auto a = t.Run(base::Context(), "clear logging", {.answers = {{R"(\[confirm\]$)", "\n"}}});
    ASSERT_TRUE(a.ok()) << a.error().Text();
    // Holds the line as the device showed it, not the pattern that matched.
    EXPECT_EQ(a->asked, (std::vector<std::string>{"Clear logging buffer [confirm]"}));
    // A refused command.
    auto r = t.Run(base::Context(), "show frobnicate");
    ASSERT_TRUE(r.ok());
    // A refused command still ends at the prompt, so Run succeeds and Rejected has to find the
    // refusal in the output.
    EXPECT_EQ(Rejected(*r), "% Invalid input detected at '^' marker.");
  }
  {
    Device dev({.vendor = "comware", .faults = {"stall"}});
    Term t(*dev.shell, Fast());
    ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
    // Paging is turned off first, so the silence that follows is not a more prompt left waiting.
    ASSERT_TRUE(t.Run(base::Context(), "screen-length disable").ok());
    auto s = t.Run(base::Context(), "display diagnostic-information",
                   {.answers = {{R"((?i)save or display\b.*\[y/n\]\s*:?$)", "n\n"}}});
    ASSERT_FALSE(s.ok());
    // The time-out names the command, which Run adds to idle errors.
    EXPECT_TRUE(s.error().Text().starts_with("执行 display diagnostic-information：设备 400ms 没有任何输出"))
        << s.error().Text();
    EXPECT_TRUE(base::Is(s.error(), redfish::ErrTimeout()));
  }
  {
    Device dev({.vendor = "nxos", .diag_bytes = 64 << 10, .faults = {"disconnect"}});
    Term t(*dev.shell, Fast());
    ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
    ASSERT_TRUE(t.Run(base::Context(), "terminal length 0").ok());
    int64_t lines = 0;
    // Counts the lines that reach the sink before the connection drops; a failed run returns no
    // Output to read them from.
    auto d = t.Run(base::Context(), "show tech-support", {.sink = [&](std::string_view) {
                                                            ++lines;
                                                            return base::Error();
                                                          }});
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Text().starts_with("设备断开了连接（最后显示的是“")) << d.error().Text();
    EXPECT_TRUE(d.error().Text().ends_with("”）：unexpected EOF")) << d.error().Text();
    // Lines received before the end are delivered, even though the run as a whole fails.
    EXPECT_GT(lines, 100);
  }
  {
    // The prompt changes its host name: the command never counts as ended.
    Device dev({.vendor = "ios", .privileged = true, .faults = {"hostname"}});
    Term t(*dev.shell, Fast());
    ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
    auto h = t.Run(base::Context(), "terminal length 0");
    ASSERT_FALSE(h.ok());
    // The new prompt looks like a prompt, but Run compares with the one learned at login. The
    // message quotes it, so the cause can be seen.
    EXPECT_EQ(h.error().Text(), "执行 terminal length 0：设备 400ms 没有任何输出，最后显示的是“sw-ios1-2#”");
  }
}

TEST(TermTest, CancellationEndsAWaitAtOnce) {
  Device dev({.vendor = "ios", .privileged = true, .faults = {"stall"}});
  Timing slow = Fast();
  // With an hour of allowed silence, the idle time-out cannot be what ends the run.
  slow.command = 1h;
  Term t(*dev.shell, slow);
  ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&] {
    // Gives Run time to send the command and start waiting, so the cancellation has to wake a wait
    // in progress.
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = t.Run(ctx, "show tech-support");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // Far above the 200 ms pause, to allow for a slow machine, and far below the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A device written by hand, for byte sequences the simulator never sends.
class ScriptShell final : public Shell {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    // Blocks like a real device that has nothing to say, until Emit or Close.
    cv_.wait(lock, [&] { return !out_.empty() || closed_; });
    // Reached with an empty buffer only after Close, so text still held is read before the end of
    // the stream is reported.
    if (out_.empty()) return size_t{0};
    size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.data(), n, buf.data());
    out_.erase(0, n);
    return n;
  }
  // Only records the text. The script does not react to it but runs by its own clock.
  base::Error Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(d);
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void Emit(std::string_view d) {
    std::lock_guard lock(mu_);
    out_.append(d);
    cv_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
  std::vector<std::string> writes_;
};

// Emits each piece after its pause, on a thread of its own.
std::jthread Play(ScriptShell& sh, std::vector<std::pair<std::chrono::milliseconds, std::string>> script) {
  // The thread keeps a reference to sh, so the returned jthread has to be destroyed, and thereby
  // joined, before the shell. Declaring it after the shell ensures that.
  return std::jthread([&sh, script = std::move(script)] {
    for (const auto& [pause, text] : script) {
      std::this_thread::sleep_for(pause);
      sh.Emit(text);
    }
  });
}

TEST(TermTest, RedrawnMorePromptAndEarlyPromptAreNotTakenForAnswers) {
  ScriptShell sh;
  Term t(sh, Fast());
  {
    // The first prompt stands for the 40 ms quiet period, Login then sends a line end, and the
    // prompt at 100 ms meets its second wait. The block joins this script before the next one
    // starts.
    auto device = Play(sh, {{0ms, "sw1#"}, {100ms, "\r\nsw1#"}});
    ASSERT_FALSE(t.Login(base::Context(), "u", "p"));
  }
  auto device = Play(sh, {{20ms, "show x\r\nline 1\r\n --More-- "},
                          // The device redraws the same prompt without any
                          // new line: no second space.
                          {60ms, "\r --More-- "},
                          // The prompt shows, but more output follows within
                          // the quiet period.
                          {60ms, "\r          \rline 2\r\nsw1#"},
                          {10ms, "\r\nline 3\r\nsw1#"}});
  auto out = t.Run(base::Context(), "show x");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The line end is from the login. The single space shows that the redrawn more prompt was not
  // answered again.
  EXPECT_EQ(sh.writes(), (std::vector<std::string>{"\n", "show x\n", " "}));
  // The early prompt stood for 10 ms, less than the 40 ms needed, so the command went on; its line
  // was then completed and counts as output.
  EXPECT_EQ(out->head, (std::vector<std::string>{"line 1", "line 2", "sw1#", "line 3"}));
}

TEST(TermTest, SecondPasswordPromptStopsTheLogin) {
  ScriptShell sh;
  Term t(sh, Fast());
  // The first prompt is answered after 40 ms of quiet. The one at 150 ms is the second, and it
  // stops the login.
  auto device = Play(sh, {{0ms, "\r\nPassword:"}, {150ms, "\r\n% Access denied\r\n\r\nPassword:"}});
  base::Error e = t.Login(base::Context(), "u", "pw");
  EXPECT_EQ(e.Text(), "设备再次要求输入密码，账号或密码错误。为避免账号被锁定，工具不会再试");
  EXPECT_TRUE(base::Is(e, sshx::ErrBadCredentials()));
  EXPECT_EQ(sh.writes(), (std::vector<std::string>{"pw\n"}));
}

TEST(TermTest, RecordHoldsNoLoginSecretOrDeviceAddress) {
  SwitchOptions o{.vendor = "ios", .password = "CliPass#2024", .enable = "EnablePass#9", .cli_login = true,
                  .mgmt_address = "10.20.30.40", .diag_bytes = 32 << 10};
  Device dev(o);
  Recorder rec;
  // Gives the recorder the address and the two passwords that the saved record must not contain.
  rec.Begin("10.20.30.40", {o.password, o.enable});
  // Sits between Term and the socket, so it sees what is written as well as what is read.
  RecordingShell shell(*dev.shell, rec);
  Term t(shell, Fast());
  ASSERT_FALSE(t.Login(base::Context(), o.user, o.password));
  ASSERT_FALSE(t.Enable(base::Context(), o.enable));
  ASSERT_TRUE(t.Run(base::Context(), "show logging").ok());
  ASSERT_TRUE(t.Run(base::Context(), "terminal length 0").ok());
  ASSERT_TRUE(t.Run(base::Context(), "show tech-support").ok());
  std::string saved = rec.Snapshot().ToJson().dump();
  for (const std::string& s : {o.password, o.enable, std::string("10.20.30.40")})
    EXPECT_EQ(saved.find(s), std::string::npos) << s;
  // These are the secrets the device prints in its own output, as opposed to the ones typed at it.
  for (const std::string& s : devsim::SwitchSecrets(o)) EXPECT_EQ(saved.find(s), std::string::npos) << s;
  NetRecord r = rec.Snapshot();
  int secret_steps = 0;
  for (const auto& s : r.steps) secret_steps += s.secret;
  EXPECT_EQ(secret_steps, 2);  // the password at the login prompt and the enable password
  // Makes sure something was recorded at all; an empty record would pass the searches above.
  EXPECT_NE(saved.find("show tech-support"), std::string::npos);
}

TEST(TermOverSshTest, LoginEnableAndPagingOverRealSsh) {
  for (const std::string vendor : {"ios", "vrp", "asa"}) {
    SCOPED_TRACE(vendor);
    // Pages of 4 lines are left on during the long command, so its more prompts are answered all
    // the way through.
    SwitchOptions o{.vendor = vendor, .cli_login = vendor != "asa", .page_lines = 4, .diag_bytes = 256 << 10};
    auto server = devsim::SwitchServer::Start(o);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    auto conn = DialSSH(base::Context(), {.address = (*server)->address(), .user = o.user, .password = o.password});
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    // The host key seen by the client has to be the one the server really uses.
    EXPECT_EQ(conn->host_key, (*server)->fingerprint());
    EXPECT_EQ(conn->host_key_type, "ssh-ed25519");
    Term t(*conn->shell, Fast());
    ASSERT_FALSE(t.Login(base::Context(), o.user, o.password));
    // A VRP prompt does not end in '#', and the diagnostic command is run there without Enable.
    if (!t.Privileged() && vendor != "vrp") {
      ASSERT_FALSE(t.Enable(base::Context(), o.enable));
    }
    std::string diag = vendor == "vrp" ? "display diagnostic-information" : "show tech-support";
    int64_t bytes = 0, reports = 0;
    auto out = t.Run(base::Context(), diag,
                     {.answers = {{R"((?i)(continue|are you sure)\b.*\[y/n\]\s*:?$)", "y\n"}},
                      .progress = [&](int64_t b) {
                        bytes = b;
                        ++reports;
                      }});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_GT(out->lines, 3000);
    // Run makes a last report when it ends, so the last value seen equals the total.
    EXPECT_EQ(bytes, out->bytes);
    EXPECT_GE(reports, 1);
    // The pattern is offered to each vendor, but only the VRP device asks the question.
    EXPECT_EQ(out->asked.size(), vendor == "vrp" ? 1u : 0u);
    // Term stops delivering first and the shell is closed afterwards, the order Term::Close
    // expects.
    t.Close();
    (void)conn->shell->Close();
  }
  // A device that drops the connection half way.
  auto server = devsim::SwitchServer::Start({.vendor = "nxos", .page_lines = 0, .faults = {"disconnect"}});
  ASSERT_TRUE(server.ok());
  auto conn = DialSSH(base::Context(), {.address = (*server)->address(), .user = "admin", .password = "KestrovanDemo1"});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  Term t(*conn->shell, Fast());
  ASSERT_FALSE(t.Login(base::Context(), "admin", "KestrovanDemo1"));
  auto d = t.Run(base::Context(), "show tech-support");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Text().starts_with("设备断开了连接（最后显示的是“")) << d.error().Text();
}

TEST(TermTest, Helpers) {
  struct D {
    Duration d;
    std::string want;
  } durations[] = {{500ms, "500ms"}, {30s, "30 秒"}, {1499ms, "1 秒"}, {90s, "1 分 30 秒"}, {120s, "2 分钟"},
                   {3725s, "1 小时 2 分"}, {3600s, "1 小时 0 分"}};
  // 1499 ms rounds down to 1 s; 3725 s loses its last 5 seconds; exactly an hour still shows its 0
  // minutes.
  for (const auto& c : durations) EXPECT_EQ(FmtDuration(c.d), c.want);

  struct P {
    std::string line;
    bool prompt;
  } prompts[] = {{"sw1#", true},        {"sw-ios1>", true},  {"nx(config-if)#", true}, {"<HUAWEI>", true},
                 {"[~HUAWEI-GE0/0/1]", true}, {"[*R1]", true}, {"Password:", false},   {"sw 1#", false},
                 {"--More--", false},   {"<a b>", false},    {"", false}};
  for (const auto& c : prompts) EXPECT_EQ(IsPrompt(c.line), c.prompt) << c.line;

  Output three{.head = {"        ^", "% Invalid input detected at '^' marker.", ""}, .lines = 3};
  // The marker line is reduced to nothing and passed over, so the message after it is returned.
  EXPECT_EQ(Rejected(three), "% Invalid input detected at '^' marker.");
  Output nine = three;
  // The same head with one line more than the limit of 8 no longer counts as a refusal.
  nine.lines = 9;
  EXPECT_EQ(Rejected(nine), "");
  Output carets{.head = {"  ^^^  ", "Error: Unrecognized command found at '^' position."}, .lines = 2};
  // The caret line is skipped here too, and the carets inside the message stay because only the
  // ends are stripped.
  EXPECT_EQ(Rejected(carets), "Error: Unrecognized command found at '^' position.");
  Output fine{.head = {"Interface  Status", "Gi0/1 up"}, .lines = 2};
  EXPECT_EQ(Rejected(fine), "");

  // A negative value and the fields left at zero take their defaults; the 5 s that was set is
  // kept.
  Timing d = Timing{.quiet = -1s, .command = 5s}.WithDefaults();
  EXPECT_EQ(d.quiet, 500ms);
  EXPECT_EQ(d.big_quiet, 2s);
  EXPECT_EQ(d.login, 30s);
  EXPECT_EQ(d.command, 5s);
  EXPECT_EQ(d.big, 600s);
  EXPECT_EQ(d.progress, 2s);
}

}  // namespace
}  // namespace kestrov::netdev
