#include "testing/devsim/recorded_scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "testing/devsim/archives.h"

namespace kestrov::devsim {

namespace {

constexpr const char* kServices = "/redfish/v1/Managers/Self/LogServices";
constexpr const char* kDump = "/redfish/v1/Managers/Self/LogServices/Dump";
constexpr const char* kEntries = "/redfish/v1/Managers/Self/LogServices/Dump/Entries";
constexpr const char* kEntry = "/redfish/v1/Managers/Self/LogServices/Dump/Entries/1";
constexpr const char* kAttachment = "/redfish/v1/Managers/Self/LogServices/Dump/Entries/1/attachment";
constexpr const char* kTask = "/redfish/v1/TaskService/Tasks/7";

HttpReply Unauthorized() {
  return HttpReply::Json(401, RedfishSim::ErrorBody("Base.1.8.NoValidSession", "No valid session"));
}

base::Result<base::OrderedJson> ReadDoc(const std::string& tree, const std::string& path) {
  std::string rel = path.substr(std::string("/redfish/v1").size());
  auto text = base::ReadFile(tree + rel + "/index.json");
  if (!text.ok()) return text.error();
  return base::ParseOrderedJson(*text);
}

// $skip from a query ("$skip=4", "%24skip=4", with other members around).
int SkipOf(std::string_view query) {
  for (std::string_view name : {"$skip=", "%24skip="}) {
    size_t at = query.find(name);
    if (at == std::string_view::npos) continue;
    std::string_view v = query.substr(at + name.size());
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && n >= 0) return n;
  }
  return 0;
}

// The health faults (RecordedOptions::health_faults) as changed documents.
base::Error HealthFaults(const std::string& tree, std::map<std::string, base::OrderedJson>& changed) {
  const std::string storage = "/redfish/v1/Systems/Self/Storage/1";
  auto s = ReadDoc(tree, storage);
  if (!s.ok()) return s.error();
  for (int bay : {2, 3}) (*s)["Drives"].push_back({{"@odata.id", fmt::format("{}/Drives/{}", storage, bay)}});
  (*s)["Drives@odata.count"] = (*s)["Drives"].size();
  changed[storage] = *s;
  changed[storage + "/Drives/2"] = base::OrderedJson::parse(fmt::format(
      R"({{"@odata.id":"{}/Drives/2","@odata.type":"#Drive.v1_9_0.Drive","Id":"2","Name":"Drive 2",
          "Model":"ST4000NM0035","SerialNumber":"ZC1A2B3C","MediaType":"HDD","CapacityBytes":4000787030016,
          "PhysicalLocation":{{"PartLocation":{{"ServiceLabel":"Bay 2","LocationType":"Bay"}}}},
          "StatusIndicator":"Fail","FailurePredicted":true,"Status":{{"State":"Enabled","Health":"Critical"}}}})",
      storage));
  changed[storage + "/Drives/3"] = base::OrderedJson::parse(fmt::format(
      R"({{"@odata.id":"{}/Drives/3","@odata.type":"#Drive.v1_9_0.Drive","Id":"3","Name":"Drive 3",
          "PhysicalLocation":{{"PartLocation":{{"ServiceLabel":"Bay 3","LocationType":"Bay"}}}},
          "Status":{{"State":"Absent"}}}})",
      storage));

  const std::string power = "/redfish/v1/Chassis/Self/Power";
  auto p = ReadDoc(tree, power);
  if (!p.ok()) return p.error();
  (*p)["PowerSupplies"] = base::OrderedJson::parse(R"([
      {"@odata.id":"/redfish/v1/Chassis/Self/Power#/PowerSupplies/0","MemberId":"0","Name":"PSU 1","SerialNumber":"P1SN0001",
       "LineInputVoltage":230,"PowerCapacityWatts":1600,"Status":{"State":"Enabled","Health":"OK"}},
      {"@odata.id":"/redfish/v1/Chassis/Self/Power#/PowerSupplies/1","MemberId":"1","Name":"PSU 2","SerialNumber":"P2SN0002",
       "LineInputVoltage":0,"PowerCapacityWatts":1600,"Status":{"State":"Enabled","Health":"Critical"}}])");
  changed[power] = *p;

  // The BMC's clock stands at 2022-04-20; the events are days before it.
  const std::string sel = "/redfish/v1/Managers/Self/LogServices/SEL/Entries";
  auto e = ReadDoc(tree, sel);
  if (!e.ok()) return e.error();
  int id = static_cast<int>((*e)["Members"].size());
  (*e)["Members"].push_back(base::OrderedJson::parse(fmt::format(
      R"({{"@odata.id":"{0}/{1}","@odata.type":"#LogEntry.v1_4_2.LogEntry","Id":"{1}","Name":"SEL {1}",
          "Created":"2022-04-17T03:12:45+00:00","EntryType":"SEL","SensorType":"Memory","Severity":"Critical",
          "Message":"Uncorrectable ECC error on CPU0_DIMM_A1","MessageId":"AmiIpmiOem.1.0.MemoryUncorrectableECC",
          "Resolved":false,"Resolution":"Reseat or replace the DIMM CPU0_DIMM_A1."}})",
      sel, ++id)));
  (*e)["Members@odata.count"] = (*e)["Members"].size();
  changed[sel] = *e;

  const std::string audit = "/redfish/v1/Managers/Self/LogServices/AuditLog/Entries";
  auto a = ReadDoc(tree, audit);
  if (!a.ok()) return a.error();
  id = static_cast<int>((*a)["Members"].size());
  for (int i = 0; i < 40; ++i) {
    (*a)["Members"].push_back(base::OrderedJson::parse(fmt::format(
        R"({{"@odata.id":"{0}/{1}","@odata.type":"#LogEntry.v1_4_2.LogEntry","Id":"{1}","Name":"Audit Log Entry {1}",
            "Created":"2022-04-19T{2:02}:{3:02}:00+00:00","EntryType":"Event","Severity":"Warning",
            "Message":"User: admin, IP: 127.0.0.{4}, Protocol: https - Login failed: invalid password.",
            "MessageId":"Security.1.0.LoginFailure"}})",
        audit, ++id, 1 + i / 6, (i * 7) % 60, 10 + i % 5)));
  }
  (*a)["Members@odata.count"] = (*a)["Members"].size();
  changed[audit] = *a;
  return {};
}

}  // namespace

std::string RecordedScenario::Tree() { return KESTROV_FIXTURES "/realbmc/gigabyte-ami"; }

const std::vector<std::string>& RecordedScenario::OutsideLinks() {
  static const std::vector<std::string> links = {
      "https://127.0.0.2:9/redfish/v1/Chassis/Remote",
      "/redfish/v2/Chassis/Self",
      "/redfish/v1/Chassis/Self/Actions/Chassis.Reset",
      "/redfish/v1/Chassis/../../../etc/passwd",
      "/redfish/v1/SessionService/Sessions/1",
  };
  return links;
}

base::Result<std::unique_ptr<RecordedScenario>> RecordedScenario::Install(RedfishSim& sim, RecordedOptions o) {
  std::unique_ptr<RecordedScenario> s(new RecordedScenario());
  s->state_ = std::make_shared<State>();
  const std::string tree = Tree();
  RedfishSim* simp = &sim;
  std::shared_ptr<State> st = s->state_;

  // Documents changed from the recorded ones.
  std::map<std::string, base::OrderedJson> changed;
  if (o.health_faults) TRY(HealthFaults(tree, changed));
  for (const auto& [path, doc] : changed) sim.SetJSON(path, base::MarshalIndent(doc));

  if (o.page_size > 0) {
    // Every entries collection of the tree, a page at a time.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory() || it->path().filename() != "Entries") continue;
      std::string rel = it->path().string().substr(tree.size());
      std::string path = "/redfish/v1" + rel;
      auto doc = changed.contains(path) ? base::Result<base::OrderedJson>(changed.at(path)) : ReadDoc(tree, path);
      if (!doc.ok()) continue;
      const int size = o.page_size;
      sim.Route("GET", path, [simp, path, all = *doc, size](const HttpRequest& r) {
        if (!simp->Authorized(r)) return Unauthorized();
        base::OrderedJson page = all;
        const base::OrderedJson members = all.contains("Members") ? all["Members"] : base::OrderedJson::array();
        const int skip = SkipOf(r.query);
        base::OrderedJson slice = base::OrderedJson::array();
        for (int i = skip; i < static_cast<int>(members.size()) && i < skip + size; ++i) slice.push_back(members[i]);
        page["Members"] = slice;
        page["Members@odata.count"] = members.size();
        if (skip + size < static_cast<int>(members.size()))
          page["Members@odata.nextLink"] = fmt::format("{}?$skip={}", path, skip + size);
        else
          page.erase("Members@odata.nextLink");
        return HttpReply::Json(200, base::MarshalIndent(page));
      });
    }
  }

  if (o.outside_links) {
    auto chassis = ReadDoc(tree, "/redfish/v1/Chassis/Self");
    if (!chassis.ok()) return chassis.error();
    base::OrderedJson extra = base::OrderedJson::object();
    int i = 0;
    for (const auto& l : OutsideLinks()) extra[fmt::format("Link{}", ++i)] = {{"@odata.id", l}};
    (*chassis)["Oem"]["Elsewhere"] = extra;
    sim.SetJSON("/redfish/v1/Chassis/Self", base::MarshalIndent(*chassis));
  }

  if (o.sel_entries > 0) {
    constexpr const char* kSystemServices = "/redfish/v1/Systems/Self/LogServices";
    const std::string sel = std::string(kSystemServices) + "/SEL";
    const std::string entries = sel + "/Entries";
    auto services = ReadDoc(tree, kSystemServices);
    if (!services.ok()) return services.error();
    (*services)["Members"].push_back({{"@odata.id", sel}});
    (*services)["Members@odata.count"] = (*services)["Members"].size();
    sim.SetJSON(kSystemServices, base::MarshalIndent(*services));
    sim.SetJSON(sel, fmt::format(R"({{"@odata.id":"{0}","@odata.type":"#LogService.v1_1_0.LogService","Id":"SEL",
      "Name":"System Event Log","OverWritePolicy":"WrapsWhenFull","Status":{{"Health":"OK","State":"Enabled"}},
      "Entries":{{"@odata.id":"{1}"}}}})",
                                 sel, entries));
    const int total = o.sel_entries, size = std::max(1, o.sel_page);
    sim.Route("GET", entries, [simp, entries, total, size](const HttpRequest& r) {
      if (!simp->Authorized(r)) return Unauthorized();
      const int skip = SkipOf(r.query);
      base::OrderedJson page = {{"@odata.id", entries},
                                {"@odata.type", "#LogEntryCollection.LogEntryCollection"},
                                {"Name", "System Event Log Entries"}};
      base::OrderedJson members = base::OrderedJson::array();
      for (int i = skip; i < total && i < skip + size; ++i) {
        members.push_back({{"@odata.id", fmt::format("{}/{}", entries, i + 1)},
                           {"@odata.type", "#LogEntry.v1_4_0.LogEntry"},
                           {"Id", std::to_string(i + 1)},
                           {"EntryType", "SEL"},
                           {"Severity", "OK"},
                           {"Created", fmt::format("2026-11-{:02}T{:02}:{:02}:00+00:00", 1 + i / 1440 % 28,
                                                   i / 60 % 24, i % 60)},
                           {"Message", fmt::format("Sensor {} reading event", i % 40)}});
      }
      page["Members"] = std::move(members);
      page["Members@odata.count"] = total;
      if (skip + size < total) page["Members@odata.nextLink"] = fmt::format("{}?$skip={}", entries, skip + size);
      return HttpReply::Json(200, base::MarshalIndent(page));
    });
  }

  if (!o.diagnostic) return s;

  std::string dir = o.work_dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-ami-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error::New("devsim: no temporary folder");
    dir = tmpl;
    s->made_dir_ = dir;
  }
  s->archive_ = dir + "/dump.tar.gz";
  TRY(MakeTarGz(s->archive_, o.archive_size));

  auto services = ReadDoc(tree, kServices);
  if (!services.ok()) return services.error();
  (*services)["Members"].push_back({{"@odata.id", kDump}});
  (*services)["Members@odata.count"] = (*services)["Members"].size();
  sim.SetJSON(kServices, base::MarshalIndent(*services));
  sim.SetJSON(kDump, fmt::format(R"({{"@odata.context":"/redfish/v1/$metadata#LogService.LogService","@odata.id":"{0}",
    "@odata.type":"#LogService.v1_2_0.LogService","Id":"Dump","Name":"Dump LogService","Description":"BMC dump",
    "LogEntryType":"Multiple","OverWritePolicy":"WrapsWhenFull","ServiceEnabled":true,
    "Status":{{"Health":"OK","State":"Enabled"}},"Entries":{{"@odata.id":"{1}"}},
    "Actions":{{"#LogService.CollectDiagnosticData":{{"target":"{0}/Actions/LogService.CollectDiagnosticData",
      "DiagnosticDataType@Redfish.AllowableValues":{2}}}}}}})",
                                 kDump, kEntries, o.diagnostic_types));
  const auto size = std::filesystem::file_size(s->archive_);
  sim.Route("GET", kEntries, [simp, st, size](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    std::string members = st->done ? fmt::format(R"({{"@odata.id":"{}","@odata.type":"#LogEntry.v1_8_0.LogEntry","Id":"1",
      "Name":"BMC dump","EntryType":"Event","DiagnosticDataType":"Manager","AdditionalDataURI":"{}","AdditionalDataSizeBytes":{}}})",
                                                 kEntry, kAttachment, size)
                                   : "";
    return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"{}","@odata.type":"#LogEntryCollection.LogEntryCollection",
      "Name":"Dump Entries","Members":[{}],"Members@odata.count":{}}})",
                                            kEntries, members, st->done ? 1 : 0));
  });
  sim.Route("GET", kEntry, [simp, st, size](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    if (!st->done) return HttpReply::Json(404, RedfishSim::ErrorBody("Base.1.8.ResourceMissingAtURI", "no entry"));
    return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"{}","@odata.type":"#LogEntry.v1_8_0.LogEntry","Id":"1",
      "Name":"BMC dump","EntryType":"Event","DiagnosticDataType":"Manager","AdditionalDataURI":"{}","AdditionalDataSizeBytes":{}}})",
                                            kEntry, kAttachment, size));
  });
  sim.Route("POST", std::string(kDump) + "/Actions/LogService.CollectDiagnosticData", [simp, st](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    {
      std::lock_guard lock(st->mu);
      st->last_body = r.body;
    }
    ++st->posts;
    st->polls = 0;
    st->done = false;
    HttpReply reply = HttpReply::Json(202, fmt::format(R"({{"@odata.id":"{}","@odata.type":"#Task.v1_4_3.Task","Id":"7",
      "TaskState":"Running","TaskStatus":"OK","PercentComplete":0}})",
                                                       kTask));
    reply.header.Set("Location", std::string(kTask) + "/Monitor");
    return reply;
  });
  sim.Route("GET", kTask, [simp, st, o](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    int polls = ++st->polls;
    if (polls <= o.steps)
      return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"{}","Id":"7","TaskState":"Running","TaskStatus":"OK","PercentComplete":{}}})",
                                              kTask, polls * 100 / (o.steps + 1)));
    if (o.diagnostic_fails)
      return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"{}","Id":"7","TaskState":"Exception","TaskStatus":"Critical",
        "PercentComplete":{},"Messages":[{{"MessageId":"TaskEvent.1.0.TaskAborted","Message":"The task with Id '7' has been aborted.",
        "Severity":"Critical"}},{{"MessageId":"Base.1.8.InternalError","Message":"Dump creation failed: not enough space in /var.","Severity":"Critical"}}]}})",
                                              kTask, polls * 100 / (o.steps + 1)));
    st->done = true;
    return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"{}","Id":"7","TaskState":"Completed","TaskStatus":"OK","PercentComplete":100,
      "Messages":[{{"MessageId":"TaskEvent.1.0.TaskCompletedOK","Message":"The task with Id '7' has completed."}}],
      "Payload":{{"HttpHeaders":["Location: {}"],"HttpOperation":"POST","TargetUri":"{}/Actions/LogService.CollectDiagnosticData"}}}})",
                                            kTask, kEntry, kDump));
  });
  std::string archive = s->archive_;
  sim.Route("GET", kAttachment, [simp, st, archive](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    if (!st->done) return HttpReply::Json(404, RedfishSim::ErrorBody("Base.1.8.ResourceMissingAtURI", "no entry"));
    return HttpReply::File(archive, "application/octet-stream");
  });
  return s;
}

std::string RecordedScenario::last_body() const {
  std::lock_guard lock(state_->mu);
  return state_->last_body;
}

RecordedScenario::~RecordedScenario() {
  if (!made_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made_dir_, ec);
  }
}

}  // namespace kestrov::devsim
