// A 10,000-row, 15-column device workbook: our reader and writer against
// openpyxl (read-only mode visiting every cell; write-only mode), in one
// run on the same data. Peak RSS of our process is reported.
//   bench_xlsx [rows]
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/io.h"
#include "bench/measure.h"
#include "xlsx/xlsx.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int cols = 15;
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-xlsx").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  xlsx::Grid grid;
  for (int r = 0; r < rows; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < cols; ++c) row.push_back(fmt::format("r{}c{}-10.0.{}.{}", r, c, r % 256, c));
    grid.push_back(std::move(row));
  }
  auto t0 = Clock::now();
  base::StringWriter out;
  if (base::Error e = xlsx::Write(out, "设备", grid)) return 1;
  double write = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string path = dir + "/ours.xlsx";
  if (base::WriteFileMode(path, out.str(), 0644)) return 1;
  auto t1 = Clock::now();
  auto back = xlsx::Read(out.str());
  double read = std::chrono::duration<double>(Clock::now() - t1).count();
  if (!back.ok() || back->size() != grid.size()) return 1;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ref = bench::Spawn({"/usr/bin/python3", KESTROV_BENCH_DIR "/xlsx_openpyxl.py", path, dir + "/ref.xlsx",
                           std::to_string(rows), std::to_string(cols)},
                          {}, dir + "/ref.out");
  double ref_read = 0, ref_write = 0;
  long cells = 0, ref_rss_kib = 0;
  if (ref.status != 0 ||
      std::sscanf(ref.out.c_str(), "%lf %lf %ld %ld", &ref_read, &ref_write, &cells, &ref_rss_kib) != 4) {
    fmt::print(stderr, "openpyxl failed: {}\n", ref.out);
    return 1;
  }
  fmt::print("{} rows × {} columns ({:.1f} MB workbook)\n", rows, cols, out.str().size() / 1e6);
  fmt::print("  read:  ours {:.3f} s, openpyxl read_only {:.3f} s ({} cells), ratio {:.3f}\n", read, ref_read, cells,
             read / ref_read);
  fmt::print("  write: ours {:.3f} s, openpyxl write_only {:.3f} s, ratio {:.3f}\n", write, ref_write, write / ref_write);
  // The child's own figure: wait4 would count the memory it shared with us
  // before exec.
  fmt::print("  peak RSS ours {} MiB, openpyxl {} MiB\n", u.ru_maxrss / 1024, ref_rss_kib / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
