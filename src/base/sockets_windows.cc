/*
 * Implements the same socket calls on Winsock. An int descriptor is widened back to SOCKET for
 * each system call, and Winsock error numbers pass through one translation so that callers can
 * compare against errno values on either system. NewSocket starts the library itself; code that
 * needs Winsock before its first socket has to call SocketsStartup first.
 */
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/sockets.h"

namespace kestrov::base {

namespace {
// A nonblocking connect reports WSAEWOULDBLOCK here where POSIX reports EINPROGRESS, so both codes
// become EINPROGRESS. As a consequence, a receive that finds no data on a nonblocking socket also
// reads as EINPROGRESS.
int ErrnoOfWSA(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEINTR: return EINTR;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    // Other codes pass through unchanged, so a result can still be a Winsock number;
    // SocketErrorText then prints it as "socket error N".
    default: return code;
  }
}
}  // namespace

void SocketsStartup() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on with the
  // library half started.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int SocketErrorCode() { return ErrnoOfWSA(WSAGetLastError()); }

std::string SocketErrorText(int code) {
  switch (code) {
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "connection timed out";
    case ECONNRESET: return "connection reset by peer";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case EACCES: return "permission denied";
    default: return fmt::format("socket error {}", code);
  }
}

int NewSocket(int family, int type, int protocol, bool nonblocking) {
  SocketsStartup();
  // The no-inherit flag does the work that SOCK_CLOEXEC does on POSIX.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  if (nonblocking) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return static_cast<int>(s);
}

int ConnectSocket(int fd, const sockaddr* addr, size_t len) {
  if (::connect(static_cast<SOCKET>(fd), addr, static_cast<int>(len)) == 0) return 0;
  return SocketErrorCode();
}

int PendingSocketError(int fd) {
  int soerr = 0;
  int len = sizeof soerr;
  if (::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
    return SocketErrorCode();
  // SO_ERROR yields a Winsock code, which needs the same translation as a direct failure.
  return soerr ? ErrnoOfWSA(soerr) : 0;
}

void SetSocketBlocking(int fd) {
  u_long off = 0;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &off);
}

void SetNoDelay(int fd) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void SetListenerReuse(int fd) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

int BindListen(int fd, const sockaddr* addr, size_t len, int backlog) {
  auto s = static_cast<SOCKET>(fd);
  if (::bind(s, addr, static_cast<int>(len)) != 0 || ::listen(s, backlog) != 0) return SocketErrorCode();
  return 0;
}

int PollSocket(int fd, bool write, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), static_cast<SHORT>(write ? POLLOUT : POLLIN), 0};
  int n = WSAPoll(&p, 1, timeout_ms);
  return n == SOCKET_ERROR ? -1 : n;
}

long RecvSocket(int fd, char* buf, size_t n) {
  // recv takes an int length. Capping the request at 1 GiB keeps a huge n from turning negative;
  // the caller just gets a shorter read.
  int got = ::recv(static_cast<SOCKET>(fd), buf, static_cast<int>(n > (1u << 30) ? (1u << 30) : n), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

void ShutdownSocket(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace kestrov::base
