// Findings from a Redfish evidence snapshot: the status of every resource,
// the readings beyond their thresholds, and the event logs.
//
// The snapshot is read document by document; each leaves a small record
// behind, so a snapshot with long logs never sits in memory whole.
#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/locale.h"
#include "base/text.h"
#include "findings/findings.h"
#include "findings/internal.h"

namespace kestrov::findings {

namespace {

// One document of the snapshot at most this large is read (the walk caps
// the whole snapshot, a hostile BMC may still send one huge document).
constexpr int64_t kMaxDocument = 32 << 20;
// Distinct log messages kept per snapshot; later ones are counted only.
constexpr size_t kMaxGroups = 2000;

using base::Json;

std::string Str(const Json& j, std::string_view name) { return base::StringOr(j, name); }

std::optional<double> Num(const Json& j, std::string_view name) {
  const Json* v = base::Member(j, name);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Redfish health words: "OK", "Warning", "Critical" (any case).
std::optional<Severity> HealthSeverity(std::string_view health) {
  if (base::EqualFoldASCII(health, "Critical")) return Severity::kFault;
  if (base::EqualFoldASCII(health, "Warning")) return Severity::kWarning;
  return std::nullopt;
}

std::string_view HealthWord(Severity s) { return s == Severity::kFault ? "Critical" : "Warning"; }

// The resource's path: its own @odata.id, else the one its entry name
// gives ("redfish/v1/Systems/1/index.json" → "/redfish/v1/Systems/1").
std::string PathOf(const Json& doc, std::string_view entry) {
  std::string id = Str(doc, "@odata.id");
  if (!id.empty()) {
    if (size_t h = id.find('#'); h != std::string::npos) id.resize(h);
    if (size_t q = id.find('?'); q != std::string::npos) id.resize(q);
    while (id.size() > 1 && id.ends_with('/')) id.pop_back();
    return id;
  }
  std::string_view e = entry;
  if (size_t slash = e.rfind('/'); slash != std::string_view::npos) e = e.substr(0, slash);
  return "/" + std::string(e);
}

std::string Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool Under(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// A name for the component an engineer knows it by.
std::string Component(std::string_view type, const Json& doc, std::string_view fallback_kind = "") {
  std::string name = Str(doc, "Name");
  std::string id = Str(doc, "Id");
  if (id.empty()) id = Str(doc, "MemberId");
  // A name without a number of its own ("Power Supply Bay") gets the
  // member's id.
  if (!name.empty() && !id.empty() && name.find_first_of("0123456789") == std::string::npos &&
      id.find_first_not_of("0123456789") == std::string::npos)
    name += " " + id;
  auto label = [&](std::initializer_list<std::string> choices) {
    for (const auto& c : choices)
      if (!base::TrimSpace(c).empty()) return std::string(base::TrimSpace(c));
    return std::string();
  };
  std::string location;
  if (const Json* loc = base::ObjectMember(doc, "PhysicalLocation")) {
    if (const Json* part = base::ObjectMember(*loc, "PartLocation")) location = Str(*part, "ServiceLabel");
  }
  if (const Json* loc = base::ObjectMember(doc, "Location")) {
    if (location.empty()) {
      if (const Json* part = base::ObjectMember(*loc, "PartLocation")) location = Str(*part, "ServiceLabel");
    }
  } else if (location.empty()) {
    location = Str(doc, "Location");
  }
  auto has = [&](std::string_view t) { return type.find(t) != std::string_view::npos; };
  if (has("#Drive.")) return "硬盘 " + label({location, name, id});
  if (has("#PowerSupply.") || fallback_kind == "PowerSupplies") return "电源 " + label({location, name, id});
  if (has("#Fan.") || fallback_kind == "Fans") return "风扇 " + label({location, name, id});
  if (has("#Memory.")) return "内存 " + label({Str(doc, "DeviceLocator"), location, name, id});
  if (has("#Processor.")) return "处理器 " + label({Str(doc, "Socket"), location, name, id});
  if (fallback_kind == "Temperatures") return "温度 " + label({name, id});
  if (fallback_kind == "Voltages") return "电压 " + label({name, id});
  if (has("#Sensor.")) return "传感器 " + label({name, id});
  if (has("#Storage.") || has("#StorageController.") || fallback_kind == "StorageControllers")
    return "存储控制器 " + label({name, id});
  if (has("#Volume.")) return "逻辑盘 " + label({name, id});
  if (has("#NetworkAdapter.") || has("#NetworkInterface.") || has("#NetworkPort.") || has("#Port."))
    return "网卡 " + label({location, name, id});
  if (has("#PCIeDevice.") || has("#PCIeFunction.")) return "PCIe 设备 " + label({location, name, id});
  if (has("#ComputerSystem.")) return "系统 " + label({name, id});
  if (has("#Chassis.")) return "机箱 " + label({name, id});
  if (has("#Manager.")) return "BMC " + label({name, id});
  if (has("#EthernetInterface.")) return "网口 " + label({name, id});
  // Vendors' own kinds of device, by what they call themselves.
  static const RE2 adapter(R"((?i)\b(adapter|nic|ethernet|network|hba|fibre channel)\b)");
  if (RE2::PartialMatch(name, adapter)) return "网卡 " + label({location, name, id});
  return label({location, name, id, std::string(fallback_kind)});
}

// A resource whose own status is not OK, or whose rollup is not.
struct Flag {
  std::string path;  // the document, with "#/Fans/2" for a member of an array
  std::string component, name;
  Severity severity = Severity::kWarning;
  bool rollup = false;  // only the rollup is not OK: the fault is below
  bool metrics = false;  // a metrics resource, which repeats its parent's status
  std::string origin;    // a condition's own resource, where it is elsewhere
  std::string serial;    // the part's serial number: one part seen twice
  bool located = false;  // the component names a slot or bay
  std::string detail, suggestion, title;
  std::string file;
};

struct LogService {
  std::string name, id;
};

struct Time {
  int64_t seconds = 0;
  std::string text;
  bool bad = false;
  std::optional<Severity> severity;  // of the entry; none for OK
};

// Entries of one log with the same message.
struct Group {
  std::string service;  // the log service's path
  std::string message, message_id, resolution, where, file;
  bool security = false;
  std::vector<std::string> args;  // the first entry's MessageArgs
  std::set<std::string> variants;  // other texts of the same message, a few
  std::vector<Time> open, closed;  // still marked open; the others
};

// Messages of security and audit events: what was tried, and that it was
// refused (a successful login is no finding).
bool SecurityText(std::string_view text) {
  static const RE2 what(
      R"((?i)(login|log-in|logon|sign[- ]?in|authenticat|password|credential|access|account|session|user|intrusion|登录|认证|鉴权|口令|密码|访问|账号|用户))");
  static const RE2 refused(
      R"((?i)(fail|invalid|denied|unauthori[sz]ed|locked|incorrect|wrong|refused|blocked|brute|intrusion|失败|错误|拒绝|锁定|非法))");
  return RE2::PartialMatch(text, what) && RE2::PartialMatch(text, refused);
}

// Log services that hold security and audit events.
bool SecurityService(const LogService& s, std::string_view path) {
  static const RE2 re(R"((?i)(secur|audit|\bSL\b|^SL$))");
  return RE2::PartialMatch(s.name, re) || RE2::PartialMatch(s.id, re) ||
         RE2::PartialMatch(std::string(path.substr(path.rfind('/') + 1)), re);
}

class Reader {
 public:
  Reader(base::SysTime collected, const Options& o) : collected_(collected), o_(o) {}

  void Document(std::string_view entry, std::string_view text);
  std::vector<Finding> Finish(std::vector<std::string>& notes);

 private:
  void Resource(const std::string& path, const std::string& type, const Json& doc);
  void Status(const std::string& path, const std::string& component, const std::string& name, const Json& holder,
              bool may_rollup);
  // The flags added since mark get what the holder tells of the part.
  void Describe(size_t mark, const Json& holder, std::string_view type);
  void Readings(const std::string& path, const std::string& kind, const Json& item, const std::string& component);
  void Entry(const std::string& entries_path, const std::string& path, const Json& e);
  Time ParseTime(const std::string& text) const;

  const base::SysTime collected_;
  const Options& o_;
  std::string file_ = "redfish_snapshot.zip";
  std::string started_at_;
  std::optional<int64_t> bmc_offset_;  // the BMC's clock minus ours, seconds
  std::vector<Flag> flags_;
  std::set<std::string> seen_;  // documents read
  // Message registries in the snapshot: prefix (lower case) → message key →
  // its text and resolution.
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> registries_;
  std::map<std::string, LogService> services_;
  std::map<std::pair<std::string, std::string>, Group> groups_;
  int dropped_groups_ = 0;
  int documents_ = 0, unreadable_ = 0;
};

Time Reader::ParseTime(const std::string& text) const {
  Time t;
  t.text = text;
  auto parsed = base::ParseRFC3339(text);
  if (!parsed.ok()) {
    t.bad = true;
    return t;
  }
  t.seconds = std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
  // 2000-01-01: BMCs without a set clock count from 1970 or print zeros.
  if (t.seconds < 946684800) t.bad = true;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(collected_.time_since_epoch()).count();
  // After the collection, on the BMC's own clock (a day of slack for zones).
  if (t.seconds > now + bmc_offset_.value_or(0) + 86400) t.bad = true;
  return t;
}

void Reader::Status(const std::string& path, const std::string& component, const std::string& name,
                    const Json& holder, bool may_rollup) {
  const Json* status = base::ObjectMember(holder, "Status");
  if (!status) return;
  const std::string state = Str(*status, "State");
  // An empty bay or a slot without a part is no fault.
  if (base::EqualFoldASCII(state, "Absent")) return;
  auto own = HealthSeverity(Str(*status, "Health"));
  auto rollup = HealthSeverity(Str(*status, "HealthRollup"));
  // The reasons the BMC gives, where it gives them.
  if (const Json* conditions = base::ArrayMember(*status, "Conditions")) {
    bool any = false;
    for (const Json& c : *conditions) {
      if (!c.is_object()) continue;
      auto sev = HealthSeverity(Str(c, "Severity"));
      if (!sev) continue;
      Flag f;
      f.path = path;
      f.component = component;
      f.name = name;
      f.severity = *sev;
      f.title = Str(c, "Message");
      if (f.title.empty()) f.title = Str(c, "MessageId");
      f.detail = Str(c, "MessageId");
      if (std::string ts = Str(c, "Timestamp"); !ts.empty()) f.detail += (f.detail.empty() ? "" : "，") + ts;
      f.suggestion = Str(c, "Resolution");
      if (const Json* origin = base::ObjectMember(c, "OriginOfCondition")) f.origin = PathOf(*origin, "");
      flags_.push_back(std::move(f));
      any = true;
    }
    if (any) return;
  }
  if (own) {
    if (base::EqualFoldASCII(state, "Disabled") && *own != Severity::kFault) return;
    Flag f;
    f.path = path;
    f.component = component;
    f.name = name;
    f.severity = *own;
    f.title = fmt::format("状态 {}", HealthWord(*own));
    if (!state.empty()) f.detail = fmt::format("Health {}，State {}", HealthWord(*own), state);
    flags_.push_back(std::move(f));
  } else if (rollup && may_rollup) {
    Flag f;
    f.path = path;
    f.component = component;
    f.name = name;
    f.severity = *rollup;
    f.rollup = true;
    f.title = fmt::format("下属部件汇总状态 {}", HealthWord(*rollup));
    flags_.push_back(std::move(f));
  }
}

// A reading beyond the thresholds the BMC gives. Thresholds of zero or
// none are placeholders of BMCs that set none.
void Reader::Readings(const std::string& path, const std::string& kind, const Json& item,
                      const std::string& component) {
  if (const Json* status = base::ObjectMember(item, "Status")) {
    std::string state = Str(*status, "State");
    if (!state.empty() && !base::EqualFoldASCII(state, "Enabled")) return;
    // The BMC has judged it already: its status says so.
    if (HealthSeverity(Str(*status, "Health"))) return;
  }
  std::optional<double> reading;
  std::string unit;
  std::optional<double> upper_fatal, upper_crit, upper_warn, lower_crit, lower_fatal;
  if (kind == "Temperatures") {
    reading = Num(item, "ReadingCelsius");
    unit = "°C";
    upper_fatal = Num(item, "UpperThresholdFatal");
    upper_crit = Num(item, "UpperThresholdCritical");
    upper_warn = Num(item, "UpperThresholdNonCritical");
  } else if (kind == "Fans") {
    reading = Num(item, "Reading");
    unit = base::StringOr(item, "ReadingUnits") == "Percent" ? "%" : " RPM";
    lower_fatal = Num(item, "LowerThresholdFatal");
    lower_crit = Num(item, "LowerThresholdCritical");
  } else if (kind == "Voltages") {
    reading = Num(item, "ReadingVolts");
    unit = " V";
    upper_crit = Num(item, "UpperThresholdCritical");
    upper_fatal = Num(item, "UpperThresholdFatal");
    lower_crit = Num(item, "LowerThresholdCritical");
    lower_fatal = Num(item, "LowerThresholdFatal");
  } else if (kind == "Sensor") {
    reading = Num(item, "Reading");
    unit = " " + Str(item, "ReadingUnits");
    if (const Json* t = base::ObjectMember(item, "Thresholds")) {
      auto at = [&](std::string_view n) -> std::optional<double> {
        const Json* o = base::ObjectMember(*t, n);
        return o ? Num(*o, "Reading") : std::nullopt;
      };
      upper_fatal = at("UpperFatal");
      upper_crit = at("UpperCritical");
      upper_warn = at("UpperCaution");
      lower_crit = at("LowerCritical");
      lower_fatal = at("LowerFatal");
    }
  }
  if (!reading) return;
  auto set = [](const std::optional<double>& v) { return v && *v != 0; };
  std::optional<Severity> sev;
  std::string which;
  double limit = 0;
  auto check_upper = [&](const std::optional<double>& v, Severity s, std::string_view w) {
    if (!sev && set(v) && *reading >= *v) sev = s, which = w, limit = *v;
  };
  auto check_lower = [&](const std::optional<double>& v, Severity s, std::string_view w) {
    if (!sev && set(v) && *reading <= *v) sev = s, which = w, limit = *v;
  };
  check_upper(upper_fatal, Severity::kFault, "超过致命上限");
  check_lower(lower_fatal, Severity::kFault, "低于致命下限");
  check_upper(upper_crit, Severity::kFault, "超过严重上限");
  check_lower(lower_crit, Severity::kFault, "低于严重下限");
  check_upper(upper_warn, Severity::kWarning, "超过警告上限");
  if (!sev) return;
  Flag f;
  f.path = path;
  f.component = component;
  f.name = Str(item, "Name");
  f.severity = *sev;
  f.title = fmt::format("读数 {}{} {} {}{}", *reading, unit, which, limit, unit);
  flags_.push_back(std::move(f));
}

void Reader::Describe(size_t mark, const Json& holder, std::string_view type) {
  std::string serial(base::TrimSpace(Str(holder, "SerialNumber")));
  if (base::EqualFoldASCII(serial, "N/A") || base::EqualFoldASCII(serial, "None") || serial.find_first_not_of("0 ") == std::string::npos)
    serial.clear();
  bool located = !Str(holder, "Location").empty() || base::ObjectMember(holder, "PhysicalLocation") ||
                 base::ObjectMember(holder, "Location");
  for (size_t i = mark; i < flags_.size(); ++i) {
    flags_[i].serial = serial;
    flags_[i].located = located;
    flags_[i].metrics = type.find("Metrics.") != std::string_view::npos;
  }
}

void Reader::Resource(const std::string& path, const std::string& type, const Json& doc) {
  seen_.insert(path);
  const size_t mark = flags_.size();
  const std::string component = Component(type, doc);
  const std::string name = Str(doc, "Name");
  Status(path, component, name, doc, true);
  if (type.find("#Sensor.") != std::string::npos) Readings(path, "Sensor", doc, component);
  // Summaries of a system: a rollup over its memory or processors.
  for (const auto& [summary, part] : {std::pair<std::string_view, std::string_view>{"MemorySummary", "Memory"},
                                      {"ProcessorSummary", "Processors"}}) {
    const Json* s = base::ObjectMember(doc, summary);
    if (!s) continue;
    const Json* st = base::ObjectMember(*s, "Status");
    if (!st) continue;
    auto sev = HealthSeverity(Str(*st, "HealthRollup"));
    if (!sev) sev = HealthSeverity(Str(*st, "Health"));
    if (!sev) continue;
    Flag f;
    f.path = path + "/" + std::string(part);
    f.component = part == "Memory" ? "内存" : "处理器";
    f.severity = *sev;
    f.rollup = true;
    f.title = fmt::format("{}汇总状态 {}", f.component, HealthWord(*sev));
    flags_.push_back(std::move(f));
  }
  // Drives: what the drive predicts of itself.
  if (type.find("#Drive.") != std::string::npos) {
    const Json* status = base::ObjectMember(doc, "Status");
    if (!(status && base::EqualFoldASCII(Str(*status, "State"), "Absent"))) {
      auto predicted = base::BoolMember(doc, "FailurePredicted");
      auto life = Num(doc, "PredictedMediaLifeLeftPercent");
      std::string indicator = Str(doc, "StatusIndicator");
      auto add = [&](Severity s, std::string title) {
        Flag f;
        f.path = path;
        f.component = component;
        f.name = name;
        f.severity = s;
        f.title = std::move(title);
        flags_.push_back(std::move(f));
      };
      if (predicted.value_or(false)) add(Severity::kWarning, "硬盘预测将要故障（FailurePredicted）");
      if (life && *life >= 0 && *life <= 10)
        add(*life <= 0 ? Severity::kFault : Severity::kWarning, fmt::format("剩余寿命 {}%", *life));
      if (base::EqualFoldASCII(indicator, "Fail")) add(Severity::kFault, "故障指示灯亮（StatusIndicator Fail）");
      if (base::EqualFoldASCII(indicator, "PredictiveFailureAnalysis"))
        add(Severity::kWarning, "预测故障指示（StatusIndicator PredictiveFailureAnalysis）");
    }
  }
  // A power supply's input.
  if (type.find("#PowerSupply.") != std::string::npos) {
    std::string input = Str(doc, "LineInputStatus");
    if (!input.empty() && !base::EqualFoldASCII(input, "Normal") && !base::EqualFoldASCII(input, "Unknown")) {
      Flag f;
      f.path = path;
      f.component = component;
      f.name = name;
      f.severity = Severity::kFault;
      f.title = "电源输入异常（" + input + "）";
      flags_.push_back(std::move(f));
    }
  }
  Describe(mark, doc, type);
  // The arrays of the older Thermal and Power resources, and a simple
  // storage's devices.
  const bool simple_storage = type.find("#SimpleStorage.") != std::string::npos;
  for (std::string_view array : {"Temperatures", "Fans", "PowerSupplies", "Voltages", "Redundancy", "Devices"}) {
    if (array == "Devices" && !simple_storage) continue;
    const Json* items = base::ArrayMember(doc, array);
    if (!items) continue;
    for (size_t i = 0; i < items->size() && i < 512; ++i) {
      const Json& item = (*items)[i];
      if (!item.is_object()) continue;
      const std::string where = fmt::format("{}#/{}/{}", path, array, i);
      std::string c = Component(Str(item, "@odata.type"), item, array);
      if (array == "Redundancy") c = "冗余 " + Str(item, "Name");
      if (array == "Devices") c = "硬盘 " + Str(item, "Name");
      const size_t item_mark = flags_.size();
      Status(where, c, Str(item, "Name"), item, false);
      Describe(item_mark, item, "");
      if (array != "PowerSupplies" && array != "Redundancy") Readings(where, std::string(array), item, c);
    }
  }
}

void Reader::Entry(const std::string& entries_path, const std::string& path, const Json& e) {
  std::string sev_text = Str(e, "Severity");
  if (sev_text.empty()) sev_text = Str(e, "MessageSeverity");
  auto sev = HealthSeverity(sev_text);
  const std::string message = Str(e, "Message");
  const std::string message_id = Str(e, "MessageId");
  const bool security_text = SecurityText(message) || SecurityText(message_id);
  if (!sev && !security_text) return;
  // Marks of an event that is over: Redfish's Resolved, HPE's Repaired.
  std::optional<bool> resolved = base::BoolMember(e, "Resolved");
  if (const Json* oem = base::ObjectMember(e, "Oem")) {
    for (auto it = oem->begin(); it != oem->end(); ++it) {
      if (!it->is_object()) continue;
      if (auto repaired = base::BoolMember(*it, "Repaired")) resolved = resolved.value_or(false) || *repaired;
    }
  }
  // One message of a registry is one kind of event, whatever its arguments
  // (the address of each refused login); without one, the text is.
  const std::string key = message_id.empty() ? message : message_id;
  auto k = std::make_pair(entries_path, key);
  auto it = groups_.find(k);
  if (it == groups_.end()) {
    if (groups_.size() >= kMaxGroups) {
      ++dropped_groups_;
      return;
    }
    Group g;
    g.service = Parent(entries_path);
    g.message = message;
    g.message_id = message_id;
    g.where = path;
    g.file = file_;
    g.security = security_text;
    if (const Json* args = base::ArrayMember(e, "MessageArgs")) {
      for (const Json& a : *args) {
        if (g.args.size() >= 16) break;
        g.args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      }
    }
    it = groups_.emplace(k, std::move(g)).first;
  }
  Group& g = it->second;
  if (message != g.message && g.variants.size() < 8) g.variants.insert(message);
  if (g.resolution.empty()) g.resolution = Str(e, "Resolution");
  if (g.resolution.empty()) {
    if (const Json* oem = base::ObjectMember(e, "Oem")) {
      for (auto o = oem->begin(); o != oem->end(); ++o)
        if (o->is_object() && g.resolution.empty()) g.resolution = Str(*o, "RecommendedAction");
    }
  }
  std::string created = Str(e, "Created");
  if (created.empty()) created = Str(e, "EventTimestamp");
  Time t = ParseTime(created);
  t.severity = sev;
  // Open only where the BMC keeps such a mark and says it is not over.
  (resolved.has_value() && !*resolved ? g.open : g.closed).push_back(std::move(t));
}

void Reader::Document(std::string_view entry, std::string_view text) {
  ++documents_;
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) {
    ++unreadable_;
    return;
  }
  const Json& doc = *parsed;
  if (entry == "snapshot.json") {
    started_at_ = Str(doc, "started_at");
    return;
  }
  const std::string path = PathOf(doc, entry);
  const std::string type = Str(doc, "@odata.type");
  if (type.find("#MessageRegistry.") != std::string::npos) {
    std::string prefix = base::ToLowerASCII(Str(doc, "RegistryPrefix"));
    const Json* messages = base::ObjectMember(doc, "Messages");
    if (prefix.empty() || !messages || registries_.size() >= 32) return;
    auto& table = registries_[prefix];
    for (auto m = messages->begin(); m != messages->end(); ++m) {
      if (!m->is_object()) continue;
      std::string resolution = Str(*m, "Resolution");
      if (base::EqualFoldASCII(resolution, "None")) resolution.clear();
      table[m.key()] = {Str(*m, "Message"), resolution};
    }
    return;
  }
  if (type.find("#LogService.") != std::string::npos && type.find("Collection") == std::string::npos) {
    services_[path] = {Str(doc, "Name"), Str(doc, "Id")};
  }
  if (type.find("#Manager.") != std::string::npos && !bmc_offset_) {
    // The BMC's clock when it was read, against ours at the snapshot.
    auto bmc = base::ParseRFC3339(Str(doc, "DateTime"));
    auto ours = base::ParseRFC3339(started_at_);
    if (bmc.ok()) {
      base::SysTime reference = ours.ok() ? *ours : collected_;
      bmc_offset_ = std::chrono::duration_cast<std::chrono::seconds>(*bmc - reference).count();
    }
  }
  if (type.find("LogEntryCollection") != std::string::npos) {
    if (const Json* members = base::ArrayMember(doc, "Members")) {
      for (const Json& m : *members) {
        if (!m.is_object() ||
            (!base::Member(m, "Message") && !base::Member(m, "Severity") && !base::Member(m, "MessageId")))
          continue;
        std::string p = Str(m, "@odata.id");
        Entry(path, p.empty() ? path : p, m);
      }
    }
    return;
  }
  if (type.find("#LogEntry.") != std::string::npos) {
    Entry(Parent(path), path, doc);
    return;
  }
  Resource(path, type, doc);
}

std::vector<Finding> Reader::Finish(std::vector<std::string>& notes) {
  std::vector<Finding> out;
  if (unreadable_ > 0) notes.push_back(fmt::format("证据快照里有 {} 个文档不是有效的 JSON，已跳过", unreadable_));
  // Resources: a rollup counts only where nothing below it explains it; a
  // condition whose origin is another resource read here counts there; a
  // metrics resource repeats its part's own status. A part reached by two
  // ways (one serial number, or one name) counts once, under the name that
  // says where it sits when one does.
  std::stable_sort(flags_.begin(), flags_.end(), [](const Flag& a, const Flag& b) { return a.located > b.located; });
  std::vector<const Flag*> leaves;
  std::set<std::string> own;  // documents with a status of their own not OK
  for (const Flag& f : flags_) {
    if (f.rollup) continue;
    leaves.push_back(&f);
    own.insert(f.path.substr(0, f.path.find('#')));
  }
  std::set<std::pair<std::string, std::string>> seen;  // serial or name, title
  std::map<std::string, std::string> seen_serials;  // serial and severity → the document it was met in
  std::map<std::string, size_t> by_where;  // a finding's document → its place in out
  for (const Flag& f : flags_) {
    const std::string doc = f.path.substr(0, f.path.find('#'));
    if (!f.origin.empty() && f.origin != doc && seen_.contains(f.origin)) continue;
    if (f.metrics && own.contains(Parent(doc))) continue;
    if (!f.serial.empty() && !f.rollup) {
      // The same part reached another way, whatever the wording there.
      auto [at, fresh] = seen_serials.emplace(f.serial + "\n" + std::string(SeverityText(f.severity)), f.path);
      if (!fresh && at->second != f.path) continue;
    }
    if (f.rollup) {
      const bool top = std::count(doc.begin(), doc.end(), '/') <= 4;  // /redfish/v1/Systems/1
      bool explained = std::any_of(leaves.begin(), leaves.end(), [&](const Flag* l) {
        const std::string ldoc = l->path.substr(0, l->path.find('#'));
        return top || Under(ldoc, f.path) || Under(ldoc, doc) || ldoc == doc;
      });
      if (explained) continue;
    }
    std::string who = !f.name.empty() ? f.name : f.component;
    if (!seen.insert({who, f.title}).second) continue;
    // One finding a part: what else its document says joins the detail,
    // the worst as the title.
    if (auto at = by_where.find(f.path); at != by_where.end()) {
      Finding& x = out[at->second];
      std::string other = f.title;
      if (f.severity > x.severity) {
        std::swap(other, x.title);
        x.severity = f.severity;
      }
      x.detail = x.detail.empty() ? other : x.detail + "；" + other;
      if (x.suggestion.empty()) x.suggestion = f.suggestion;
      continue;
    }
    Finding x;
    x.component = f.component;
    x.severity = f.severity;
    x.kind = std::string(kHardware);
    x.title = f.title;
    x.detail = f.detail;
    x.file = file_;
    x.where = f.path;
    x.suggestion = f.suggestion;
    by_where[f.path] = out.size();
    out.push_back(std::move(x));
  }

  // Logs: open events whatever their age; others within the window.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(collected_.time_since_epoch()).count();
  const int64_t bmc_now = now + bmc_offset_.value_or(0);
  const int64_t from = bmc_now - int64_t{o_.window_days} * 86400;
  if (bmc_offset_ && std::llabs(*bmc_offset_) > 300) {
    const int64_t off = std::llabs(*bmc_offset_);
    const std::string by = off >= 2 * 86400 ? fmt::format("{} 天", off / 86400)
                           : off >= 3600    ? fmt::format("{} 小时", off / 3600)
                                            : fmt::format("{} 分钟", off / 60);
    notes.push_back(fmt::format("BMC 的时钟比本机{} {}，日志时间按 BMC 的时钟判断", *bmc_offset_ < 0 ? "慢" : "快", by));
  }
  for (auto& [key, g] : groups_) {
    // An entry that gives only its MessageId: the text from its registry,
    // with the entry's arguments put in.
    if (g.message.empty() && !g.message_id.empty()) {
      const std::string prefix = base::ToLowerASCII(g.message_id.substr(0, g.message_id.find('.')));
      const std::string msg_key = g.message_id.substr(g.message_id.rfind('.') + 1);
      if (auto reg = registries_.find(prefix); reg != registries_.end()) {
        if (auto m = reg->second.find(msg_key); m != reg->second.end()) {
          std::string text = m->second.first;
          for (size_t i = g.args.size(); i > 0; --i) text = base::ReplaceAll(text, fmt::format("%{}", i), g.args[i - 1]);
          g.message = text;
          if (g.resolution.empty()) g.resolution = m->second.second;
        }
      }
    }
    auto svc = services_.find(g.service);
    LogService service = svc != services_.end() ? svc->second : LogService{};
    const bool security = g.security || SecurityService(service, g.service);
    std::vector<const Time*> counted;
    bool open = false;
    for (const Time& t : g.open) counted.push_back(&t), open = true;
    // A plainly wrong date cannot place an event in the window: such
    // events count only when still open.
    for (const Time& t : g.closed) {
      if (!t.bad && t.seconds >= from && t.seconds <= bmc_now + 86400) counted.push_back(&t);
    }
    if (counted.empty()) continue;
    // Events of the window: only the ones with a sound date count when some
    // have one; dates that are plainly wrong are kept and marked.
    const Time* first = nullptr;
    const Time* last = nullptr;
    bool bad = false;
    int valid = 0;
    for (const Time* t : counted) {
      if (t->bad) {
        bad = true;
        continue;
      }
      ++valid;
      if (!first || t->seconds < first->seconds) first = t;
      if (!last || t->seconds > last->seconds) last = t;
    }
    // Entries outside the window whose only date is wrong say little: a
    // hint at most, never a fault.
    Severity sev = Severity::kInfo;
    for (const Time* t : counted)
      if (t->severity && *t->severity > sev) sev = *t->severity;
    if (!open && valid == 0) sev = Severity::kInfo;
    // Security events are never hardware faults.
    if (security && sev == Severity::kFault) sev = Severity::kWarning;
    Finding x;
    std::string log_name = service.name.empty() ? service.id : service.name;
    x.component = log_name.empty() ? "事件日志" : "日志 " + log_name;
    x.severity = sev;
    x.kind = std::string(security ? kSecurity : kHardware);
    x.title = g.message.empty() ? g.message_id : g.message;
    if (x.title.size() > 300) x.title = std::string(base::TruncateRunes(x.title, 200)) + "…";
    x.count = static_cast<int>(counted.size());
    x.first = first ? first->text : (counted.front()->text);
    x.last = last ? last->text : (counted.back()->text);
    x.bad_date = bad;
    if (open && last) x.age_days = static_cast<int>(std::max<int64_t>(0, (bmc_now - last->seconds) / 86400));
    std::vector<std::string> detail;
    if (!g.message_id.empty()) detail.push_back(g.message_id);
    if (!g.variants.empty())
      detail.push_back(fmt::format("同一类消息有 {}{} 种不同内容", g.variants.size() + 1, g.variants.size() >= 8 ? " 多" : ""));
    if (open) detail.push_back("设备仍标记为未解决");
    if (bad) detail.push_back("部分条目的日期无效（已保留原值）");
    x.detail = base::Join(detail, "；");
    x.file = g.file;
    x.where = g.where;
    x.suggestion = g.resolution;
    out.push_back(std::move(x));
  }
  if (dropped_groups_ > 0)
    notes.push_back(fmt::format("日志里不同的消息太多，另有 {} 种只计数未列出", dropped_groups_));
  return out;
}

// Reads every document of an opened snapshot archive; the number read.
int ReadArchive(archive* a, Reader& reader, std::vector<std::string>& notes) {
  base::ScopedUTF8Locale utf8;  // entry names
  archive_entry* e = nullptr;
  std::string text;
  int read = 0;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* s = archive_error_string(a);
      notes.push_back(read == 0 ? std::string("证据快照不是完整的 zip 文件")
                                : fmt::format("证据快照已损坏，只读了前面的部分：{}", s ? s : "未知错误"));
      break;
    }
    const std::string name = base::ArchiveEntryPath(e);
    if (!name.ends_with(".json") || archive_entry_size(e) > kMaxDocument) {
      archive_read_data_skip(a);
      continue;
    }
    text.clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 || static_cast<int64_t>(text.size()) + n > kMaxDocument) {
        ok = false;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (!ok) {
      notes.push_back(fmt::format("证据快照里的 {} 读不出来", name));
      continue;
    }
    reader.Document(name, text);
    ++read;
  }
  return read;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

ArchivePtr NewZipReader() {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  return a;
}

}  // namespace

namespace internal {

std::vector<Finding> FromSnapshot(std::string_view zip, base::SysTime collected, const Options& options,
                                  std::vector<std::string>& notes) {
  Reader reader(collected, options);
  ArchivePtr a = NewZipReader();
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    notes.push_back("证据快照不是完整的 zip 文件");
    return {};
  }
  (void)ReadArchive(a.get(), reader, notes);
  return reader.Finish(notes);
}

std::optional<std::vector<Finding>> FromSnapshotFile(const std::string& path, base::SysTime collected,
                                                     const Options& options, std::vector<std::string>& notes) {
  Reader reader(collected, options);
  ArchivePtr a = NewZipReader();
  if (base::ArchiveReadOpenPath(a.get(), path, 1 << 16) != ARCHIVE_OK) {
    notes.push_back("证据快照不是完整的 zip 文件");
    return std::nullopt;
  }
  // Nothing read is nothing known: no verdict from it.
  if (ReadArchive(a.get(), reader, notes) == 0) return std::nullopt;
  return reader.Finish(notes);
}

}  // namespace internal

}  // namespace kestrov::findings
