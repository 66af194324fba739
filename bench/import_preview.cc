// The import preview of a device workbook (1,000 and 5,000 rows, with a
// library of 1,000 devices already kept): reading the workbook, then the
// validated preview with its duplicate check, against openpyxl reading the
// same workbook in read-only mode, in one run. The preview must grow with
// its rows, not with their square: the ratio of the two sizes is printed.
//   bench_import_preview
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/io.h"
#include "bench/measure.h"
#include "inventory/store.h"
#include "inventory/tableio.h"
#include "secret/secret.h"
#include "xlsx/xlsx.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// openpyxl's best of three reads of every cell, in seconds.
double OpenpyxlRead(const std::string& path, const std::string& out_file) {
  auto r = bench::Spawn({"/usr/bin/python3", "-c",
                         "import sys,time,openpyxl\nbest=1e9\nfor _ in range(3):\n t=time.perf_counter()\n"
                         " wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
                         " n=sum(1 for r in wb.worksheets[0].iter_rows(values_only=True) for v in r)\n"
                         " best=min(best,time.perf_counter()-t)\nprint(best)",
                         path},
                        {}, out_file);
  return r.status == 0 ? std::atof(r.out.c_str()) : 0;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-preview").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/data");
  setenv("XDG_DATA_HOME", (dir + "/key").c_str(), 1);
  auto opened = inventory::Store::Open(dir + "/data", secret::NewBox(), {});
  if (!opened.ok()) return 1;
  inventory::Store& store = *opened->store;
  std::vector<inventory::Patch> kept;
  for (int i = 0; i < 1000; ++i) {
    inventory::Patch p;
    p.customer = "甲医院";
    p.mgmt_ip = fmt::format("10.1.{}.{}", i / 250, i % 250 + 1);
    kept.push_back(std::move(p));
  }
  if (!store.AddMany(kept, false).ok()) return 1;

  double per_row[2] = {};
  int sizes[2] = {1000, 5000};
  for (int k = 0; k < 2; ++k) {
    const int rows = sizes[k];
    xlsx::Grid grid = {{"客户名称", "管理口 IP", "账号", "密码", "位置", "机柜", "品牌", "型号", "序列号", "说明"}};
    for (int r = 0; r < rows; ++r) {
      // Every tenth row repeats an address of the library or of the file.
      std::string ip = r % 10 == 9 ? fmt::format("10.1.0.{}", r % 200 + 1) : fmt::format("10.2.{}.{}", r / 250, r % 250 + 1);
      grid.push_back({r % 2 ? "甲医院" : "乙医院", ip, "admin", "pw", "3楼", fmt::format("A-{:02}", r % 40), "Dell",
                      "PowerEdge R750", fmt::format("SN{:06}", r), "bench"});
    }
    base::StringWriter out;
    if (xlsx::Write(out, "设备", grid)) return 1;
    std::string path = fmt::format("{}/devices-{}.xlsx", dir, rows);
    if (base::WriteFileMode(path, out.str(), 0644)) return 1;
    double best = 1e9;
    size_t accepted = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      auto bytes = base::ReadFile(path);
      auto table = inventory::ReadTable(*bytes);
      if (!table.ok()) return 1;
      auto preview = store.PreviewImport(*table);
      if (!preview.ok()) {
        fmt::print(stderr, "{}\n", preview.error().Text());
        return 1;
      }
      best = std::min(best, Seconds(Clock::now() - t0));
      accepted = 0;
      for (const auto& row : preview->rows) accepted += row.error.empty() && !row.duplicate;
    }
    double ref = OpenpyxlRead(path, dir + "/openpyxl.out");
    per_row[k] = best / rows;
    fmt::print("{} rows: read + preview {:.3f} s ({} accepted), openpyxl read_only {:.3f} s, ratio {:.2f}\n", rows,
               best, accepted, ref, ref > 0 ? best / ref : 0);
  }
  fmt::print("time per row at 5,000 rows / at 1,000 rows: {:.2f} (1.0 is linear)\n", per_row[1] / per_row[0]);
  std::filesystem::remove_all(dir);
  return 0;
}
