// What needs attention on a device, read from one saved result folder: the
// Redfish evidence snapshot of a server, the command-line output of a
// network device, the Linux inspection archive, a NAS unit's inspection.
// Nothing here talks to a device or shows anything: the report and the
// window build on these findings.
//
// Device output is untrusted: every reader tolerates missing, malformed and
// hostile data and never fails on it, it only finds less.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace kestrov::findings {

enum class Severity { kInfo = 1, kWarning = 2, kFault = 3 };
// "提示", "警告", "故障".
std::string_view SeverityText(Severity s);

// The device's verdict: its worst finding; kOK when there is none, kUnknown
// when nothing could be read.
enum class Verdict { kUnknown = 0, kOK = 1, kInfo = 2, kWarning = 3, kFault = 4 };
// "未知", "正常", "提示", "警告", "故障".
std::string_view VerdictText(Verdict v);

// Kinds of finding: hardware faults, and the security events that are
// never counted as hardware ("安全").
inline constexpr std::string_view kHardware = "硬件";
inline constexpr std::string_view kSecurity = "安全";
inline constexpr std::string_view kSystem = "系统";
inline constexpr std::string_view kNetwork = "网络";
inline constexpr std::string_view kStorage = "存储";

struct Finding {
  std::string component;  // as an engineer names it: "硬盘 槽位 3", "电源 2"
  Severity severity = Severity::kInfo;
  std::string kind = std::string(kHardware);
  std::string title;   // one line
  std::string detail;
  // When, as the device wrote it (RFC 3339 where it could be read): the
  // first and last time of a repeated event and how often it was seen.
  std::string first, last;
  int count = 1;
  // A date the device gave that is plainly wrong (zero, before 2000, after
  // the collection): kept in first/last, marked, never used to judge age.
  bool bad_date = false;
  // Days since last (on the device's clock) for an event still open.
  int age_days = -1;
  std::string file;   // the evidence file in the result folder
  std::string where;  // the document or item inside it
  std::string suggestion;
  base::OrderedJson ToJson() const;
};

struct Options {
  // Events that are not marked as still open count when they fall in this
  // many days before the collection, on the device's own clock.
  int window_days = 30;
};

// The findings of one result folder.
struct DeviceHealth {
  std::string dir;  // the result folder
  // From its manifest.
  std::string customer, collected_at, type, vendor, model, serial, hostname, address, log_type;
  Verdict verdict = Verdict::kUnknown;
  std::vector<Finding> findings;  // worst first
  // What the report should say about the evidence: what was not analysed
  // and why ("厂商诊断包 … 需由厂商分析"), what could not be read.
  std::vector<std::string> notes;
  base::OrderedJson ToJson() const;
};

// Reads the result folder at dir. Fails only when it is no result folder
// (no readable manifest.json); damaged evidence gives a note and verdict
// kUnknown when nothing else could be read.
base::Result<DeviceHealth> Analyze(const std::string& dir, const Options& options = {});

// Sorts worst first, then by kind and component; sets the verdict.
void Finish(DeviceHealth& health);

namespace internal {

// The readers on their own, for tests and fuzzing. collected: the collection
// time on this machine's clock.

// The documents of a Redfish evidence snapshot (a zip as the standard driver
// writes it).
std::vector<Finding> FromSnapshot(std::string_view zip, base::SysTime collected, const Options& options,
                                  std::vector<std::string>& notes);

// A NAS unit's inspection index (inspection.json of its package).
// Error logs count within the window before collected.
std::vector<Finding> FromNASInspection(const base::Json& index, base::SysTime collected, const Options& options,
                                       std::vector<std::string>& notes);
// As above, collected now.
std::vector<Finding> FromNASInspection(const base::Json& index, std::vector<std::string>& notes);

}  // namespace internal

}  // namespace kestrov::findings
