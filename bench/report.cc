// The site health report of a room of 300 servers: the real program's
// `report` (HTML and Excel) against reading and inflating every snapshot of
// the same results with `unzip -p … > /dev/null`, in one run. Also prints the
// report's peak RSS (goal 64 MiB).
//   bench_report [results]
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "bench/measure.h"
#include "collect/standard/snapshot.h"
#include "redfish/client.h"
#include "testing/devsim/recorded_scenario.h"
#include "testing/devsim/redfish_sim.h"

using namespace kestrov;

namespace {

// A snapshot of the recorded AMI board as a collection takes it.
std::string Snapshot(bool faults) {
  devsim::RedfishOptions ro;
  ro.mockup_dir = devsim::RecordedScenario::Tree();
  auto sim = devsim::RedfishSim::Start(ro);
  if (!sim.ok()) return "";
  auto scenario = devsim::RecordedScenario::Install(**sim, {.page_size = 4, .diagnostic = false, .health_faults = faults});
  if (!scenario.ok()) return "";
  auto client = redfish::Client::New((*sim)->base_url());
  if (!client.ok() || (*client)->Login(base::Context(), "admin", "secret")) return "";
  auto snap = standard::Take(base::Context(), **client, {});
  (void)(*client)->Logout(base::Context());
  return snap.ok() ? snap->zip : "";
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-report").string();
  std::filesystem::remove_all(dir);
  const std::string healthy = Snapshot(false), faulty = Snapshot(true);
  if (healthy.empty() || faulty.empty()) {
    fmt::print(stderr, "no snapshot from the simulator\n");
    return 1;
  }
  // The room's results: one customer, one day, every tenth board with faults.
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string serial = fmt::format("GJG9NF{:06}", i);
    const std::string folder = fmt::format("{}/机房演示/20261218/GIGABYTE_H262-Z63-00_{}_snapshot_20261218-1000", dir, serial);
    if (base::MkdirAll(folder, 0755)) return 1;
    const std::string& zip = i % 10 == 0 ? faulty : healthy;
    if (base::WriteFileMode(folder + "/redfish_snapshot.zip", zip, 0644)) return 1;
    base::OrderedJson m;
    m["schema"] = "kestrov.manifest/1";
    m["collected_at"] = "2026-12-18T10:00:00+08:00";
    m["customer"] = "机房演示";
    m["device"] = {{"type", "server"}, {"vendor", "GIGABYTE"}, {"model", "H262-Z63-00"}, {"serial", serial},
                   {"mgmt_ip", fmt::format("127.0.{}.{}", i / 250, i % 250 + 1)}};
    m["log"] = {{"type", "redfish.standard.snapshot"}, {"method", "redfish-standard"}};
    m["files"] = base::OrderedJson::array();
    m["files"].push_back({{"name", "redfish_snapshot.zip"}, {"size", zip.size()}, {"sha256", base::Sha256Hex(zip)},
                          {"role", "main"}});
    if (base::WriteFileMode(folder + "/manifest.json", base::MarshalIndent(m), 0644)) return 1;
    list += folder + "/redfish_snapshot.zip\n";
  }
  if (base::WriteFileMode(dir + "/zips.txt", list, 0644)) return 1;

  // The reference first, so that both read from a warm page cache.
  auto ref = bench::Spawn({"/bin/sh", "-c", "while IFS= read -r f; do unzip -p \"$f\" > /dev/null || exit 1; done < \"$1\"",
                           "sh", dir + "/zips.txt"},
                          {}, dir + "/ref.out");
  auto ours = bench::Spawn({KESTROV_EXE, "report", "--out", dir, "--to", dir + "/out"}, {}, dir + "/ours.out");
  if (ref.status != 0 || ours.status != 0) {
    fmt::print(stderr, "reference {} ours {}: {}\n", ref.status, ours.status, ours.out);
    return 1;
  }
  fmt::print("report of {} results ({} KB snapshots, HTML and Excel)\n", count, (healthy.size() + faulty.size()) / 2048);
  fmt::print("{}", ours.out);
  fmt::print("  ours {:.2f} s, peak RSS {:.1f} MiB; unzip -p of every snapshot {:.2f} s\n", ours.seconds,
             ours.max_rss_kib / 1024.0, ref.seconds);
  fmt::print("  ratio {:.2f} (goal ≤ 1.5); peak RSS goal ≤ 64 MiB\n", ours.seconds / ref.seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
