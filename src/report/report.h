// The site health report (巡检报告): the newest result of every device in a
// selection of the output folder, its findings, as one self-contained HTML
// page and as an Excel workbook.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "findings/findings.h"

namespace kestrov::report {

enum class Lang { kZh, kEn };

struct Selection {
  std::string root;      // the output folder
  std::string customer;  // empty: every customer
  std::string date;      // "YYYYMMDD": that day only
  std::string since;     // "YYYYMMDD": that day and later
  // Result folders relative to root ("/"-separated); when given, the
  // filters above are not used.
  std::vector<std::string> dirs;
};

struct Damaged {
  std::string dir;
  std::string why;
};

struct Report {
  std::vector<findings::DeviceHealth> devices;  // worst verdict first
  std::vector<Damaged> damaged;                 // result folders that could not be read
  std::string customer;                         // the one customer, or "" for several
  std::string first_day, last_day;              // of the collections, "YYYY-MM-DD"
  findings::Options options;
};

struct Meta {
  std::string engineer;
  std::string version;
  base::SysTime generated;
  Lang lang = Lang::kZh;
};

// Fails when nothing in the selection is a result folder ("没有符合条件的
// 收集结果"); a damaged result is listed and the others are reported.
base::Result<Report> Build(const Selection& selection, const findings::Options& options);

// One HTML page with everything inline (no outside resource), printable on
// A4. Every text from a device is escaped.
std::string Html(const Report& report, const Meta& meta);

// Sheets 汇总 (a row a device), 问题清单 (a row a finding) and 说明.
base::Error Xlsx(base::Writer& out, const Report& report, const Meta& meta);

// "巡检报告-<customer>-<YYYYMMDD-HHMM>" (the customer left out when several).
std::string FileStem(const Report& report, base::SysTime generated);

}  // namespace kestrov::report
