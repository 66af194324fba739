// The evidence snapshot of the recorded Gigabyte/AMI tree, served with a
// real BMC's pace (100 ms a request): our walk against Python's HTTP client
// reading the same resources one after another over one kept-alive
// connection, in one run. Also prints the most requests the simulated BMC
// saw at once.
//   bench_redfish_snapshot [latency-ms]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "bench/measure.h"
#include "collect/standard/snapshot.h"
#include "redfish/client.h"
#include "testing/devsim/recorded_scenario.h"
#include "testing/devsim/redfish_sim.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int latency = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-snapshot").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  devsim::RedfishOptions ro;
  ro.mockup_dir = devsim::RecordedScenario::Tree();
  ro.latency = std::chrono::milliseconds(latency);
  auto sim = devsim::RedfishSim::Start(ro);
  if (!sim.ok()) return 1;
  auto scenario = devsim::RecordedScenario::Install(**sim, {.page_size = 4});
  if (!scenario.ok()) return 1;

  auto client = redfish::Client::New((*sim)->base_url());
  if (!client.ok() || (*client)->Login(base::Context(), "admin", "secret")) return 1;
  auto t0 = Clock::now();
  auto snap = standard::Take(base::Context(), **client, {});
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)(*client)->Logout(base::Context());
  if (!snap.ok()) {
    fmt::print(stderr, "snapshot failed: {}\n", snap.error().Text());
    return 1;
  }
  const int peak = (*sim)->peak_in_flight();

  // The same requests for the reference: every GET ours made, pages and
  // the login's read of the service root included.
  std::string paths;
  for (const auto& r : (*sim)->requests())
    if (r.method == "GET") paths += r.target + "\n";
  if (base::WriteFileMode(dir + "/paths.txt", paths, 0644)) return 1;
  auto url = (*sim)->base_url();
  std::string port = url.substr(url.rfind(':') + 1);
  auto ref = bench::Spawn({"/usr/bin/python3", KESTROV_BENCH_DIR "/redfish_walk_urllib.py", "127.0.0.1", port, "admin",
                           "secret", dir + "/paths.txt"},
                          {}, dir + "/ref.out");
  double theirs = 0;
  int read = 0;
  if (ref.status != 0 || std::sscanf(ref.out.c_str(), "%lf %d", &theirs, &read) != 2) {
    fmt::print(stderr, "reference failed: {}\n", ref.out);
    return 1;
  }
  fmt::print("snapshot of the recorded tree at {} ms a request: {} documents, {} log entries, {:.0f} KB\n", latency,
             snap->resources, snap->entries, snap->bytes / 1e3);
  fmt::print("  ours {:.2f} s ({} in flight at most, the BMC saw {} at once), Python http.client sequential "
             "with keep-alive {:.2f} s ({} documents)\n",
             ours, standard::kInFlight, peak, theirs, read);
  fmt::print("  ratio {:.3f} (goal ≤ 0.4)\n", ours / theirs);
  std::filesystem::remove_all(dir);
  return peak <= standard::kInFlight ? 0 : 1;
}
