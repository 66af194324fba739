// TCP sockets the same way on every system: the system's socket headers
// (for sockaddr and addrinfo) and the few calls whose form differs. A
// socket is an int here; Windows socket handles fit in 32 bits (the system
// guarantees handles can be truncated for interoperability).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace kestrov::base {

// Starts the system's socket library once (Windows); safe from any thread.
void SocketsStartup();
// The last socket error as a POSIX errno value (EINPROGRESS for a connect
// that goes on in the background, ECONNREFUSED, ETIMEDOUT, ...).
int SocketErrorCode();
// The text of such an error.
std::string SocketErrorText(int code);

// A new socket, not inherited by child processes; -1 on failure.
int NewSocket(int family, int type, int protocol, bool nonblocking);
// 0 when connected, EINPROGRESS when it goes on, else the error.
int ConnectSocket(int fd, const sockaddr* addr, size_t len);
// The error a background connect ended with (SO_ERROR), 0 for none.
int PendingSocketError(int fd);
void SetSocketBlocking(int fd);
void SetNoDelay(int fd);
// Lets a listener bind again at once after the last one closed (POSIX
// SO_REUSEADDR). On Windows the listener is made exclusive instead: there
// SO_REUSEADDR would let another program take the same port.
void SetListenerReuse(int fd);
// Binds fd to addr and listens: 0, or the error.
int BindListen(int fd, const sockaddr* addr, size_t len, int backlog);
// Waits up to timeout_ms for fd to be readable (write: writable): 1 ready,
// 0 time out, -1 error.
int PollSocket(int fd, bool write, int timeout_ms);
// Bytes received (0 at the end), or -1 with SocketErrorCode() set.
long RecvSocket(int fd, char* buf, size_t n);
// Ends both directions, waking any blocked call on the socket.
void ShutdownSocket(int fd);
void CloseSocket(int fd);

}  // namespace kestrov::base
