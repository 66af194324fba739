// Findings from the Linux inspection archive (a tar.gz of one folder with
// inspection.json and an output file per item): file systems and inodes
// nearly full, software RAID degraded, failed units, hardware errors in the
// kernel's and the journal's messages, processes killed for memory, a clock
// not synchronised, IPMI sensors beyond their thresholds.
#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>

#include "base/fs.h"
#include "base/locale.h"
#include "base/text.h"
#include "findings/findings.h"
#include "findings/internal.h"

namespace kestrov::findings::internal {

namespace {

// The items read, and the most of one item kept.
const std::set<std::string>& Wanted() {
  // FromLinuxArchive drops an item whose id is not listed here, even one with status "ok". A new
  // rule in FromLinuxItems therefore needs its id added here as well, or archives will not reach
  // it.
  static const std::set<std::string> ids = {"storage.df",        "storage.inode",    "storage.mdstat",
                                            "software.failed_units", "logs.dmesg_err", "logs.journal_err",
                                            "logs.oom",          "system.timedatectl", "hardware.ipmi_sensor"};
  return ids;
}
// 8 MiB for each file taken from the archive. A longer one keeps its beginning.
constexpr size_t kMaxItem = 8 << 20;

// Fills the fields the rules here share. Count, detail and suggestion are left to the caller to
// set afterwards.
Finding Make(std::string component, Severity s, std::string_view kind, std::string title, std::string where) {
  Finding f;
  f.component = std::move(component);
  f.severity = s;
  f.kind = std::string(kind);
  f.title = std::move(title);
  f.where = std::move(where);
  return f;
}

// The output lines of an item file, without its "### command" heading and
// the collector's trailer.
std::vector<std::string_view> Lines(std::string_view text) {
  // The returned views point into text, so the caller must keep text alive for as long as it uses
  // them.
  std::vector<std::string_view> out;
  for (std::string_view line : base::Split(text, '\n')) {
    // Both ends of the line are tested, so a kernel line such as "[   12.3] I/O error on sda",
    // which merely opens with a bracketed time, stays.
    if (line.starts_with("### ") || (line.starts_with("[") && line.ends_with("]"))) continue;
    out.push_back(line);
  }
  return out;
}

// df -hT and df -i: the use column of real file systems.
void Usage(std::string_view text, bool inodes, const std::string& where, std::vector<Finding>& out) {
  // The heading row drops out by itself: its use column is no number followed by "%". The inode
  // pattern has one column fewer, as df -i prints no type.
  static const RE2 row(R"(^(\S+)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+(\d+)%\s+(/.*)$)");  // df -hT
  static const RE2 irow(R"(^(\S+)\s+\d+\s+\d+\s+\d+\s+(\d+)%\s+(/.*)$)");          // df -i
  // Read-only images such as squashfs and iso9660 are full by nature and would be reported each
  // time.
  static const std::set<std::string> virtual_fs = {"tmpfs", "devtmpfs", "overlay", "squashfs", "iso9660", "udf"};
  for (std::string_view raw : Lines(text)) {
    std::string line(base::TrimSpace(raw)), source, type, mount;
    int percent = 0;
    if (inodes) {
      if (!RE2::FullMatch(line, irow, &source, &percent, &mount)) continue;
    } else {
      if (!RE2::FullMatch(line, row, &source, &type, &percent, &mount) || virtual_fs.contains(type)) continue;
    }
    // Loop devices usually carry such full images. The inode branch has no type to test, so there
    // the source name is what keeps them out.
    if (source.starts_with("/dev/loop") || percent < 90) continue;
    // 89 % gives nothing, 90 to 97 % a warning, 98 % and above a fault.
    Finding f = Make("文件系统 " + mount, percent >= 98 ? Severity::kFault : Severity::kWarning, kSystem,
                     fmt::format("{}已用 {}%", inodes ? "inode " : "空间", percent), where);
    f.suggestion = inodes ? "清理大量小文件（日志、缓存、会话文件），避免无法再建文件。" : "清理或扩容，避免写满后服务出错。";
    out.push_back(std::move(f));
  }
}

// systemctl --failed: one finding naming every failed unit.
void FailedUnits(std::string_view text, const std::string& where, std::vector<Finding>& out) {
  // The bullet or star before the name is optional. In "● foo.service loaded failed failed Foo"
  // the name is foo.service, and the word two columns on must be "failed"; heading and legend
  // lines lack that shape.
  static const RE2 unit(R"(^[●*\s]*(\S+\.(?:service|mount|socket|timer|target|path|swap|device|scope|slice))\s+\S+\s+failed\b)");
  std::vector<std::string> units;
  for (std::string_view raw : Lines(text)) {
    std::string name;
    // Keeping at most 50 names bounds the length of the title.
    if (RE2::PartialMatch(std::string(raw), unit, &name) && units.size() < 50) units.push_back(name);
  }
  if (units.empty()) return;
  Finding f = Make("系统服务", Severity::kWarning, kSystem, fmt::format("{} 个单元启动失败：{}", units.size(), base::Join(units, "、")), where);
  f.suggestion = "用 systemctl status <单元> 和 journalctl -u <单元> 查看失败原因。";
  out.push_back(std::move(f));
}

}  // namespace

// Each kind makes its own pass over the text, so one line can count for two kinds. The findings
// are appended without merging; callers that need one finding a part do that themselves.
void HardwareErrors(std::string_view text, const std::string& where, std::vector<Finding>& out) {
  struct Kind {
    const char* component;
    const char* pattern;
    Severity severity;
    const char* title;
    const char* suggestion;
  };
  // The order here is the order of the findings. The titles also serve as keys: FromLinuxItems
  // compares them to tell the journal's repeats from new kinds, and AddToPart to drop duplicates,
  // so two kinds must not share a title.
  static const Kind kinds[] = {
      {"处理器/内存", R"((?i)(machine check|\bmce\b|hardware error))", Severity::kFault, "内核报告硬件错误（Machine Check）",
       "查看 BMC 事件日志确认出错的处理器或内存，必要时更换。"},
      {"内存", R"((?i)\bEDAC\b.*(\bUE\b|uncorrect))", Severity::kFault, "内存不可纠正错误（EDAC）", "更换报错的内存条。"},
      {"内存", R"((?i)\bEDAC\b.*(\bCE\b|\bcorrected\b|\bcorrectable\b))", Severity::kWarning, "内存可纠正错误（EDAC）", "关注是否持续增加，必要时更换内存条。"},
      {"磁盘 I/O", R"((?i)(I/O error|blk_update_request|Buffer I/O error|medium error))", Severity::kWarning,
       "磁盘 I/O 错误", "检查对应磁盘的 SMART 和阵列状态。"},
  };
  for (const Kind& k : kinds) {
    RE2 re(k.pattern);
    int count = 0;
    std::string first, last;
    for (std::string_view raw : Lines(text)) {
      std::string line(base::TrimSpace(raw));
      if (line.empty() || !RE2::PartialMatch(line, re)) continue;
      if (++count == 1) first = line;
      last = line;
    }
    if (count == 0) continue;
    Finding f = Make(k.component, k.severity, kHardware, k.title, where);
    f.count = count;
    // The last matching line stands for all of them; count tells how many there were.
    f.detail = std::string(base::TruncateRunes(last, 200));
    f.suggestion = k.suggestion;
    out.push_back(std::move(f));
  }
}

namespace {

// Processes the kernel killed for want of memory.
void OOM(std::string_view text, const std::string& where, std::vector<Finding>& out) {
  // From "Killed process 1234 (java) total-vm:..." this takes "java".
  static const RE2 killed(R"((?i)killed process\s+\d+\s+\((\S+)\))");
  int count = 0;
  std::set<std::string> names;
  for (std::string_view raw : Lines(text)) {
    std::string line(raw), name;
    if (!RE2::PartialMatch(line, killed, &name)) continue;
    // The set keeps up to ten distinct names while count goes on for each line. Three kills of
    // java and one of mysqld give count 4 and the detail "java、mysqld".
    if (names.size() < 10) names.insert(name);
    ++count;
  }
  if (count == 0) return;
  Finding f = Make("内存", Severity::kWarning, kSystem, fmt::format("内存不足，内核杀掉了 {} 个进程", count), where);
  f.count = count;
  f.detail = base::Join(std::vector<std::string>(names.begin(), names.end()), "、");
  f.suggestion = "检查内存占用和这些进程的内存上限，必要时加内存。";
  out.push_back(std::move(f));
}

// IPMI sensors: the status column beyond a threshold (sdr elist).
void Sensors(std::string_view text, const std::string& where, std::vector<Finding>& out) {
  for (std::string_view raw : Lines(text)) {
    // A row reads "CPU1 Temp | 30h | ok | 3.1 | 45 degrees C": the name is column 0, the status
    // column 2 and the reading column 4, hence the test for five columns.
    std::vector<std::string_view> cols = base::Split(raw, '|');
    if (cols.size() < 5) continue;
    std::string status = base::ToLowerASCII(base::TrimSpace(cols[2]));
    std::optional<Severity> sev;
    // The leading u or l tells the upper from the lower threshold. Critical and non-recoverable
    // are faults, non-critical a warning; "ok" and "ns" leave sev empty and the row is skipped.
    if (status == "cr" || status == "nr" || status == "ucr" || status == "lcr" || status == "unr" || status == "lnr")
      sev = Severity::kFault;
    else if (status == "nc" || status == "unc" || status == "lnc")
      sev = Severity::kWarning;
    if (!sev) continue;
    out.push_back(Make("传感器 " + std::string(base::TrimSpace(cols[0])), *sev, kHardware,
                       fmt::format("IPMI 传感器状态 {}：{}", status, base::TrimSpace(cols[4])), where));
  }
}

}  // namespace

// The order of the calls is the order of the findings. An item that is absent is passed over
// without a note.
std::vector<Finding> FromLinuxItems(const std::map<std::string, std::string>& items, std::vector<std::string>& notes) {
  std::vector<Finding> out;
  auto at = [&](const std::string& id) -> const std::string* {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
  };
  auto where = [](const std::string& id) { return "inspection.json#" + id; };
  if (auto* t = at("storage.df")) Usage(*t, false, where("storage.df"), out);
  if (auto* t = at("storage.inode")) Usage(*t, true, where("storage.inode"), out);
  if (auto* t = at("storage.mdstat")) {
    // MDStat merges by the positions kept in this map. It can be local, since no other rule here
    // adds to a RAID part.
    std::map<std::string, size_t> by_part;
    MDStat(*t, where("storage.mdstat"), out, by_part);
  }
  if (auto* t = at("software.failed_units")) FailedUnits(*t, where("software.failed_units"), out);
  // Kernel messages first; the journal repeats them, so it counts only
  // where the kernel's ring held nothing of the kind.
  std::string kernel = at("logs.dmesg_err") ? *at("logs.dmesg_err") : "";
  std::vector<Finding> from_kernel;
  HardwareErrors(kernel, where("logs.dmesg_err"), from_kernel);
  std::vector<Finding> from_journal;
  if (auto* t = at("logs.journal_err")) HardwareErrors(*t, where("logs.journal_err"), from_journal);
  for (auto& f : from_journal) {
    bool known = false;
    // If the kernel text has I/O errors and the journal has I/O and EDAC errors, the result holds
    // the kernel's I/O finding and the journal's EDAC finding. Counts are not added up, which
    // would count the same events twice.
    for (const auto& k : from_kernel) known |= k.title == f.title;
    if (!known) from_kernel.push_back(std::move(f));
  }
  for (auto& f : from_kernel) out.push_back(std::move(f));
  if (auto* t = at("logs.oom")) OOM(*t, where("logs.oom"), out);
  if (auto* t = at("system.timedatectl")) {
    // (?m) lets ^ match at the start of each line. Output without this line gives no finding.
    if (RE2::PartialMatch(*t, R"((?m)^\s*System clock synchronized:\s*no\b)"))
      out.push_back(Make("时钟", Severity::kInfo, kSystem, "系统时钟没有同步（NTP）", where("system.timedatectl")));
  }
  if (auto* t = at("hardware.ipmi_sensor")) Sensors(*t, where("hardware.ipmi_sensor"), out);
  // An empty result with this note differs from nullopt: the archive and its index were read, but
  // none of the wanted items was usable.
  if (items.empty()) notes.push_back("巡检包里没有可读的巡检项");
  return out;
}

std::optional<std::vector<Finding>> FromLinuxArchive(const std::string& path, std::vector<std::string>& notes) {
  base::ScopedUTF8Locale utf8;
  // The deleter frees the reader on each return path. utf8 is declared earlier and so outlives it,
  // which matters because libarchive may convert entry names by the current locale.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  if (base::ArchiveReadOpenPath(a.get(), path, 1 << 16) != ARCHIVE_OK) {
    notes.push_back("巡检包不是完整的 tar.gz 文件");
    return std::nullopt;
  }
  // Item files by path inside the folder; the index maps ids to paths.
  std::map<std::string, std::string> files;
  std::string index;
  archive_entry* e = nullptr;
  bool damaged = false;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning leaves the entry usable, so reading goes on. Anything worse ends the loop, and
    // what was read before it is still used.
    if (r < ARCHIVE_WARN) {
      damaged = true;
      break;
    }
    std::string name = base::ArchiveEntryPath(e);
    size_t slash = name.find('/');
    // "host1/storage/df.txt" becomes "storage/df.txt", the form looked up through the index's
    // paths. A name without a folder stays as it is.
    std::string rel = slash == std::string::npos ? name : name.substr(slash + 1);
    const bool want = rel == "inspection.json" || rel.starts_with("storage/") || rel.starts_with("software/") ||
                      rel.starts_with("logs/") || rel.starts_with("system/") || rel.starts_with("hardware/");
    if (!want || archive_entry_filetype(e) != AE_IFREG) {
      archive_read_data_skip(a.get());
      continue;
    }
    std::string text;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) {
      // The chunk that would pass the limit is dropped whole. The next header call skips what is
      // left of the entry.
      if (text.size() + static_cast<size_t>(n) > kMaxItem) break;
      text.append(buf, static_cast<size_t>(n));
    }
    // The ids are resolved after the loop, so the index may stand anywhere in the archive.
    if (rel == "inspection.json") index = std::move(text);
    else files[rel] = std::move(text);
  }
  if (damaged) notes.push_back("巡检包已损坏，只读了前面的部分");
  // Without an inspection.json the index is empty text, which is no valid JSON, so this case ends
  // in the same note as a broken one.
  auto parsed = base::ParseJson(index);
  const base::Json* list = parsed.ok() ? base::ArrayMember(*parsed, "items") : nullptr;
  if (!list) {
    notes.push_back("巡检包里的 inspection.json 读不出来");
    return std::nullopt;
  }
  std::map<std::string, std::string> items;
  for (const base::Json& item : *list) {
    std::string id = base::StringOr(item, "id"), file = base::StringOr(item, "path");
    if (!Wanted().contains(id) || base::StringOr(item, "status") != "ok") continue;
    // A path with no file behind it is passed over. The text is copied, not moved, as two items
    // may name the same file.
    if (auto it = files.find(file); it != files.end()) items[id] = it->second;
  }
  return FromLinuxItems(items, notes);
}

}  // namespace kestrov::findings::internal
