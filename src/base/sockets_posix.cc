/*
 * Implements the socket calls of base/sockets.h straight on the POSIX API. Failures come back
 * either as the errno value itself or as -1 with errno left for SocketErrorCode(), which must then
 * be read before another call overwrites it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sockets.h"

namespace kestrov::base {

void SocketsStartup() {}

int SocketErrorCode() { return errno; }

std::string SocketErrorText(int code) { return std::strerror(code); }

int NewSocket(int family, int type, int protocol, bool nonblocking) {
  // Setting the flags inside socket() leaves no gap in which another thread could fork and exec
  // with the descriptor still inheritable.
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int ConnectSocket(int fd, const sockaddr* addr, size_t len) {
  if (::connect(fd, addr, static_cast<socklen_t>(len)) == 0) return 0;
  return errno;
}

int PendingSocketError(int fd) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
  return soerr;
}

void SetSocketBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Clears one bit and writes the rest back, so other status flags survive.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetListenerReuse(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int BindListen(int fd, const sockaddr* addr, size_t len, int backlog) {
  if (::bind(fd, addr, static_cast<socklen_t>(len)) != 0 || ::listen(fd, backlog) != 0) return errno;
  return 0;
}

int PollSocket(int fd, bool write, int timeout_ms) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int n = ::poll(&p, 1, timeout_ms);
  // A signal ends the wait early and is reported as a time out, so 0 can come before timeout_ms
  // has passed.
  return n < 0 ? (errno == EINTR ? 0 : -1) : n;
}

long RecvSocket(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void CloseSocket(int fd) { ::close(fd); }

}  // namespace kestrov::base
