// A large diagnostic archive downloaded through DownloadAction into Save
// (write, hash, archive check, manifest), against the reference
//   curl -sk -o FILE URL && openssl dgst -sha256 FILE && unzip -tq FILE
// on the same file from the same simulated device, in one run.
// Usage: bench_download [size in MiB, default 1024]
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "collect/collect.h"
#include "redfish/task.h"
#include "testing/devsim/redfish_sim.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Incompressible content, made quickly.
void WriteNoise(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf((1 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < mib; ++i) {
    for (auto& v : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1024;
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "kestrov-bench-download").string();
  fs::remove_all(dir);
  fs::create_directories(dir + "/out");
  fmt::print("preparing a {} MiB zip…\n", mib);
  WriteNoise(dir + "/payload.bin", mib);
  if (std::system(("cd " + dir + " && zip -q -0 big.zip payload.bin && rm payload.bin").c_str()) != 0) return 1;
  auto size = fs::file_size(dir + "/big.zip");

  auto sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  sim->ServeFile("POST", "/export", dir + "/big.zip", {});
  sim->ServeFile("GET", "/big.zip", dir + "/big.zip", {});
  long rss_before = PeakRSSKiB();

  auto client = std::move(*redfish::Client::New(sim->base_url()));
  collect::Store store(dir + "/out", "bench", {"Kestrovan Center", "bench"});
  collect::Job job;
  job.store = &store;
  job.device = {.vendor = "Dell", .model = "R750", .serial = "BENCH"};
  auto t0 = Clock::now();
  auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "big.zip", [&](base::Writer& w) -> base::Error {
    auto d = redfish::DownloadAction(*client, base::Context(), "/export", nullptr, w);
    return d.ok() ? base::Error() : d.error();
  });
  double ours = Seconds(Clock::now() - t0);
  if (!r.ok()) {
    fmt::print(stderr, "ours failed: {}\n", r.error().Text());
    return 1;
  }
  long rss_after = PeakRSSKiB();

  std::string ref = fmt::format(
      "curl -sk -o {0}/ref.zip {1}/big.zip && openssl dgst -sha256 {0}/ref.zip >/dev/null && unzip -tq {0}/ref.zip >/dev/null",
      dir, sim->base_url());
  auto t1 = Clock::now();
  int rc = std::system(ref.c_str());
  double reference = Seconds(Clock::now() - t1);
  if (rc != 0) {
    fmt::print(stderr, "reference failed\n");
    return 1;
  }
  fmt::print("download of {:.0f} MiB: ours (DownloadAction → Save: write, SHA-256, zip check, manifest) {:.2f} s\n",
             static_cast<double>(size) / (1 << 20), ours);
  fmt::print("  reference (curl -o, openssl dgst -sha256, unzip -tq)  {:.2f} s\n", reference);
  fmt::print("  ratio ours/reference {:.2f}\n", ours / reference);
  fmt::print("  peak RSS {} MiB (before the download {} MiB, simulator in the same process)\n", rss_after / 1024,
             rss_before / 1024);
  fs::remove_all(dir);
  return 0;
}
