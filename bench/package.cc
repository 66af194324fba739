// Offline upload packages of result folders holding already-compressed
// archives (2 GiB by default), in one run on the same data:
//   build:  BuildPackage (with every digest checked) vs `zip -r -0` of the folders
//   verify: VerifyPackage vs `unzip -tq PKG` followed by `unzip -p PKG | sha256sum`
// Usage: bench_package [total MiB, default 2048]
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "collect/collect.h"
#include "results/results.h"
#include "results/verify.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total_mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 2048;
  constexpr size_t kFolders = 8;
  std::string root = (fs::temp_directory_path() / "kestrov-bench-package").string();
  fs::remove_all(root);
  fs::create_directories(root);
  fmt::print("preparing {} result folders, {} MiB in all…\n", kFolders, total_mib);
  collect::Store store(root, "bench", {"Kestrovan Center", "bench"});
  std::vector<std::string> selected;
  size_t each = (total_mib << 20) / kFolders;
  std::vector<uint64_t> buf((1 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kFolders; ++i) {
    collect::Job job;
    job.store = &store;
    job.device = {.vendor = "Dell", .model = "R750", .serial = fmt::format("S{}", i)};
    auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.bin", [&](base::Writer& w) -> base::Error {
      for (size_t done = 0; done < each; done += buf.size() * 8) {
        for (auto& v : buf) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          v = x;
        }
        TRY(w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size() * 8)));
      }
      return {};
    });
    if (!r.ok()) {
      fmt::print(stderr, "{}\n", r.error().Text());
      return 1;
    }
    selected.push_back(fs::path(r->dir).lexically_relative(root).string());
  }

  auto t0 = Clock::now();
  auto pkg = results::BuildPackage(root, selected, "Kestrovan Center", "bench", std::chrono::system_clock::now());
  double build = Seconds(Clock::now() - t0);
  if (!pkg.ok()) {
    fmt::print(stderr, "{}\n", pkg.error().Text());
    return 1;
  }
  std::string folders;
  for (const auto& s : selected) folders += " '" + s + "'";
  auto t1 = Clock::now();
  if (std::system(("cd '" + root + "' && zip -q -r -0 ref.zip" + folders).c_str()) != 0) return 1;
  double zip = Seconds(Clock::now() - t1);

  auto t2 = Clock::now();
  auto v = results::VerifyPackage(pkg->path);
  double verify = Seconds(Clock::now() - t2);
  if (!v.ok() || !v->OK()) {
    fmt::print(stderr, "verification failed\n");
    return 1;
  }
  auto t3 = Clock::now();
  std::string ref = fmt::format("unzip -tq '{0}' >/dev/null && unzip -p '{0}' | sha256sum >/dev/null", pkg->path);
  if (std::system(ref.c_str()) != 0) return 1;
  double unzip = Seconds(Clock::now() - t3);

  fmt::print("package of {} folders, {:.0f} MiB:\n", kFolders, static_cast<double>(pkg->size) / (1 << 20));
  fmt::print("  build   ours {:.2f} s   zip -r -0 {:.2f} s   ratio {:.2f}\n", build, zip, build / zip);
  fmt::print("  verify  ours {:.2f} s   unzip -tq + unzip -p | sha256sum {:.2f} s   ratio {:.2f}\n", verify, unzip,
             verify / unzip);
  fmt::print("  peak RSS {} MiB\n", PeakRSSMiB());
  fs::remove_all(root);
  return 0;
}
