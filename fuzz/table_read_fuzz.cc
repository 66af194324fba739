// Arbitrary bytes as an uploaded device table (CSV or tab-separated text
// in any encoding, or a workbook): read or refused, never a crash, and a
// text table always comes back as valid UTF-8 that survives CSV writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/io.h"
#include "base/text.h"
#include "inventory/tableio.h"

using namespace kestrov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto grid = inventory::ReadTable(bytes);
  if (!grid.ok() || bytes.starts_with(std::string_view("PK\x03\x04", 4))) return 0;
  for (const auto& row : *grid)
    for (const auto& cell : row)
      if (!base::ValidUTF8(cell)) std::abort();
  base::StringWriter out;
  if (inventory::WriteCSV(out, *grid)) std::abort();
  if (!inventory::ReadTable(out.str()).ok()) std::abort();
  return 0;
}
