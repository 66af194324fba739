// A minimal reader and writer of Excel workbooks (.xlsx): the first
// worksheet as a grid of text cells, and a one-sheet workbook of text
// cells with a bold, frozen header row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace kestrov::xlsx {

// Row i is spreadsheet row i+1, cell j is column j+1. Missing rows are
// empty; missing cells inside a row are empty texts.
using Grid = std::vector<std::vector<std::string>>;

inline constexpr size_t kMaxPart = 67108864;  // one part after decompression
inline constexpr int kMaxRows = 100000;
inline constexpr int kMaxColumns = 200;       // A to GR
inline constexpr int64_t kMaxColumnValue = 1048576;

// The first worksheet of the workbook held in data.
base::Result<Grid> Read(std::string_view data);
// A one-sheet workbook; widths (in characters) may be empty.
base::Error Write(base::Writer& w, std::string_view sheet, const Grid& grid, const std::vector<double>& widths = {});

// A workbook of several sheets, each as Write makes one. Every cell is text,
// never a formula, whatever it begins with; bytes that are not UTF-8 become
// U+FFFD and control characters are left out, so any device text gives a
// valid file.
struct Sheet {
  std::string name;
  Grid grid;
  std::vector<double> widths;
};
base::Error WriteSheets(base::Writer& w, const std::vector<Sheet>& sheets);

// 1 → "A", 27 → "AA".
std::string colName(int n);
// "AB12" → 28; 0 when the reference has no leading letters, -1 when they
// name a column beyond the last.
int64_t column(std::string_view ref);

}  // namespace kestrov::xlsx
