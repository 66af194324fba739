// Findings from a NAS unit's inspection (synology-inspection.zip and its
// inspection.json): arrays degraded or failed, disks that fail their health
// check or SMART or have bad sectors, volumes nearly full, recent error logs.
#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "base/fs.h"
#include "base/locale.h"
#include "base/text.h"
#include "findings/findings.h"
#include "findings/internal.h"

namespace kestrov::findings::internal {

namespace {

using base::Json;

// 64 MiB, larger than the limit for a single Linux item because this one JSON holds the output of
// all the evidence.
constexpr int64_t kMaxIndex = 64 << 20;

std::string Str(const Json& j, std::string_view name) { return base::StringOr(j, name); }

}  // namespace

// A part's findings become one: the worst as the title, the rest as detail.
void AddToPart(std::vector<Finding>& out, std::map<std::string, size_t>& by_part, Finding f) {
  // by_part holds positions in out rather than pointers, which growth of the vector would break.
  // Callers may append to out directly, as ErrorLogs does, but must not remove or reorder findings
  // while the map is in use.
  if (auto at = by_part.find(f.component); at != by_part.end()) {
    // The detail is searched as plain text, so a title that is part of a longer one already there
    // counts as said too.
    Finding& x = out[at->second];
    // The same thing said twice (two commands, two files) counts once.
    if (x.title == f.title || (!x.detail.empty() && x.detail.find(f.title) != std::string::npos)) return;
    std::string other = f.title;
    // A warning A followed by a fault B gives the title B and the detail A; a later warning C
    // makes the detail "A；C". On equal severity the earlier title stays, so the order of calls
    // decides between equals.
    if (f.severity > x.severity) {
      std::swap(other, x.title);
      x.severity = f.severity;
      x.where = f.where;
    }
    x.detail = x.detail.empty() ? other : x.detail + "；" + other;
    return;
  }
  // This must come before the push: out.size() is then the position f will get, and f.component
  // has not yet been moved away.
  by_part[f.component] = out.size();
  out.push_back(std::move(f));
}

// /proc/mdstat: an array whose member map has a "_" is degraded; a member
// marked (F) has failed; an inactive array is down.
void MDStat(const std::string& text, const std::string& where, std::vector<Finding>& out,
            std::map<std::string, size_t>& by_part) {
  // "md0 : active raid1 sdb1[1] sda1[0]" gives name md0, state active, level raid1 and the rest as
  // members. An inactive array prints no level, so that capture then holds a member; the level
  // itself is not used below.
  static const RE2 head(R"(^(md\d+)\s*:\s*(\S+)\s*(\S*)(.*)$)");
  // "[2/1] [U_]" reads as two disks wanted, one present and the second slot missing.
  static const RE2 map_re(R"(\[(\d+)/(\d+)\]\s*\[([U_]+)\])");
  // These live outside the loop because the member map stands on a line after the array's heading
  // and needs the name from it.
  std::string name, state, level, members;
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string line(base::TrimSpace(raw));
    if (RE2::FullMatch(line, head, &name, &state, &level, &members)) {
      if (state != "active") {
        Finding f;
        f.component = "RAID " + name;
        f.severity = Severity::kFault;
        f.kind = std::string(kStorage);
        f.title = fmt::format("阵列 {} 不在运行（{}）", name, state);
        f.where = where;
        AddToPart(out, by_part, std::move(f));
      }
      // An inactive array can pass this test as well. Both findings have the same component and so
      // end up as one.
      if (members.find("(F)") != std::string::npos) {
        Finding f;
        f.component = "RAID " + name;
        f.severity = Severity::kFault;
        f.kind = std::string(kStorage);
        f.title = fmt::format("阵列 {} 有成员盘已失效：{}", name, std::string(base::TrimSpace(members)));
        f.where = where;
        AddToPart(out, by_part, std::move(f));
      }
      continue;
    }
    std::string want, have, map;
    // A healthy "[2/2] [UU]" matches the pattern too; the "_" is what tells a degraded array. The
    // name test ignores a map that comes before any heading.
    if (!name.empty() && RE2::PartialMatch(line, map_re, &want, &have, &map) && map.find('_') != std::string::npos) {
      Finding f;
      f.component = "RAID " + name;
      f.severity = Severity::kFault;
      f.kind = std::string(kStorage);
      f.title = fmt::format("阵列 {} 已降级（{}/{} 块盘在线，[{}]）", name, have, want, map);
      f.suggestion = "尽快更换失效的硬盘并修复存储池；修复完成前不要再拔插其他硬盘。";
      f.where = where;
      AddToPart(out, by_part, std::move(f));
    }
  }
}

namespace {

// smartctl output: the overall assessment, attributes failing now, bad
// sectors, and an NVMe drive's critical warning and wear.
void Smart(const std::string& text, const std::string& disk, const std::string& where, std::vector<Finding>& out,
           std::map<std::string, size_t>& by_part) {
  // The component is the same one the disk_health evidence uses, so the health word and the SMART
  // results of one disk merge.
  auto add = [&](Severity s, std::string title, std::string suggestion = "") {
    Finding f;
    f.component = "硬盘 " + disk;
    f.severity = s;
    f.kind = std::string(kStorage);
    f.title = std::move(title);
    f.suggestion = std::move(suggestion);
    f.where = where;
    AddToPart(out, by_part, std::move(f));
  };
  if (RE2::PartialMatch(text, R"((?m)^SMART overall-health self-assessment test result:\s*FAILED)") ||
      RE2::PartialMatch(text, R"((?m)^SMART Health Status:\s*(FAILURE|[^O].*))"))
    add(Severity::kFault, "SMART 自检结果：失败", "备份数据并尽快更换这块硬盘。");
  // One row of the attribute table: id, name, flag, value, worst, threshold, type, updated, when
  // failed, raw value. The raw capture stops after its leading digits, so "35 (Min/Max 20/45)"
  // gives 35.
  static const RE2 attr(R"((?m)^\s*(\d+)\s+(\S+)\s+0x[0-9a-fA-F]+\s+\d+\s+\d+\s+\d+\s+\S+\s+\S+\s+(\S+)\s+(\d+))");
  re2::StringPiece in(text);
  // The raw value stays text, so that a number too wide for an integer cannot make the match fail.
  std::string id, name, when_failed, raw;
  std::vector<std::string> sectors;
  while (RE2::FindAndConsume(&in, attr, &id, &name, &when_failed, &raw)) {
    // An attribute that failed in the past has another word in this column and is not reported.
    if (when_failed == "FAILING_NOW") add(Severity::kFault, fmt::format("SMART 属性 {} 当前已低于阈值", name));
    if ((name == "Reallocated_Sector_Ct" || name == "Current_Pending_Sector" || name == "Offline_Uncorrectable") &&
        raw != "0")
      sectors.push_back(fmt::format("{} {}", name, raw));
  }
  // The sector counters that are not zero share one finding, for example "Reallocated_Sector_Ct
  // 8，Current_Pending_Sector 2". As a warning it stays in the detail when the disk already has a
  // fault.
  if (!sectors.empty())
    add(Severity::kWarning, "有坏扇区（" + base::Join(sectors, "，") + "）", "关注坏扇区是否继续增加，必要时更换硬盘。");
  std::string critical;
  if (RE2::PartialMatch(text, R"((?m)^Critical Warning:\s*(0x[0-9a-fA-F]+))", &critical) && critical != "0x00")
    add(Severity::kFault, "NVMe 严重警告 " + critical);
  int used = 0;
  // The drive's own estimate may pass 100. 89 gives nothing, 90 to 99 a warning, 100 and above a
  // fault.
  if (RE2::PartialMatch(text, R"((?m)^Percentage Used:\s*(\d+)%)", &used) && used >= 90)
    add(used >= 100 ? Severity::kFault : Severity::kWarning, fmt::format("NVMe 寿命已用 {}%", used),
        "准备更换这块 SSD。");
}

// df -P -k: volumes at or above 90 %.
void Capacity(const std::string& text, const std::string& where, std::vector<Finding>& out,
              std::map<std::string, size_t>& by_part) {
  static const RE2 row(R"(^\S+\s+\d+\s+\d+\s+\d+\s+(\d+)%\s+(/.*)$)");
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string line(base::TrimSpace(raw)), mount;
    int percent = 0;
    if (!RE2::FullMatch(line, row, &percent, &mount)) continue;
    // Mounts outside /volume are left out however full they are, the root file system among them.
    if (!mount.starts_with("/volume") || percent < 90) continue;
    Finding f;
    f.component = "存储空间 " + mount;
    f.severity = percent >= 98 ? Severity::kFault : Severity::kWarning;
    f.kind = std::string(kStorage);
    f.title = fmt::format("已用 {}%", percent);
    f.suggestion = "清理或扩容，避免写满后服务停止。";
    f.where = where;
    AddToPart(out, by_part, std::move(f));
  }
}

// The records of CSV text (sqlite3 -csv): quoted fields may hold commas,
// quotes and line breaks.
std::vector<std::vector<std::string>> CSVRecords(std::string_view text, size_t max_records) {
  // A scan by character rather than by line, since a quoted field may contain line breaks.
  // max_records bounds the memory, and the header counts as one record.
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> record;
  std::string field;
  // was_quoted remembers that the current field has already had its opening quote, so a further
  // quote after an empty "" is taken as text.
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < text.size() && out.size() < max_records; ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes stands for one. "a ""b"" c" becomes a "b" c, with the extra
      // step over the second quote keeping it from closing the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == '"' && field.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      // A moved-from string has no guaranteed content, so it is cleared before the next field
      // begins.
      record.push_back(std::move(field));
      field.clear();
      was_quoted = false;
    } else if (c == '\n') {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      record.push_back(std::move(field));
      out.push_back(std::move(record));
      record.clear();
      field.clear();
      was_quoted = false;
    } else {
      field.push_back(c);
    }
  }
  // Keeps a last record that has no line break after it. Text that ends in a line break leaves
  // both empty and adds nothing.
  if (!field.empty() || !record.empty()) {
    record.push_back(std::move(field));
    if (out.size() < max_records) out.push_back(std::move(record));
  }
  return out;
}

// The DSM log database's records (read as CSV with a header): records of
// error level and above within the window, a finding a message, with how
// often and when.
void ErrorLogs(const std::string& text, const std::string& source, const std::string& where, base::SysTime collected,
               const Options& options, std::vector<Finding>& out) {
  auto records = CSVRecords(text, 100000);
  if (records.size() < 2) return;
  const auto& header = records[0];
  // The names are alternatives and case does not matter. The leftmost header cell that fits any of
  // them wins; -1 means no such column, which at() below turns into empty text.
  auto column = [&](std::initializer_list<std::string_view> names) -> int {
    for (size_t i = 0; i < header.size(); ++i)
      for (std::string_view n : names)
        if (base::EqualFoldASCII(base::TrimSpace(header[i]), n)) return static_cast<int>(i);
    return -1;
  };
  const int level = column({"level", "severity", "priority"}), msg = column({"msg", "message", "event", "desc"});
  const int sec = column({"utcsec", "time", "timestamp"});
  const int date = column({"ldate", "date"}), clock = column({"ltime"});
  if (level < 0 || msg < 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(collected.time_since_epoch()).count();
  // The window is counted back from the time of collection, not from today, so an old package
  // gives the same findings whenever it is read. With window_days 7 it starts 604800 seconds
  // earlier.
  const int64_t from = now - int64_t{options.window_days} * 86400;
  struct Group {
    int count = 0;
    bool critical = false;
    std::string first, last;
  };
  std::map<std::string, Group> groups;
  auto at = [](const std::vector<std::string>& r, int i) -> std::string {
    return i >= 0 && static_cast<size_t>(i) < r.size() ? r[static_cast<size_t>(i)] : "";
  };
  for (size_t i = 1; i < records.size(); ++i) {
    const auto& r = records[i];
    const std::string l = base::ToLowerASCII(base::TrimSpace(at(r, level)));
    const bool critical = l == "crit" || l == "critical" || l == "alert" || l == "emerg" || l == "emergency";
    if (!critical && l != "err" && l != "error") continue;
    std::string when;
    int64_t t = 0;
    const std::string v = at(r, sec);
    // Fewer than 12 digits are taken as epoch seconds, which also keeps stoll from overflowing.
    // Any other value falls back to the date and clock columns as text and is not tested against
    // the window.
    if (!v.empty() && v.size() < 12 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      t = std::stoll(v);
      // One day of slack lets through records from a clock that runs a little ahead.
      if (t < from || t > now + 86400) continue;
      when = base::FormatRFC3339UTC(base::SysTime(std::chrono::seconds(t)));
    } else {
      when = std::string(base::TrimSpace(at(r, date) + " " + at(r, clock)));
    }
    // Cut before grouping, so messages that agree in their first 200 characters are one group.
    std::string message(base::TruncateRunes(base::TrimSpace(at(r, msg)), 200));
    if (message.empty()) continue;
    Group& g = groups[message];
    // Times are compared as text, which follows time order for RFC 3339 in UTC. The records may
    // therefore come newest or oldest first.
    if (g.count++ == 0 || (!when.empty() && (g.first.empty() || when < g.first))) g.first = when;
    if (when > g.last) g.last = when;
    g.critical = g.critical || critical;
  }
  for (const auto& [message, g] : groups) {
    // Appended directly and not through AddToPart: all messages of one source have the same
    // component and would collapse into a single finding.
    Finding f;
    f.component = "日志 " + source;
    f.severity = g.critical ? Severity::kFault : Severity::kWarning;
    f.kind = std::string(kSystem);
    f.title = message;
    f.count = g.count;
    f.first = g.first;
    f.last = g.last;
    f.where = where;
    f.suggestion = "按日志内容排查；同类错误仍在出现时请联系厂商。";
    out.push_back(std::move(f));
  }
}

}  // namespace

// For callers without a collection time: the window then ends now, and the options are the
// defaults.
std::vector<Finding> FromNASInspection(const Json& index, std::vector<std::string>& notes) {
  return FromNASInspection(index, std::chrono::system_clock::now(), {}, notes);
}

std::vector<Finding> FromNASInspection(const Json& index, base::SysTime collected, const Options& options,
                                       std::vector<std::string>& notes) {
  std::vector<Finding> out;
  // Shared by all the evidence, so that findings about one disk or array merge even when they come
  // from different commands.
  std::map<std::string, size_t> by_part;
  const Json* evidence = base::ArrayMember(index, "evidence");
  if (!evidence) {
    notes.push_back("inspection.json 里没有巡检项");
    return out;
  }
  for (const Json& e : *evidence) {
    if (!e.is_object() || Str(e, "status") != "ok") continue;
    const std::string id = Str(e, "id"), category = Str(e, "category"), target = Str(e, "target");
    const std::string text = Str(e, "stdout");
    const std::string where = "inspection.json#" + id;
    if (id == "raid") {
      MDStat(text, where, out, by_part);
    } else if (id == "df") {
      Capacity(text, where, out, by_part);
    } else if (category == "disk_health") {
      std::string health(base::TrimSpace(text));
      // An empty output says nothing and "Normal" is good. The three words below are faults; any
      // other word, such as "Warning", is reported as a warning.
      if (!health.empty() && !base::EqualFoldASCII(health, "Normal")) {
        Finding f;
        f.component = "硬盘 " + target;
        const bool bad = base::EqualFoldASCII(health, "Failing") || base::EqualFoldASCII(health, "Crashed") ||
                         base::EqualFoldASCII(health, "Failed");
        f.severity = bad ? Severity::kFault : Severity::kWarning;
        f.kind = std::string(kStorage);
        f.title = "健康状态：" + std::string(base::TruncateRunes(health, 40));
        f.suggestion = bad ? "备份数据并尽快更换这块硬盘。" : "";
        f.where = where;
        AddToPart(out, by_part, std::move(f));
      }
    } else if (category == "smart") {
      Smart(text, target, where, out, by_part);
    } else if (category == "log") {
      // The database's records by level; a dump or a log file's lines only
      // where they tell of a failing disk.
      if (id.ends_with("_db")) {
        ErrorLogs(text, target, where, collected, options, out);
      } else {
        // Gathered apart because HardwareErrors appends without merging. Through AddToPart, the
        // same disk errors found in two log files are reported once.
        std::vector<Finding> io;
        HardwareErrors(text, where, io);
        for (auto& f : io) AddToPart(out, by_part, std::move(f));
      }
    }
  }
  return out;
}

std::optional<std::vector<Finding>> FromNASArchive(const std::string& path, base::SysTime collected,
                                                   const Options& options, std::vector<std::string>& notes) {
  base::ScopedUTF8Locale utf8;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (base::ArchiveReadOpenPath(a.get(), path, 1 << 16) != ARCHIVE_OK) {
    notes.push_back("巡检包不是完整的 zip 文件");
    return std::nullopt;
  }
  archive_entry* e = nullptr;
  // A warning still yields a usable entry. The end of the archive and any error both stop the loop
  // and lead to the note after it.
  for (int r; (r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
    // The name must match exactly: unlike the Linux archive, this package has its index at the top
    // and not inside a folder.
    if (base::ArchiveEntryPath(e) != "inspection.json") {
      archive_read_data_skip(a.get());
      continue;
    }
    std::string text;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
      // Tested after the append, so the text can pass the limit by up to one buffer. An index cut
      // off here will normally fail to parse and end in the note below.
      if (static_cast<int64_t>(text.size()) > kMaxIndex) break;
    }
    auto parsed = base::ParseJson(text);
    if (!parsed.ok() || !parsed->is_object()) {
      notes.push_back("巡检包里的 inspection.json 读不出来");
      return std::nullopt;
    }
    return FromNASInspection(*parsed, collected, options, notes);
  }
  notes.push_back("巡检包里没有 inspection.json");
  return std::nullopt;
}

}  // namespace kestrov::findings::internal
