#include "testing/devsim/dell_scenario.h"

#include "testing/devsim/archives.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace kestrov::devsim {

namespace {

constexpr const char* kManager = "/redfish/v1/Managers/iDRAC.Embedded.1";
constexpr const char* kService = "/redfish/v1/Managers/iDRAC.Embedded.1/Oem/Dell/DellLCService";
constexpr const char* kZip = "/redfish/v1/Dell/sacollect.zip";

HttpReply Unauthorized() {
  return HttpReply::Json(401, RedfishSim::ErrorBody("Base.1.8.NoValidSession", "No valid session"));
}

}  // namespace

base::Result<std::unique_ptr<DellScenario>> DellScenario::Install(RedfishSim& sim, DellOptions o) {
  std::unique_ptr<DellScenario> s(new DellScenario());
  s->state_ = std::make_shared<State>();
  s->state_->eula_accepted = !o.eula_pending;
  std::string dir = o.work_dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-dell-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error::New("devsim: no temporary folder");
    dir = tmpl;
    s->made_dir_ = dir;
  }
  s->zip_path_ = dir + "/sacollect.zip";
  TRY(MakeZip(s->zip_path_, o.zip_size));

  sim.SetJSON("/redfish/v1", R"({"@odata.id":"/redfish/v1","Id":"RootService","Name":"Root Service",
    "RedfishVersion":"1.17.0","Vendor":"Dell","Product":"Integrated Dell Remote Access Controller",
    "Systems":{"@odata.id":"/redfish/v1/Systems"},"Managers":{"@odata.id":"/redfish/v1/Managers"},
    "SessionService":{"@odata.id":"/redfish/v1/SessionService"},
    "Links":{"Sessions":{"@odata.id":"/redfish/v1/SessionService/Sessions"}},"Oem":{"Dell":{"ServiceTag":"ABC1234"}}})");
  sim.SetJSON("/redfish/v1/Systems", R"({"Members":[{"@odata.id":"/redfish/v1/Systems/System.Embedded.1"}]})");
  sim.SetJSON("/redfish/v1/Systems/System.Embedded.1", R"({"@odata.id":"/redfish/v1/Systems/System.Embedded.1",
    "Id":"System.Embedded.1","Manufacturer":"Dell Inc.","Model":"PowerEdge R750","SKU":"ABC1234",
    "SerialNumber":"CNIVC0012345678","HostName":"web01","BiosVersion":"1.10.2","PowerState":"On"})");
  sim.SetJSON("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/iDRAC.Embedded.1"}]})");
  sim.SetJSON(kManager, fmt::format(R"({{"@odata.id":"{}","Id":"iDRAC.Embedded.1","ManagerType":"BMC",
    "FirmwareVersion":"7.00.00.00","Links":{{"Oem":{{"Dell":{{"DellLCService":{{"@odata.id":"{}"}}}}}}}},
    "Oem":{{"Dell":{{}}}}}})", kManager, kService));
  std::string share = o.network_share_only ? R"(["NFS","CIFS"])" : R"(["Local","NFS","CIFS","HTTP","HTTPS"])";
  sim.SetJSON(kService, fmt::format(R"({{"@odata.id":"{0}","Id":"DellLCService","Actions":{{
    "#DellLCService.SupportAssistCollection":{{"target":"{0}/Actions/DellLCService.SupportAssistCollection",
      "ShareType@Redfish.AllowableValues":{1},
      "DataSelectorArrayIn@Redfish.AllowableValues":["DebugLogs","HWData","OSAppData","TTYLogs","TelemetryReports"]}},
    "#DellLCService.SupportAssistAcceptEULA":{{"target":"{0}/Actions/DellLCService.SupportAssistAcceptEULA"}},
    "#DellLCService.SupportAssistGetEULAStatus":{{"target":"{0}/Actions/DellLCService.SupportAssistGetEULAStatus"}}}}}})",
                                    kService, share));

  std::shared_ptr<State> st = s->state_;
  RedfishSim* simp = &sim;
  sim.Route("POST", std::string(kService) + "/Actions/DellLCService.SupportAssistAcceptEULA",
            [st, simp](const HttpRequest& r) {
              if (!simp->Authorized(r)) return Unauthorized();
              st->eula_posts++;
              st->eula_accepted = true;
              return HttpReply::Json(200, R"({"@Message.ExtendedInfo":[{"MessageId":"IDRAC.2.8.SRV074","Message":"The SupportAssist End User License Agreement (EULA) is accepted."}]})");
            });
  sim.Route("POST", std::string(kService) + "/Actions/DellLCService.SupportAssistCollection",
            [st, simp, o](const HttpRequest& r) {
              if (!simp->Authorized(r)) return Unauthorized();
              st->collection_posts++;
              if (!st->eula_accepted) {
                return HttpReply::Json(400, R"({"error":{"code":"Base.1.12.GeneralError","message":"A general error has occurred. See ExtendedInfo for more information",
                  "@Message.ExtendedInfo":[{"MessageId":"IDRAC.2.8.SRV085","Message":"The SupportAssist End User License Agreement (EULA) is not accepted.","Severity":"Warning"}]}})");
              }
              std::string id = fmt::format("JID_{:012}", ++st->jobs);
              HttpReply reply;
              reply.status = 202;
              reply.header.Set("Location", o.jid_location ? std::string(kManager) + "/Jobs/" + id
                                                          : "/redfish/v1/TaskService/Tasks/" + id);
              return reply;
            });
  auto job_handler = [st, simp, o](bool task_service) {
    return [st, simp, o, task_service](const HttpRequest& r) {
      if (!simp->Authorized(r)) return Unauthorized();
      std::string id = r.path.substr(r.path.find_last_of('/') + 1);
      int polls;
      {
        std::lock_guard lock(st->mu);
        polls = ++st->polls[id];
      }
      // The task service answers the download location once the job is done.
      bool lookup = o.jid_location && task_service;
      if (!lookup && polls <= o.steps) {
        HttpReply running = HttpReply::Json(202, fmt::format(
            R"({{"@odata.id":"{}","Id":"{}","JobState":"Running","PercentComplete":{},"Messages":[{{"Message":"Job in progress: collecting {}"}}]}})",
            r.path, id, polls * 100 / (o.steps + 1), polls == 1 ? "hardware data" : "logs"));
        running.header.Set("Retry-After", "1");
        return running;
      }
      std::string state = o.completed_with_errors ? "CompletedWithErrors" : "Completed";
      HttpReply done = HttpReply::Json(200, fmt::format(
          R"({{"@odata.id":"{}","Id":"{}","JobState":"{}","PercentComplete":100,"Messages":[{{"Message":"{}"}}]}})",
          r.path, id, state, o.completed_with_errors ? "Some data could not be collected: OSAppData" : "The SupportAssist Collection operation is completed successfully."));
      if (!o.jid_location || lookup) done.header.Set("Location", kZip);
      return done;
    };
  };
  sim.RoutePrefix("GET", "/redfish/v1/TaskService/Tasks/JID_", job_handler(true));
  sim.RoutePrefix("GET", std::string(kManager) + "/Jobs/JID_", job_handler(false));
  std::string zip = s->zip_path_;
  sim.Route("GET", kZip, [simp, zip](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    HttpReply reply;
    reply.header.Set("Content-Type", "application/zip");
    reply.header.Set("Content-Disposition", "attachment; filename=sacollect.zip");
    auto size = std::filesystem::file_size(zip);
    reply.declared_length = size;
    reply.stream = [zip](const std::function<bool(std::string_view)>& write) {
      std::ifstream in(zip, std::ios::binary);
      std::vector<char> buf(1 << 18);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() <= 0 || !write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
      }
    };
    return reply;
  });
  return s;
}

DellScenario::~DellScenario() {
  if (!made_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made_dir_, ec);
  }
}

}  // namespace kestrov::devsim
