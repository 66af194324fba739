// A network collection of 100 MB of "show tech-support" from the simulated
// switch on 127.0.0.1: the program's own collect command (terminal,
// redaction, hashing, save) against Debian's python3-netmiko fetching the
// same command from the same device with send_command, in one run. Both run
// as child processes; wall time and peak RSS come from wait4.
//   bench_netcollect [MB]     (needs python3-netmiko: apt-get install python3-netmiko)
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "testing/devsim/switch_sim.h"

using kestrov::bench::Run;
using kestrov::bench::Spawn;

int main(int argc, char** argv) {
  using namespace kestrov;
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  if (std::system("/usr/bin/python3 -c 'import netmiko' 2>/dev/null") != 0) {
    fmt::print(stderr, "python3-netmiko is missing: apt-get install python3-netmiko\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-netcollect").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  devsim::SwitchOptions o{.vendor = "ios", .privileged = true, .diag_bytes = mb << 20};
  auto server = devsim::SwitchServer::Start(o);
  if (!server.ok()) {
    fmt::print(stderr, "{}\n", server.error().Text());
    return 1;
  }
  const std::string port = std::to_string((*server)->port());

  Run ours = Spawn({KESTROV_EXE, "collect", "--type", "network", "--host", (*server)->address(), "--user", o.user,
                    "--out", dir},
                   {"KESTROV_PASSWORD=" + o.password}, dir + "/ours.txt");
  if (!WIFEXITED(ours.status) || WEXITSTATUS(ours.status) != 0) {
    fmt::print(stderr, "collect failed:\n{}\n", ours.out);
    return 1;
  }
  Run ref = Spawn({"/usr/bin/python3", KESTROV_BENCH_DIR "/netmiko_fetch.py", "127.0.0.1", port, o.user, o.password,
                   "show tech-support"},
                  {}, dir + "/netmiko.txt");
  if (!WIFEXITED(ref.status) || WEXITSTATUS(ref.status) != 0) {
    fmt::print(stderr, "netmiko failed:\n{}\n", ref.out);
    return 1;
  }
  fmt::print("network collection of {} MB of show tech-support from the simulated switch (paging on at first):\n", mb);
  fmt::print("  ours (collect --type network: terminal, redaction, SHA-256, save)  {:.1f} s   peak RSS {:.1f} MiB\n",
             ours.seconds, ours.max_rss_kib / 1024.0);
  fmt::print("  netmiko 2.4 send_command ({} bytes held in memory)               {:.1f} s   peak RSS {:.1f} MiB\n",
             std::strtoull(ref.out.c_str(), nullptr, 10), ref.seconds, ref.max_rss_kib / 1024.0);
  fmt::print("  time ratio ours/netmiko {:.3f} (goal ≤ 0.2)   our peak RSS goal < 64 MiB\n", ours.seconds / ref.seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
