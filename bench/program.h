// The real program in interface mode, as the benchmarks drive it: started
// on a data folder, logged in through its launch address, its event stream
// opened on a raw socket, its memory and CPU read from /proc.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kestrov::bench {

// A value from /proc/<pid>/status, in the unit it is given in (kB for sizes).
inline long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// User plus system CPU seconds of a process.
inline double ProcCPUSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    size_t sp = text.find(' ', at);
    fields.push_back(text.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Opens an event stream on a raw socket; the caller reads it.
inline int OpenStream(int port, const std::string& cookie) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = fmt::format(
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nAccept: text/event-stream\r\n\r\n",
      port, cookie);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The session cookie a window gets from the launch address.
inline std::string Login(int port, const std::string& launch) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get(launch.substr(launch.find("/?token=")));
  if (!res || res->status != 303) return "";
  std::string set = res->get_header_value("Set-Cookie");
  return set.substr(0, set.find(';'));
}

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string launch;
};

// Starts `exe ui --no-open` on data_dir, with HOME (and so the output
// folder) at home unless home is empty; returns once it printed its launch
// address (port 0 when it did not).
inline Program StartProgram(const std::string& exe, const std::string& data_dir, const std::string& home) {
  Program p;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (!home.empty()) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    }
    ::execl(exe.c_str(), exe.c_str(), "ui", "--no-open", "--idle-exit", "0", "--data", data_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  size_t at = text.find("http://127.0.0.1:");
  if (at == std::string::npos) return p;
  p.launch = text.substr(at, text.find('\n', at) - at);
  p.port = std::stoi(p.launch.substr(17));
  return p;
}

inline int StopProgram(Program& p, int sig = SIGINT) {
  if (p.pid <= 0) return -1;
  ::kill(p.pid, sig);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  p.pid = -1;
  return status;
}

}  // namespace kestrov::bench
