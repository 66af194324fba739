// A whole server room in one process: simulated BMCs of every server brand
// and switches of every family, each on a port of its own on 127.0.0.1, a
// share of them faulty as real rooms are, and the device table that lists
// them written as CSV and XLSX for import.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/devsim/switch_sim.h"

namespace kestrov::devsim {

struct RoomOptions {
  int devices = 300;
  // Scales the device's own pace: request latency and how long a job runs.
  double time_scale = 1.0;
  // Of the devices, this share is faulty; the faults take turns: a wrong
  // password, an unreachable address, a task that fails, a download cut
  // off, a device that never finishes.
  double fault_share = 0.1;
  int latency_ms = 50;  // per request, before scaling
  std::string user = "admin";
  std::string password = "KestrovanDemo1";
  std::string customer = "演示医院";
  size_t package_bytes = 256 << 10;
  std::string table_dir;  // room.csv and room.xlsx; none when empty
};

struct RoomDevice {
  std::string kind;   // "dell", "vrp", …
  std::string type;   // "server" or "network"
  std::string vendor; // as the table gives it ("" for auto-detection)
  std::string address;
  std::string fault;  // "" or one of the faults above
  // Collected fine, but with hardware faults for the health report (the
  // first recorded AMI board of each round of the mix).
  bool unhealthy = false;
};

class Room {
 public:
  static base::Result<std::unique_ptr<Room>> Start(const RoomOptions& options);
  ~Room();
  const std::vector<RoomDevice>& devices() const { return devices_; }
  // The table as rows, header first.
  std::vector<std::vector<std::string>> Table() const;
  // "dell 42, hpe 42, …": the mix.
  std::string Mix() const;

 private:
  Room() = default;
  RoomOptions o_;
  std::vector<RoomDevice> devices_;
  std::vector<std::unique_ptr<RedfishSim>> sims_;
  std::vector<std::shared_ptr<void>> scenarios_;
  std::vector<std::unique_ptr<SwitchServer>> switches_;
};

// The kinds in the order they repeat through the room: servers of every
// brand, then switches and firewalls of every family.
const std::vector<std::string>& RoomKinds();

}  // namespace kestrov::devsim
