#include "testing/devsim/hpe_scenario.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>

#include "base/json.h"
#include "base/text.h"

namespace kestrov::devsim {

namespace {

constexpr const char* kManager = "/redfish/v1/Managers/1/";
constexpr const char* kSystem = "/redfish/v1/Systems/1/";
constexpr const char* kAhs = "/redfish/v1/Managers/1/ActiveHealthSystem/";

std::vector<std::string_view> Parts(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find('&', from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

HttpReply Unauthorized() {
  return HttpReply::Json(401, RedfishSim::ErrorBody("Base.1.4.NoValidSession", "No valid session"));
}

// Days since the epoch of a local YYYY-MM-DD, or nothing.
std::optional<long> DayNumber(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() < 10 || std::sscanf(std::string(text.substr(0, 10)).c_str(), "%d-%d-%d", &y, &m, &d) != 3)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<long>(std::mktime(&tm) / 86400);
}

std::string Today(int offset_days = 0) {
  std::time_t t = std::time(nullptr) + offset_days * 86400L;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// One IML or IEL entry as iLO 5 shows it.
std::string Entry(const std::string& entries, const std::string& log, int i) {
  bool iml = log == "IML";
  return fmt::format(
      R"({{"@odata.id":"{0}{1}/","@odata.type":"#LogEntry.v1_11_0.LogEntry","Id":"{1}","Created":"2026-12-{2:02}T0{3}:1{4}:00Z",)"
      R"("EntryType":"Oem","Message":"{5}","Name":"{6}","Severity":"{7}","OemRecordFormat":"Hpe-{8}",)"
      R"("Oem":{{"Hpe":{{"@odata.type":"#HpeLogEntry.v2_4_0.HpeLogEntry","Class":{9},"Code":{10},"Count":1,)"
      R"("EventNumber":{11},"Updated":"2026-12-{2:02}T0{3}:1{4}:00Z"}}}}}})",
      entries, i, 1 + i % 14, i % 10, i % 10,
      iml ? (i % 7 == 0 ? "POST Error: 1792-Slot X Drive Array - Valid Data Found in Write-Back Cache"
                        : "Server Power Restored.")
          : (i % 5 == 0 ? "Browser login: Administrator - 10.0.0.8(DNS name not found)." : "Server power restored."),
      iml ? "Integrated Management Log" : "iLO Event Log", i % 7 == 0 ? "Critical" : "OK", log, iml ? 10 : 32,
      100 + i % 50, 1000 + i);
}

}  // namespace

base::Result<std::unique_ptr<HpeScenario>> HpeScenario::Install(RedfishSim& sim, HpeOptions o) {
  std::unique_ptr<HpeScenario> s(new HpeScenario());
  s->state_ = std::make_shared<State>();
  if (o.ahs_start.empty()) o.ahs_start = Today(-365);
  if (o.ahs_end.empty()) o.ahs_end = Today();

  sim.SetJSON("/redfish/v1/", R"({"@odata.id":"/redfish/v1/","@odata.type":"#ServiceRoot.v1_13_0.ServiceRoot",
    "Id":"RootService","Name":"HPE RESTful Root Service","Product":"ProLiant DL380 Gen10","RedfishVersion":"1.13.0",
    "Vendor":"HPE","Systems":{"@odata.id":"/redfish/v1/Systems/"},"Managers":{"@odata.id":"/redfish/v1/Managers/"},
    "SessionService":{"@odata.id":"/redfish/v1/SessionService/"},
    "Links":{"Sessions":{"@odata.id":"/redfish/v1/SessionService/Sessions/"}},
    "Oem":{"Hpe":{"Manager":[{"ManagerType":"iLO 5","ManagerFirmwareVersion":"2.72"}]}}})");
  sim.SetJSON("/redfish/v1/Systems/", R"({"@odata.id":"/redfish/v1/Systems/","Members":[{"@odata.id":"/redfish/v1/Systems/1/"}],"Members@odata.count":1})");
  sim.SetJSON(kSystem, fmt::format(R"({{"@odata.id":"{0}","Id":"1","Manufacturer":"HPE","Model":"{1}","SKU":"868703-B21",
    "SerialNumber":"{2}","HostName":"db02","BiosVersion":"U30 v2.80 10/11/2023","PowerState":"On",
    "LogServices":{{"@odata.id":"{0}LogServices/"}}}})",
                                   kSystem, o.model, o.serial));
  sim.SetJSON("/redfish/v1/Managers/", R"({"@odata.id":"/redfish/v1/Managers/","Members":[{"@odata.id":"/redfish/v1/Managers/1/"}],"Members@odata.count":1})");
  sim.SetJSON(kManager, fmt::format(R"({{"@odata.id":"{0}","Id":"1","ManagerType":"BMC","Model":"{1}",
    "FirmwareVersion":"iLO 5 v2.72","LogServices":{{"@odata.id":"{0}LogServices/"}},
    "Oem":{{"Hpe":{{"@odata.type":"#HpeiLO.v2_8_0.HpeiLO","Links":{{"ActiveHealthSystem":{{"@odata.id":"{2}"}},
      "DateTime":{{"@odata.id":"{0}DateTime/"}}}}}}}}}})",
                                    kManager, o.ilo_model, kAhs));
  std::string links;
  if (!o.ahs_disabled) {
    std::string file = fmt::format("/ahsdata/HPE_{}_{}.ahs", o.serial, base::ReplaceAll(Today(), "-", ""));
    links = fmt::format(R"("AHSLocation":{{"extref":"{}?downloadAll=1"}})", file);
    if (o.recent_week) links += fmt::format(R"(,"RecentWeek":{{"extref":"{}?days=7"}})", file);
  }
  sim.SetJSON(kAhs, fmt::format(R"({{"@odata.id":"{0}","@odata.type":"#HpeiLOActiveHealthSystem.v2_5_0.HpeiLOActiveHealthSystem",
    "Id":"ActiveHealthSystem","Name":"Active Health System","AHSEnabled":{1},
    "AHSFileStart":"{2}T03:12:40Z","AHSFileEnd":"{3}T07:45:03Z","Links":{{{4}}},"Status":{{"State":"{5}"}},
    "Actions":{{"#HpeiLOActiveHealthSystem.ClearLog":{{"target":"{0}Actions/HpeiLOActiveHealthSystem.ClearLog/"}}}}}})",
                                kAhs, o.ahs_disabled ? "false" : "true", o.ahs_start, o.ahs_end, links, o.state));

  RedfishSim* simp = &sim;
  std::shared_ptr<State> st = s->state_;
  const long held_from = *DayNumber(o.ahs_start), held_to = *DayNumber(o.ahs_end);
  sim.RoutePrefix("GET", "/ahsdata/", [simp, st, o, held_from, held_to](const HttpRequest& r) {
    if (!simp->Authorized(r)) return Unauthorized();
    {
      std::lock_guard lock(st->mu);
      st->queries.push_back(r.query);
    }
    std::optional<long> from, to;
    for (std::string_view part : Parts(r.query)) {
      if (part.starts_with("from=")) from = DayNumber(part.substr(5));
      if (part.starts_with("to=")) to = DayNumber(part.substr(3));
      if (part.starts_with("days=")) {
        long days = std::atol(std::string(part.substr(5)).c_str());
        to = *DayNumber(Today());
        from = *to - days + 1;
      }
      if (part == "downloadAll=1") {
        from = held_from;
        to = held_to;
      }
    }
    if (!from || !to)
      return HttpReply::Json(400, RedfishSim::ErrorBody("Base.1.4.QueryParameterValueFormatError", "bad range"));
    long days = std::max(0L, std::min(*to, held_to) - std::max(*from, held_from) + 1);
    size_t size = 512 + static_cast<size_t>(days) * o.bytes_per_day;
    HttpReply reply;
    reply.header.Set("Content-Type", "application/octet-stream");
    reply.declared_length = size;
    reply.stream = [size](const std::function<bool(std::string_view)>& write) {
      std::string block(65536, '\0');
      uint64_t x = 0x9E3779B97F4A7C15ull;
      size_t left = size;
      bool first = true;
      while (left > 0) {
        for (size_t i = 0; i < block.size(); i += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          std::memcpy(block.data() + i, &x, 8);
        }
        if (first) block.replace(0, 4, "ABJR");
        first = false;
        size_t n = std::min(left, block.size());
        if (!write(std::string_view(block.data(), n))) return;
        left -= n;
      }
    };
    return reply;
  });

  for (const auto& [log, owner, count] :
       {std::tuple{std::string("IML"), std::string(kSystem), o.iml_entries},
        std::tuple{std::string("IEL"), std::string(kManager), o.iel_entries}}) {
    const std::string services = owner + "LogServices/";
    const std::string service = services + log + "/";
    const std::string entries = service + "Entries/";
    sim.SetJSON(service, fmt::format(R"({{"@odata.id":"{0}","Id":"{1}","Name":"{1}","OverWritePolicy":"WrapsWhenFull",
      "Entries":{{"@odata.id":"{2}"}},"Actions":{{"#LogService.ClearLog":{{"target":"{0}Actions/LogService.ClearLog/"}}}}}})",
                                     service, log, entries));
    // The entries answer only in their slashed form, as a real iLO does.
    sim.Route("GET", entries, [simp, o, entries, log, count](const HttpRequest& r) {
      if (!simp->Authorized(r)) return Unauthorized();
      bool expand = !o.expand_ignored && r.query.find("$expand=.") != std::string::npos;
      int page = 1;
      for (std::string_view part : Parts(r.query))
        if (part.starts_with("page=")) page = std::max(1, std::atoi(std::string(part.substr(5)).c_str()));
      base::Json members = base::Json::array();
      int first = (page - 1) * o.page_size;
      for (int i = first; i < std::min(count, first + o.page_size); ++i) {
        members.push_back(expand ? base::Json::parse(Entry(entries, log, i + 1))
                                 : base::Json{{"@odata.id", fmt::format("{}{}/", entries, i + 1)}});
      }
      base::Json doc{{"@odata.id", entries},
                     {"@odata.type", "#LogEntryCollection.LogEntryCollection"},
                     {"Name", log + " Entries"},
                     {"Members@odata.count", count},
                     {"Members", members}};
      if (first + o.page_size < count) doc["Members@odata.nextLink"] = fmt::format("{}?page={}", entries, page + 1);
      return HttpReply::Json(200, base::Marshal(doc));
    });
  }
  return s;
}

std::vector<std::string> HpeScenario::ahs_queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

}  // namespace kestrov::devsim
