#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/io.h"
#include "platform/platform.h"

namespace kestrov::platform {

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // glibc gives busy threads heaps of their own, up to eight per core, and
  // each keeps pieces of what its threads used. Four heaps keep dozens of
  // collections from waiting on each other's allocations without that.
  mallopt(M_ARENA_MAX, 4);
#endif
}

// Under a sanitizer its own allocator holds the heap: glibc's trim then
// walks arenas glibc never set up, and crashes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROV_OWN_ALLOCATOR 0
#else
#define KESTROV_OWN_ALLOCATOR 1
#endif

void ReleaseFreeMemory() {
#if defined(__GLIBC__) && KESTROV_OWN_ALLOCATOR
  malloc_trim(0);
#endif
}

bool PrepareConsole(int) { return false; }

namespace {

// from's bytes in the encoding named by to, through iconv; fails on bytes
// that are not valid in from_code.
base::Result<std::string> Convert(const char* to, const char* from_code, std::string_view from) {
  iconv_t cd = iconv_open(to, from_code);
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::Error::New("iconv");
  std::string out(from.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(from.data());
  size_t in_left = from.size();
  char* o = out.data();
  size_t out_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) return base::Error::New("convert");
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

base::Result<std::string> DecodeGB18030(std::string_view from) { return Convert("UTF-8", "GB18030", from); }

base::Result<std::string> EncodeGB18030(std::string_view from) { return Convert("GB18030", "UTF-8", from); }

bool OwnsConsole() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  pid_t sid = ::tcgetsid(fd);
  ::close(fd);
  return sid == ::getpid();
}

bool Redirected(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool Usable(int fd) {
  if (Redirected(fd)) return true;
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  ::close(tty);
  return true;
}

void Alert(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool IsConsole(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

base::Result<std::string> ReadLineNoEcho(int fd) {
  termios old {};
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    // No echo, not even of the line end (the caller writes it), and what
    // was typed ahead stays in the input.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  base::FdReader in(fd);
  auto line = base::ReadLine(in);
  if (restore) ::tcsetattr(fd, TCSANOW, &old);
  return line;
}

namespace {
// Written by the signal handler; read by the watcher thread.
std::atomic<int> g_interrupt_fd{-1};

void OnSignal(int) {
  int saved = errno;
  int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

struct InterruptContext::Impl {
  int pipe_r = -1;
  int pipe_w = -1;
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::jthread watcher;
};

InterruptContext::InterruptContext(const base::Context& parent) : impl_(std::make_unique<Impl>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no interrupt handling, still usable
  impl_->pipe_r = fds[0];
  impl_->pipe_w = fds[1];
  g_interrupt_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->old_int);
  sigaction(SIGTERM, &sa, &impl_->old_term);
  int rfd = fds[0];
  base::CancelFunc cancel = cancel_;
  impl_->watcher = std::jthread([rfd, cancel](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{rfd, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      if (n > 0) {
        char buf[16];
        if (::read(rfd, buf, sizeof buf) > 0) cancel();
      }
    }
  });
}

InterruptContext::~InterruptContext() {
  if (impl_->pipe_w >= 0) {
    sigaction(SIGINT, &impl_->old_int, nullptr);
    sigaction(SIGTERM, &impl_->old_term, nullptr);
    g_interrupt_fd.store(-1);
    impl_->watcher.request_stop();
    impl_->watcher.join();
    ::close(impl_->pipe_r);
    ::close(impl_->pipe_w);
  }
  cancel_();
}

}  // namespace kestrov::platform

namespace kestrov::platform {

// Linux keeps proxies in the environment only, which the callers read first.
std::optional<ProxySettings> SystemProxySettings() { return std::nullopt; }

std::string WindowsVersion() {
  static const std::string text = [] {
    std::string os_release;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) os_release.append(buf, static_cast<size_t>(n));
      ::close(fd);
      break;
    }
    struct utsname u {};
    std::string kernel = ::uname(&u) == 0 ? u.release : "";
    return DescribeOSRelease(os_release, kernel);
  }();
  return text;
}

}  // namespace kestrov::platform
