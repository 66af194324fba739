// Arbitrary bytes as a workbook: the reader either refuses them with an
// error or returns a grid within its limits, and a grid without control
// characters survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/io.h"
#include "base/text.h"
#include "xlsx/xlsx.h"

using namespace kestrov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto grid = xlsx::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!grid.ok()) return 0;
  if (grid->size() > static_cast<size_t>(xlsx::kMaxRows)) std::abort();
  bool plain = true;
  for (const auto& row : *grid) {
    if (row.size() > static_cast<size_t>(xlsx::kMaxColumns)) std::abort();
    if (!row.empty() && base::TrimSpace(row.back()).empty()) std::abort();
    for (const auto& cell : row) {
      if (!base::ValidUTF8(cell)) plain = false;
      for (unsigned char c : cell) plain = plain && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
      // Carriage returns do not survive XML's line-end rules.
      plain = plain && cell.find('\r') == std::string::npos;
    }
  }
  if (!plain) return 0;
  base::StringWriter out;
  if (xlsx::Write(out, "fuzz", *grid)) std::abort();
  auto again = xlsx::Read(out.str());
  if (!again.ok() || *again != *grid) std::abort();
  return 0;
}
