// An HPE AHS download of about 1 GiB from the simulated iLO through the
// whole driver (drivers::Collect: detection, AHS window, IML/IEL, Save with
// its single pass of write and SHA-256), against the reference
//   curl -sk -o FILE URL && openssl dgst -sha256 FILE
// on the same AHS download from the same simulator, in one run.
// Usage: bench_ahs_download [size in MiB, default 1024]
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "drivers/drivers.h"
#include "testing/devsim/hpe_scenario.h"
#include "testing/devsim/redfish_sim.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1024;
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "kestrov-bench-ahs").string();
  fs::remove_all(dir);
  fs::create_directories(dir + "/out");
  auto sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  // Seven days in the window, each a seventh of the size.
  auto scenario = std::move(*devsim::HpeScenario::Install(*sim, {.iml_entries = 200, .iel_entries = 100,
                                                                 .bytes_per_day = (mib << 20) / 7}));
  collect::Store store(dir + "/out", "bench", {"Kestrovan Center", "bench"});
  drivers::Request req{.address = sim->base_url(), .user = "admin", .password = "secret", .store = &store};
  auto t0 = Clock::now();
  auto r = drivers::Collect(base::Context(), req);
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.ok()) {
    fmt::print(stderr, "ours failed: {}\n", r.error().Text());
    return 1;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::string file = fs::path(r->path).filename().string();
  std::string query = scenario->ahs_queries().at(0);
  std::string ref = fmt::format("curl -sk -o {0}/ref.ahs '{1}/ahsdata/{2}?{3}' && openssl dgst -sha256 {0}/ref.ahs >/dev/null",
                                dir, sim->base_url(), file, query);
  auto t1 = Clock::now();
  int rc = std::system(ref.c_str());
  double reference = std::chrono::duration<double>(Clock::now() - t1).count();
  if (rc != 0 || fs::file_size(dir + "/ref.ahs") != fs::file_size(r->path)) {
    fmt::print(stderr, "reference failed\n");
    return 1;
  }
  fmt::print("AHS download of {:.0f} MiB: ours (whole HPE driver: window, IML/IEL, Save: write, SHA-256, manifest) {:.2f} s\n",
             static_cast<double>(fs::file_size(r->path)) / (1 << 20), ours);
  fmt::print("  reference (curl -o, openssl dgst -sha256)  {:.2f} s\n", reference);
  fmt::print("  ratio ours/reference {:.2f}\n", ours / reference);
  fmt::print("  peak RSS {} MiB (simulator in the same process)\n", u.ru_maxrss / 1024);
  fs::remove_all(dir);
  return 0;
}
