/*
 * Builds a room of simulated devices from RoomOptions and writes the table that lists them. Start
 * checks the options, then walks the device numbers: it takes a kind from RoomKinds, deals out
 * faults at a fixed interval, and starts a switch server or a BMC simulator with a scenario
 * installed. Unreachable devices get their addresses after that loop, and the table files come
 * last because they need the addresses complete. Room owns the running servers, so the devices
 * answer as long as it lives.
 */
#include "testing/devsim/room.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/fs.h"
#include "base/io.h"
#include "inventory/tableio.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/hpe_scenario.h"
#include "testing/devsim/ibmc_scenario.h"
#include "testing/devsim/inspur_scenario.h"
#include "testing/devsim/lenovo_scenario.h"
#include "testing/devsim/recorded_scenario.h"
#include "testing/listener.h"
#include "xlsx/xlsx.h"

namespace kestrov::devsim {

namespace {

// The faults in the order Start deals them out. Start and FaultText compare against these exact
// strings, so a new name needs handling in both.
const std::vector<std::string>& Faults() {
  static const std::vector<std::string> f = {"wrong-password", "unreachable", "task-fails", "download-cut", "hang"};
  return f;
}

// The brand column by device kind. Start looks kinds up with at(), which throws for a missing key,
// so a kind added to RoomKinds needs an entry here too.
const std::map<std::string, std::string>& Vendors() {
  static const std::map<std::string, std::string> v = {
      {"dell", "Dell"},       {"hpe", "HPE"},       {"huawei", "Huawei"},  {"xfusion", "xFusion"},
      {"inspur-m6", "Inspur"}, {"inspur-m5check", "Inspur"}, {"lenovo", "Lenovo"}, {"gigabyte", ""},
      {"ios", "Cisco"},       {"iosxe", "Cisco"},   {"nxos", "Cisco"},     {"asa", "Cisco"},
      {"vrp", "Huawei"},      {"comware", "H3C"},
  };
  return v;
}


std::string FaultText(const std::string& fault) {
  if (fault == "wrong-password") return "模拟故障：表里的密码不对";
  if (fault == "unreachable") return "模拟故障：地址不通";
  if (fault == "task-fails") return "模拟故障：设备端任务失败";
  if (fault == "download-cut") return "模拟故障：下载中途断开";
  if (fault == "hang") return "模拟故障：任务一直不结束";
  return "";
}

}  // namespace

// Fourteen of the twenty places are servers and six are switches. A repeated name makes a kind
// more common: "dell" stands three times, so a full round has three before faults change any kind.
const std::vector<std::string>& RoomKinds() {
  static const std::vector<std::string> k = {
      "dell", "hpe", "huawei", "xfusion", "inspur-m6", "lenovo", "gigabyte", "dell", "hpe", "huawei",
      "inspur-m5check", "lenovo", "dell", "gigabyte", "ios", "iosxe", "nxos", "asa", "vrp", "comware",
  };
  return k;
}

base::Result<std::unique_ptr<Room>> Room::Start(const RoomOptions& o) {
  if (o.devices < 1 || o.devices > 500) return base::Error::New("--devices 应在 1 到 500 之间");
  if (o.time_scale <= 0 || o.time_scale > 100) return base::Error::New("--time-scale 应大于 0、不超过 100");
  if (o.fault_share < 0 || o.fault_share > 1) return base::Error::New("--fault-share 应在 0 到 1 之间");
  std::unique_ptr<Room> room(new Room());
  room->o_ = o;
  // At least one step, so that a small scale still leaves a job to run: a scale of 1 gives 3
  // steps, 0.1 rounds to 0 and becomes 1.
  const int steps = std::max(1, static_cast<int>(std::lround(3 * o.time_scale)));
  const auto latency = std::chrono::milliseconds(static_cast<int>(std::lround(o.latency_ms * o.time_scale)));
  // The share becomes a whole interval: 0.1 makes one device in 10 faulty, 0.3 rounds 3.33 to one
  // in 3. Zero means no faults, and is tested before the modulo below could divide by it.
  const int every = o.fault_share > 0 ? std::max(1, static_cast<int>(std::lround(1 / o.fault_share))) : 0;
  std::vector<size_t> unreachable;

  const int mix = static_cast<int>(RoomKinds().size());
  size_t faulty = 0;
  // With 20 places in the mix and an interval of 10, round 0 makes devices 9 and 19 faulty, round
  // 1 devices 20 and 30, round 2 devices 41 and 51.
  for (int i = 0; i < o.devices; ++i) {
    RoomDevice d;
    d.kind = RoomKinds()[static_cast<size_t>(i % mix)];
    // One device in `every` is faulty, at a place in the mix that moves on
    // with each round of it, so that no kind is always the faulty one.
    if (every > 0 && i % every == (every - 1 + i / mix) % every) d.fault = Faults()[faulty++ % Faults().size()];
    // Faults of the device's own job take the kinds that have them.
    if (d.fault == "task-fails" || d.fault == "download-cut") d.kind = d.fault == "task-fails" ? "huawei" : "xfusion";
    if (d.fault == "hang") d.kind = "dell";
    d.vendor = Vendors().at(d.kind);
    // The first "gigabyte" place of a round, index 6, so devices 6, 26, 46 and so on, unless a
    // fault fell on them.
    d.unhealthy = d.fault.empty() && d.kind == "gigabyte" &&
                  std::find(RoomKinds().begin(), RoomKinds().end(), "gigabyte") - RoomKinds().begin() == i % mix;
    const bool network = std::find(SwitchVendors().begin(), SwitchVendors().end(), d.kind) != SwitchVendors().end();
    d.type = network ? "network" : "server";
    // The simulator gets the changed password while Table prints the one from the options, so a
    // login from the table fails.
    const std::string password = d.fault == "wrong-password" ? o.password + "-changed" : o.password;
    if (d.fault == "unreachable") {
      // The size before the push is this device's index.
      unreachable.push_back(room->devices_.size());
      room->devices_.push_back(std::move(d));
      continue;
    }
    if (network) {
      SwitchOptions so{.vendor = d.kind, .user = o.user, .password = password, .enable = "", .privileged = true,
                       .diag_bytes = o.package_bytes};
      auto sw = SwitchServer::Start(so, 0);
      if (!sw.ok()) return sw.error();
      d.address = (*sw)->address();
      room->switches_.push_back(std::move(*sw));
      room->devices_.push_back(std::move(d));
      continue;
    }
    RedfishOptions ro{.user = o.user, .password = password};
    ro.latency = latency;
    if (d.kind == "gigabyte") ro.mockup_dir = RecordedScenario::Tree();
    auto sim = RedfishSim::Start(ro);
    if (!sim.ok()) return sim.error();
    RedfishSim& r = **sim;
    // The scenarios have unrelated types. A shared pointer to void made from a typed owner still
    // deletes with that type, so one vector can keep them all alive.
    auto keep = [](auto result) -> base::Result<std::shared_ptr<void>> {
      if (!result.ok()) return result.error();
      return std::shared_ptr<void>(std::move(*result));
    };
    // Starts as an error, so that a kind with no branch below stops Start instead of running
    // without a scenario.
    base::Result<std::shared_ptr<void>> installed = base::Error::New("unknown kind " + d.kind);
    if (d.kind == "dell")
      installed = keep(DellScenario::Install(r, {.zip_size = o.package_bytes, .steps = d.fault == "hang" ? 1000000 : steps}));
    if (d.kind == "hpe") installed = keep(HpeScenario::Install(r, {.serial = fmt::format("CZJ{:07}", i)}));
    if (d.kind == "huawei" || d.kind == "xfusion")
      installed = keep(IbmcScenario::Install(r, {.vendor = d.kind == "xfusion" ? "xFusion" : "Huawei",
                                                 .serial = fmt::format("2102311TYBN0K{:07}", i),
                                                 .archive_size = o.package_bytes,
                                                 .steps = steps,
                                                 .dump_fails = d.fault == "task-fails",
                                                 .download_short_by = d.fault == "download-cut" ? 4096u : 0u}));
    if (d.kind.starts_with("inspur-")) {
      std::string g = d.kind.substr(7);
      installed = keep(InspurScenario::Install(r, {.generation = g,
                                                   .model = g == "m6" ? "NF5280M6" : "NF5280M5",
                                                   .firmware = "4.36.2",
                                                   .user = o.user,
                                                   .password = password,
                                                   .steps = steps,
                                                   .archive_size = o.package_bytes}));
    }
    if (d.kind == "lenovo") installed = keep(LenovoScenario::Install(r, {.archive_size = o.package_bytes, .steps = steps}));
    if (d.kind == "gigabyte")
      installed = keep(RecordedScenario::Install(
          r, {.page_size = 4, .health_faults = d.unhealthy, .archive_size = o.package_bytes, .steps = steps}));
    if (!installed.ok()) return installed.error();
    d.address = fmt::format("127.0.0.1:{}", r.server().port());
    room->scenarios_.push_back(std::move(*installed));
    room->sims_.push_back(std::move(*sim));
    room->devices_.push_back(std::move(d));
  }
  // Closed ports last, so that no simulator above takes one of them.
  for (size_t k : unreachable) {
    room->devices_[k].address = fmt::format("127.0.0.1:{}", testing::FreePort());
  }

  if (!o.table_dir.empty()) {
    TRY(base::MkdirAll(o.table_dir, 0755));
    const auto grid = room->Table();
    base::StringWriter csv;
    TRY(inventory::WriteCSV(csv, grid));
    TRY(base::WriteFileMode(base::JoinPath(o.table_dir, "room.csv"), csv.str(), 0644));
    base::StringWriter book;
    TRY(xlsx::Write(book, "设备", grid));
    TRY(base::WriteFileMode(base::JoinPath(o.table_dir, "room.xlsx"), book.str(), 0644));
  }
  return room;
}

Room::~Room() {
  // Stopped before the members go: they are destroyed in reverse order, scenarios_ before sims_,
  // and a running server could still call into a scenario that is gone.
  for (auto& s : sims_) s->server().Stop();
}

std::vector<std::vector<std::string>> Room::Table() const {
  std::vector<std::vector<std::string>> grid = {
      {"客户名称", "设备类型", "品牌", "管理口IP", "管理口账号", "管理口密码", "位置", "备注"}};
  for (size_t i = 0; i < devices_.size(); ++i) {
    const RoomDevice& d = devices_[i];
    // Twenty devices to a cabinet, two units apart: device 45 stands in cabinet A03 at U11. The
    // letter changes after 400 devices but the number runs on, so device 400 is in B21.
    grid.push_back({o_.customer, d.type == "network" ? "网络" : "服务器", d.vendor, d.address, o_.user, o_.password,
                    fmt::format("机柜 {}{:02} U{:02}", static_cast<char>('A' + (i / 400) % 26), i / 20 + 1, i % 20 * 2 + 1),
                    d.unhealthy ? std::string("模拟硬件故障：一块硬盘坏了、一个电源断电、内存错误未解决（收集正常，见巡检报告）")
                                : FaultText(d.fault)});
  }
  return grid;
}

std::string Room::Mix() const {
  std::map<std::string, int> n;
  int faults = 0;
  for (const auto& d : devices_) {
    ++n[d.kind];
    faults += d.fault.empty() ? 0 : 1;
  }
  std::vector<std::string> parts;
  // Goes by RoomKinds for a stable order and erases a kind once printed, because the list names
  // some kinds more than once.
  for (const std::string& k : RoomKinds())
    if (n.contains(k)) parts.push_back(fmt::format("{} {}", k, n[k])), n.erase(k);
  return fmt::format("{}；其中 {} 台有模拟故障", fmt::join(parts, "、"), faults);
}

}  // namespace kestrov::devsim
