// What the evidence snapshot beside a brand's own package costs: the same
// simulated iDRAC collection (a job of a few polls, 50 ms a request), with
// the snapshot and without it, in one run. Goal: at most 10 % more wall time.
//   bench_snapshot_beside [latency-ms] [rounds]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "collect/collect.h"
#include "drivers/drivers.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int latency = argc > 1 ? std::atoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-beside").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  devsim::RedfishOptions ro;
  ro.latency = std::chrono::milliseconds(latency);
  auto sim = devsim::RedfishSim::Start(ro);
  if (!sim.ok()) return 1;
  auto dell = devsim::DellScenario::Install(**sim, {.zip_size = 4 << 20, .steps = 3});
  if (!dell.ok()) return 1;
  collect::Store store(dir, "bench", {"Kestrovan Center", "bench"});

  auto run = [&](bool snapshot) -> double {
    drivers::Request req;
    req.address = (*sim)->base_url();
    req.user = "admin";
    req.password = "secret";
    req.store = &store;
    req.snapshot = snapshot;
    auto t0 = Clock::now();
    auto r = drivers::Collect(base::Context(), req);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok()) {
      fmt::print(stderr, "collect failed: {}\n", r.error().Text());
      return -1;
    }
    return s;
  };
  double with = 0, without = 0;
  for (int i = 0; i < rounds; ++i) {
    double a = run(false), b = run(true);
    if (a < 0 || b < 0) return 1;
    without += a;
    with += b;
  }
  fmt::print("simulated iDRAC collection at {} ms a request, {} rounds: without the snapshot {:.2f} s, with it {:.2f} s\n",
             latency, rounds, without / rounds, with / rounds);
  fmt::print("  ratio {:.3f} (goal ≤ 1.10); the BMC saw at most {} requests at once\n", with / without,
             (*sim)->peak_in_flight());
  std::filesystem::remove_all(dir);
  return 0;
}
