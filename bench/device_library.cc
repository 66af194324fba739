// Device library of 10,000 devices: Open and one immediate save, against
// Python's json.load and json.dump(indent=2) on the same file in the same
// run. Plain JSON parsing and writing is the floor; our work adds
// validation, the sealed-password state and a durable write (fsync).
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "bench/sample_devices.h"
#include "inventory/store.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 10000;
constexpr int kRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string RunPython(const std::string& file) {
  std::string script = fmt::format(R"(
import json, time
best_load = best_dump = 1e9
for _ in range({}):
    t = time.perf_counter()
    with open("{}", encoding="utf-8") as f:
        data = json.load(f)
    best_load = min(best_load, time.perf_counter() - t)
    t = time.perf_counter()
    with open("{}.py", "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")
    best_dump = min(best_dump, time.perf_counter() - t)
print(best_load, best_dump)
)",
                                   kRounds, file, file);
  std::string script_path = file + ".bench.py";
  if (FILE* f = std::fopen(script_path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  FILE* p = popen(("python3 '" + script_path + "'").c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  return out;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-library").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("XDG_DATA_HOME", (dir + "/key").c_str(), 1);
  std::shared_ptr<const secret::Box> box = secret::NewBox();

  {
    auto opened = inventory::Store::Open(dir, box);
    if (!opened.ok()) return 1;
    std::vector<inventory::Patch> patches = bench::SampleDevices(kDevices, 200, [](int i) {
      return fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256);
    });
    for (int i = 0; i < kDevices; ++i) {
      patches[static_cast<size_t>(i)].host_ip = fmt::format("10.{}.{}.{}", 100 + i / 65536, (i / 256) % 256, i % 256);
    }
    auto added = opened->store->AddMany(patches, false);
    if (!added.ok()) {
      fmt::print(stderr, "{}\n", added.error().Text());
      return 1;
    }
    (void)opened->store->Close();
  }
  std::string file = dir + "/devices.json";
  auto size = std::filesystem::file_size(file);

  double best_open = 1e9, best_save = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto opened = inventory::Store::Open(dir, box);
    best_open = std::min(best_open, Seconds(Clock::now() - t0));
    if (!opened.ok() || opened->store->List().size() != kDevices) return 1;
    std::string id = opened->store->List()[static_cast<size_t>(r)].id;
    auto t1 = Clock::now();
    auto updated = opened->store->Update({id}, {.notes = "round " + std::to_string(r)});
    best_save = std::min(best_save, Seconds(Clock::now() - t1));
    if (!updated.ok()) return 1;
  }

  double py_load = 0, py_dump = 0;
  if (std::sscanf(RunPython(file).c_str(), "%lf %lf", &py_load, &py_dump) != 2) {
    fmt::print(stderr, "python3 reference failed\n");
    return 1;
  }
  fmt::print("device library: {} devices, devices.json {:.1f} MiB, best of {}\n", kDevices,
             static_cast<double>(size) / (1 << 20), kRounds);
  fmt::print("  Open            {:8.1f} ms   python json.load  {:8.1f} ms   ratio {:.2f}\n",
             best_open * 1e3, py_load * 1e3, best_open / py_load);
  fmt::print("  immediate save  {:8.1f} ms   python json.dump  {:8.1f} ms   ratio {:.2f}\n",
             best_save * 1e3, py_dump * 1e3, best_save / py_dump);
  std::filesystem::remove_all(dir);
  return 0;
}
