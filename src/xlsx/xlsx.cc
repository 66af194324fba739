#include "xlsx/xlsx.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <cmath>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "base/zipwriter.h"

namespace kestrov::xlsx {

namespace {

const base::Error& errNotWorkbook() {
  static const base::Error e =
      base::Error::New("不是 Excel 工作簿（.xlsx）；老式的 .xls 请在 Excel 里另存为 .xlsx 或 CSV");
  return e;
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

ArchivePtr openZip(std::string_view data) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  // The central directory: entries are found and skipped without inflating them.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return ArchivePtr(nullptr, nullptr);
  return a;
}

std::string trimSlash(const std::string& name) {
  std::string_view n = name;
  while (n.starts_with('/')) n.remove_prefix(1);
  return std::string(n);
}

// The zip's entry names, and one entry read whole within the part limit.
class Package {
 public:
  static base::Result<Package> Open(std::string_view data) {
    Package p;
    p.data_ = data;
    auto a = openZip(data);
    if (!a) return errNotWorkbook();
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      p.names_.insert(trimSlash(base::ArchiveEntryPath(e)));
      archive_read_data_skip(a.get());
    }
    if (rc != ARCHIVE_EOF || p.names_.empty()) return errNotWorkbook();
    return p;
  }
  bool Has(const std::string& name) const { return names_.contains(name); }
  // Hands the entry's bytes to fn in pieces as they inflate, within the part
  // limit.
  base::Error Stream(const std::string& name, const std::function<base::Error(std::string_view)>& fn) const {
    auto a = openZip(data_);
    if (!a) return errNotWorkbook();
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      if (trimSlash(base::ArchiveEntryPath(e)) != name) {
        archive_read_data_skip(a.get());
        continue;
      }
      size_t total = 0;
      char buf[65536];
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
          const char* why = archive_error_string(a.get());
          return base::Error::New(why ? why : "zip 数据损坏");
        }
        total += static_cast<size_t>(n);
        if (total > kMaxPart) return base::Error::New(fmt::format("{} 太大", name));
        TRY(fn(std::string_view(buf, static_cast<size_t>(n))));
      }
    }
    return base::Error::New(fmt::format("找不到 {}", name));
  }
  base::Result<std::string> Read(const std::string& name) const {
    std::string out;
    if (base::Error e = Stream(name, [&out](std::string_view piece) {
          out.append(piece);
          return base::Error();
        }))
      return e;
    return out;
  }

 private:
  std::string_view data_;
  std::set<std::string> names_;
};

std::string_view localName(const char* name) {
  std::string_view n = name;
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Children with the local name, whatever their namespace prefix.
std::vector<pugi::xml_node> children(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) out.push_back(c);
  }
  return out;
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

// An attribute by local name ("r:id" matches "id" only when asked for it).
std::string attr(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (std::string_view(a.name()) == name) return a.value();
  }
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == name) return a.value();
  }
  return "";
}

// Parses in place: text must outlive doc.
base::Error parse(pugi::xml_document& doc, std::string& text) {
  pugi::xml_parse_result r =
      doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) return base::Error::New(r.description());
  return {};
}

// Plain text, then every rich-text run's text.
std::string richText(pugi::xml_node si) {
  std::string out;
  if (pugi::xml_node t = child(si, "t")) out += t.child_value();
  for (pugi::xml_node r : children(si, "r")) {
    if (pugi::xml_node t = child(r, "t")) out += t.child_value();
  }
  return out;
}

std::string numberText(std::string_view value) {
  std::string v(base::TrimSpace(value));
  if (v.find_first_of("eE") != std::string::npos) {
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
      return fmt::format("{:.0f}", d);
    }
  }
  return v;
}

std::string cleanJoin(std::string_view base, std::string_view target) {
  std::vector<std::string> parts;
  std::string joined = std::string(base) + std::string(target);
  size_t from = 0;
  for (;;) {
    size_t slash = joined.find('/', from);
    std::string part = joined.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return base::Join(parts, "/");
}

// Text for an XML element: control characters dropped, tab, line feed and
// carriage return as character references.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c < 0x20) break;
        out.push_back(ch);
    }
  }
  return out;
}

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

}  // namespace

std::string colName(int n) {
  std::string out;
  while (n > 0) {
    int r = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return out;
}

int64_t column(std::string_view ref) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    v = v * 26 + (c - 'A' + 1);
    if (v > kMaxColumnValue) return -1;
  }
  return i == 0 ? 0 : v;
}

// The worksheet's cells, read as the sheet streams in: only the row being
// read and the grid so far are held, never the whole sheet's XML. The rules
// are those of the document reader above: rows are worksheet/sheetData/row,
// cells are the rows' c elements, names compare by local name.
class SheetReader {
 public:
  explicit SheetReader(const std::vector<std::string>& shared) : shared_(shared) {}

  base::Error Feed(std::string_view piece) {
    pending_.append(piece);
    size_t pos = 0;
    base::Error err;
    while (pos < pending_.size() && !err) {
      size_t used = 0;
      err = Token(std::string_view(pending_).substr(pos), &used);
      if (used == 0) break;  // an incomplete token: wait for more
      pos += used;
    }
    pending_.erase(0, pos);
    return err;
  }

  base::Result<Grid> Finish() {
    if (!base::TrimSpace(pending_).empty() || !stack_.empty() || !root_seen_)
      return base::Error::New("XML 不完整");
    return std::move(grid_);
  }

 private:
  // One token at the start of s; *used is 0 when s holds only part of it.
  base::Error Token(std::string_view s, size_t* used) {
    if (s[0] != '<') {
      size_t lt = s.find('<');
      if (lt == std::string_view::npos) return {};
      Text(s.substr(0, lt), true);
      *used = lt;
      return {};
    }
    auto until = [&](std::string_view end) {
      size_t at = s.find(end);
      if (at != std::string_view::npos) *used = at + end.size();
      return at;
    };
    if (s.starts_with("<?")) return until("?>"), base::Error();
    if (s.starts_with("<!--")) return until("-->"), base::Error();
    if (s.starts_with("<![CDATA[")) {
      size_t at = until("]]>");
      if (at != std::string_view::npos) Text(s.substr(9, at - 9), false);
      return {};
    }
    if (s.size() < 9 && std::string_view("<![CDATA[").starts_with(s)) return {};
    // A tag ends at the first '>' outside quotes.
    char quote = 0;
    size_t end = 1;
    for (; end < s.size(); ++end) {
      char c = s[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end == s.size()) return {};
    *used = end + 1;
    std::string_view tag = s.substr(1, end - 1);
    if (tag.starts_with("!")) return {};  // a document type: nothing of ours
    if (tag.starts_with("/")) return Close(Local(base::TrimSpace(tag.substr(1))));
    bool empty = tag.ends_with("/");
    if (empty) tag.remove_suffix(1);
    size_t name_end = 0;
    while (name_end < tag.size() && !IsXmlSpace(tag[name_end])) ++name_end;
    std::string_view name = tag.substr(0, name_end);
    if (name.empty()) return base::Error::New("XML 标签无效");
    std::vector<std::pair<std::string, std::string>> attrs;
    TRY(Attributes(tag.substr(name_end), attrs));
    TRY(Open(Local(name), attrs));
    if (empty) return Close(Local(name));
    return {};
  }

  static bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static std::string_view Local(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  static base::Error Attributes(std::string_view s, std::vector<std::pair<std::string, std::string>>& out) {
    size_t i = 0;
    while (true) {
      while (i < s.size() && IsXmlSpace(s[i])) ++i;
      if (i == s.size()) return {};
      size_t eq = s.find('=', i);
      if (eq == std::string_view::npos) return base::Error::New("XML 属性无效");
      std::string name(base::TrimSpace(s.substr(i, eq - i)));
      i = eq + 1;
      while (i < s.size() && IsXmlSpace(s[i])) ++i;
      if (i == s.size() || (s[i] != '"' && s[i] != '\'')) return base::Error::New("XML 属性无效");
      size_t close = s.find(s[i], i + 1);
      if (close == std::string_view::npos) return base::Error::New("XML 属性无效");
      std::string value = Decode(s.substr(i + 1, close - i - 1));
      for (char& c : value) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
      }
      out.emplace_back(std::move(name), std::move(value));
      i = close + 1;
    }
  }

  // Character and the five predefined entity references; line ends as XML
  // reads them. An unknown reference stays as it is.
  static std::string Decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\r') {
        out.push_back('\n');
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        continue;
      }
      if (c != '&') {
        out.push_back(c);
        continue;
      }
      size_t semi = s.find(';', i);
      if (semi == std::string_view::npos || semi - i > 12) {
        out.push_back(c);
        continue;
      }
      std::string_view ref = s.substr(i + 1, semi - i - 1);
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      bool done = false;
      for (const auto& [n, ch] : kNamed) {
        if (ref == n) {
          out.push_back(ch);
          done = true;
        }
      }
      if (!done && ref.size() > 1 && ref[0] == '#') {
        bool hex = ref[1] == 'x';
        std::string digits(ref.substr(hex ? 2 : 1));
        char* end = nullptr;
        unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        if (!digits.empty() && *end == '\0' && cp > 0 && cp <= 0x10FFFF) {
          base::AppendRune(out, static_cast<char32_t>(cp));
          done = true;
        }
      }
      if (!done) {
        out.append(s.substr(i, semi - i + 1));
      }
      i = semi;
    }
    return out;
  }

  static std::string Attr(const std::vector<std::pair<std::string, std::string>>& attrs, std::string_view name) {
    for (const auto& [n, v] : attrs) {
      if (n == name) return v;
    }
    for (const auto& [n, v] : attrs) {
      if (Local(n) == name) return v;
    }
    return "";
  }

  bool At(std::initializer_list<std::string_view> path) const {
    if (stack_.size() != path.size()) return false;
    size_t k = 0;
    for (std::string_view p : path) {
      if (stack_[k++] != p) return false;
    }
    return true;
  }

  base::Error Open(std::string_view name, const std::vector<std::pair<std::string, std::string>>& attrs) {
    if (stack_.empty()) {
      if (root_seen_) return base::Error::New("XML 有多个根元素");
      root_seen_ = true;
    }
    if (At({"worksheet", "sheetData"}) && name == "row") {
      ++position_;
      long number = std::atol(Attr(attrs, "r").c_str());
      if (number < 1) number = position_;
      if (number > kMaxRows) return base::Error::New(fmt::format("工作表超过 {} 行", kMaxRows));
      row_ = number;
      cells_.clear();
      cell_position_ = 0;
    } else if (At({"worksheet", "sheetData", "row"}) && name == "c") {
      ++cell_position_;
      ref_ = Attr(attrs, "r");
      type_ = Attr(attrs, "t");
      value_.clear();
      plain_.clear();
      runs_.clear();
      seen_v_ = seen_plain_ = false;
    } else if (At({"worksheet", "sheetData", "row", "c"}) && name == "v") {
      capture_ = seen_v_ ? nullptr : &value_;
      seen_v_ = true;
    } else if (At({"worksheet", "sheetData", "row", "c", "is"}) && name == "t") {
      capture_ = seen_plain_ ? nullptr : &plain_;
      seen_plain_ = true;
    } else if (At({"worksheet", "sheetData", "row", "c", "is", "r"}) && name == "t") {
      capture_ = &runs_;
    }
    stack_.emplace_back(name);
    return {};
  }

  base::Error Close(std::string_view name) {
    if (stack_.empty() || stack_.back() != name) return base::Error::New("XML 标签不匹配");
    stack_.pop_back();
    capture_ = nullptr;
    if (At({"worksheet", "sheetData", "row"}) && name == "c") return EndCell();
    if (At({"worksheet", "sheetData"}) && name == "row") {
      while (!cells_.empty() && base::TrimSpace(cells_.back()).empty()) cells_.pop_back();
      if (grid_.size() < static_cast<size_t>(row_)) grid_.resize(static_cast<size_t>(row_));
      grid_[static_cast<size_t>(row_ - 1)] = std::move(cells_);
      cells_ = {};
    }
    return {};
  }

  void Text(std::string_view raw, bool decode) {
    if (!capture_) return;
    capture_->append(decode ? Decode(raw) : std::string(raw));
  }

  base::Error EndCell() {
    int64_t col = cell_position_;
    if (!ref_.empty()) {
      col = column(ref_);
      if (col <= 0) return base::Error::New(fmt::format("单元格引用 {} 无效", base::Quote(ref_)));
    }
    if (col > kMaxColumns) return {};
    std::string text;
    if (type_.empty() || type_ == "n") {
      text = numberText(value_);
    } else if (type_ == "s") {
      std::string idx(base::TrimSpace(value_));
      char* end = nullptr;
      long i = std::strtol(idx.c_str(), &end, 10);
      if (idx.empty() || *end != '\0' || i < 0 || static_cast<size_t>(i) >= shared_.size())
        return base::Error::New(fmt::format("单元格 {} 引用的共享字符串不存在", ref_));
      text = shared_[static_cast<size_t>(i)];
    } else if (type_ == "inlineStr") {
      text = plain_ + runs_;
    } else {
      text = value_;
    }
    if (cells_.size() < static_cast<size_t>(col)) cells_.resize(static_cast<size_t>(col));
    cells_[static_cast<size_t>(col - 1)] = std::move(text);
    return {};
  }

  const std::vector<std::string>& shared_;
  std::string pending_;
  std::vector<std::string> stack_;
  bool root_seen_ = false;
  Grid grid_;
  long position_ = 0, row_ = 0;
  int cell_position_ = 0;
  std::vector<std::string> cells_;
  std::string ref_, type_, value_, plain_, runs_;
  bool seen_v_ = false, seen_plain_ = false;
  std::string* capture_ = nullptr;
};

base::Result<Grid> Read(std::string_view data) {
  auto pkg = Package::Open(data);
  if (!pkg.ok()) return pkg.error();
  if (!pkg->Has("xl/workbook.xml")) return errNotWorkbook();
  auto wb_text = pkg->Read("xl/workbook.xml");
  if (!wb_text.ok()) return base::Errorf("读取 {}：{}", "xl/workbook.xml", wb_text.error());
  pugi::xml_document wb;
  if (base::Error e = parse(wb, *wb_text)) return base::Errorf("读取 workbook.xml：{}", e);
  pugi::xml_node sheets = child(child(wb, "workbook"), "sheets");
  auto sheet_list = children(sheets, "sheet");
  if (sheet_list.empty()) return base::Error::New("工作簿里没有工作表");
  const std::string rid = attr(sheet_list.front(), "r:id").empty() ? attr(sheet_list.front(), "id")
                                                                   : attr(sheet_list.front(), "r:id");
  std::string sheet_part = "xl/worksheets/sheet1.xml";
  if (pkg->Has("xl/_rels/workbook.xml.rels")) {
    auto rels_text = pkg->Read("xl/_rels/workbook.xml.rels");
    if (!rels_text.ok()) return base::Errorf("读取 {}：{}", "xl/_rels/workbook.xml.rels", rels_text.error());
    pugi::xml_document rels;
    if (base::Error e = parse(rels, *rels_text)) return base::Errorf("读取 workbook.xml.rels：{}", e);
    for (pugi::xml_node r : children(child(rels, "Relationships"), "Relationship")) {
      if (attr(r, "Id") != rid) continue;
      std::string target = attr(r, "Target");
      sheet_part = target.starts_with("/") ? target.substr(1) : cleanJoin("xl/", target);
      break;
    }
  }
  std::vector<std::string> shared;
  if (pkg->Has("xl/sharedStrings.xml")) {
    auto ss_text = pkg->Read("xl/sharedStrings.xml");
    if (!ss_text.ok()) return base::Errorf("读取 sharedStrings.xml：{}", ss_text.error());
    pugi::xml_document ss;
    if (base::Error e = parse(ss, *ss_text)) return base::Errorf("读取 sharedStrings.xml：{}", e);
    for (pugi::xml_node si : children(child(ss, "sst"), "si")) shared.push_back(richText(si));
  }
  if (!pkg->Has(sheet_part)) return base::Error::New(fmt::format("工作簿里找不到工作表 {}", sheet_part));
  SheetReader reader(shared);
  if (base::Error e = pkg->Stream(sheet_part, [&reader](std::string_view piece) { return reader.Feed(piece); })) {
    const std::string text = e.Text();
    if (text.ends_with(" 太大") || text.starts_with("工作表超过") || text.starts_with("单元格")) return e;
    return base::Errorf("读取工作表：{}", e);
  }
  auto grid = reader.Finish();
  if (!grid.ok()) return base::Errorf("读取工作表：{}", grid.error());
  return grid;
}

namespace {

// One worksheet's XML: a bold, frozen header row and text cells.
std::string SheetXml(const Grid& grid, const std::vector<double>& widths) {
  std::string ws = fmt::format(
      "{}<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><sheetViews><sheetView workbookViewId=\"0\">"
      "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
      "<selection pane=\"bottomLeft\"/></sheetView></sheetViews>",
      kDecl, kMain, kRel);
  if (!widths.empty()) {
    ws += "<cols>";
    for (size_t i = 0; i < widths.size(); ++i)
      ws += fmt::format("<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", i + 1, widths[i]);
    ws += "</cols>";
  }
  ws += "<sheetData>";
  size_t bytes = 0;
  for (const auto& row : grid)
    for (const auto& cell : row) bytes += cell.size() + 80;
  ws.reserve(ws.size() + bytes + grid.size() * 24 + 64);
  auto sink = std::back_inserter(ws);
  for (size_t r = 0; r < grid.size(); ++r) {
    fmt::format_to(sink, "<row r=\"{}\">", r + 1);
    for (size_t c = 0; c < grid[r].size(); ++c) {
      fmt::format_to(sink, "<c r=\"{}{}\" t=\"inlineStr\"{}><is><t xml:space=\"preserve\">", colName(static_cast<int>(c + 1)),
                     r + 1, r == 0 ? " s=\"1\"" : "");
      // Text from devices may be any bytes: the file stays valid UTF-8.
      const std::string& cell = grid[r][c];
      ws += base::ValidUTF8(cell) ? escape(cell) : escape(base::ToValidUTF8(cell));
      ws += "</t></is></c>";
    }
    ws += "</row>";
  }
  ws += "</sheetData></worksheet>";
  return ws;
}

}  // namespace

base::Error Write(base::Writer& w, std::string_view sheet, const Grid& grid, const std::vector<double>& widths) {
  return WriteSheets(w, {{std::string(sheet), grid, widths}});
}

base::Error WriteSheets(base::Writer& w, const std::vector<Sheet>& sheets) {
  std::string overrides, sheet_list, sheet_rels;
  for (size_t i = 1; i <= sheets.size(); ++i) {
    overrides += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        i);
    sheet_list += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", escape(sheets[i - 1].name), i, i);
    sheet_rels += fmt::format(
        "<Relationship Id=\"rId{0}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet{0}.xml\"/>",
        i);
  }
  std::string content_types = fmt::format(
      "{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "{}"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>",
      kDecl, overrides);
  std::string root_rels = fmt::format(
      "{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>",
      kDecl, kPkgRel);
  std::string workbook = fmt::format("{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>{}</sheets></workbook>", kDecl,
                                     kMain, kRel, sheet_list);
  std::string wb_rels = fmt::format(
      "{}<Relationships xmlns=\"{}\">{}"
      "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/></Relationships>",
      kDecl, kPkgRel, sheet_rels, sheets.size() + 1);
  std::string styles = fmt::format(
      "{}<styleSheet xmlns=\"{}\">"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Microsoft YaHei\"/></font>"
      "<font><b/><sz val=\"11\"/><name val=\"Microsoft YaHei\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"2\"><xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"49\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyFont=\"1\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>",
      kDecl, kMain);

  base::StringWriter mem;
  // Sheets are repetitive text: the fastest level is nearly as small.
  base::ZipWriter zip(mem, 1);
  for (const auto& [name, text] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"[Content_Types].xml", content_types},
           {"_rels/.rels", root_rels},
           {"xl/workbook.xml", workbook},
           {"xl/_rels/workbook.xml.rels", wb_rels},
           {"xl/styles.xml", styles}}) {
    if (base::Error e = zip.Add(name, text)) return e;
  }
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (base::Error e = zip.Add(fmt::format("xl/worksheets/sheet{}.xml", i + 1), SheetXml(sheets[i].grid, sheets[i].widths)))
      return e;
  }
  if (base::Error e = zip.Close()) return e;
  return w.Write(mem.str());
}

}  // namespace kestrov::xlsx
