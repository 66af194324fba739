// Device tables: reading the tables engineers keep (XLSX, CSV or
// tab-separated text in the encodings Excel writes, a pasted address list,
// a discovery tool's export), the import preview and its rows, the export
// rows, CSV writing, and the column table behind the import template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "inventory/store.h"

namespace kestrov::inventory {

using Grid = std::vector<std::vector<std::string>>;

inline constexpr size_t kMaxTableBytes = 20971520;
inline constexpr size_t kMaxImportRows = 5000;

struct ImportRow {
  int line = 0;
  Device device;
  std::string credential;  // the template name given in the row
  std::string error;
  bool duplicate = false;
  Patch patch;  // what a commit applies; never shown
  base::OrderedJson ToJson() const;
};

struct ImportPreview {
  std::string format;  // "table", "list" or "portolan"
  std::vector<std::string> columns;
  std::vector<std::string> ignored;
  std::vector<ImportRow> rows;
  std::vector<std::string> warnings;
  int Ready() const;
  base::OrderedJson ToJson() const;
};

// The grid of texts of an uploaded table.
base::Result<Grid> ReadTable(std::string_view bytes);
// The comparison form of a header text.
std::string normalizeHeader(std::string_view text);
// The import template: the display headers of every column.
Grid TemplateRows();
// XLSX column widths in table order; without_password leaves the password
// column out (the export has no such column).
std::vector<double> ColumnWidths(bool without_password);
// UTF-8 with a byte-order mark, "," and CR LF; cells that a spreadsheet
// would take for a formula get a leading apostrophe.
base::Error WriteCSV(base::Writer& w, const Grid& grid);
// The brand named in a free text, or "".
std::string guessVendor(std::string_view text);

}  // namespace kestrov::inventory
