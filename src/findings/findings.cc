/*
 * Turns one saved result folder into a device's health: a verdict, a sorted list of findings and
 * notes on what the evidence could not tell. Analyze takes the device's identity from the
 * manifest, then sends each listed file to the reader that its name, role, log type or device type
 * selects. The readers return findings and append to the shared notes. Finish runs last, because
 * it derives the verdict from the complete list. The ToJson methods write the result out with the
 * same Chinese labels that the text functions give.
 */
#include "findings/findings.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "findings/internal.h"

namespace kestrov::findings {

std::string_view SeverityText(Severity s) {
  switch (s) {
    case Severity::kFault:
      return "故障";
    case Severity::kWarning:
      return "警告";
    case Severity::kInfo:
      return "提示";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it reads as the
  // mildest level.
  return "提示";
}

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kFault:
      return "故障";
    case Verdict::kWarning:
      return "警告";
    case Verdict::kInfo:
      return "提示";
    case Verdict::kOK:
      return "正常";
    case Verdict::kUnknown:
      return "未知";
  }
  return "未知";
}

base::OrderedJson Finding::ToJson() const {
  base::OrderedJson j;
  j["component"] = component;
  j["severity"] = SeverityText(severity);
  j["kind"] = kind;
  j["title"] = title;
  // Empty optional fields leave their key out, so a consumer must test for the key.
  if (!detail.empty()) j["detail"] = detail;
  if (!first.empty()) j["first"] = first;
  if (!last.empty()) j["last"] = last;
  j["count"] = count;
  if (bad_date) j["bad_date"] = true;
  // 0 is a real age and is written; only the negative default means no age.
  if (age_days >= 0) j["age_days"] = age_days;
  j["file"] = file;
  if (!where.empty()) j["where"] = where;
  if (!suggestion.empty()) j["suggestion"] = suggestion;
  return j;
}

base::OrderedJson DeviceHealth::ToJson() const {
  base::OrderedJson j;
  j["dir"] = dir;
  j["customer"] = customer;
  j["collected_at"] = collected_at;
  j["type"] = type;
  j["vendor"] = vendor;
  j["model"] = model;
  j["serial"] = serial;
  j["hostname"] = hostname;
  j["address"] = address;
  j["log_type"] = log_type;
  j["verdict"] = VerdictText(verdict);
  // Created as an array so that a device without findings still gives an empty list.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& f : findings) list.push_back(f.ToJson());
  j["findings"] = std::move(list);
  j["notes"] = notes;
  return j;
}

// Callers must move verdict off kUnknown beforehand if evidence was read. Any other incoming
// verdict is recomputed from the findings.
void Finish(DeviceHealth& h) {
  std::stable_sort(h.findings.begin(), h.findings.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.kind != b.kind) return a.kind < b.kind;
    // Names compare as bytes, so "槽位 10" comes before "槽位 3". Full ties keep the order the readers
    // gave.
    return a.component < b.component;
  });
  if (h.verdict == Verdict::kUnknown && h.findings.empty()) return;
  Verdict v = Verdict::kOK;
  for (const auto& f : h.findings) {
    Verdict fv = f.severity == Severity::kFault     ? Verdict::kFault
                 : f.severity == Severity::kWarning ? Verdict::kWarning
                                                    : Verdict::kInfo;
    // Relies on Verdict's numeric order: an info and a warning finding go from kOK (1) to 2, then
    // 3, giving kWarning.
    v = std::max(v, fv);
  }
  h.verdict = v;
}

namespace {

// Log types whose main file is a vendor's own package: it goes to the
// vendor's analysis and is not read here.
bool VendorPackage(std::string_view log_type) {
  for (std::string_view t : {"dell.", "hpe.", "huawei.ibmc", "xfusion.", "inspur.", "lenovo.", "redfish.standard.diagnostic"})
    if (log_type.starts_with(t)) return true;
  return false;
}

}  // namespace

base::Result<DeviceHealth> Analyze(const std::string& dir, const Options& options) {
  auto text = base::ReadFile(base::JoinPath(dir, "manifest.json"));
  if (!text.ok()) return base::Errorf("不是结果文件夹（manifest.json 读不出来）：{}", text.error());
  auto parsed = base::ParseJson(*text);
  if (!parsed.ok() || !parsed->is_object()) return base::Error::New("不是结果文件夹（manifest.json 不是有效的 JSON）");
  const base::Json& m = *parsed;
  DeviceHealth h;
  h.dir = dir;
  h.customer = base::StringOr(m, "customer");
  h.collected_at = base::StringOr(m, "collected_at");
  if (const base::Json* d = base::ObjectMember(m, "device")) {
    h.type = base::StringOr(*d, "type");
    h.vendor = base::StringOr(*d, "vendor");
    h.model = base::StringOr(*d, "model");
    h.serial = base::StringOr(*d, "serial");
    h.hostname = base::StringOr(*d, "hostname");
    h.address = base::StringOr(*d, "mgmt_ip");
    if (h.address.empty()) h.address = base::StringOr(*d, "host_ip");
  }
  if (const base::Json* l = base::ObjectMember(m, "log")) h.log_type = base::StringOr(*l, "type");
  auto collected = base::ParseRFC3339(h.collected_at);
  // Readers measure their time window back from this moment. A missing or malformed time falls
  // back to now, while h.collected_at keeps the manifest's text.
  const base::SysTime at = collected.ok() ? *collected : std::chrono::system_clock::now();

  bool read_any = false;
  bool snapshot = false;
  std::vector<std::pair<std::string, std::string>> cli;  // a network device's output: name, path
  if (const base::Json* files = base::ArrayMember(m, "files")) {
    for (const base::Json& f : *files) {
      if (!f.is_object()) continue;
      // The name as it may stand in this folder, never a path out of it.
      std::string name = base::StringOr(f, "name");
      if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") continue;
      const std::string path = base::JoinPath(dir, name);
      // Evidence read: its findings, under the file they come from.
      auto take = [&](std::optional<std::vector<Finding>> found) {
        // No value means the file gave no evidence, so the verdict may stay unknown. An empty list
        // means it was read and nothing was wrong.
        if (!found) return;
        read_any = true;
        for (auto& x : *found) {
          x.file = name;
          h.findings.push_back(std::move(x));
        }
      };
      const bool main = base::StringOr(f, "role") == "main";
      // Tested before the roles, so a snapshot listed as the main file is still read as one.
      if (base::EqualFoldASCII(name, "redfish_snapshot.zip")) {
        snapshot = true;
        take(internal::FromSnapshotFile(path, at, options, h.notes));
        continue;
      }
      if (main && h.log_type == "synology.dsm.inspection") {
        take(internal::FromNASArchive(path, at, options, h.notes));
        continue;
      }
      if (main && (h.log_type == "kestrov.linux.pm" || h.log_type == "pemblor.linux.pm")) {
        take(internal::FromLinuxArchive(path, h.notes));
        continue;
      }
      // Only gathered here, whatever the role: the reader gets all outputs in one call after the
      // loop, so it can count a log saved in two files once.
      if (h.type == "network" && base::HasSuffix(base::ToLowerASCII(name), ".txt")) {
        cli.emplace_back(name, path);
        continue;
      }
      if (main && VendorPackage(h.log_type))
        h.notes.push_back(fmt::format("厂商诊断包 {} 需由厂商分析，本报告不分析其内容", name));
    }
  }
  if (!cli.empty()) {
    if (auto found = internal::FromCLIFiles(cli, at, options, h.notes)) {
      read_any = true;
      for (auto& x : *found) h.findings.push_back(std::move(x));
    }
  }
  // snapshot is set even when the file proves unreadable, so this note speaks only of one the
  // manifest does not list.
  if (h.type == "server" && !snapshot)
    h.notes.push_back(h.log_type.starts_with("inspur.") && h.log_type.find("m5") != std::string::npos
                          ? "这台 BMC 不提供 Redfish，没有健康快照可读"
                          : "这次收集没有保存 Redfish 健康快照，无法判断硬件状态");
  // Without this, Finish would leave a healthy device with no findings at kUnknown.
  if (read_any) h.verdict = Verdict::kOK;
  Finish(h);
  return h;
}

}  // namespace kestrov::findings
