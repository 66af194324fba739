// A TCP listener on 127.0.0.1 that accepts nothing: connections wait in its
// backlog, so a client's handshake stalls until it gives up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kestrov::testing {

// A socket listening on 127.0.0.1 on a free port (close-on-exec); fd is -1
// when it could not be set up.
struct BoundSocket {
  int fd = -1;
  int port = 0;
};
inline BoundSocket ListenLoopback(int backlog) {
  BoundSocket l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd >= 0 && ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l.fd, backlog) == 0 &&
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    l.port = ntohs(a.sin_port);
    return l;
  }
  if (l.fd >= 0) ::close(l.fd);
  return {};
}

// A TCP port on 127.0.0.1 that was free a moment ago (for servers that
// must be told their port before they listen).
inline int FreePort() {
  BoundSocket l = ListenLoopback(1);
  if (l.fd >= 0) ::close(l.fd);
  return l.port;
}

class SilentListener {
 public:
  SilentListener() {
    BoundSocket l = ListenLoopback(4);
    fd_ = l.fd;
    port_ = l.port;
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kestrov::testing
