// Small measuring aids shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <vector>
#include <fstream>
#include <string>
#include <string_view>

#include "base/io.h"

extern "C" char** environ;

namespace kestrov::bench {

// A child process's exit status, wall time, peak RSS and standard output.
struct Run {
  int status = -1;
  double seconds = 0;
  long max_rss_kib = 0;
  std::string out;
};

// Runs argv with extra environment, stdout captured to a file.
inline Run Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, const std::string& out_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store(env_extra);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  Run r;
  pid_t pid;
  auto t0 = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) return r;
  rusage ru{};
  wait4(pid, &r.status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.max_rss_kib = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  FILE* f = fopen(out_file.c_str(), "r");
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    fclose(f);
  }
  return r;
}


// Counts the bytes written; keeps nothing.
class CountingSink final : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// The process's peak resident set, in KiB; -1 when unknown.
inline long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace kestrov::bench
