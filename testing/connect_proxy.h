// A small HTTP proxy on 127.0.0.1 for tests: it answers CONNECT requests by
// opening the tunnel they ask for (refusing with 502 when the target cannot
// be reached) and remembers every target, so that a test can prove that a
// request went through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/listener.h"

namespace kestrov::testing {

class ConnectProxy {
 public:
  ConnectProxy() {
    BoundSocket l = ListenLoopback(16);
    fd_ = l.fd;
    port_ = l.port;
    accept_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_ = {};
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    threads.clear();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The CONNECT targets asked for, in order ("127.0.0.1:4431").
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Accept(std::stop_token stop) {
    while (!stop.stop_requested() && !stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string first = head.substr(0, head.find("\r\n"));
    if (!first.starts_with("CONNECT ")) {
      SendAll(c, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string target = first.substr(8, first.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    size_t colon = target.rfind(':');
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(target.substr(colon + 1).c_str())));
    // Only loopback targets: a test proxy never reaches out.
    if (colon == std::string::npos || ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr) != 1 ||
        (ntohl(a.sin_addr.s_addr) >> 24) != 127 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(upstream);
      SendAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      ::close(upstream);
      return;
    }
    {
      std::lock_guard lock(mu_);
      open_.push_back(upstream);
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) done = true;
      }
      if (done) break;
    }
    ::shutdown(upstream, SHUT_RDWR);
    ::shutdown(c, SHUT_RDWR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::vector<int> open_;             // guarded by mu_; closed by the destructor
  std::vector<std::jthread> threads_;  // guarded by mu_
  std::jthread accept_;
};

}  // namespace kestrov::testing
