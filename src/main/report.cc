// The report command: the site health report of a selection of the output
// folder, as HTML and Excel, made on this machine without a network.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "appdata/appdata.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "main/cli.h"
#include "main/commands.h"
#include "report/report.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kReportUsage =
    "用法：kestrovan-center report --out <结果文件夹> [选项]\n\n"
    "用已经收集的结果生成巡检报告（不连网）：每台设备取最新的一次结果，列出健康结论和需要处理的问题。\n"
    "默认生成 HTML 和 Excel 两份，放在结果文件夹的“巡检报告”文件夹里。\n\n选项：\n";

// The length and digit tests come first so that both stoi calls get exactly two digits and cannot
// throw. "20261218" gives month 12 and day 18; "2026-12-18" already fails on its ten characters.
// The year is not checked, and a day up to 31 is accepted in any month.
bool ValidDay(const std::string& day) {
  if (day.size() != 8 || day.find_first_not_of("0123456789") != std::string::npos) return false;
  int month = std::stoi(day.substr(4, 2)), d = std::stoi(day.substr(6, 2));
  return month >= 1 && month <= 12 && d >= 1 && d <= 31;
}

}  // namespace

// Beyond what parseFlags returns, the exit code is 2 for options that do not fit, 1 when building,
// creating the folder or writing fails, and 0 once everything is saved. Nothing is written here
// before all the option checks, including those on --to further down, have passed.
int runReport(const base::Context&, std::span<const std::string> args, base::Reader&, base::Writer& out,
              base::Writer& err) {
  base::FlagSet fs("report", err);
  fs.SetUsageText(std::string(kReportUsage));
  std::string* root = fs.String("out", "", "收集结果所在的文件夹（collect 的 --out）");
  std::string* customer = fs.String("customer", "", "只包含这个客户的结果");
  std::string* date = fs.String("date", "", "只包含这一天（YYYYMMDD）收集的结果");
  std::string* since = fs.String("since", "", "包含这一天（YYYYMMDD）及以后收集的结果");
  std::string* format = fs.String("format", "html,xlsx", "生成的格式：html、xlsx，逗号分隔");
  std::string* to = fs.String("to", "", "保存到的文件或文件夹（默认：结果文件夹里的“巡检报告”）");
  std::string* lang = fs.String("lang", "zh", "报告语言：zh 或 en");
  std::string* engineer = fs.String("engineer", "", "报告页眉上的工程师姓名");
  int64_t* window = fs.Int("window-days", 30, "不再标记为未解决的日志事件，取收集前多少天");
  if (auto o = parseFlags(fs, args, err); o.handled) return o.code;

  if (root->empty()) {
    base::Print(err, "请用 --out 指定收集结果所在的文件夹\n");
    return 2;
  }
  if (!date->empty() && !since->empty()) {
    base::Print(err, "--date 和 --since 只能用一个\n");
    return 2;
  }
  // An empty date means no limit and skips the check. At most one of the two is set by now, so the
  // message needs no option name.
  for (const std::string* day : {date, since}) {
    if (!day->empty() && !ValidDay(*day)) {
      base::Print(err, "日期 {} 不对，请写成 YYYYMMDD，例如 20261218\n", base::Quote(*day));
      return 2;
    }
  }
  if (*lang != "zh" && *lang != "en") {
    base::Print(err, "--lang 只能是 zh 或 en\n");
    return 2;
  }
  // The upper bound also keeps the later cast from int64_t to int lossless.
  if (*window < 1 || *window > 3650) {
    base::Print(err, "--window-days 应在 1 到 3650 之间\n");
    return 2;
  }
  bool html = false, xlsx = false;
  // Empty pieces are skipped and repeats do no harm: "html, xlsx," sets both flags. A value with
  // nothing but commas or spaces sets neither and is caught after the loop.
  for (std::string_view f : base::Split(*format, ',')) {
    f = base::TrimSpace(f);
    if (f == "html") html = true;
    else if (f == "xlsx") xlsx = true;
    else if (!f.empty()) {
      base::Print(err, "不认识的格式 {}：只能是 html 或 xlsx\n", base::Quote(f));
      return 2;
    }
  }
  if (!html && !xlsx) {
    base::Print(err, "请用 --format 指定 html、xlsx 或两者\n");
    return 2;
  }

  findings::Options options;
  options.window_days = static_cast<int>(*window);
  auto built = report::Build({.root = *root, .customer = *customer, .date = *date, .since = *since}, options);
  // A selection that matches no result ends here too, with exit code 1 rather than 2.
  if (!built.ok()) {
    base::Print(err, "{}\n", built.error().Text());
    return 1;
  }
  // The time is taken once, so the file stem and the contents of both formats agree on when the
  // report was generated.
  report::Meta meta{*engineer, std::string(buildinfo::kVersion), std::chrono::system_clock::now(),
                    *lang == "en" ? report::Lang::kEn : report::Lang::kZh};

  // Where the files go: a file named by --to when it names one format's
  // file, else a folder.
  std::string folder = to->empty() ? base::JoinPath(*root, "巡检报告") : *to;
  std::string html_path, xlsx_path;
  const std::string stem = report::FileStem(*built, meta.generated);
  // The lower-case copy serves only the extension tests, so "R.XLSX" counts as a file while the
  // path written keeps its own case.
  std::string lower = base::ToLowerASCII(*to);
  if (!to->empty() && (lower.ends_with(".html") || lower.ends_with(".htm") || lower.ends_with(".xlsx"))) {
    // Both formats are the default, so "--to x.html" alone is refused: it needs "--format html"
    // beside it.
    if (html && xlsx) {
      base::Print(err, "--to 是一个文件时只能生成一种格式，请同时用 --format 选 html 或 xlsx\n");
      return 2;
    }
    // Exactly one of html and xlsx is true here, so one comparison finds both kinds of mismatch.
    // "r.xlsx" with html gives true against false; "x.htm" with xlsx gives false against true.
    if (lower.ends_with(".xlsx") != xlsx) {
      base::Print(err, "--to 的扩展名和 --format 不一致\n");
      return 2;
    }
    (html ? html_path : xlsx_path) = *to;
    folder = base::Utf8Path(base::FsPath(*to).parent_path());
  } else {
    if (html) html_path = base::JoinPath(folder, stem + ".html");
    if (xlsx) xlsx_path = base::JoinPath(folder, stem + ".xlsx");
  }
  // A bare file name such as "r.xlsx" has an empty parent path: there is no folder to create, and
  // the file goes to the current directory.
  if (!folder.empty()) {
    if (base::Error e = base::MkdirAll(folder, 0755)) {
      base::Print(err, "无法创建文件夹 {}：{}\n", folder, e.Text());
      return 1;
    }
  }
  // HTML goes first, so when the Excel file fails afterwards the HTML file stays on disk although
  // the exit code is 1.
  if (!html_path.empty()) {
    if (base::Error e = appdata::WriteFile(html_path, report::Html(*built, meta))) {
      base::Print(err, "写入 {} 失败：{}\n", html_path, e.Text());
      return 1;
    }
  }
  if (!xlsx_path.empty()) {
    // The workbook is built in memory, so WriteFile is not called for one that Xlsx failed to
    // finish. Both failures share the message below.
    base::StringWriter book;
    base::Error e = report::Xlsx(book, *built, meta);
    if (!e) e = appdata::WriteFile(xlsx_path, book.str());
    if (e) {
      base::Print(err, "写入 {} 失败：{}\n", xlsx_path, e.Text());
      return 1;
    }
  }

  std::map<findings::Verdict, int> counts;
  for (const auto& d : built->devices) ++counts[d.verdict];
  std::vector<std::string> parts;
  // This list sets the order of the summary, and verdicts without devices are left out. Looking up
  // a missing verdict in the map yields 0, so no presence test is needed.
  for (findings::Verdict v : {findings::Verdict::kFault, findings::Verdict::kWarning, findings::Verdict::kInfo,
                              findings::Verdict::kOK, findings::Verdict::kUnknown}) {
    if (counts[v] > 0) parts.push_back(fmt::format("{} {} 台", findings::VerdictText(v), counts[v]));
  }
  base::Print(out, "巡检报告：{} 台设备（{}）\n", built->devices.size(), base::Join(parts, "，"));
  // Results that could not be read are reported but leave the exit code at 0.
  for (const auto& d : built->damaged) base::Print(out, "无法读取：{}（{}）\n", d.dir, d.why);
  if (!html_path.empty()) base::Print(out, "已保存 {}\n", html_path);
  if (!xlsx_path.empty()) base::Print(out, "已保存 {}\n", xlsx_path);
  return 0;
}

}  // namespace kestrov::cmd
