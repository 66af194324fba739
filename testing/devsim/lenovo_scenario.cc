#include "testing/devsim/lenovo_scenario.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/devsim/ibmc_scenario.h"

namespace kestrov::devsim {

namespace {

constexpr const char* kManager = "/redfish/v1/Managers/1";
constexpr const char* kServiceData = "/redfish/v1/Managers/1/Oem/Lenovo/ServiceData";
constexpr const char* kDiag = "/redfish/v1/Systems/1/LogServices/DiagnosticLog";
constexpr const char* kFile = "/download/7X06CTO1WW_J30ABCDE_xcc_261215-100405.tzz";
constexpr const char* kEntry = "/redfish/v1/Systems/1/LogServices/DiagnosticLog/Entries/1";
constexpr const char* kAttachment = "/redfish/v1/Systems/1/LogServices/DiagnosticLog/Entries/1/attachment";

HttpReply Unauthorized() {
  return HttpReply::Json(401, RedfishSim::ErrorBody("Base.1.8.NoValidSession", "No valid session"));
}

}  // namespace

base::Result<std::unique_ptr<LenovoScenario>> LenovoScenario::Install(RedfishSim& sim, LenovoOptions o) {
  std::unique_ptr<LenovoScenario> s(new LenovoScenario());
  s->state_ = std::make_shared<State>();
  std::string dir = o.work_dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-xcc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error::New("devsim: no temporary folder");
    dir = tmpl;
    s->made_dir_ = dir;
  }
  s->archive_ = dir + "/ffdc.tzz";
  TRY(MakeTarGz(s->archive_, o.archive_size));

  sim.SetJSON("/redfish/v1", R"({"@odata.id":"/redfish/v1/","Id":"RootService","Name":"Root Service","RedfishVersion":"1.15.0",
    "Vendor":"Lenovo","Product":"ThinkSystem SR650","Systems":{"@odata.id":"/redfish/v1/Systems"},
    "Managers":{"@odata.id":"/redfish/v1/Managers"},"SessionService":{"@odata.id":"/redfish/v1/SessionService"},
    "Links":{"Sessions":{"@odata.id":"/redfish/v1/SessionService/Sessions"}},"Oem":{"Lenovo":{}}})");
  sim.SetJSON("/redfish/v1/Systems", R"({"Members":[{"@odata.id":"/redfish/v1/Systems/1"}]})");
  std::string log_services = o.route == "push" ? "" : R"(,"LogServices":{"@odata.id":"/redfish/v1/Systems/1/LogServices"})";
  sim.SetJSON("/redfish/v1/Systems/1", fmt::format(R"({{"@odata.id":"/redfish/v1/Systems/1","Id":"1",
    "Manufacturer":"Lenovo","Model":"ThinkSystem SR650 -[7X06CTO1WW]-","SerialNumber":"J30ABCDE","SKU":"7X06CTO1WW",
    "HostName":"erp01","BiosVersion":"IVE178O-3.50","PowerState":"On"{}}})",
                                                   log_services));
  sim.SetJSON("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]})");
  std::string oem = o.route == "push" ? "{}" : fmt::format(R"({{"ServiceData":{{"@odata.id":"{}"}}}})", kServiceData);
  std::string push = o.route == "push"
                         ? fmt::format(R"(,"Oem":{{"Lenovo":{{"#Manager.DownloadServiceData":{{"target":"{}/Actions/Oem/Lenovo/Manager.DownloadServiceData",
      "ExportType@Redfish.AllowableValues":["SFTP","TFTP","HTTP"]}}}}}})",
                                       kManager)
                         : "";
  sim.SetJSON(kManager, fmt::format(R"({{"@odata.id":"{0}","Id":"1","ManagerType":"BMC","Model":"Lenovo XClarity Controller",
    "FirmwareVersion":"CDI378Q 8.88","Actions":{{"#Manager.Reset":{{"target":"{0}/Actions/Manager.Reset"}}{1}}},
    "Oem":{{"Lenovo":{2}}}}})",
                                    kManager, push, oem));
  std::string export_action = o.route == "oem" ? fmt::format(
      R"("#LenovoServiceData.ExportFFDCData":{{"target":"{}/Actions/LenovoServiceData.ExportFFDCData",
        "DataCollectionType@Redfish.AllowableValues":["ProcessorDump","ServiceDataFile","BMCLogs"]}},)",
      kServiceData) : "";
  sim.SetJSON(kServiceData, fmt::format(R"({{"@odata.id":"{0}","Id":"ServiceData","Name":"Service Data","DataCollectionType":{1},
    "Actions":{{{2}"#LenovoServiceData.ExportConfiguration":{{"target":"{0}/Actions/LenovoServiceData.ExportConfiguration"}}}}}})",
                                        kServiceData, o.collection_types, export_action));
  sim.SetJSON(kDiag, fmt::format(R"({{"@odata.id":"{0}","Id":"DiagnosticLog","Name":"Diagnostic Log Service",
    "Entries":{{"@odata.id":"{0}/Entries"}},"Actions":{{"#LogService.CollectDiagnosticData":{{
      "target":"{0}/Actions/LogService.CollectDiagnosticData","DiagnosticDataType@Redfish.AllowableValues":{1}}}}}}})",
                                 kDiag, o.diagnostic_types));
  sim.SetJSON(kEntry, fmt::format(R"({{"@odata.id":"{}","Id":"1","Name":"Manager diagnostic data","EntryType":"Event",
    "DiagnosticDataType":"Manager","AdditionalDataURI":"{}","AdditionalDataSizeBytes":{}}})",
                                  kEntry, kAttachment, std::filesystem::file_size(s->archive_)));

  RedfishSim* simp = &sim;
  std::shared_ptr<State> st = s->state_;
  auto accept = [simp, st](const std::string& task) {
    return [simp, st, task](const HttpRequest& r) {
      if (!simp->Authorized(r)) return Unauthorized();
      {
        std::lock_guard lock(st->mu);
        st->last_body = r.body;
      }
      st->polls = 0;
      HttpReply reply = HttpReply::Json(202, fmt::format(R"({{"@odata.id":"{0}","Id":"{1}","TaskState":"New","PercentComplete":0}})",
                                                         task, task.substr(task.rfind('/') + 1)));
      reply.header.Set("Location", task + "/Monitor");
      return reply;
    };
  };
  sim.Route("POST", std::string(kServiceData) + "/Actions/LenovoServiceData.ExportFFDCData", accept("/redfish/v1/TaskService/Tasks/FFDC1"));
  sim.Route("POST", std::string(kDiag) + "/Actions/LogService.CollectDiagnosticData", accept("/redfish/v1/TaskService/Tasks/Diag1"));
  sim.Route("GET", "/redfish/v1/TaskService/Tasks/FFDC1", [simp, st, o](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    int polls = ++st->polls;
    if (polls <= o.steps)
      return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"/redfish/v1/TaskService/Tasks/FFDC1","Id":"FFDC1","TaskState":"Running","PercentComplete":{}}})",
                                              polls * 100 / (o.steps + 1)));
    return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"/redfish/v1/TaskService/Tasks/FFDC1","Id":"FFDC1","TaskState":"Completed",
      "TaskStatus":"OK","PercentComplete":100,"Messages":[{{"MessageId":"TaskEvent.1.0.TaskCompletedOK","Message":"The task FFDC1 has completed."}}],
      "Oem":{{"Lenovo":{{"FFDCForDownloading":{{"Path":"{}","Time":"2026-12-15 10:04:05"}}}}}}}})",
                                            kFile));
  });
  sim.Route("GET", "/redfish/v1/TaskService/Tasks/Diag1", [simp, st, o](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    int polls = ++st->polls;
    if (polls <= o.steps)
      return HttpReply::Json(200, fmt::format(R"({{"@odata.id":"/redfish/v1/TaskService/Tasks/Diag1","Id":"Diag1","TaskState":"Running","PercentComplete":{}}})",
                                              polls * 100 / (o.steps + 1)));
    std::string headers = o.entry_in_payload ? fmt::format(R"(,"Payload":{{"HttpHeaders":["Content-Type: application/json","  location :  {} "]}})", kEntry)
                                             : "";
    HttpReply done = HttpReply::Json(200, fmt::format(R"({{"@odata.id":"/redfish/v1/TaskService/Tasks/Diag1","Id":"Diag1","TaskState":"Completed",
      "TaskStatus":"OK","PercentComplete":100{}}})",
                                                      headers));
    if (!o.entry_in_payload) done.header.Set("Location", kEntry);
    return done;
  });
  std::string archive = s->archive_;
  for (const char* path : {kFile, kAttachment}) {
    sim.Route("GET", path, [simp, archive](const HttpRequest& r) {
      if (!simp->Authorized(r)) return Unauthorized();
      return HttpReply::File(archive, "application/octet-stream");
    });
  }
  return s;
}

std::string LenovoScenario::last_body() const {
  std::lock_guard lock(state_->mu);
  return state_->last_body;
}

LenovoScenario::~LenovoScenario() {
  if (!made_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made_dir_, ec);
  }
}

}  // namespace kestrov::devsim
