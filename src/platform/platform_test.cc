#include "platform/platform.h"

#include <fcntl.h>
#include <termios.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace kestrov::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleTest, RedirectedKnowsFilesPipesAndBadDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(Redirected(fds[0]));
  EXPECT_TRUE(Usable(fds[1]));
  close(fds[0]);
  close(fds[1]);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Redirected(fileno(f)));
  fclose(f);
  EXPECT_FALSE(Redirected(-1));
  EXPECT_FALSE(Redirected(9999));
  int dev = open("/dev/null", O_RDWR);
  ASSERT_GE(dev, 0);
  EXPECT_FALSE(Redirected(dev));  // a character device, as a console is
  close(dev);
  EXPECT_FALSE(PrepareConsole(2));
}

// A password typed on a terminal: nothing is echoed (not even the line
// end, which the caller writes), and what was typed ahead is kept.
TEST(ConsoleTest, SecretLineFromATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(IsConsole(slave));
  // Echo off from the start, so that whatever the terminal shows comes from
  // the secret reading.
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  ASSERT_EQ(::write(master, "typed-ahead\n", 12), 12);
  std::this_thread::sleep_for(50ms);  // the line reaches the terminal's input first
  std::jthread late([master] {
    std::this_thread::sleep_for(500ms);
    (void)!::write(master, "later\n", 6);
  });
  auto line = ReadLineNoEcho(slave);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, "typed-ahead");
  late.join();
  std::this_thread::sleep_for(50ms);
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  char buf[256];
  ssize_t n = ::read(master, buf, sizeof buf);
  std::string shown = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  EXPECT_EQ(shown, "");
  ::close(slave);
  ::close(master);
}

TEST(InterruptTest, SigintCancelsTheContext) {
  InterruptContext interrupt{base::Context()};
  EXPECT_FALSE(interrupt.ctx().Err());
  ASSERT_EQ(raise(SIGINT), 0);
  auto start = base::Clock::now();
  while (!interrupt.ctx().Done() && base::Clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(base::Is(interrupt.ctx().Err(), base::ErrCanceled()));
}

TEST(InterruptTest, HandlerRestoredAfterwards) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    InterruptContext interrupt{base::Context()};
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace kestrov::platform
