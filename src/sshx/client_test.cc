/*
 * Exercises address parsing, the algorithm lists, dialling, commands, shells and name lookup, for
 * the most part against SSH servers started on the spot. A typical fixture test starts a rig,
 * builds a Config from it, dials and drives the returned client; the rig is declared first and so
 * outlives the client. Cancelling and closing come from helper threads that sleep before they act,
 * and the elapsed time is bounded to show that a call returned early. Many error texts are
 * compared whole, so rewording a message in the library means changing it here too.
 */
#include "sshx/client.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>

#include "base/text.h"
#include "testing/listener.h"
#include "testing/sshrig.h"
#include "testing/tempdir.h"

namespace kestrov::sshx {
namespace {

using namespace std::chrono_literals;
using testing::SshdRig;

// An IPv6 address gains brackets for dialling, so that its own colons cannot be taken for the port
// separator: "fe80::1" gives "[fe80::1]:22", while the bare host stays "fe80::1".
TEST(HostPortTest, Table) {
  struct Case {
    std::string in, host_port, host;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5:22", "10.0.0.5"},
      {" sw1:2222 ", "sw1:2222", "sw1"},
      {"fe80::1", "[fe80::1]:22", "fe80::1"},
      {"[fe80::1]", "[fe80::1]:22", "fe80::1"},
      {"[::1]:2200", "[::1]:2200", "::1"},
  };
  for (const auto& c : cases) {
    auto r = HostPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->host_port, c.host_port) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
  }
  EXPECT_EQ(HostPort("   ").error().Text(), "没有填写地址");
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"10.0.0.5:70000", "地址 \"10.0.0.5:70000\" 的端口 70000 无效，应为 1 到 65535"},
      {"sw1:ssh", "地址 \"sw1:ssh\" 的端口 ssh 无效，应为 1 到 65535"},
      {"999.1.1.1", "地址 \"999.1.1.1\" 不是有效的 IPv4 地址"},
      {"sw 1", "地址 \"sw 1\" 的主机名含有不允许的字符"},
      {":22", "地址 \":22\" 缺少主机名或 IP"},
  };
  for (const auto& b : bad) {
    auto r = HostPort(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Text(), b.err);
  }
  // The user is missing here as well, so this also fixes the order of the checks: the address
  // comes first, and its error reaches the caller without a prefix.
  EXPECT_EQ(Dial(base::Context(), {.address = "  "}).error().Text(), "没有填写地址");
}

TEST(AlgorithmsTest, ModernFirstThenLegacy) {
  const Algorithms& a = SupportedAlgorithms();
  // Order matters because SSH negotiation settles on the client's first choice that the server
  // also has. A legacy entry placed early would win even against a modern server.
  EXPECT_TRUE(a.kex.starts_with("curve25519-sha256")) << a.kex;
  EXPECT_NE(a.kex.find("diffie-hellman-group1-sha1"), std::string::npos) << a.kex;
  EXPECT_NE(a.ciphers.find("aes128-cbc"), std::string::npos);
  EXPECT_NE(a.macs.find("hmac-sha1"), std::string::npos);
  EXPECT_NE(a.hostkeys.find("ssh-rsa"), std::string::npos);
  // Should ssh-ed25519 be missing, find returns npos, the largest value, and the comparison fails
  // too.
  EXPECT_LT(a.hostkeys.find("ssh-ed25519"), a.hostkeys.find("ssh-rsa"));
}

class SshTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies need not repeat the check.
  void SetUp() override {
    if (!SshdRig::Available()) GTEST_SKIP() << "needs root and sshd";
  }
  // host_key is left empty, which accepts whatever key the server presents; a test that wants a
  // pin sets it on the copy it gets.
  Config Cfg(const SshdRig& rig) {
    return Config{.address = rig.address(), .user = SshdRig::user(), .password = SshdRig::password(), .timeout = 10s};
  }
};

TEST_F(SshTest, FirstConnectionPinsAndCommandsRun) {
  auto rig = std::move(*SshdRig::Start());
  auto rec = std::make_shared<Recorder>();
  Config cfg = Cfg(*rig);
  cfg.recorder = rec;
  auto c = Dial(base::Context(), cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->HostKey(), rig->fingerprint());
  EXPECT_EQ((*c)->HostKeyType(), "ssh-ed25519");
  EXPECT_TRUE((*c)->ServerVersion().starts_with("SSH-2.0-OpenSSH")) << (*c)->ServerVersion();
  base::StringWriter out, err;
  base::StringReader in("from stdin\n");
  // cat ends only when Run passes on the end of the input. Without that the two echo commands
  // would never run, so this line covers standard input, both outputs and the exit code together.
  auto code = (*c)->Run(base::Context(), "cat; echo hi; echo oops >&2; exit 3", &in, &out, &err);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(out.str(), "from stdin\nhi\n");
  EXPECT_EQ(err.str(), "oops\n");
  // $$ is the remote shell's own process id, so the command dies from a signal and leaves no exit
  // code to return.
  auto killed = (*c)->Run(base::Context(), "kill -KILL $$", nullptr, nullptr, nullptr);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().Text(), "命令被信号 KILL 终止");
  (*c)->KeepAlive(base::Context(), 100ms);
  // Leaves room for several keep-alives at 100 ms; the next command then shows that they do not
  // disturb the connection.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(*(*c)->Run(base::Context(), "true", nullptr, nullptr, nullptr), 0);
  ASSERT_FALSE((*c)->Close());

  Record r = rec->Snapshot();
  EXPECT_EQ(r.host_key, "ssh-ed25519 " + rig->fingerprint());
  // The connect and the three Run calls make the four steps. Neither the keep-alives nor Close may
  // add one.
  ASSERT_EQ(r.steps.size(), 4u);
  EXPECT_EQ(r.steps[0].kind, "connect");
  EXPECT_EQ(r.steps[1].stdout_out.text, "from stdin\nhi\n");
  EXPECT_EQ(r.steps[1].exit, 3);
  EXPECT_EQ(r.steps[2].error, "命令被信号 KILL 终止");
  // A command ended by a signal has an error text and an unset exit, which a reader can tell apart
  // from an exit of 0.
  EXPECT_FALSE(r.steps[2].exit);
  EXPECT_EQ(r.Marshal().find(SshdRig::password()), std::string::npos);

  // The stored pin, written loosely, matches on the next connection.
  std::string loose = "sha256:" + rig->fingerprint().substr(7) + "== root@box";
  // The lower-case prefix, the extra padding and the comment after the space all drop out in
  // normalising; substr(7) had cut off the original "SHA256:".
  cfg.host_key = loose;
  cfg.recorder = nullptr;
  ASSERT_TRUE(Dial(base::Context(), cfg).ok());
}

TEST_F(SshTest, ChangedHostKeyIsRefused) {
  auto first = std::move(*SshdRig::Start());
  std::string old_pin = first->fingerprint();
  first->Stop();
  auto second = std::move(*SshdRig::Start());  // fresh host keys: a reinstalled server
  Config cfg = Cfg(*second);
  cfg.host_key = old_pin;
  // Iterating opens a descriptor of its own, but it is counted in every call and so cancels out
  // when two counts are compared.
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  auto before = open_fds();
  auto c = Dial(base::Context(), cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(open_fds(), before);  // the refused connection is closed
  // So is a good one, once closed.
  auto ok = Dial(base::Context(), Cfg(*second));
  ASSERT_TRUE(ok.ok());
  (void)(*ok)->Close();
  EXPECT_EQ(open_fds(), before);
  // Callers tell a changed key from other failures by this detail in the error, not by parsing the
  // text.
  const HostKeyError* hk = base::As<HostKeyError>(c.error());
  ASSERT_NE(hk, nullptr);
  EXPECT_EQ(c.error().Text(), "服务器的主机密钥和上次记录的不一致（记录的是 " + old_pin + "，这次是 ssh-ed25519 " +
                                  second->fingerprint() + "）");
}

TEST_F(SshTest, AuthenticationFailuresAreClassified) {
  auto rig = std::move(*SshdRig::Start());
  Config wrong = Cfg(*rig);
  wrong.password = "not-the-password";
  auto bad = Dial(base::Context(), wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "账号或密码错误（服务器拒绝了这个账号或密码）");
  // The text carries an addition in brackets that the shared error lacks, so only the cause links
  // the two.
  EXPECT_TRUE(base::Is(bad.error(), ErrBadCredentials()));

  // This server asks again after the first answer. The client takes the repeated question as a
  // refusal instead of answering with the same password.
  auto twice = std::move(*testing::FakeKbdServer::Start(1, 2));
  auto asked_twice = Dial(base::Context(), {.address = twice->address(), .user = "u", .password = "pw1", .timeout = 10s});
  ASSERT_FALSE(asked_twice.ok());
  EXPECT_EQ(asked_twice.error().Text(), "账号或密码错误（服务器拒绝了这个账号或密码）");
  EXPECT_EQ(twice->answers(), std::vector<std::string>{"pw1"});  // sent once only

  auto otp = std::move(*testing::FakeKbdServer::Start(2, 1));
  auto two = Dial(base::Context(), {.address = otp->address(), .user = "u", .password = "pw", .timeout = 10s});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Text(), "服务器不接受密码登录：要求动态口令等额外验证，本工具不支持");
  EXPECT_TRUE(base::Is(two.error(), ErrPasswordRefused()));
  // The request for extra verification is recognised before any answer goes out, so the password
  // is not given to a prompt meant for something else.
  EXPECT_TRUE(otp->answers().empty());
}

TEST_F(SshTest, PublicKeysAndKeyOnlyServers) {
  testing::TempDir dir;
  auto pair = *testing::MakeKeyPair(dir.path(), "id", "");
  auto rig = std::move(*SshdRig::Start({.public_key_only = true, .authorized_key = pair.second}));
  // The password is never judged by this server, so the error must speak of the login method and
  // not of wrong credentials.
  auto refused = Dial(base::Context(), Cfg(*rig));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "服务器不接受密码登录，只允许密钥等其他方式登录");

  Config with_key = Cfg(*rig);
  // With the password cleared, the key is the only way in.
  with_key.password = "";
  with_key.key = pair.first;
  auto c = Dial(base::Context(), with_key);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  base::StringWriter out;
  EXPECT_EQ(*(*c)->Run(base::Context(), "whoami", nullptr, &out, nullptr), 0);
  EXPECT_EQ(out.str(), SshdRig::user() + "\n");

  auto other = *testing::MakeKeyPair(dir.path(), "other", "");
  with_key.key = other.first;
  auto wrong_key = Dial(base::Context(), with_key);
  EXPECT_EQ(wrong_key.error().Text(), "账号或密码错误（服务器不接受这个账号的私钥）");

  auto locked = *testing::MakeKeyPair(dir.path(), "locked", "a passphrase");
  // Port 1 on the loopback normally has no listener. Getting the key's error and not a connection
  // failure shows that the key is read before the network is used.
  auto p = Dial(base::Context(), {.address = "127.0.0.1:1", .user = "u", .key = locked.first});
  EXPECT_EQ(p.error().Text(), "私钥带口令，本工具不支持带口令的私钥");
  // The parser's own reason, not a sentence of ours.
  auto junk = Dial(base::Context(), {.address = "127.0.0.1:1", .user = "u", .key = "not a key"});
  EXPECT_TRUE(junk.error().Text().starts_with("私钥无法使用：Parsing private key: ")) << junk.error().Text();
  // The first and last lines are intact but the body is cut in half, so the text looks like a key
  // and fails only when its contents are decoded.
  auto cut = Dial(base::Context(), {.address = "127.0.0.1:1", .user = "u",
                                     .key = pair.first.substr(0, pair.first.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n"});
  EXPECT_TRUE(cut.error().Text().starts_with("私钥无法使用：")) << cut.error().Text();
  EXPECT_EQ(cut.error().Text().find("the key cannot be parsed"), std::string::npos) << cut.error().Text();
}

TEST_F(SshTest, LegacyOnlyServerConnects) {
  auto rig = std::move(*SshdRig::Start({.legacy = true}));
  auto c = Dial(base::Context(), Cfg(*rig));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The rig normally presents ssh-ed25519, so an RSA key shows that the legacy option took effect
  // and that the client still accepts such a server.
  EXPECT_EQ((*c)->HostKeyType(), "ssh-rsa");
  base::StringWriter out;
  EXPECT_EQ(*(*c)->Run(base::Context(), "echo legacy", nullptr, &out, nullptr), 0);
  EXPECT_EQ(out.str(), "legacy\n");
}

TEST_F(SshTest, CancellationDuringACommandAndAHandshake) {
  auto rig = std::move(*SshdRig::Start());
  auto c = std::move(*Dial(base::Context(), Cfg(*rig)));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The command would run for 30 s and the cancel comes after 300 ms, so a return within 3 s can
  // only be due to the context.
  auto r = c->Run(ctx, "sleep 30", nullptr, nullptr, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  auto after = c->Run(base::Context(), "true", nullptr, nullptr, nullptr);  // the connection lives on
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(*after, 0);

  // A listener that accepts nothing: the handshake stalls until cancelled.
  testing::SilentListener silent_listener;
  ASSERT_NE(silent_listener.port(), 0);
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  std::jthread canceller2([cancel2 = cancel2] {
    std::this_thread::sleep_for(300ms);
    cancel2();
  });
  start = std::chrono::steady_clock::now();
  // The kernel completes a TCP connection to a listening socket without an accept, so Dial gets
  // past connecting and waits for the server's first bytes. The 20 s time-out is far beyond the 2
  // s bound and cannot be what ends it.
  auto d = Dial(ctx2, {.address = silent_listener.address(), .user = "u", .password = "p",
                       .timeout = 20s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled())) << d.error().Text();
}

TEST_F(SshTest, EmptyUserIsRefusedBeforeAnyTraffic) {
  testing::SilentListener never_contacted;
  // No time-out is given, so a Dial that went on to the silent listener would wait for the default
  // 30 s and fail with another message.
  auto d = Dial(base::Context(), {.address = never_contacted.address(), .user = "", .password = "p"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "没有填写账号");
}

// Several megabytes each way: a command that prints before it has read all
// its input must not stall on a full channel window.
TEST_F(SshTest, LargeInputAndOutputInterleave) {
  auto rig = std::move(*SshdRig::Start());
  auto c = std::move(*Dial(base::Context(), Cfg(*rig)));
  std::string data(6 << 20, '\0');
  // Neighbouring bytes differ and the pattern repeats only every 2048 bytes, so shifted data shows
  // up in the comparison. For i = 1 the shift gives 989, of which the low byte 221 is kept.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  base::StringReader in(data);
  base::StringWriter out;
  // Turns a stalled transfer into an error after a minute instead of a test that hangs.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto start = std::chrono::steady_clock::now();
  auto code = c->Run(ctx, "cat", &in, &out, nullptr);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(out.str().size(), data.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both six-megabyte strings on
  // a mismatch.
  EXPECT_TRUE(out.str() == data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // An input that fails is a failure of the command, not a success.
  class Broken : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<char> buf) override {
      // Three calls succeed with 100 bytes each and the fourth fails, so the command is already
      // running and has been offered 300 bytes when the error comes.
      if (calls_++ > 2) return base::Error::New("disk gone");
      std::fill(buf.begin(), buf.begin() + 100, 'x');
      return size_t{100};
    }
    int calls_ = 0;
  } broken;
  // cat would exit with 0 on a shortened input, so the exit code alone would hide the failure.
  auto failed = c->Run(ctx, "cat >/dev/null", &broken, nullptr, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "读取命令的输入：disk gone");
}

// Close from another thread while a command runs: the command ends with an
// error and nothing touches the freed session (AddressSanitizer, TSan).
TEST_F(SshTest, CloseDuringRun) {
  auto rig = std::move(*SshdRig::Start());
  // The delays of 100, 150 and 200 ms let Close land at different points of the command's output
  // and of the 20 ms keep-alives.
  for (int round = 0; round < 3; ++round) {
    auto c = std::move(*Dial(base::Context(), Cfg(*rig)));
    c->KeepAlive(base::Context(), 20ms);
    std::jthread closer([&c, round] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * round));
      (void)c->Close();
    });
    base::StringWriter out;
    // The loop has no end of its own, so only Close can make this call return.
    auto r = c->Run(base::Context(), "while true; do echo tick; sleep 0.01; done", nullptr, &out, nullptr);
    // Joining first makes sure that Close has finished, so the next Run meets a closed connection
    // and not one being closed.
    closer.join();
    ASSERT_FALSE(r.ok());
    auto again = c->Run(base::Context(), "true", nullptr, nullptr, nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "打开 SSH 会话：连接已经关闭");
  }
}

// Reads until the shell ends or the output contains want; a shell that
// says nothing more for a minute is closed.
std::string ReadShell(Shell& sh, std::string_view want = {}) {
  std::string got;
  std::atomic<bool> done = false;
  std::jthread watchdog([&](std::stop_token stop) {
    // 600 rounds of 100 ms make one minute, counted from the call and not restarted by output.
    for (int i = 0; i < 600 && !stop.stop_requested() && !done.load(); ++i) std::this_thread::sleep_for(100ms);
    if (!done.load()) sh.Close();
  });
  char buf[4096];
  for (;;) {
    auto n = sh.Read(buf);
    // An error and a plain end are treated alike; the caller judges by the text collected so far.
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
    // Searches everything received, because the wanted text may be split over two reads.
    if (!want.empty() && got.find(want) != std::string::npos) break;
  }
  // Must be set before returning: the watchdog's destructor asks it to stop and joins it, and with
  // done still false it would close a shell the caller wants to go on using.
  done = true;
  return got;
}

TEST_F(SshTest, InteractiveShellInAPseudoTerminal) {
  auto rig = std::move(*SshdRig::Start());
  auto c = std::move(*Dial(base::Context(), Cfg(*rig)));
  auto sh = c->OpenShell(base::Context(), {.term = "vt100", .columns = 511, .rows = 1000});
  ASSERT_TRUE(sh.ok()) << sh.error().Text();
  // The terminal is what was asked for, standard error arrives merged into
  // the output, and what is typed is echoed.
  ASSERT_FALSE((*sh)->Write("echo T=$TERM; stty size; echo oops >&2; exit\n"));
  std::string out = ReadShell(**sh);
  // The terminal turns "\n" into "\r\n" on output. The echoed command line holds "T=$TERM", so
  // "T=vt100" can only come from the command itself.
  EXPECT_NE(out.find("T=vt100\r\n"), std::string::npos) << out;
  // stty prints rows before columns, the reverse of the order in the request.
  EXPECT_NE(out.find("1000 511\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("oops\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("echo T=$TERM"), std::string::npos) << out;
  // The shell ended; the connection is still good for commands.
  char buf[16];
  EXPECT_EQ(*(*sh)->Read(buf), 0u);
  EXPECT_EQ(*c->Run(base::Context(), "true", nullptr, nullptr, nullptr), 0);

  // A write larger than one packet arrives whole.
  auto two = std::move(*c->OpenShell(base::Context(), {}));
  ASSERT_FALSE(two->Write("stty -echo; echo READY; wc -c; exit\n"));
  // Waiting for READY makes sure that echo is off before the data goes out. The echoed command has
  // "READY;", so the line end in the search keeps it from matching too early.
  ASSERT_NE(ReadShell(*two, "READY\r\n").find("READY\r\n"), std::string::npos);
  std::string lines;
  // 64 lines of 1024 bytes make 65536, the number wc has to print. The line breaks matter because
  // a terminal in line mode holds only a limited length of line.
  for (int i = 0; i < 64; ++i) lines += std::string(1023, 'x') + "\n";
  // "\x04" is the terminal's end-of-file character. Sent right after a newline, it ends the input
  // of wc and is not counted itself.
  ASSERT_FALSE(two->Write(lines + "\x04"));
  std::string counted = ReadShell(*two, "65536");
  EXPECT_NE(counted.find("65536"), std::string::npos) << counted;
}

TEST_F(SshTest, ShellCloseAndCancellation) {
  auto rig = std::move(*SshdRig::Start());
  auto c = std::move(*Dial(base::Context(), Cfg(*rig)));
  auto sh = std::move(*c->OpenShell(base::Context(), {}));
  // Close on another thread ends a Read that waits for a silent shell.
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    sh->Close();
  });
  // With no text to wait for, this returns only when the shell ends, which here is the work of
  // closer.
  ReadShell(*sh);
  closer.join();
  EXPECT_EQ(sh->Write("x").Text(), "命令行已经关闭");
  EXPECT_EQ(*c->Run(base::Context(), "true", nullptr, nullptr, nullptr), 0);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so OpenShell has to notice a context that has already ended.
  cancel();
  auto r = c->OpenShell(ctx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  (void)c->Close();
  auto gone = c->OpenShell(base::Context(), {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "打开 SSH 会话：连接已经关闭");
}

TEST_F(SshTest, KeepAliveEndsWithItsContext) {
  auto rig = std::move(*SshdRig::Start());
  auto c = std::move(*Dial(base::Context(), Cfg(*rig)));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // With an hour between ticks, a quick Close can only mean that the thread was woken by the
  // context.
  c->KeepAlive(ctx, 1h);
  cancel();
  // Close joins the keep-alive thread: with the context ended it must not
  // wait for the next tick.
  auto start = std::chrono::steady_clock::now();
  (void)c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// One deadline covers the whole handshake: a server that answers every
// authentication message just within a per-call limit cannot hold the dial
// for several periods.
TEST_F(SshTest, OneDeadlineForTheWholeHandshake) {
  // Each reply is 700 ms late, which is within the 1 s time-out, but two of them already take 1.4
  // s. A limit restarted for every message would never expire.
  auto slow = std::move(*testing::FakeKbdServer::Start(1, 1, 700ms));
  auto start = std::chrono::steady_clock::now();
  auto d = Dial(base::Context(), {.address = slow->address(), .user = "u", .password = "pw", .timeout = 1s});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d.ok());
  EXPECT_LT(took, 1800ms);
  EXPECT_EQ(d.error().Text(), "SSH 握手失败：i/o timeout");
}

TEST(ResolveTest, CancelledDuringTheLookup) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> finished = false;
  // The helper thread keeps its reference to finished after Resolve has returned, so the test must
  // not leave this scope before the flag is set.
  Lookup slow = [&finished](const std::string&, const std::string&, addrinfo** out) {
    std::this_thread::sleep_for(1500ms);
    *out = nullptr;
    finished = true;
    return EAI_AGAIN;
  };
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Resolve(ctx, "device.example", "22", slow);
  // The lookup takes 1500 ms and the cancel comes after 100 ms, so staying under 700 ms shows that
  // Resolve did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // A later lookup joins the abandoned one once it is done.
  while (!finished) std::this_thread::sleep_for(20ms);
  // Uses the real getaddrinfo; a numeric address needs no name server.
  auto numeric = Resolve(base::Context(), "127.0.0.1", "22");
  ASSERT_TRUE(numeric.ok()) << numeric.error().Text();
  EXPECT_EQ((*numeric)->ai_family, AF_INET);
}

}  // namespace
}  // namespace kestrov::sshx
