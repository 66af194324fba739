// The collection task queue: one task per device, at most the configured
// number of collections at once in order of arrival, a time limit each,
// cancellation of one or all, an event for every change, and the outcome
// written back into the device library.
//
// Locking: mu_ guards the task list, the queue, the running count and the
// busy map. The device library is called under mu_ only by StartCollect
// (mu_ first, the library's mutex second, never the other way round).
// Publishing takes pub_mu_ around "copy under mu_, then publish", so the
// events of one task leave in the order its changes happened; pub_mu_ is
// always taken before mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "appdata/appdata.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "collect/collect.h"
#include "drivers/drivers.h"
#include "http/http.h"
#include "inventory/store.h"

namespace kestrov::tasks {

using base::SysTime;

// What a successful collection produced.
struct Result {
  std::string dir;
  std::string path;
  std::string file;
  int64_t size = 0;
  std::string sha256;
  std::string log_type;

  base::OrderedJson ToJson() const;
};

// The public form of a task, sent in events and API answers.
struct Task {
  std::string id;
  std::string batch_id;
  std::string device_id;
  std::string customer;
  std::string mgmt_ip;
  std::string vendor, model, serial;
  std::string state;  // "queued", "running", "done", "failed", "canceled"
  std::string stage;
  int stage_index = 0;
  int percent = -1;
  std::string message;
  SysTime created_at{};
  std::optional<SysTime> started_at;
  std::optional<SysTime> finished_at;
  std::string kind, hint, error;
  std::optional<tasks::Result> result;
  bool has_record = false;

  bool Active() const { return state == "queued" || state == "running"; }
  base::OrderedJson ToJson() const;
};

// A device that was not queued, and why.
struct Skip {
  std::string device_id;
  std::string label;
  std::string reason;

  base::OrderedJson ToJson() const;
};

// The diagnostic record of one collection, ready to be offered as a file.
struct DiagRecord {
  enum class Kind { kHTTP, kSSH, kNet };
  Kind kind = Kind::kHTTP;
  std::string json;  // indented by two spaces, with a final line feed
};
using RecordFunc = std::function<std::optional<DiagRecord>()>;

using PublishFunc = std::function<void(std::string_view name, const base::OrderedJson& value)>;
using CollectFunc =
    std::function<base::Result<collect::Result>(const base::Context&, const drivers::Request&)>;
using IdentifyFunc =
    std::function<base::Result<drivers::Identity>(const base::Context&, const drivers::Request&)>;
// Reach state and message.
using Reach = std::pair<std::string, std::string>;
using CheckFunc = std::function<Reach(const base::Context&, const std::string& address,
                                      std::shared_ptr<http::Transport> client)>;
using CheckSSHFunc = std::function<Reach(const base::Context&, const std::string& address)>;
using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

struct Options {
  inventory::Store* devices = nullptr;          // required; must outlive the manager
  std::function<appdata::Settings()> settings;  // required
  PublishFunc publish;                          // empty: events are dropped
  base::Logger* logger = nullptr;               // empty: base::DefaultLogger()
  CollectFunc collect;                          // empty: drivers::Collect
  IdentifyFunc identify;                        // empty: drivers::Identify
  CheckFunc check;                              // reachability probes, used by checks
  CheckSSHFunc check_ssh;
  SleepFunc sleep;  // handed to drivers; empty: their own
  // The length of one minute of the per-device time limit. Tests shorten it.
  base::Duration timeout_unit = std::chrono::minutes(1);
};

class Manager {
 public:
  explicit Manager(Options options);
  // Shuts down (without waiting) if Shutdown was not called, then waits for
  // every worker thread: nothing it started outlives it.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Started {
    std::string batch_id;
    std::vector<Task> tasks;
    std::vector<Skip> skips;
  };
  Started StartCollect(const std::vector<std::string>& device_ids);

  // Copies of all kept tasks, newest first.
  std::vector<Task> Tasks() const;
  // True while a collection runs or waits.
  bool Busy() const;
  // "任务不存在" for an unknown ID; a finished task is left alone.
  base::Error Cancel(const std::string& id);
  void CancelAll();
  void ClearFinished();

  struct Recorded {
    DiagRecord record;
    Task task;
  };
  base::Result<Recorded> Record(const std::string& id) const;

  // Starts a reachability check of each device that is neither checked,
  // identified nor collected at the moment; at most kCheckSlots run at
  // once in the whole manager. Returns the number started.
  int Check(const std::vector<std::string>& device_ids);

  struct Identifying {
    int started = 0;
    std::vector<Skip> skips;
  };
  // Logs in to each device with its stored account and writes what it
  // learns into the library; at most kIdentifySlots at once per call.
  Identifying Identify(const std::vector<std::string>& device_ids);

  // Cancels what waits and what runs, stops the queue, and waits for the
  // worker threads at most grace.
  void Shutdown(base::Duration grace);

  static constexpr int kCheckSlots = 16;
  static constexpr int kIdentifySlots = 4;

 private:
  // A finished task's record, deflated: a server's record is mostly
  // repeated JSON and several hundred of them stay for the task list.
  struct StoredRecord {
    DiagRecord::Kind kind = DiagRecord::Kind::kHTTP;
    size_t size = 0;
    std::string deflated;
  };
  struct Item {
    Task t;
    base::CancelFunc cancel;  // set while running
    std::optional<StoredRecord> record;
  };
  struct Outcome {
    base::Result<collect::Result> result = base::Error::New("未收集");
    RecordFunc record;
  };

  SysTime Now() const { return std::chrono::system_clock::now(); }
  base::Logger& log() const { return *options_.logger; }
  void publish(std::string_view name, const base::OrderedJson& value);
  void publishTask(const Task& t) { publish("task", t.ToJson()); }
  void publishDevice(const inventory::Device& d) { publish("device", d.ToJson()); }

  Item* findLocked(const std::string& id);
  const Item* findLocked(const std::string& id) const;
  bool activeForDeviceLocked(const std::string& device_id) const;
  std::optional<Skip> skipReasonLocked(const std::string& id, base::Result<inventory::Access>& access);
  void trimLocked();
  void finishLocked(Task& t, const base::Error& err);

  // Starts a thread counted in the worker group that Shutdown waits for;
  // every background job of the manager (collections, checks) uses it.
  void spawnLocked(std::function<void()> fn);
  void reapLocked();
  void pump();
  void run(const std::string& id, const base::Context& task_ctx);
  Outcome collectTask(const base::Context& ctx, const Task& t, const appdata::Settings& settings);
  Outcome collectServer(const base::Context& ctx, const Task& t, const inventory::Access& access,
                        const appdata::Settings& settings);
  Outcome collectNetwork(const base::Context& ctx, const Task& t, const inventory::Access& access,
                         const appdata::Settings& settings);
  Outcome collectStorage(const base::Context& ctx, const Task& t, const inventory::Access& access,
                         const appdata::Settings& settings);
  Outcome collectSSH(const base::Context& ctx, const Task& t, const inventory::Access& access,
                     const appdata::Settings& settings, std::string type,
                     std::shared_ptr<netdev::Recorder> net_recorder = nullptr,
                     std::shared_ptr<sshx::Recorder> ssh_recorder = nullptr);
  static collect::Store storeFor(const Task& t, const inventory::Access& access,
                                 const appdata::Settings& settings);
  void progress(const std::string& id, const collect::Event& e);
  void checkOne(const std::string& id);
  void identifyOne(const inventory::Access& access);
  // Changes a device's status and announces the device when it changed.
  void setStatus(const std::string& id, const std::function<void(inventory::Status&)>& mutate);
  void announce(const std::optional<inventory::Device>& device);
  void writeBack(const Task& t, const std::optional<collect::Result>& result);

  Options options_;
  base::Context ctx_;
  base::CancelFunc stop_;

  std::mutex pub_mu_;  // taken before mu_
  mutable std::mutex mu_;
  std::condition_variable workers_cv_;
  // Guarded by mu_.
  std::vector<std::unique_ptr<Item>> tasks_;  // creation order
  std::vector<std::string> queue_;            // task IDs waiting, in order
  int running_ = 0;
  std::map<std::string, std::string> busy_;  // device ID → "check" or "identify"
  std::counting_semaphore<kCheckSlots> checks_{kCheckSlots};
  bool shut_ = false;
  int workers_ = 0;  // the wait group
  uint64_t next_worker_ = 0;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<std::jthread> finished_threads_;
};

std::unique_ptr<Manager> New(Options options);

// Whether a server's management address answers and serves Redfish:
// ("unreachable" | "reachable" | "service", explanation).
Reach checkReach(const base::Context& ctx, const std::string& address, std::shared_ptr<http::Transport> client);
// Whether an SSH server answers on the address (port 22 unless given).
Reach checkSSH(const base::Context& ctx, const std::string& address);
// A short explanation of a network failure.
std::string describeNetErr(const base::Error& err);

// The maximum number of tasks kept when old ones can be dropped.
inline constexpr size_t kKeepTasks = 300;

// The brand key ("huawei", …, "hpe") whose alias the vendor text contains, or "".
std::string brandOf(std::string_view vendor);
// "华为、超聚变、浪潮、联想、Dell、HPE".
std::string SupportedText();
bool NetworkSupported(std::string_view vendor);
// "思科、华为、新华三".
std::string NetworkSupportedText();
bool StorageSupported(std::string_view vendor);
// "inspur" when the vendor names it, else "" (the driver detects the brand).
std::string brandHint(std::string_view vendor);
// The firmware to store for a collected device: the controller firmware, or
// for a network device its controller type and firmware.
std::string firmwareOf(const collect::Device& device);

}  // namespace kestrov::tasks
