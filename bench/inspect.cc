// A whole OS inspection of this machine over loopback SSH, with the
// performance sampling: the program's inspect command against Debian's
// sosreport ("sos report --batch --build") on the same machine, in one run.
// Both run as child processes; wall time and peak RSS come from wait4, the
// sizes from the archive and from sos's build folder.
//   bench_inspect        (as root; needs sosreport: apt-get install sosreport)
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/measure.h"
#include "testing/hostrig.h"

using kestrov::bench::Run;
using kestrov::bench::Spawn;

namespace {
uintmax_t TreeBytes(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}
}  // namespace

int main() {
  using namespace kestrov;
  if (!testing::HostRig::Available() || access("/usr/bin/sos", X_OK) != 0) {
    fmt::print(stderr, "needs root, sshd and sosreport (apt-get install sosreport)\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-inspect").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/ours");
  std::filesystem::create_directories(dir + "/sos");
  auto host = testing::HostRig::Start({.sample_perf = true});
  if (!host.ok()) {
    fmt::print(stderr, "{}\n", host.error().Text());
    return 1;
  }
  Run ours = Spawn({KESTROV_EXE, "inspect", "--host", (*host)->address(), "--user", testing::HostRig::user(), "--out",
                    dir + "/ours"},
                   {"KESTROV_PASSWORD=" + testing::HostRig::password()}, dir + "/ours.out");
  if (ours.status != 0) {
    fmt::print(stderr, "inspect failed:\n{}\n", ours.out);
    return 1;
  }
  uintmax_t archive = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/ours"))
    if (e.path().extension() == ".gz") archive = e.file_size();
  Run sos = Spawn({"/usr/bin/sos", "report", "--batch", "--build", "--tmp-dir", dir + "/sos"}, {}, dir + "/sos.out");
  if (sos.status != 0) {
    fmt::print(stderr, "sos report failed:\n{}\n", sos.out);
    return 1;
  }
  uintmax_t sos_bytes = TreeBytes(dir + "/sos");
  fmt::print("inspect (7 sections, performance sampling included): {:.1f} s, archive {:.2f} MB, peak RSS {:.1f} MiB\n",
             ours.seconds, archive / 1e6, ours.max_rss_kib / 1024.0);
  fmt::print("sos report --batch --build:                         {:.1f} s, build folder {:.2f} MB, peak RSS {:.1f} MiB\n",
             sos.seconds, sos_bytes / 1e6, sos.max_rss_kib / 1024.0);
  fmt::print("time ratio inspect/sos: {:.2f} (goal under 0.25)\n", ours.seconds / sos.seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
