#include "testing/devsim/inspur_scenario.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/ids.h"
#include "base/text.h"
#include "testing/devsim/ibmc_scenario.h"

namespace kestrov::devsim {

namespace {

HttpReply WebError(int status, const std::string& error) {
  return HttpReply::Json(status, fmt::format(R"({{"cc":{},"error":"{}"}})", status == 401 ? 7 : 1, error));
}

std::string Cookie(const HttpRequest& r) {
  std::string all = r.header.Get("Cookie");
  size_t at = all.find("QSESSIONID=");
  if (at == std::string::npos) return "";
  std::string v = all.substr(at + 11);
  return v.substr(0, v.find(';'));
}

}  // namespace

base::Result<std::unique_ptr<InspurScenario>> InspurScenario::Install(RedfishSim& sim, InspurOptions o) {
  std::unique_ptr<InspurScenario> s(new InspurScenario());
  s->state_ = std::make_shared<State>();
  s->state_->generating = o.already_running;
  std::string dir = o.work_dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-inspur-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error::New("devsim: no temporary folder");
    dir = tmpl;
    s->made_dir_ = dir;
  }
  if (o.generation == "m5") {
    s->archive_ = dir + "/onekeylog.tar";
    TRY(MakeArchive(s->archive_, ArchiveKind::kTar, "onekeylog/log/sel.log", o.archive_size));
  } else {
    s->archive_ = dir + "/onekeylog.tar.gz";
    TRY(MakeTarGz(s->archive_, o.archive_size));
  }

  if (o.redfish) {
    sim.SetJSON("/redfish/v1", R"({"@odata.id":"/redfish/v1","Id":"RootService","Name":"Root Service","RedfishVersion":"1.8.0",
      "Systems":{"@odata.id":"/redfish/v1/Systems"},"Managers":{"@odata.id":"/redfish/v1/Managers"},
      "SessionService":{"@odata.id":"/redfish/v1/SessionService"},"Links":{"Sessions":{"@odata.id":"/redfish/v1/SessionService/Sessions"}},
      "Oem":{"Public":{"ProductName":"Inspur Server"}}})");
    sim.SetJSON("/redfish/v1/Systems", R"({"Members":[{"@odata.id":"/redfish/v1/Systems/1"}]})");
    sim.SetJSON("/redfish/v1/Systems/1", fmt::format(R"({{"@odata.id":"/redfish/v1/Systems/1","Id":"1",
      "Manufacturer":"Inspur","Model":"{}","SerialNumber":"220512345","HostName":"hpc07","BiosVersion":"06.00.01","PowerState":"On"}})",
                                                     o.model));
    sim.SetJSON("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]})");
    sim.SetJSON("/redfish/v1/Managers/1", fmt::format(R"({{"@odata.id":"/redfish/v1/Managers/1","Id":"1","ManagerType":"BMC",
      "Model":"BMC","FirmwareVersion":"{}"}})",
                                                      o.firmware));
  }

  RedfishSim* simp = &sim;
  (void)simp;
  std::shared_ptr<State> st = s->state_;
  // Every call but the login needs the session cookie and its token.
  auto guarded = [st, o](std::function<HttpReply(const HttpRequest&)> handler) {
    return [st, o, handler](const HttpRequest& r) {
      std::string cookie = Cookie(r);
      {
        std::lock_guard lock(st->mu);
        auto it = st->sessions.find(cookie);
        if (it == st->sessions.end() || o.reject_csrf || r.header.Get("X-CSRFToken") != it->second)
          return WebError(401, "Invalid Authentication");
      }
      return handler(r);
    };
  };
  sim.Route("POST", "/api/session", [st, o](const HttpRequest& r) {
    st->logins++;
    if (r.header.Get("Content-Type") != "application/x-www-form-urlencoded") return WebError(400, "Invalid request");
    std::string want = "username=" + o.user + "&password=" + o.password;
    if (r.body != want) return WebError(401, "Invalid username or password");
    std::string cookie = base::RandomHex(16), token = base::RandomHex(8);
    {
      std::lock_guard lock(st->mu);
      st->sessions[cookie] = token;
    }
    HttpReply reply = HttpReply::Json(
        200, o.no_csrf ? R"({"ok":0,"privilege":4,"extendedpriv":259,"racsession_id":3})"
                       : fmt::format(R"({{"ok":0,"privilege":4,"extendedpriv":259,"racsession_id":3,"remote_addr":"127.0.0.1",)"
                                     R"("server_name":"127.0.0.1","server_addr":"127.0.0.1","HTTPSEnabled":1,"CSRFToken":"{}"}})",
                                     token));
    reply.header.Add("Set-Cookie", "QSESSIONID=" + cookie + "; path=/; secure;HttpOnly");
    reply.header.Add("Set-Cookie", "lang=zh-cn; path=/");
    return reply;
  });
  sim.Route("DELETE", "/api/session", guarded([st](const HttpRequest& r) {
              {
                std::lock_guard lock(st->mu);
                st->sessions.erase(Cookie(r));
              }
              st->logouts++;
              return HttpReply::Json(200, R"({"cc":0})");
            }));
  const std::string archive = s->archive_;
  if (o.generation == "m6") {
    sim.Route("GET", "/api/logs/onekeylog/progress", guarded([st, o](const HttpRequest&) {
                int poll = ++st->polls;  // counted from the trigger (or the first look)
                if (o.forbidden_poll && poll > 1) return WebError(403, "Insufficient privilege");
                if (!st->generating) return HttpReply::Json(200, R"({"rate":100,"status":0})");
                if (poll <= o.failing_polls) return WebError(500, "Internal error");
                int done = poll - o.failing_polls - 1;
                if (done >= o.steps) {
                  st->generating = false;
                  return HttpReply::Json(200, R"({"rate":100,"status":0})");
                }
                return HttpReply::Json(200, fmt::format(R"({{"rate":{},"status":254}})", 10 + done * 80 / o.steps));
              }));
    sim.Route("POST", "/api/logs/onekeylog/trigger", guarded([st](const HttpRequest&) {
                st->triggers++;
                st->polls = 0;
                st->generating = true;
                return HttpReply::Json(200, R"({"cc":0})");
              }));
    sim.Route("GET", "/api/logs/onekeylog/logfile", guarded([st, archive](const HttpRequest&) {
                if (st->generating) return WebError(409, "The log is being generated");
                return HttpReply::File(archive, "application/x-gzip");
              }));
  } else {
    // Older firmware knows no progress endpoint.
    sim.Route("GET", "/api/logs/onekeylog/progress",
              guarded([](const HttpRequest&) { return WebError(404, "Not Found"); }));
  }
  if (o.generation == "m5check") {
    sim.Route("GET", "/api/logs/onekeylog", guarded([](const HttpRequest&) { return WebError(404, "Not Found"); }));
    sim.Route("POST", "/api/triggeronekeylog", guarded([st](const HttpRequest&) {
                st->triggers++;
                st->polls = 0;
                return HttpReply::Json(200, R"({"cc":0})");
              }));
    sim.Route("POST", "/api/checkonekeylogexist", guarded([st, o](const HttpRequest&) {
                int poll = ++st->polls;
                if (poll < o.steps) return HttpReply::Json(200, R"({"FileExistFlag":0,"FileName":""})");
                if (o.odd_check) return HttpReply::Json(200, R"({"FileExistFlag":1,"FileName":""})");
                return HttpReply::Json(200, R"({"FileExistFlag":1,"FileName":"/onekeylog/onekeylog_20261215.tar.gz"})");
              }));
    sim.Route("GET", "/onekeylog/onekeylog_20261215.tar.gz",
              guarded([archive](const HttpRequest&) { return HttpReply::File(archive, "application/x-gzip"); }));
  } else if (o.generation == "m5") {
    sim.Route("GET", "/api/logs/onekeylog", guarded([st](const HttpRequest&) {
                st->triggers++;
                return HttpReply::Json(200, R"({"cc":0})");
              }));
    sim.Route("POST", "/api/logs/exportonekeylog", guarded([](const HttpRequest&) { return HttpReply::Json(200, R"({"cc":0})"); }));
    for (const char* path : {"/api/logs/getonekeylog", "/tmp/onekeylog.tar"}) {
      sim.Route("GET", path, guarded([archive](const HttpRequest&) { return HttpReply::File(archive, "application/x-tar"); }));
    }
  }
  return s;
}

int InspurScenario::open_web_sessions() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->sessions.size());
}

InspurScenario::~InspurScenario() {
  if (!made_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made_dir_, ec);
  }
}

}  // namespace kestrov::devsim
