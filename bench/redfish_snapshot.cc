// The evidence snapshot of the recorded Gigabyte/AMI tree, served with a
// real BMC's pace: our walk against Python's HTTP client reading the same
// resources one after another over one kept-alive connection, in one run.
// Two cases: the tree as recorded (100 ms a request), and the tree beside a
// long system event log (3,000 entries in pages of 100) at 150 ms a request,
// where the chain of pages must run beside the rest of the walk. Also prints
// the most requests the simulated BMC saw at once.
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

namespace {

// Runs one case; false when it could not be measured or the BMC saw more
// requests at once than allowed.
bool Case(const char* name, int latency, devsim::RecordedOptions options, const std::string& dir) {
  devsim::RedfishOptions ro;
  ro.mockup_dir = devsim::RecordedScenario::Tree();
  ro.latency = std::chrono::milliseconds(latency);
  auto sim = devsim::RedfishSim::Start(ro);
  if (!sim.ok()) return false;
  auto scenario = devsim::RecordedScenario::Install(**sim, options);
  if (!scenario.ok()) return false;

  auto client = redfish::Client::New((*sim)->base_url());
  if (!client.ok() || (*client)->Login(base::Context(), "admin", "secret")) return false;
  auto t0 = Clock::now();
  auto snap = standard::Take(base::Context(), **client, {});
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)(*client)->Logout(base::Context());
  if (!snap.ok()) {
    fmt::print(stderr, "snapshot failed: {}\n", snap.error().Text());
    return false;
  }
  const int peak = (*sim)->peak_in_flight();

  // The same requests for the reference: every GET ours made, pages and
  // the login's read of the service root included.
  std::string paths;
  int gets = 0;
  for (const auto& r : (*sim)->requests()) {
    if (r.method != "GET") continue;
    paths += r.target + "\n";
    ++gets;
  }
  if (base::WriteFileMode(dir + "/paths.txt", paths, 0644)) return false;
  auto url = (*sim)->base_url();
  std::string port = url.substr(url.rfind(':') + 1);
  auto ref = bench::Spawn({"/usr/bin/python3", KESTROV_BENCH_DIR "/redfish_walk_urllib.py", "127.0.0.1", port, "admin",
                           "secret", dir + "/paths.txt"},
                          {}, dir + "/ref.out");
  double theirs = 0;
  int read = 0;
  if (ref.status != 0 || std::sscanf(ref.out.c_str(), "%lf %d", &theirs, &read) != 2) {
    fmt::print(stderr, "reference failed: {}\n", ref.out);
    return false;
  }
  fmt::print("{} at {} ms a request: {} documents, {} log entries, {:.0f} KB, {} requests\n", name, latency,
             snap->resources, snap->entries, snap->bytes / 1e3, gets);
  fmt::print("  ours {:.2f} s ({} in flight at most, the BMC saw {} at once), Python http.client sequential "
             "with keep-alive {:.2f} s ({} documents)\n",
             ours, standard::kInFlight, peak, theirs, read);
  fmt::print("  ratio {:.3f} (goal ≤ 0.40; {} at once cannot go below {:.2f})\n", ours / theirs, standard::kInFlight,
             1.0 / standard::kInFlight);
  return peak <= standard::kInFlight;
}

}  // namespace

int main(int argc, char** argv) {
  const int latency = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-snapshot").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bool ok = Case("the recorded tree", latency, {.page_size = 4}, dir);
  ok = Case("the recorded tree beside a SEL of 3000 entries in 30 pages", latency * 3 / 2,
            {.page_size = 4, .sel_entries = 3000, .sel_page = 100}, dir) && ok;
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
