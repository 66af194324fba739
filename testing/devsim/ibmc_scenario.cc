#include "testing/devsim/ibmc_scenario.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/json.h"

namespace kestrov::devsim {

namespace {

constexpr const char* kManager = "/redfish/v1/Managers/1";
constexpr const char* kTask = "/redfish/v1/TaskService/Tasks/1";

HttpReply Unauthorized() {
  return HttpReply::Json(401, RedfishSim::ErrorBody("Base.1.0.NoValidSession", "There is no valid session established with the implementation."));
}

}  // namespace

base::Result<std::unique_ptr<IbmcScenario>> IbmcScenario::Install(RedfishSim& sim, IbmcOptions o) {
  std::unique_ptr<IbmcScenario> s(new IbmcScenario());
  s->state_ = std::make_shared<State>();
  std::string dir = o.work_dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-ibmc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error::New("devsim: no temporary folder");
    dir = tmpl;
    s->made_dir_ = dir;
  }
  s->archive_ = dir + "/dump_info.tar.gz";
  TRY(MakeTarGz(s->archive_, o.archive_size));
  const std::string& v = o.vendor;

  sim.SetJSON("/redfish/v1", fmt::format(R"({{"@odata.id":"/redfish/v1","Id":"RootService","Name":"Root Service",
    "RedfishVersion":"1.0.2","UUID":"877AA970-58F9-8432-E811-80345C184638",
    "Systems":{{"@odata.id":"/redfish/v1/Systems"}},"Managers":{{"@odata.id":"/redfish/v1/Managers"}},
    "SessionService":{{"@odata.id":"/redfish/v1/SessionService"}},"TaskService":{{"@odata.id":"/redfish/v1/TaskService"}},
    "Links":{{"Sessions":{{"@odata.id":"/redfish/v1/SessionService/Sessions"}}}},
    "Oem":{{"{0}":{{"ProductName":"{1}","SecurityBanner":"WARNING! This system is a restricted access system."}}}}}})",
                                         v, o.model));
  sim.SetJSON("/redfish/v1/Systems", R"({"Members@odata.count":1,"Members":[{"@odata.id":"/redfish/v1/Systems/1"}]})");
  sim.SetJSON("/redfish/v1/Systems/1", fmt::format(R"({{"@odata.id":"/redfish/v1/Systems/1","Id":"1","Name":"Computer System",
    "Manufacturer":"{0}","Model":"{1}","SerialNumber":"{2}","HostName":"app03","BiosVersion":"1.65",
    "PowerState":"On","Oem":{{"{0}":{{"ProductAlias":null}}}}}})",
                                                   v, o.model, o.serial));
  sim.SetJSON("/redfish/v1/Managers", R"({"Members@odata.count":1,"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]})");
  std::string actions = fmt::format(
      R"("#Manager.GeneralDownload":{{"target":"{0}/Actions/Oem/{1}/Manager.GeneralDownload",
        "TransferProtocol@Redfish.AllowableValues":["HTTPS","SFTP","NFS","CIFS","SCP"]}})",
      kManager, v);
  if (!o.no_dump_action) {
    actions = fmt::format(R"("#Manager.Dump":{{"target":"{0}/Actions/Oem/{1}/Manager.Dump",
        "Type@Redfish.AllowableValues":["URI"]}},)",
                          kManager, v) +
              actions;
  }
  sim.SetJSON(kManager, fmt::format(R"({{"@odata.id":"{0}","Id":"1","Name":"Manager","ManagerType":"BMC","Model":"iBMC",
    "FirmwareVersion":"3.08.00.15","Actions":{{"#Manager.Reset":{{"target":"{0}/Actions/Manager.Reset"}},
      "Oem":{{"{1}":{{{2}}}}}}},"Oem":{{"{1}":{{"BMCUpTime":"12 days 4 hours"}}}}}})",
                                    kManager, v, actions));

  RedfishSim* simp = &sim;
  std::shared_ptr<State> st = s->state_;
  auto task = [o, v](int percent, const std::string& state) {
    std::string messages = "[]";
    if (state == "Exception") {
      messages = R"([{"@odata.type":"#MessageRegistry.v1_0_0.MessageRegistry","MessageId":"iBMC.1.0.CollectingDumpInfoFailed",
        "RelatedProperties":[],"Message":"Failed to collect dump information.","MessageArgs":[],"Severity":"Critical",
        "Resolution":"Try again later."}])";
    } else if (state == "Completed") {
      messages = R"([{"@odata.type":"#MessageRegistry.v1_0_0.MessageRegistry","MessageId":"iBMC.1.0.Success",
        "RelatedProperties":[],"Message":"Successfully Completed Request","MessageArgs":[],"Severity":"OK","Resolution":"None"}])";
    }
    return fmt::format(R"({{"@odata.id":"{0}","@odata.type":"#Task.v1_0_2.Task","Id":"1","Name":"Export Dump File Task",
      "TaskState":"{1}","StartTime":"2026-12-15T10:02:11+08:00","Messages":{2},
      "Oem":{{"{3}":{{"TaskPercentage":"{4}"}}}}}})",
                       kTask, state, messages, v, percent < 0 ? std::string("null") : std::to_string(percent) + "%");
  };
  sim.Route("POST", std::string(kManager) + "/Actions/Oem/" + v + "/Manager.Dump", [simp, st, o, task](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    st->dumps++;
    auto body = base::ParseJson(r.body);
    if (!body.ok() || base::StringOr(*body, "Type") != "URI" ||
        base::StringOr(*body, "Content") != "/tmp/web/dump_info.tar.gz") {
      return HttpReply::Json(400, RedfishSim::ErrorBody("Base.1.0.PropertyValueNotInList", "The value for the property Content is not in the list of acceptable values."));
    }
    st->polls = 0;
    if (o.no_task) {
      st->dumped = true;
      return HttpReply::Json(200, R"({"error":{"code":"Base.1.0.Success","message":"Successfully Completed Request"}})");
    }
    return HttpReply::Json(202, task(0, "Running"));
  });
  sim.Route("GET", kTask, [simp, st, o, task](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    int polls = ++st->polls;
    if (polls <= o.steps) return HttpReply::Json(200, task(polls * 100 / (o.steps + 1), "Running"));
    if (o.dump_fails) return HttpReply::Json(200, task(-1, "Exception"));
    st->dumped = true;
    return HttpReply::Json(200, task(100, "Completed"));
  });
  std::string archive = s->archive_;
  sim.Route("POST", std::string(kManager) + "/Actions/Oem/" + v + "/Manager.GeneralDownload",
            [simp, st, o, archive](const HttpRequest& r) {
              if (!simp->Authorized(r)) return Unauthorized();
              st->downloads++;
              auto body = base::ParseJson(r.body);
              if (!body.ok() || base::StringOr(*body, "Path") != "/tmp/web/dump_info.tar.gz" || !st->dumped) {
                return HttpReply::Json(404, RedfishSim::ErrorBody("iBMC.1.0.FileNotExist", "The file does not exist."));
              }
              HttpReply reply = HttpReply::File(archive, "application/octet-stream", o.download_short_by);
              reply.header.Set("Content-Disposition", "attachment; filename=dump_info.tar.gz");
              return reply;
            });
  return s;
}

IbmcScenario::~IbmcScenario() {
  if (!made_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made_dir_, ec);
  }
}

}  // namespace kestrov::devsim
