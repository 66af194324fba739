#include "inventory/tableio.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/netaddr.h"
#include "base/text.h"
#include "inventory/addresses.h"
#include "xlsx/xlsx.h"
#include "platform/platform.h"

namespace kestrov::inventory {

namespace {

struct Column {
  std::string_view key;
  std::vector<std::string_view> headers;
  double width;
};

const std::vector<Column>& Columns() {
  static const std::vector<Column> table = {
      {"customer", {"客户名称", "客户", "Customer"}, 16},
      {"type", {"设备类型", "类型", "Type"}, 10},
      {"vendor", {"品牌", "厂商", "厂家", "Vendor", "Brand"}, 12},
      {"model", {"型号", "设备型号", "Model"}, 16},
      {"serial", {"序列号", "SN", "S/N", "Serial", "Serial number"}, 22},
      {"hostname", {"主机名", "Hostname", "Host name"}, 16},
      {"host_ip", {"主机IP", "业务IP", "OS IP", "Host IP"}, 16},
      {"os", {"操作系统", "系统", "OS"}, 14},
      {"mgmt_ip",
       {"管理口IP", "管理IP", "管理地址", "带外IP", "BMC IP", "BMC", "iBMC IP", "iDRAC IP", "iLO IP", "XCC IP", "IPMI IP",
        "Management IP", "Mgmt IP"},
       18},
      {"user", {"管理口账号", "管理口用户名", "账号", "用户名", "Username", "User"}, 14},
      {"password", {"管理口密码", "密码", "Password"}, 14},
      {"credential", {"凭据模板", "Credential template"}, 14},
      {"location", {"位置", "机房", "机柜", "U位", "Location"}, 16},
      {"notes", {"备注", "说明", "Notes", "Remark"}, 24},
  };
  return table;
}

const std::vector<Column>& PortolanColumns() {
  static const std::vector<Column> table = {
      {"addr", {"地址或状态", "地址/状态", "Address or state", "Address / state"}, 0},
      {"mac", {"MAC"}, 0},
      {"role", {"设备角色", "Role"}, 0},
      {"local", {"是否本机", "This laptop"}, 0},
      {"vendor", {"MAC注册厂商", "MAC vendor"}, 0},
      {"identity", {"识别线索", "Identity hints"}, 0},
  };
  return table;
}

using Mapping = std::map<std::string, std::vector<size_t>, std::less<>>;

// Header cells to column keys, left to right; "location" may take several.
Mapping mapColumns(const std::vector<std::string>& header, const std::vector<Column>& table,
                   std::vector<std::string>* recognised, std::vector<std::string>* ignored) {
  Mapping m;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string norm = normalizeHeader(header[i]);
    if (norm.empty()) continue;
    bool found = false;
    for (const Column& c : table) {
      if (m.contains(c.key) && c.key != "location") continue;
      for (std::string_view h : c.headers) {
        if (normalizeHeader(h) == norm) {
          found = true;
          break;
        }
      }
      if (found) {
        m[std::string(c.key)].push_back(i);
        if (recognised) recognised->emplace_back(base::TrimSpace(header[i]));
        break;
      }
    }
    if (!found && ignored) ignored->emplace_back(base::TrimSpace(header[i]));
  }
  return m;
}

std::string cellText(const std::vector<std::string>& row, size_t i) {
  if (i >= row.size()) return "";
  std::string_view t = base::TrimSpace(row[i]);
  if (t.starts_with('\'')) t.remove_prefix(1);
  return std::string(t);
}

bool blankRow(const std::vector<std::string>& row) {
  for (const auto& c : row)
    if (!base::TrimSpace(c).empty()) return false;
  return true;
}

// UTF-16 text (without its byte-order mark) as UTF-8; fails on a cut
// code unit or an unpaired surrogate.
base::Result<std::string> fromUTF16(std::string_view from, bool little_endian) {
  if (from.size() % 2 != 0) return base::Error::New("decode");
  std::u16string units(from.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    auto lo = static_cast<unsigned char>(from[2 * i + (little_endian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(from[2 * i + (little_endian ? 1 : 0)]);
    units[i] = static_cast<char16_t>(hi << 8 | lo);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) return base::Error::New("decode");
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return base::Error::New("decode");
    }
  }
  return base::FromUTF16(units);
}

// CSV with lenient quotes: a quote opens a quoted field only at its start;
// a stray quote inside a field stays part of it.
Grid parseCSV(std::string_view text, char sep) {
  Grid grid;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, field_started = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == '"' && !field_started) {
      quoted = true;
      field_started = true;
    } else if (c == sep) {
      row.push_back(std::move(field));
      field.clear();
      field_started = false;
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      field_started = false;
      grid.push_back(std::move(row));
      row.clear();
    } else {
      field.push_back(c);
      field_started = true;
    }
  }
  if (field_started || !row.empty()) {
    row.push_back(std::move(field));
    grid.push_back(std::move(row));
  }
  return grid;
}

bool isIP(std::string_view s) { return base::IsIPAddress(base::TrimSpace(s)); }

}  // namespace

std::string normalizeHeader(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  for (std::string_view open : {"（", "("}) {
    size_t at = t.find(open);
    if (at != std::string::npos && at != 0) t = t.substr(0, at);
  }
  std::string out;
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 3, "\u3000") == 0 || t.compare(i, 3, "：") == 0) {
      i += 3;
      continue;
    }
    char c = t[i];
    if (c != '\t' && c != ' ' && c != '-' && c != ':' && c != '_') out.push_back(c);
    ++i;
  }
  return out;
}

Grid TemplateRows() {
  std::vector<std::string> header;
  for (const Column& c : Columns()) header.emplace_back(c.headers.front());
  return {header};
}

std::vector<double> ColumnWidths(bool without_password) {
  std::vector<double> out;
  for (const Column& c : Columns()) {
    if (without_password && c.key == "password") continue;
    out.push_back(c.width);
  }
  return out;
}

std::string guessVendor(std::string_view text) {
  std::string t = base::ToLowerASCII(text);
  static const std::array<std::pair<std::string_view, std::string_view>, 13> kFragments = {{
      {"xfusion", "xFusion"}, {"huawei", "Huawei"}, {"inspur", "Inspur"}, {"ieit", "Inspur"},
      {"lenovo", "Lenovo"}, {"dell", "Dell"}, {"hewlett", "HPE"}, {"hpe", "HPE"}, {"h3c", "H3C"},
      {"ibm", "IBM"}, {"supermicro", "Supermicro"}, {"sugon", "Sugon"}, {"zte", "ZTE"},
  }};
  size_t best = std::string::npos;
  std::string_view brand;
  for (const auto& [frag, name] : kFragments) {
    size_t at = t.find(frag);
    if (at != std::string::npos && (best == std::string::npos || at < best)) {
      best = at;
      brand = name;
    }
  }
  return std::string(brand);
}

base::Result<Grid> ReadTable(std::string_view bytes) {
  if (bytes.size() > kMaxTableBytes)
    return base::Error::New(fmt::format("文件太大（超过 {} MB）", kMaxTableBytes >> 20));
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return xlsx::Read(bytes);
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\xD0\xCF\x11\xE0", 4))
    return base::Error::New("不是 Excel 工作簿（.xlsx）；老式的 .xls 请在 Excel 里另存为 .xlsx 或 CSV");
  const base::Error bad_encoding =
      base::Error::New("无法识别文件编码，请在 Excel 里另存为“CSV UTF-8（逗号分隔）”或 .xlsx");
  std::string text;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    text = bytes.substr(3);
    if (!base::ValidUTF8(text)) return bad_encoding;
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    std::string_view rest = bytes.substr(2, (bytes.size() - 2) & ~size_t{1});
    auto t = fromUTF16(rest, bytes[0] == '\xFF');
    if (!t.ok()) return bad_encoding;
    text = std::move(*t);
  } else if (base::ValidUTF8(bytes)) {
    text = bytes;
  } else {
    auto t = platform::DecodeGB18030(bytes);
    if (!t.ok()) return bad_encoding;
    text = std::move(*t);
  }
  text = base::ReplaceAll(text, "\r\n", "\n");
  char sep = ',';
  {
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      std::string_view line = std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      if (!base::TrimSpace(line).empty()) {
        if (line.find('\t') != std::string_view::npos) sep = '\t';
        else if (line.find(',') == std::string_view::npos && line.find(';') != std::string_view::npos) sep = ';';
        break;
      }
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  return parseCSV(text, sep);
}

base::Error WriteCSV(base::Writer& w, const Grid& grid) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : grid) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      std::string cell = row[i];
      if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) cell = "'" + cell;
      if (cell.find_first_of(",\"\r\n") != std::string::npos) {
        cell = "\"" + base::ReplaceAll(cell, "\"", "\"\"") + "\"";
      }
      out += cell;
    }
    out += "\r\n";
  }
  return w.Write(out);
}

int ImportPreview::Ready() const {
  int n = 0;
  for (const auto& r : rows) n += r.error.empty() && !r.duplicate;
  return n;
}

base::OrderedJson ImportRow::ToJson() const {
  base::OrderedJson j;
  j["line"] = line;
  base::OrderedJson d = device.ToJson();
  for (const char* k : {"id", "created_at", "updated_at"}) d.erase(k);
  j["device"] = d;
  if (!credential.empty()) j["credential"] = credential;
  if (!error.empty()) j["error"] = error;
  if (duplicate) j["duplicate"] = true;
  return j;
}

base::OrderedJson ImportPreview::ToJson() const {
  base::OrderedJson j;
  j["format"] = format;
  j["columns"] = columns;
  j["ignored"] = ignored;
  base::OrderedJson r = base::OrderedJson::array();
  for (const auto& row : rows) r.push_back(row.ToJson());
  j["rows"] = r;
  if (!warnings.empty()) j["warnings"] = warnings;
  return j;
}

base::Result<ImportPreview> Store::PreviewImport(const Grid& grid) const {
  size_t h = 0;
  while (h < grid.size() && blankRow(grid[h])) ++h;
  if (h == grid.size()) return base::Error::New("表格是空的");
  const std::vector<std::string>& header = grid[h];
  ImportPreview p;
  Mapping portolan = mapColumns(header, PortolanColumns(), nullptr, nullptr);
  Mapping cols;
  size_t first = h + 1;
  if (portolan.contains("addr")) {
    p.format = "portolan";
    p.columns = {"管理口 IP（取自“地址或状态”）", "备注（MAC、MAC 厂商、识别线索）"};
  } else {
    cols = mapColumns(header, Columns(), &p.columns, &p.ignored);
    if (!cols.empty()) {
      p.format = "table";
      if (!cols.contains("mgmt_ip") && !cols.contains("host_ip"))
        return base::Error::New("没有找到“管理口IP”列（也认“管理IP”“BMC IP”“带外IP”等写法）");
    } else if (!header.empty() && isIP(header[0])) {
      p.format = "list";
      p.columns = {"管理口 IP"};
      p.ignored.clear();
      first = h;
    } else {
      return base::Error::New(
          "没有认出表头。第一行应是“客户名称、管理口IP、管理口账号……”这样的列名，可以先下载导入模板对照");
    }
  }
  std::lock_guard lock(mu_);
  int skipped = 0;
  // The devices already kept and the rows accepted so far, by duplicate key.
  std::unordered_set<std::string> taken;
  for (const auto& other : devices_) taken.insert(duplicateKey(other.d));
  for (size_t i = first; i < grid.size(); ++i) {
    const auto& row = grid[i];
    if (blankRow(row)) continue;
    if (p.rows.size() >= kMaxImportRows)
      return base::Error::New(fmt::format("一次最多导入 {} 行", kMaxImportRows));
    ImportRow r;
    r.line = static_cast<int>(i + 1);
    Patch patch;
    if (p.format == "list") {
      patch.mgmt_ip = std::string(base::TrimSpace(row.empty() ? "" : row[0]));
    } else if (p.format == "portolan") {
      auto get = [&](std::string_view key) {
        auto it = portolan.find(key);
        return it == portolan.end() ? std::string() : cellText(row, it->second.front());
      };
      std::string addr = get("addr"), local = base::ToLowerASCII(get("local")), role = base::ToLowerASCII(get("role"));
      if (!isIP(addr) || local == "true" || local == "yes" || local == "是" || role.find("交换机") != std::string::npos ||
          role.find("路由器") != std::string::npos || role.find("switch") != std::string::npos ||
          role.find("router") != std::string::npos) {
        ++skipped;
        continue;
      }
      patch.mgmt_ip = addr;
      std::vector<std::string> parts;
      if (std::string mac = get("mac"); !mac.empty()) parts.push_back("MAC " + mac);
      if (std::string v = get("vendor"); !v.empty()) parts.push_back("MAC 厂商 " + v);
      if (std::string id = get("identity"); !id.empty()) parts.push_back(id);
      patch.notes = parts.empty() ? "" : "Portolan 发现：" + base::Join(parts, "；");
      patch.vendor = guessVendor(get("vendor") + " " + get("identity"));
    } else {
      auto joined = [&](std::string_view key) -> std::optional<std::string> {
        auto it = cols.find(key);
        if (it == cols.end()) return std::nullopt;
        std::vector<std::string> parts;
        for (size_t c : it->second)
          if (std::string t = cellText(row, c); !t.empty()) parts.push_back(t);
        return base::Join(parts, " ");
      };
      patch.customer = joined("customer");
      patch.type = joined("type");
      patch.vendor = joined("vendor");
      patch.model = joined("model");
      patch.serial = joined("serial");
      patch.hostname = joined("hostname");
      patch.host_ip = joined("host_ip");
      patch.os = joined("os");
      patch.mgmt_ip = joined("mgmt_ip");
      patch.user = joined("user");
      patch.location = joined("location");
      patch.notes = joined("notes");
      if (patch.type && patch.type->empty()) patch.type.reset();
      if (auto it = cols.find("password"); it != cols.end()) {
        size_t c = it->second.front();
        if (c < row.size() && !row[c].empty()) patch.password = row[c];
      }
      if (auto it = cols.find("credential"); it != cols.end()) r.credential = cellText(row, it->second.front());
    }
    if (!r.credential.empty()) {
      const StoredCredential* found = nullptr;
      for (const auto& s : creds_)
        if (base::EqualFold(s.c.name, base::TrimSpace(r.credential))) found = &s;
      if (!found) {
        r.error = fmt::format("凭据模板“{}”不存在，请先在凭据模板里新建", r.credential);
      } else {
        patch.credential_id = found->c.id;
      }
    }
    StoredDevice s;
    s.d.type = "server";
    if (r.error.empty()) {
      if (base::Error e = apply(s, patch, false)) r.error = e.Text();
    }
    r.device = s.d;
    if (r.error.empty()) {
      // A passing id of its own, so that rows compare as distinct devices.
      s.d.id = fmt::format("import-row-{}", r.line);
      // One lookup a row: the preview of thousands of rows stays linear.
      r.duplicate = !taken.insert(duplicateKey(s.d)).second;
    }
    r.patch = std::move(patch);
    p.rows.push_back(std::move(r));
  }
  if (p.rows.empty()) return base::Error::New("表格里没有设备");
  if (skipped > 0)
    p.warnings.push_back(fmt::format("跳过了 {} 行：本机、疑似交换机或路由器，以及没有 IP 地址的记录。", skipped));
  if (p.format == "portolan")
    p.warnings.push_back(
        "Portolan 的发现结果没有客户名称和账号：可以在下面填默认客户名称、选凭据模板；导入后也可以多选设备用“批量设置”补上。");
  return p;
}

base::Result<std::vector<Device>> Store::CommitImport(const ImportPreview& preview, std::string_view default_customer,
                                                      std::string_view default_template) {
  std::vector<Patch> patches;
  for (const auto& r : preview.rows) {
    if (!r.error.empty() || r.duplicate) continue;
    Patch p = r.patch;
    if (r.device.customer.empty() && !base::TrimSpace(default_customer).empty())
      p.customer = std::string(base::TrimSpace(default_customer));
    if (r.device.user.empty() && r.device.credential_id.empty() && !default_template.empty())
      p.credential_id = std::string(default_template);
    patches.push_back(std::move(p));
  }
  if (patches.empty()) return base::Error::New("没有可以导入的设备");
  return AddMany(patches, true);
}

Grid Store::ExportRows(const std::vector<std::string>& ids) const {
  Grid out;
  std::vector<std::string> header;
  for (const Column& c : Columns())
    if (c.key != "password") header.emplace_back(c.headers.front());
  out.push_back(header);
  std::vector<Credential> creds = Credentials();
  for (const Device& d : List()) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), d.id) == ids.end()) continue;
    std::string cred;
    for (const auto& c : creds)
      if (c.id == d.credential_id) cred = c.name;
    auto [t, ok] = ParseType(d.type);
    out.push_back({d.customer, std::string(ok ? TypeDisplayName(t) : d.type), d.vendor, d.model, d.serial, d.hostname,
                   d.host_ip, d.os, d.mgmt_ip, d.user, cred, d.location, d.notes});
  }
  return out;
}

}  // namespace kestrov::inventory
