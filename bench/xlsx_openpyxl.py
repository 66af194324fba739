# The reference for bench_xlsx: openpyxl reading a workbook in read-only
# mode (every cell visited) and writing the same grid in write-only mode.
import sys
import time

import openpyxl



def hwm():
    # The peak of this process's own memory (the rusage figure would count
    # what the spawning process had before exec).
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


path, out, rows, cols = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
t0 = time.perf_counter()
wb = openpyxl.load_workbook(path, read_only=True)
n = 0
for row in wb.worksheets[0].iter_rows(values_only=True):
    for v in row:
        n += 1
read = time.perf_counter() - t0
t1 = time.perf_counter()
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("设备")
for r in range(rows):
    ws.append([f"r{r}c{c}-10.0.{r % 256}.{c}" for c in range(cols)])
wb.save(out)
write = time.perf_counter() - t1
print(f"{read:.3f} {write:.3f} {n} {hwm()}")
