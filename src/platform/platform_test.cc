#include "platform/platform.h"

#include <fcntl.h>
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
