/*
 * Turns collected results into a site health report and writes it as one HTML page or as a
 * workbook. Build picks the results, has findings::Analyze judge them, and fixes the device order,
 * the date range and the list of unreadable results in a Report. Html and Xlsx then render that
 * Report without reading results again, so both show the same devices. The small helpers above
 * them choose Chinese or English wording, and text from devices goes through Esc before it enters
 * the page. FileStem gives the matching file name.
 */
#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "results/results.h"
#include "xlsx/xlsx.h"

namespace kestrov::report {

namespace {

using findings::DeviceHealth;
using findings::Finding;
using findings::Severity;
using findings::Verdict;

// Chinese is the fallback for a language other than kEn. Both texts are built before the call, so
// a formatted argument costs its formatting in either language.
std::string T(Lang lang, std::string_view zh, std::string_view en) {
  return std::string(lang == Lang::kEn ? en : zh);
}

std::string_view VerdictText(Verdict v, Lang lang) {
  if (lang == Lang::kZh) return findings::VerdictText(v);
  // No default case here, so a compiler can warn when Verdict gains a value; the return after the
  // switch covers a value outside the enum.
  switch (v) {
    case Verdict::kFault:
      return "Fault";
    case Verdict::kWarning:
      return "Warning";
    case Verdict::kInfo:
      return "Notice";
    case Verdict::kOK:
      return "Healthy";
    case Verdict::kUnknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view SeverityText(Severity s, Lang lang) {
  if (lang == Lang::kZh) return findings::SeverityText(s);
  return s == Severity::kFault ? "Fault" : s == Severity::kWarning ? "Warning" : "Notice";
}

// The kind is itself the Chinese wording, which is why it is returned unchanged for kZh. In
// English, a kind that matches none of the four constants is shown as "Hardware".
std::string KindText(const std::string& kind, Lang lang) {
  if (lang == Lang::kZh) return kind;
  if (kind == findings::kSecurity) return "Security";
  if (kind == findings::kSystem) return "System";
  if (kind == findings::kNetwork) return "Network";
  if (kind == findings::kStorage) return "Storage";
  return "Hardware";
}

// A type not known here is shown as it stands, so a new one still appears in the report before it
// gets a label.
std::string TypeText(const std::string& type, Lang lang) {
  if (type == "server") return T(lang, "服务器", "Server");
  if (type == "network") return T(lang, "网络设备", "Network device");
  if (type == "storage") return T(lang, "存储", "Storage");
  if (type == "linux" || type == "host") return T(lang, "Linux 主机", "Linux host");
  return type.empty() ? T(lang, "其他", "Other") : type;
}

// A device as a person names it: vendor and model, serial or address.
std::string DeviceName(const DeviceHealth& d) {
  std::vector<std::string> parts;
  // Blank parts are left out before joining, so the name has no doubled spaces. Vendor " V ", an
  // empty model and serial "S1" give "V S1".
  for (const std::string* p : {&d.vendor, &d.model}) {
    std::string t(base::TrimSpace(*p));
    if (!t.empty()) parts.push_back(t);
  }
  // One identifier is enough: the serial, else the address, else the host name. The folder is used
  // when vendor and model are empty too.
  if (!d.serial.empty()) parts.push_back(d.serial);
  else if (!d.address.empty()) parts.push_back(d.address);
  else if (!d.hostname.empty()) parts.push_back(d.hostname);
  std::string name = base::Join(parts, " ");
  return name.empty() ? d.dir : name;
}

// The device of a result: its serial, else its address, else the folder.
std::string DeviceKey(const results::Entry& e) {
  // Two results with equal keys count as the same device in Build. The vendor is lower-cased but
  // the serial is not, so "Dell" and "DELL" with serial "A1" both give "serial:dell/A1".
  std::string vendor = base::StringOr(e.device, "vendor"), serial = base::StringOr(e.device, "serial");
  if (!serial.empty()) return "serial:" + base::ToLowerASCII(vendor) + "/" + serial;
  for (std::string_view m : {"mgmt_ip", "host_ip", "hostname"}) {
    std::string v = base::StringOr(e.device, m);
    // The field name is part of the key, so one address found as mgmt_ip in one result and as
    // host_ip in another gives two keys.
    if (!v.empty()) return std::string(m) + ":" + v;
  }
  return "dir:" + e.dir;
}

// Text from a device for HTML: escaped, valid UTF-8, without control
// characters.
std::string Esc(std::string_view text) {
  std::string valid = base::ValidUTF8(text) ? std::string(text) : base::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size() + 16);
  // Going byte by byte is correct for UTF-8, because the bytes of a multi-byte character are 0x80
  // or above and match none of the cases.
  for (char ch : valid) {
    // Without the cast, a signed char would make those bytes negative, and the c < 0x20 test would
    // drop them.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "<br>"; break;
      case '\t': out += ' '; break;
      default:
        // This break leaves the switch without appending, which drops the character. A carriage
        // return goes this way, so "\r\n" becomes one <br>.
        if (c < 0x20 || c == 0x7f) break;
        out.push_back(ch);
    }
  }
  return out;
}

// A date as the report shows it: the day and time of an RFC 3339 text,
// else the text as the device wrote it.
std::string When(const Finding& f, Lang lang) {
  // Sixteen characters are needed to reach the minutes: "2024-05-01T08:30:00Z" becomes "2024-05-01
  // 08:30". The offset is cut off and the time is not converted.
  auto day = [](const std::string& t) { return t.size() >= 16 && t[10] == 'T' ? t.substr(0, 10) + " " + t.substr(11, 5) : t; };
  std::string out;
  // A range needs two dates that differ; otherwise the last date is shown, or the first when there
  // is no last.
  if (!f.first.empty() && f.first != f.last && !f.last.empty()) {
    out = day(f.first) + " ~ " + day(f.last);
  } else {
    out = day(f.last.empty() ? f.first : f.last);
  }
  if (f.bad_date) out += T(lang, "（含无效日期）", " (some dates invalid)");
  // A negative age means there is none to show; 0 is still written out.
  if (f.age_days >= 0)
    out += lang == Lang::kEn ? fmt::format(", open for {} days", f.age_days) : fmt::format("，已持续 {} 天", f.age_days);
  return out;
}

// Text shorter than a full date comes back unchanged. Build relies on year-first days sorting
// correctly as plain text.
std::string Day(const std::string& rfc3339) { return rfc3339.size() >= 10 ? rfc3339.substr(0, 10) : rfc3339; }

struct Counts {
  std::map<Verdict, int> by_verdict;
  std::map<std::string, std::map<Verdict, int>> by_type;
};

// A verdict that no device has gets no entry in the maps, so readers must check with contains
// before calling at.
Counts Count(const Report& r) {
  Counts c;
  for (const auto& d : r.devices) {
    ++c.by_verdict[d.verdict];
    ++c.by_type[d.type][d.verdict];
  }
  return c;
}

// Sets the order of the chart's bars and of the summary table's columns. Chart computes its height
// from a literal 5, so a sixth verdict needs a change there too.
constexpr Verdict kVerdicts[] = {Verdict::kFault, Verdict::kWarning, Verdict::kInfo, Verdict::kOK, Verdict::kUnknown};

// The chart's bars take their fill from here, while the tags get the same colors from the classes
// in kStyle; change both together.
std::string_view VerdictColor(Verdict v) {
  switch (v) {
    case Verdict::kFault:
      return "#c62828";
    case Verdict::kWarning:
      return "#ef6c00";
    case Verdict::kInfo:
      return "#1565c0";
    case Verdict::kOK:
      return "#2e7d32";
    case Verdict::kUnknown:
      return "#757575";
  }
  return "#757575";
}

// The names have to match the class rules in kStyle, or a tag loses its background.
std::string VerdictClass(Verdict v) {
  switch (v) {
    case Verdict::kFault:
      return "fault";
    case Verdict::kWarning:
      return "warn";
    case Verdict::kInfo:
      return "info";
    case Verdict::kOK:
      return "ok";
    case Verdict::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string SeverityClass(Severity s) {
  return s == Severity::kFault ? "fault" : s == Severity::kWarning ? "warn" : "info";
}

// Devices by verdict as horizontal bars.
std::string Chart(const Counts& c, Lang lang) {
  // Starting at 1 keeps the division below from dividing by zero when there are no devices.
  int most = 1;
  for (const auto& [v, n] : c.by_verdict) most = std::max(most, n);
  const int row = 26, label = 70, width = 420;
  std::string svg = fmt::format(
      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" role=\"img\" aria-label=\"{}\">",
      label + width + 60, row * 5 + 4, T(lang, "按结论统计的设备数", "Devices by verdict"));
  int y = 2;
  for (Verdict v : kVerdicts) {
    int n = c.by_verdict.contains(v) ? c.by_verdict.at(v) : 0;
    // Bars scale to the largest count: with most at 40, a count of 10 is 10 * 420 / 40 = 105 wide.
    // Multiplying first keeps integer division from giving 0. One device out of 500 would still
    // come to 0, so a nonzero count gets at least 2.
    int w = n == 0 ? 0 : std::max(2, n * width / most);
    // The text is centered on its bar: for y = 2 the bar runs from 5 to 23 and the text sits at 2
    // + 13 - 1 = 14.
    svg += fmt::format(
        "<text x=\"0\" y=\"{}\" font-size=\"13\" dominant-baseline=\"middle\">{}</text>"
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>"
        "<text x=\"{}\" y=\"{}\" font-size=\"13\" dominant-baseline=\"middle\">{}</text>",
        y + row / 2 - 1, Esc(VerdictText(v, lang)), label, y + 3, w, row - 8, VerdictColor(v), label + w + 6,
        y + row / 2 - 1, n);
    y += row;
  }
  return svg + "</svg>";
}

// Html passes this as a format argument, not as part of the format string, so the braces need no
// doubling. In print, table headers repeat on every page, rows are kept whole and a device section
// starts a new page.
constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light; }
body { font-family: "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "Segoe UI", sans-serif;
       font-size: 13px; color: #212121; margin: 24px; }
h1 { font-size: 22px; margin: 0 0 8px; }
h2 { font-size: 17px; margin: 24px 0 8px; border-bottom: 2px solid #ddd; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 16px 0 6px; }
table { border-collapse: collapse; width: 100%; margin: 6px 0 12px; table-layout: auto; }
th, td { border: 1px solid #ccc; padding: 4px 6px; text-align: left; vertical-align: top; overflow-wrap: anywhere; }
th { background: #f3f3f3; }
tr { break-inside: avoid; page-break-inside: avoid; }
thead { display: table-header-group; }
table.meta { width: auto; }
table.meta th { width: 7em; }
.tag { display: inline-block; padding: 0 6px; border-radius: 3px; color: #fff; font-size: 12px; white-space: nowrap; }
.fault { background: #c62828; } .warn { background: #ef6c00; } .info { background: #1565c0; }
.ok { background: #2e7d32; } .unknown { background: #757575; }
.note { color: #555; }
.muted { color: #777; }
section.device { break-before: page; page-break-before: always; }
@page { size: A4; margin: 14mm 12mm; }
@media print { body { margin: 0; } }
)CSS";

// The class goes in unescaped, so it has to come from VerdictClass or SeverityClass; the text is
// escaped here, and callers pass it raw.
std::string Tag(const std::string& cls, std::string_view text) {
  return fmt::format("<span class=\"tag {}\">{}</span>", cls, Esc(text));
}

// The rows point into the report's devices, which must stay unchanged during the call. When
// with_device is false, the header and the cells both leave out the device column, so they stay
// aligned.
std::string FindingsTable(const std::vector<std::pair<const DeviceHealth*, const Finding*>>& rows, bool with_device,
                          Lang lang) {
  std::string out = "<table><thead><tr>";
  out += "<th>" + T(lang, "级别", "Severity") + "</th>";
  if (with_device) out += "<th>" + T(lang, "设备", "Device") + "</th>";
  out += "<th>" + T(lang, "类别", "Kind") + "</th><th>" + T(lang, "部件", "Component") + "</th><th>" +
         T(lang, "问题", "Finding") + "</th><th>" + T(lang, "时间", "When") + "</th><th>" + T(lang, "次数", "Count") +
         "</th><th>" + T(lang, "建议", "Suggestion") + "</th><th>" + T(lang, "证据", "Evidence") + "</th></tr></thead><tbody>";
  for (const auto& [d, f] : rows) {
    out += "<tr><td>" + Tag(SeverityClass(f->severity), SeverityText(f->severity, lang)) + "</td>";
    if (with_device) out += "<td>" + Esc(DeviceName(*d)) + "</td>";
    // The last cell stays open so that the detail can follow the title inside it; it is closed
    // after the optional note.
    out += "<td>" + Esc(KindText(f->kind, lang)) + "</td><td>" + Esc(f->component) + "</td><td>" + Esc(f->title);
    if (!f->detail.empty()) out += "<div class=\"note\">" + Esc(f->detail) + "</div>";
    out += "</td><td>" + Esc(When(*f, lang)) + "</td><td>" + std::to_string(f->count) + "</td><td>" +
           Esc(f->suggestion) + "</td><td class=\"muted\">" + Esc(f->file) +
           (f->where.empty() ? "" : "<br>" + Esc(f->where)) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

}  // namespace

base::Result<Report> Build(const Selection& s, const findings::Options& options) {
  Report report;
  report.options = options;
  std::vector<results::Entry> chosen;
  // Folders named by the caller skip the customer, date and since filters as well as the check for
  // repeated devices, so two results of one device both appear.
  if (!s.dirs.empty()) {
    for (const auto& d : s.dirs) {
      // A name that is empty or holds ".." anywhere, even as "a..b", is listed as damaged and the
      // remaining names are still handled.
      if (d.empty() || d.find("..") != std::string::npos) {
        report.damaged.push_back({d, "不是输出文件夹里的结果"});
        continue;
      }
      chosen.push_back(results::readEntry(s.root, base::JoinPath(s.root, d)));
    }
  } else {
    auto scanned = results::Scan(s.root);
    // A failed scan ends the build, whereas one result that cannot be analyzed just becomes a
    // damaged entry.
    if (!scanned.ok()) return scanned.error();
    std::set<std::string> seen;
    for (auto& e : *scanned) {  // newest first
      std::vector<std::string_view> parts = base::Split(e.dir, '/');
      // The day is the second-to-last folder, so "c/d/r" gives "d". A path of one part has no day
      // and is dropped when date or since is set. The parts are views into e.dir and have to be
      // used before e is moved.
      std::string day = parts.size() >= 2 ? std::string(parts[parts.size() - 2]) : "";
      // A folder whose manifest cannot be read still belongs to the
      // customer its folder names.
      std::string customer = e.customer.empty() && parts.size() >= 3 ? std::string(parts[0]) : e.customer;
      // Names match as written or after safePart on both sides, so a customer taken from a folder
      // name still matches one that differs just by what safePart changes.
      if (!s.customer.empty() && customer != s.customer && results::safePart(customer) != results::safePart(s.customer))
        continue;
      if (!s.date.empty() && day != s.date) continue;
      // Days are compared as text, and a day equal to since is kept.
      if (!s.since.empty() && day < s.since) continue;
      // Entries arrive newest first, so the first one with a key wins. This check comes after the
      // filters on purpose of the result: with results from day 1 and day 3 and a date filter for
      // day 1, day 1 is kept. Checking earlier would let day 3 claim the key and the device would
      // vanish.
      if (!seen.insert(DeviceKey(e)).second) continue;
      chosen.push_back(std::move(e));
    }
  }
  std::set<std::string> customers;
  for (const auto& e : chosen) {
    auto h = findings::Analyze(e.path, options);
    if (!h.ok()) {
      report.damaged.push_back({e.dir, h.error().Text()});
      continue;
    }
    // The entry's folder replaces what the analysis put there; it breaks ties in the sort below
    // and is shown as the result folder.
    h->dir = e.dir;
    // Placed first, so a reader learns that the data is incomplete before reading the other notes.
    if (!e.problem.empty()) h->notes.insert(h->notes.begin(), "结果不完整：" + e.problem);
    customers.insert(h->customer);
    std::string day = Day(h->collected_at);
    if (!day.empty()) {
      // An empty first_day means no day has been seen yet. Without that check nothing would sort
      // before the empty text and it would never be set.
      if (report.first_day.empty() || day < report.first_day) report.first_day = day;
      if (report.last_day.empty() || day > report.last_day) report.last_day = day;
    }
    report.devices.push_back(std::move(*h));
  }
  // Damaged entries alone still make a report, so the user can see why nothing could be analyzed.
  if (report.devices.empty() && report.damaged.empty()) return base::Error::New("没有符合条件的收集结果");
  // The customer is named when the analyzed devices share one; with two or more it stays empty and
  // the page says "Several customers".
  if (customers.size() == 1) report.customer = *customers.begin();
  // Puts the greater enum value first, so the order of Verdict's values decides what leads the
  // report. Ties go by folder, which keeps the output the same from run to run.
  std::stable_sort(report.devices.begin(), report.devices.end(),
                   [](const DeviceHealth& a, const DeviceHealth& b) {
                     if (a.verdict != b.verdict) return a.verdict > b.verdict;
                     return a.dir < b.dir;
                   });
  return report;
}

// Returns a name without an extension. When there is no customer, or safePart leaves nothing of
// it, its hyphen is dropped too.
std::string FileStem(const Report& r, base::SysTime generated) {
  std::string customer = r.customer.empty() ? "" : results::safePart(r.customer);
  return "巡检报告-" + (customer.empty() ? "" : customer + "-") + base::LocalYYYYMMDD_HHMM(generated);
}

std::string Html(const Report& r, const Meta& m) {
  const Lang lang = m.lang;
  const Counts c = Count(r);
  std::string out;
  out.reserve(64 << 10);
  out += fmt::format("<!DOCTYPE html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<title>{}</title><style>{}</style></head><body>\n",
                     lang == Lang::kEn ? "en" : "zh-CN",
                     Esc(T(lang, "巡检报告", "Site health report") + (r.customer.empty() ? "" : " - " + r.customer)),
                     kStyle);
  out += "<header><h1>" + T(lang, "巡检报告", "Site health report") + "</h1><table class=\"meta\">";
  // Appends straight to out, so the order of calls is the order on the page; the device sections
  // below use it again. Values are escaped here and must be passed raw.
  auto meta_row = [&](std::string_view zh, std::string_view en, const std::string& value) {
    out += "<tr><th>" + T(lang, zh, en) + "</th><td>" + Esc(value) + "</td></tr>";
  };
  meta_row("客户", "Customer", r.customer.empty() ? T(lang, "多个客户", "Several customers") : r.customer);
  meta_row("日期", "Dates", r.first_day == r.last_day ? r.first_day : r.first_day + " ~ " + r.last_day);
  meta_row("工程师", "Engineer", m.engineer);
  meta_row("生成时间", "Generated", base::FormatRFC3339(m.generated));
  meta_row("程序版本", "Program", "Kestrovan Center " + m.version);
  out += "</table></header>\n";

  // The summary.
  out += "<section class=\"summary\"><h2>" + T(lang, "概况", "Summary") + "</h2>";
  out += Chart(c, lang);
  out += "<table><thead><tr><th>" + T(lang, "类型", "Type") + "</th>";
  for (Verdict v : kVerdicts) out += "<th>" + Esc(VerdictText(v, lang)) + "</th>";
  out += "<th>" + T(lang, "合计", "Total") + "</th></tr></thead><tbody>";
  // A row's total is summed from the columns shown. The last row reads by_verdict instead of
  // adding up the rows above, and the two agree because Count raises both maps for each device.
  // Damaged results are not in these numbers.
  auto counts_row = [&](const std::string& label, const std::map<Verdict, int>& m2) {
    int total = 0;
    out += "<tr><td>" + Esc(label) + "</td>";
    for (Verdict v : kVerdicts) {
      int n = m2.contains(v) ? m2.at(v) : 0;
      total += n;
      out += "<td>" + std::to_string(n) + "</td>";
    }
    out += "<td>" + std::to_string(total) + "</td></tr>";
  };
  for (const auto& [type, m2] : c.by_type) counts_row(TypeText(type, lang), m2);
  counts_row(T(lang, "全部", "All"), c.by_verdict);
  out += "</tbody></table>";
  if (!r.damaged.empty()) {
    out += "<h3>" + T(lang, "无法读取的结果", "Results that could not be read") + "</h3><ul>";
    for (const auto& d : r.damaged) out += "<li>" + Esc(d.dir) + "：" + Esc(d.why) + "</li>";
    out += "</ul>";
  }
  out += "</section>\n";

  // Every finding, worst first.
  std::vector<std::pair<const DeviceHealth*, const Finding*>> all;
  // Collects pointers, not copies; they stay valid because r is const and its vectors do not
  // change here.
  for (const auto& d : r.devices)
    for (const auto& f : d.findings) all.emplace_back(&d, &f);
  // A stable sort keeps the report's device order among findings of equal severity, so those of
  // the worst devices come first within a level.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second->severity > b.second->severity; });
  out += "<section class=\"findings\"><h2>" + T(lang, "问题清单", "Findings") + "</h2>";
  out += all.empty() ? "<p>" + T(lang, "没有发现问题。", "Nothing needs attention.") + "</p>"
                     : FindingsTable(all, true, lang);
  out += "</section>\n";

  // One section a device.
  for (const auto& d : r.devices) {
    out += "<section class=\"device\"><h2>" + Tag(VerdictClass(d.verdict), VerdictText(d.verdict, lang)) + " " +
           Esc(DeviceName(d)) + "</h2><table class=\"meta\">";
    meta_row("类型", "Type", TypeText(d.type, lang));
    meta_row("品牌", "Vendor", d.vendor);
    meta_row("型号", "Model", d.model);
    meta_row("序列号", "Serial", d.serial);
    meta_row("主机名", "Host name", d.hostname);
    meta_row("地址", "Address", d.address);
    meta_row("客户", "Customer", d.customer);
    meta_row("收集时间", "Collected", d.collected_at);
    meta_row("结果文件夹", "Result folder", d.dir);
    out += "</table>";
    std::vector<std::pair<const DeviceHealth*, const Finding*>> rows;
    for (const auto& f : d.findings) rows.emplace_back(&d, &f);
    // An empty table is worded by verdict: an unknown device had no data to judge, which must not
    // read as a healthy one.
    out += rows.empty() ? "<p>" +
                              (d.verdict == Verdict::kUnknown ? T(lang, "没有可以判断健康状态的数据。", "No data to judge its health.")
                                                              : T(lang, "没有发现问题。", "Nothing needs attention.")) +
                              "</p>"
                        : FindingsTable(rows, false, lang);
    if (!d.notes.empty()) {
      out += "<ul class=\"note\">";
      for (const auto& n : d.notes) out += "<li>" + Esc(n) + "</li>";
      out += "</ul>";
    }
    out += "</section>\n";
  }
  // The number of days comes from the options Build stored in the report, so the footer states the
  // window the analysis was given.
  out += "<footer class=\"muted\"><p>" +
         Esc(T(lang,
               fmt::format("事件日志按设备自己的时钟取收集前 {} 天；设备仍标记为未解决的问题不论多久都列出。",
                           r.options.window_days),
               fmt::format("Log events count from the {} days before the collection on the device's own clock; "
                           "events the device still marks as open are listed whatever their age.",
                           r.options.window_days))) +
         "</p></footer>\n</body></html>\n";
  return out;
}

base::Error Xlsx(base::Writer& w, const Report& r, const Meta& m) {
  const Lang lang = m.lang;
  // Has 13 columns. A new one must be added to the number list, the header, the device rows and
  // the damaged rows alike, or the cells shift.
  xlsx::Sheet summary{T(lang, "汇总", "Summary"), {}, {16, 36, 12, 12, 26, 22, 18, 8, 6, 6, 6, 22, 60}};
  summary.grid.push_back({T(lang, "客户", "Customer"), T(lang, "设备", "Device"), T(lang, "类型", "Type"),
                          T(lang, "品牌", "Vendor"), T(lang, "型号", "Model"), T(lang, "序列号", "Serial"),
                          T(lang, "地址", "Address"), T(lang, "结论", "Verdict"), T(lang, "故障", "Faults"),
                          T(lang, "警告", "Warnings"), T(lang, "提示", "Notices"), T(lang, "收集时间", "Collected"),
                          T(lang, "结果文件夹", "Result folder")});
  xlsx::Sheet list{T(lang, "问题清单", "Findings"), {}, {8, 36, 8, 26, 60, 30, 8, 50, 40, 40}};
  list.grid.push_back({T(lang, "级别", "Severity"), T(lang, "设备", "Device"), T(lang, "类别", "Kind"),
                       T(lang, "部件", "Component"), T(lang, "问题", "Finding"), T(lang, "时间", "When"),
                       T(lang, "次数", "Count"), T(lang, "建议", "Suggestion"), T(lang, "证据文件", "Evidence file"),
                       T(lang, "证据位置", "Evidence item")});
  for (const auto& d : r.devices) {
    int counts[4] = {0, 0, 0, 0};
    // The severity value is the index: 3 is counted as faults, 2 as warnings and 1 as notices,
    // while slot 0 is not shown. A severity above 3 would need a larger array.
    for (const auto& f : d.findings) ++counts[static_cast<int>(f.severity)];
    summary.grid.push_back({d.customer, DeviceName(d), TypeText(d.type, lang), d.vendor, d.model, d.serial, d.address,
                            std::string(VerdictText(d.verdict, lang)), std::to_string(counts[3]),
                            std::to_string(counts[2]), std::to_string(counts[1]), d.collected_at, d.dir});
    // Findings follow the device order here and are not sorted by severity across devices, unlike
    // the list on the HTML page.
    for (const auto& f : d.findings) {
      // The detail goes into the same cell on a new line, so one finding stays one row.
      std::string finding = f.title + (f.detail.empty() ? "" : "\n" + f.detail);
      list.grid.push_back({std::string(SeverityText(f.severity, lang)), DeviceName(d), KindText(f.kind, lang),
                           f.component, finding, When(f, lang), std::to_string(f.count), f.suggestion, f.file,
                           f.where});
    }
  }
  // Unreadable results come after the devices with an unknown verdict, and the last column holds
  // the reason next to the folder. The count cells stay empty, since 0 would claim that nothing
  // was found.
  for (const auto& d : r.damaged)
    summary.grid.push_back({"", d.dir, "", "", "", "", "", std::string(VerdictText(Verdict::kUnknown, lang)), "", "",
                            "", "", d.dir + "：" + d.why});
  xlsx::Sheet about{T(lang, "说明", "About"), {}, {18, 90}};
  about.grid.push_back({T(lang, "项目", "Item"), T(lang, "内容", "Content")});
  // Stays blank when the report covers several customers; the summary sheet then names the
  // customer in each device row.
  about.grid.push_back({T(lang, "客户", "Customer"), r.customer});
  about.grid.push_back({T(lang, "日期", "Dates"), r.first_day == r.last_day ? r.first_day : r.first_day + " ~ " + r.last_day});
  about.grid.push_back({T(lang, "工程师", "Engineer"), m.engineer});
  about.grid.push_back({T(lang, "生成时间", "Generated"), base::FormatRFC3339(m.generated)});
  about.grid.push_back({T(lang, "程序版本", "Program"), "Kestrovan Center " + m.version});
  // States the window from the report's own options, as the page footer does, so a saved workbook
  // explains which events were counted.
  about.grid.push_back({T(lang, "日志时间窗口", "Log window"),
                        T(lang, fmt::format("收集前 {} 天（按设备自己的时钟）；设备仍标记为未解决的问题不论多久都列出", r.options.window_days),
                          fmt::format("{} days before the collection on the device's clock; events still marked open "
                                      "are listed whatever their age",
                                      r.options.window_days))});
  about.grid.push_back({T(lang, "数据来源", "Sources"),
                        T(lang, "服务器：Redfish 健康快照（资源状态、传感器、事件日志）；厂商诊断包需由厂商分析",
                          "Servers: the Redfish health snapshot (resource status, sensors, event logs); vendors' "
                          "diagnostic packages go to the vendor's analysis")});
  // The sheets are handed over in this order, and an error from writing goes back to the caller
  // unchanged.
  return xlsx::WriteSheets(w, {summary, list, about});
}

}  // namespace kestrov::report
