/*
 * Drives the task manager through its public calls and judges it by the task copies it returns,
 * the events it publishes and what ends up in a real device library. The fixture owns that
 * library, the output folder, the settings and the recorded events; a test normally adds devices,
 * adjusts the settings, builds the manager with Start and queues collections. A collection is
 * either the real driver dispatch against simulated devices or a function the test injects to
 * control timing and outcome. Work runs on the manager's threads, so fixture state they touch sits
 * behind a mutex, and end states are read only after waiting.
 */
#include "tasks/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>

#include "base/fs.h"
#include "inventory/store_test_util.h"
#include "redfish/errors.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/hpe_scenario.h"
#include "testing/devsim/ibmc_scenario.h"
#include "testing/devsim/inspur_scenario.h"
#include "testing/devsim/lenovo_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/devsim/switch_sim.h"
#include "testing/dsmrig.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace kestrov::tasks {
namespace {

using namespace std::chrono_literals;
using devsim::RedfishSim;

using testing::WaitFor;

TEST(TablesTest, VendorsAndFamilies) {
  // The lookups are independent of each other: one vendor text can have both a brand key and
  // network support, another network support alone, so each row states all the answers for its
  // text.
  struct Case {
    std::string vendor;
    std::string brand;
    bool network;
    bool storage;
  } cases[] = {
      {"HPE", "hpe", true, false},
      {"Hewlett Packard Enterprise", "hpe", true, false},
      {"Huawei", "huawei", true, false},
      {"xFusion", "xfusion", false, false},
      {"IEIT SYSTEMS", "inspur", false, false},
      {"戴尔", "dell", false, false},
      {" Cisco Systems ", "", true, false},
      {"H3C", "", true, false},
      {"Juniper", "", false, false},
      {"Synology Inc.", "", false, true},
      {"群暉", "", false, true},
      {"群晖", "", false, true},
      {"QNAP", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    EXPECT_EQ(brandOf(c.vendor), c.brand);
    EXPECT_EQ(NetworkSupported(c.vendor), c.network);
    EXPECT_EQ(StorageSupported(c.vendor), c.storage);
  }
  // Both lists are compared character for character because they are built into skip reasons and
  // hints, which SkipReasons and TrimsOldestFinishedTasks also compare as whole sentences.
  EXPECT_EQ(SupportedText(), "华为、超聚变、浪潮、联想、Dell、HPE");
  EXPECT_EQ(NetworkSupportedText(), "思科、华为、新华三");
  EXPECT_EQ(brandHint("Inspur"), "inspur");
  // A vendor that brandOf does recognise still gives an empty hint here, so the two functions are
  // not interchangeable.
  EXPECT_EQ(brandHint("Dell"), "");

  // The device type decides the form of the firmware text. A server drops the controller name, so
  // {"iDRAC", "7.00.00"} gives "7.00.00", while a network device keeps it in front of the version.
  collect::Device server{.type = "server"};
  server.controller = {"iDRAC", "7.00.00"};
  EXPECT_EQ(firmwareOf(server), "7.00.00");
  collect::Device sw{.type = "network"};
  sw.controller = {"Comware", "7.1.070"};
  EXPECT_EQ(firmwareOf(sw), "Comware 7.1.070");
  // An empty controller name must not leave a leading space: {"", "15.2"} gives "15.2".
  sw.controller = {"", "15.2"};
  EXPECT_EQ(firmwareOf(sw), "15.2");
}

// A collection the test controls: it reports progress, then waits until
// released or cancelled.
struct Gate {
  // Guards the containers below. A test that reads requests directly has to take it, as
  // SkipReasons does.
  std::mutex mu;
  // The _any variant is needed because the wait takes a stop token, which std::condition_variable
  // does not accept.
  std::condition_variable_any cv;
  // Addresses stay in the set, so a release that arrives before the collection reaches its wait is
  // not lost, and a later collection of the same address would pass straight through.
  std::set<std::string> released;
  std::vector<std::string> started;  // addresses, in start order
  std::vector<drivers::Request> requests;

  // The returned function captures this Gate, which therefore has to outlive every worker. It ends
  // in an error either way, a wrapped cancellation or a plain failure, so tests using it never see
  // a task become "done".
  CollectFunc Func() {
    return [this](const base::Context& ctx, const drivers::Request& req) -> base::Result<collect::Result> {
      {
        // The scope ends the lock before progress is reported, so no manager code runs while the
        // gate is held.
        std::lock_guard lock(mu);
        started.push_back(req.address);
        requests.push_back(req);
      }
      // Two identical reports; QueueOrderCancelAndRepeatedProgress expects a single event to come
      // out of them.
      req.progress({collect::Stage::kProbe, -1, "连接设备"});
      req.progress({collect::Stage::kProbe, -1, "连接设备"});
      std::unique_lock lock(mu);
      // There is no time-out here: the wait ends on a release of this address or on a stop
      // request. A collection that gets neither keeps its channel, which is how tests hold
      // channels occupied.
      cv.wait(lock, ctx.StopToken(), [&] { return released.contains(req.address); });
      // Checked before the plain failure so that a collection both released and cancelled reports
      // the cancellation.
      if (ctx.Err()) return base::Wrap(ctx.Err(), "等待设备：");
      return base::Error::New("设备没有响应");
    };
  }
  // All waiters are woken because collections of different addresses share the condition variable;
  // waking just one could pick a collection whose address was not released.
  void Release(const std::string& address) {
    std::lock_guard lock(mu);
    released.insert(address);
    cv.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

// A manager over a real device library and output folder. The settings and
// the events are the test's; the collection is the real dispatch unless a
// test replaces it.
class ManagerTest : public ::testing::Test {
 protected:
  // Tests override these values with Set. The four channels matter to several of them, for example
  // SkipReasons, which needs its four accepted devices to run at the same time.
  void SetUp() override {
    settings_ = appdata::Defaults();
    settings_.output_dir = out.path();
    settings_.concurrency = 4;
    settings_.timeout_minutes = 30;
  }
  // The manager has to go before the other members. Its destructor waits for workers that may
  // still call the settings and publish functions, and mu_, settings_ and events_ are declared
  // after manager, so they would otherwise be destroyed first.
  void TearDown() override { manager.reset(); }

  // A null collect function selects the real driver dispatch. Devices can be added before or after
  // this call, since the library exists independently of the manager.
  void Start(CollectFunc collect = nullptr, base::Duration timeout_unit = 1min) {
    Options o;
    o.devices = lib.store.get();
    // Hands out a copy made under the lock, so workers can read settings while a test changes
    // them, and a change made after Start is seen by the next reading.
    o.settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    // Called from worker threads as well as from the test's own thread. The manager holds its
    // publishing lock during the call, so this function only stores the event and does not call
    // back into the manager.
    o.publish = [this](std::string_view name, const base::OrderedJson& v) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), v);
    };
    o.logger = &logger_;
    o.collect = std::move(collect);
    // Replaces whatever pause a driver asks for by 10 ms, which keeps polling quick. Sleeping on
    // the context and returning its error lets a driver notice that its task has ended.
    o.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Sleep(10ms); };
    // The limit of a task is timeout_minutes times this unit: one minute with a unit of 1500 ms
    // gives a limit of 1.5 s.
    o.timeout_unit = timeout_unit;
    manager = New(std::move(o));
  }

  // Takes the lock because a running manager may be reading the settings at the same moment.
  void Set(const std::function<void(appdata::Settings&)>& f) {
    std::lock_guard lock(mu_);
    f(settings_);
  }

  // Uses a non-fatal check because fatal assertions do not compile in a function that returns a
  // value. On failure the test is marked as failed and continues with an empty ID.
  std::string AddDevice(inventory::Patch p) {
    auto d = lib.store->Add(p);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Text());
    return d.ok() ? d->id : "";
  }
  // The vendor is empty by default, so unless a test names one, the brand has to be found out from
  // the device itself.
  std::string AddServer(const std::string& addr, std::string password = "secret", std::string vendor = "") {
    inventory::Patch p = inventory::ServerAt(addr, "甲公司");
    p.user = "admin";
    p.password = std::move(password);
    p.vendor = std::move(vendor);
    return AddDevice(p);
  }

  // Gives a snapshot that does not follow later changes, so tests call it again after each wait.
  // It is empty once the task has been trimmed or cleared.
  std::optional<Task> Find(const std::string& id) {
    for (const Task& t : manager->Tasks()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // Finished, and its last event (published after the write-back) is out.
  bool Finished(const std::string& id) {
    auto t = Find(id);
    if (!t || t->Active()) return false;
    // A task can already show its final state while its last event is still on the way. Comparing
    // the two keeps a test from reading events or library data too early.
    auto ev = TaskEvents(id);
    return !ev.empty() && ev.back()["state"] == t->state;
  }
  // Covers every task the manager still keeps, including those of earlier batches. With no tasks
  // it is true at once, so it is meaningful only after StartCollect has returned.
  bool AllFinished() {
    std::map<std::string, std::string> last;  // task ID → state of its last event
    {
      // The block releases the fixture's mutex before the manager is asked for its tasks, because
      // the manager itself calls functions that take this mutex.
      std::lock_guard lock(mu_);
      for (const auto& [name, v] : events_) {
        // Later events overwrite earlier ones, which leaves the newest state of each task.
        if (name == "task") last[v["id"]] = v["state"];
      }
    }
    for (const Task& t : manager->Tasks()) {
      // For a task without any event the map supplies an empty string, which equals no state, so
      // the wait goes on.
      if (t.Active() || last[t.id] != t.state) return false;
    }
    return true;
  }

  // The events of one task, in publication order.
  std::vector<base::OrderedJson> TaskEvents(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<base::OrderedJson> found;
    for (const auto& [name, v] : events_) {
      if (name == "task" && v["id"] == id) found.push_back(v);
    }
    return found;
  }
  // Repeats are kept: a device announced twice appears twice, so the size of the list shows
  // whether each device was announced exactly once.
  std::vector<std::string> DeviceEvents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& [name, v] : events_) {
      if (name == "device") found.push_back(v["id"]);
    }
    return found;
  }

  // Declared ahead of manager so that it is destroyed later; the manager keeps a plain pointer to
  // the store.
  inventory::StoreFixture lib;
  testing::TempDir out;
  Gate gate;  // outlives the manager's workers
  std::unique_ptr<Manager> manager;
  // Receives the log text, in which the shutdown tests look for the warning about tasks that did
  // not stop in time. It precedes logger_, which points to it.
  base::StringWriter log_text_;
  base::Logger logger_{&log_text_, base::Level::kDebug};

 private:
  // Guards settings_ and events_. It is private, so tests reach them through Set and the event
  // helpers, which do the locking.
  std::mutex mu_;
  appdata::Settings settings_;
  std::vector<std::pair<std::string, base::OrderedJson>> events_;
};

// One simulated iDRAC per device, all counting sessions into one gauge.
struct Fleet {
  // Failures are reported with EXPECT because a fatal assertion cannot be used in a constructor.
  Fleet(int n, devsim::DellOptions dell = {.steps = 3}) {
    for (int i = 0; i < n; ++i) {
      auto sim = RedfishSim::Start({.gauge = gauge});
      EXPECT_TRUE(sim.ok());
      // The scenario is installed through a reference to the simulator. Moving the unique_ptr into
      // the vector afterwards leaves the simulator itself at the same address.
      auto scenario = devsim::DellScenario::Install(**sim, dell);
      EXPECT_TRUE(scenario.ok());
      scenarios.push_back(std::move(*scenario));
      sims.push_back(std::move(*sim));
    }
  }
  // All simulators share the loopback address, so the port is what tells one device from another.
  std::string Address(int i) const { return "127.0.0.1:" + std::to_string(sims[i]->server().port()); }

  // Shared by the whole fleet, so its peak is the highest number of sessions open at once over all
  // devices rather than per device.
  std::shared_ptr<devsim::SessionGauge> gauge = std::make_shared<devsim::SessionGauge>();
  std::vector<std::unique_ptr<RedfishSim>> sims;
  // Declared after sims and therefore destroyed first, while the simulators they were installed on
  // still exist.
  std::vector<std::unique_ptr<devsim::DellScenario>> scenarios;
};

// Twenty devices on four channels keep a queue standing for most of the run, which exercises the
// limit, the order of starting, the events and the write-back together.
TEST_F(ManagerTest, TwentyDevicesAtConcurrencyFour) {
  Fleet fleet(20);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(AddServer(fleet.Address(i)));
  Start();

  auto started = manager->StartCollect(ids);
  ASSERT_EQ(started.tasks.size(), 20u);
  EXPECT_TRUE(started.skips.empty());
  EXPECT_EQ(started.batch_id.size(), 36u);
  EXPECT_TRUE(manager->Busy());
  for (const Task& t : started.tasks) {
    // These copies were made when the tasks were queued, so they still say "queued" even if a
    // worker has already started on the live task.
    EXPECT_EQ(t.state, "queued");
    EXPECT_EQ(t.message, "等待空闲的收集通道");
    EXPECT_EQ(t.batch_id, started.batch_id);
    EXPECT_EQ(t.id.size(), 16u);
  }
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 60s));
  EXPECT_FALSE(manager->Busy());

  EXPECT_LE(fleet.gauge->peak.load(), 4);
  // The upper bound alone would also hold if the devices were served one after another; this one
  // requires a real overlap. It asks for two rather than four because the exact overlap depends on
  // timing.
  EXPECT_GE(fleet.gauge->peak.load(), 2);
  EXPECT_EQ(fleet.gauge->current.load(), 0);

  std::vector<Task> tasks = manager->Tasks();
  ASSERT_EQ(tasks.size(), 20u);
  // Tasks of one batch are created in input order, so the last device given is the newest task and
  // comes first.
  EXPECT_EQ(tasks.front().id, started.tasks.back().id) << "newest first";
  std::optional<SysTime> previous_start;
  for (int i = 0; i < 20; ++i) {
    const Task& t = started.tasks[i];
    SCOPED_TRACE(t.mgmt_ip);
    Task now = *Find(t.id);
    EXPECT_EQ(now.state, "done") << now.error;
    EXPECT_EQ(now.stage, "完成");
    EXPECT_EQ(now.message, "已保存");
    EXPECT_EQ(now.vendor, "Dell");
    ASSERT_TRUE(now.result);
    EXPECT_TRUE(std::filesystem::exists(now.result->path));
    EXPECT_EQ(now.result->log_type, "dell.idrac.tsr");
    EXPECT_EQ(now.result->sha256.size(), 64u);
    // Served in order of arrival.
    ASSERT_TRUE(now.started_at);
    if (previous_start) {
      // Equality is allowed because tasks that start together can carry the same time.
      EXPECT_LE(*previous_start, *now.started_at);
    }
    previous_start = now.started_at;

    // Events of one task: queued, running, progress…, done; nothing after.
    auto ev = TaskEvents(t.id);
    // The shortest possible history is queued, running and the final state.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front()["state"], "queued");
    EXPECT_EQ(ev[1]["state"], "running");
    EXPECT_EQ(ev.back()["state"], "done");
    // Looks at everything between the first and the last event; with three events only index 1 is
    // checked. Writing k + 1 on the left avoids subtracting from an unsigned size.
    for (size_t k = 1; k + 1 < ev.size(); ++k) EXPECT_EQ(ev[k]["state"], "running");
    // A time that is not set is left out of the JSON altogether, so the test is for the key rather
    // than for a null value.
    EXPECT_FALSE(ev.front().contains("started_at"));
    EXPECT_TRUE(ev.back().contains("finished_at"));
    EXPECT_EQ(ev.back()["result"]["file"], now.result->file);

    // Written back to the library.
    auto d = lib.store->Get(ids[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vendor, "Dell");
    EXPECT_FALSE(d->serial.empty());
    EXPECT_EQ(d->status.login, "ok");
    EXPECT_EQ(d->status.reach, "service");
    ASSERT_TRUE(d->last_collect);
    EXPECT_TRUE(d->last_collect->ok);
    // The library's message includes the file name, unlike the task's own message, which is just
    // "已保存".
    EXPECT_EQ(d->last_collect->message, "已保存 " + now.result->file);
    EXPECT_EQ(d->last_collect->dir, now.result->dir);
  }
  // The write-back sets vendor, serial, status and last result, yet the device is announced once
  // for all of it: 20 devices, 20 events.
  EXPECT_EQ(DeviceEvents().size(), 20u);
  for (const auto& sim : fleet.sims) EXPECT_EQ(sim->logouts(), 1);
}

// Leaves the library's vendor field empty for every device, so the vendor found there at the end
// can only have come from the collection.
TEST_F(ManagerTest, MixedBrandsAtConcurrencyFour) {
  // Two of each brand, the brand left to detection.
  std::vector<std::unique_ptr<RedfishSim>> sims;
  // The scenario types differ, so each brand has its own vector. All of them are declared after
  // sims and so are destroyed before the simulators.
  std::vector<std::unique_ptr<devsim::DellScenario>> dells;
  std::vector<std::unique_ptr<devsim::HpeScenario>> hpes;
  std::vector<std::unique_ptr<devsim::IbmcScenario>> ibmcs;
  std::vector<std::unique_ptr<devsim::InspurScenario>> inspurs;
  std::vector<std::unique_ptr<devsim::LenovoScenario>> lenovos;
  std::vector<std::string> ids, vendors;
  for (int i = 0; i < 12; ++i) {
    auto sim = RedfishSim::Start({});
    ASSERT_TRUE(sim.ok());
    // Twelve devices over six remainders. The default branch takes remainder 3, that is devices 3
    // and 9. Each branch appends to vendors in the same pass that appends to ids, so vendors[i]
    // always describes ids[i].
    switch (i % 6) {
      case 4: inspurs.push_back(std::move(*devsim::InspurScenario::Install(**sim, {.steps = 1}))); vendors.push_back("Inspur"); break;
      case 5: lenovos.push_back(std::move(*devsim::LenovoScenario::Install(**sim, {.steps = 1}))); vendors.push_back("Lenovo"); break;
      case 0: dells.push_back(std::move(*devsim::DellScenario::Install(**sim, {.steps = 1}))); vendors.push_back("Dell"); break;
      case 1: hpes.push_back(std::move(*devsim::HpeScenario::Install(**sim, {}))); vendors.push_back("HPE"); break;
      case 2: ibmcs.push_back(std::move(*devsim::IbmcScenario::Install(**sim, {.steps = 1}))); vendors.push_back("Huawei"); break;
      default:
        ibmcs.push_back(std::move(*devsim::IbmcScenario::Install(**sim, {.vendor = "xFusion", .steps = 1})));
        vendors.push_back("xFusion");
    }
    ids.push_back(AddServer("127.0.0.1:" + std::to_string((*sim)->server().port())));
    sims.push_back(std::move(*sim));
  }
  Set([](appdata::Settings& s) { s.concurrency = 4; });
  Start();
  auto started = manager->StartCollect(ids);
  ASSERT_EQ(started.tasks.size(), ids.size());
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 120s));
  for (size_t i = 0; i < ids.size(); ++i) {
    Task now = *Find(started.tasks[i].id);
    EXPECT_EQ(now.state, "done") << vendors[i] << " " << now.error;
    auto d = lib.store->Get(ids[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vendor, vendors[i]);
    EXPECT_FALSE(d->serial.empty());
  }
  for (const auto& sim : sims) EXPECT_EQ(sim->logouts(), 1);
}

// Servers and network devices share one queue. The batch holds three servers followed by the
// switches, and that order is used again when results are matched to devices.
TEST_F(ManagerTest, MixedBatchOfServersAndSwitches) {
  Fleet fleet(3);
  // Keeps apart what the simulator is and what the library has been told. The row with an empty
  // vendor has to have it filled in by the collection.
  struct Switch {
    devsim::SwitchOptions o;
    std::string vendor;  // as the library knows it
  } switches[] = {
      {{.vendor = "ios", .password = "IosPass#1", .enable = "IosEnable#1", .diag_bytes = 64 << 10}, "Cisco"},
      {{.vendor = "nxos", .password = "NxPass#22", .diag_bytes = 64 << 10}, "Cisco"},
      {{.vendor = "vrp", .password = "VrpPass#333", .diag_bytes = 64 << 10}, "Huawei"},
      {{.vendor = "comware", .password = "CmwPass#4444", .hpe = true, .diag_bytes = 64 << 10}, ""},
      {{.vendor = "asa", .password = "AsaPass#55555", .enable = "AsaEnable#5", .diag_bytes = 64 << 10}, "Cisco"},
  };
  std::vector<std::unique_ptr<devsim::SwitchServer>> servers;
  std::vector<std::string> ids, switch_ids;
  for (int i = 0; i < 3; ++i) ids.push_back(AddServer(fleet.Address(i)));
  for (const auto& sw : switches) {
    auto server = devsim::SwitchServer::Start(sw.o);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    inventory::Patch p;
    p.customer = "甲公司";
    p.type = "network";
    p.mgmt_ip = (*server)->address();
    p.vendor = sw.vendor;
    p.user = sw.o.user;
    p.password = sw.o.password;
    p.enable = sw.o.enable;
    switch_ids.push_back(AddDevice(p));
    ids.push_back(switch_ids.back());
    servers.push_back(std::move(*server));
  }
  // Has to be on while the tasks run; otherwise the calls to Record further down would find
  // nothing.
  Set([](appdata::Settings& s) { s.record = true; });
  Start();
  auto started = manager->StartCollect(ids);
  ASSERT_EQ(started.tasks.size(), ids.size());
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 120s));
  for (const Task& t : started.tasks) {
    Task now = *Find(t.id);
    EXPECT_EQ(now.state, "done") << now.mgmt_ip << " " << now.error;
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(switches[i].o.vendor);
    auto d = lib.store->Get(switch_ids[i]);
    ASSERT_TRUE(d);
    // Trust on first use: the key the switch presented is pinned.
    EXPECT_EQ(d->ssh_host_key, servers[i]->fingerprint());
    // For the row with the hpe option the library started without a vendor, so the expected name
    // comes from the option instead of the vendor column.
    EXPECT_EQ(d->vendor, switches[i].o.hpe ? "HPE" : switches[i].vendor);
    EXPECT_FALSE(d->serial.empty());
    EXPECT_EQ(d->status.login, "ok");
    // The three servers occupy the first places in the batch, so switch 0 is task 3, switch 1 is
    // task 4 and so on.
    const Task& t = started.tasks[3 + i];
    auto ev = TaskEvents(t.id);
    bool saved = false;
    // This is a progress message that later events replace, hence the search through the whole
    // history. It differs from the final "已保存" by the text after it.
    for (const auto& e : ev) saved |= e["message"].get<std::string>().starts_with("已保存到 ");
    EXPECT_TRUE(saved);
    // The session record: neither password nor the device address.
    auto rec = manager->Record(t.id);
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    EXPECT_EQ(rec->record.kind, DiagRecord::Kind::kNet);
    EXPECT_NE(rec->record.json.find("kestrov.netrec/1"), std::string::npos);
    EXPECT_EQ(rec->record.json.find(switches[i].o.password), std::string::npos);
    // Searching for an empty string succeeds at position 0, so without this condition the check
    // would fail for switches that have no enable password.
    if (!switches[i].o.enable.empty()) {
      EXPECT_EQ(rec->record.json.find(switches[i].o.enable), std::string::npos);
    }
    EXPECT_EQ(rec->record.json.find("127.0.0.1"), std::string::npos);
  }

  // The same address answered by another device: its key differs from the
  // pinned one and the collection fails as a host-key mismatch.
  int port = servers[2]->port();
  // Frees the port so that the second server can listen on it. The number was read beforehand
  // because the server object is gone after this.
  servers[2].reset();
  // Started with the same options, so the credentials still fit and the host key is what differs.
  // That makes the failure below attributable to the key.
  auto impostor = devsim::SwitchServer::Start(switches[2].o, port);
  ASSERT_TRUE(impostor.ok()) << impostor.error().Text();
  auto again = manager->StartCollect({switch_ids[2]});
  ASSERT_EQ(again.tasks.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 60s));
  Task failed = *Find(again.tasks[0].id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.kind, "主机密钥不符") << failed.error;
}

// Runs storage devices through the same queue and checks that a partial result still counts as
// "done".
TEST_F(ManagerTest, SynologyThroughTheQueue) {
  if (!testing::DsmRig::Available()) GTEST_SKIP() << "needs root and sshd";
  // One unit with password-less sudo and complete data, one whose sudo
  // wants the password and whose logs need the fallbacks (a partial result).
  struct Nas {
    testing::DsmOptions o;
    // Tells whether the final message must mention incomplete data. It also selects the row whose
    // vendor is left empty in the library.
    bool partial;
  } nas[] = {{{.sudo = "nopasswd", .hostname = "nas-a"}, false},
             {{.sudo = "password", .hostname = "nas-b", .sparse_logs = true}, true}};
  std::vector<std::unique_ptr<testing::DsmRig>> rigs;
  std::vector<std::string> ids;
  for (const auto& n : nas) {
    auto rig = testing::DsmRig::Start(n.o);
    ASSERT_TRUE(rig.ok()) << rig.error().Text();
    inventory::Patch p;
    p.customer = "甲公司";
    p.type = "storage";
    p.mgmt_ip = (*rig)->address();
    p.vendor = n.partial ? "" : "Synology";
    p.user = testing::DsmRig::user();
    p.password = testing::DsmRig::password();
    ids.push_back(AddDevice(p));
    rigs.push_back(std::move(*rig));
  }
  Set([](appdata::Settings& s) { s.record = true; });
  Start();
  auto started = manager->StartCollect(ids);
  ASSERT_EQ(started.tasks.size(), ids.size());
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 120s));
  for (size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(nas[i].o.hostname);
    Task now = *Find(started.tasks[i].id);
    ASSERT_EQ(now.state, "done") << now.error;
    EXPECT_TRUE(now.has_record);
    // Compares two truth values, so the note must be present for the partial unit and absent for
    // the complete one.
    EXPECT_EQ(now.message.find("部分项目未取得完整数据") != std::string::npos, nas[i].partial) << now.message;
    auto d = lib.store->Get(ids[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ssh_host_key, rigs[i]->fingerprint());
    EXPECT_EQ(d->vendor, "Synology");
    EXPECT_EQ(d->model, "DS920+");
    EXPECT_EQ(d->serial, "2080PDN123456");
    EXPECT_EQ(d->hostname, nas[i].o.hostname);
    EXPECT_EQ(d->firmware, "7.2.1-69057-Update5");
    EXPECT_EQ(d->status.login, "ok");
    auto rec = manager->Record(now.id);
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    EXPECT_EQ(rec->record.kind, DiagRecord::Kind::kSSH);
    EXPECT_NE(rec->record.json.find("kestrov.sshrec/1"), std::string::npos);
    EXPECT_NE(rec->record.json.find("真机录制"), std::string::npos);
    EXPECT_EQ(rec->record.json.find(testing::DsmRig::password()), std::string::npos);
    EXPECT_EQ(rec->record.json.find(nas[i].o.hostname), std::string::npos);  // sizes only, no output
  }

  // The pinned key guards the device: a key other than the pinned one fails.
  auto other = testing::DsmRig::Start({.hostname = "impostor"});
  ASSERT_TRUE(other.ok());
  inventory::Patch pin;
  pin.ssh_host_key = (*other)->fingerprint();
  // The pin is changed, not the device: the first rig still answers with its own key, which no
  // longer matches. The second rig only supplies a different fingerprint and is not collected.
  ASSERT_TRUE(lib.store->Update({ids[0]}, pin).ok());
  auto again = manager->StartCollect({ids[0]});
  ASSERT_EQ(again.tasks.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 60s));
  Task failed = *Find(again.tasks[0].id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.kind, "主机密钥不符") << failed.error;
}

// Follows five devices through two channels. Nothing finishes until the test releases or cancels
// it, so each state in between can be inspected without racing against a driver.
TEST_F(ManagerTest, QueueOrderCancelAndRepeatedProgress) {
  // With two channels, devices 1 and 2 run while 3, 4 and 5 wait.
  Set([](appdata::Settings& s) { s.concurrency = 2; });
  Start(gate.Func());
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(AddServer("10.0.0." + std::to_string(i)));
  auto started = manager->StartCollect(ids);
  ASSERT_EQ(started.tasks.size(), 5u);
  ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 2; }));
  auto first_two = gate.Started();
  std::sort(first_two.begin(), first_two.end());  // they start side by side
  EXPECT_EQ(first_two, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  for (int i = 2; i < 5; ++i) {
    Task t = *Find(started.tasks[i].id);
    EXPECT_EQ(t.state, "queued");
    EXPECT_EQ(t.message, "等待空闲的收集通道");
  }

  // The same device again while it runs or waits.
  auto again = manager->StartCollect({ids[0], ids[4]});
  EXPECT_TRUE(again.tasks.empty());
  ASSERT_EQ(again.skips.size(), 2u);
  EXPECT_EQ(again.skips[0].reason, "已在收集中");
  EXPECT_EQ(again.skips[1].reason, "已在收集中");
  // The label joins the customer and the address with a space.
  EXPECT_EQ(again.skips[0].label, "甲公司 10.0.0.1");

  // A queued task is cancelled at once and frees no channel.
  ASSERT_FALSE(manager->Cancel(started.tasks[2].id));
  // No wait is needed: for a queued task Cancel returns with the state already changed and the
  // event already published.
  Task canceled = *Find(started.tasks[2].id);
  EXPECT_EQ(canceled.state, "canceled");
  EXPECT_EQ(canceled.kind, "已取消");
  EXPECT_EQ(TaskEvents(canceled.id).back()["state"], "canceled");
  // An unwanted start would happen in the background, so it gets a moment to show up before the
  // count is taken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.Started().size(), 2u);

  // A finishing task starts the next one in order, skipping the cancelled.
  gate.Release("10.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 3; }));
  // Device 3 was next in line but has been cancelled, so the third start belongs to device 4.
  EXPECT_EQ(gate.Started()[2], "10.0.0.4");
  // Read without waiting. The test relies on a channel being handed on only after its task has
  // taken its final state and published it, so seeing the third start is enough.
  Task failed = *Find(started.tasks[0].id);
  EXPECT_EQ(failed.state, "failed");
  // An error that fits no known class gets the generic kind. The task's message then shows the
  // kind, while the original text is kept in error.
  EXPECT_EQ(failed.kind, "未知错误");
  EXPECT_EQ(failed.error, "设备没有响应");
  EXPECT_EQ(failed.hint, "导出诊断记录发给开发者。");
  EXPECT_EQ(failed.message, "未知错误");

  // Repeated identical progress gives one event: queued, running, progress, failed.
  auto ev = TaskEvents(failed.id);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2]["stage"], "探测");
  // Stage numbers begin at 1; 0 is the value a task has before any stage is reported.
  EXPECT_EQ(ev[2]["stage_index"], 1);
  EXPECT_EQ(ev[2]["message"], "连接设备");

  // A running task being cancelled says so, then ends as cancelled.
  ASSERT_FALSE(manager->Cancel(started.tasks[1].id));
  // Unlike a queued task, a running one ends only when its collection returns, so Cancel comes
  // back earlier and the end has to be awaited.
  ASSERT_TRUE(WaitFor([&] { return Finished(started.tasks[1].id); }));
  auto ev1 = TaskEvents(started.tasks[1].id);
  ASSERT_GE(ev1.size(), 2u);
  // The notice is the event just before the last. The total is only bounded from below because
  // progress may or may not have been published before the cancellation.
  EXPECT_EQ(ev1[ev1.size() - 2]["message"], "正在取消，退出会话后结束");
  EXPECT_EQ(ev1.back()["state"], "canceled");
  EXPECT_FALSE(lib.store->Get(ids[1])->last_collect) << "a cancelled collection writes nothing back";

  EXPECT_EQ(manager->Cancel("0123456789abcdef").Text(), "任务不存在");
  EXPECT_FALSE(manager->Cancel(failed.id)) << "finished tasks are left alone";

  // The freed channel went to the last device; a newcomer has to wait.
  ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 4; }));
  EXPECT_EQ(gate.Started()[3], "10.0.0.5");
  auto newcomer = manager->StartCollect({AddServer("10.0.0.6")});
  ASSERT_EQ(newcomer.tasks.size(), 1u);
  // Devices 4 and 5 hold both channels and have not been released, so this task cannot have
  // started yet.
  EXPECT_EQ(Find(newcomer.tasks[0].id)->state, "queued");

  manager->CancelAll();
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }));
  EXPECT_FALSE(manager->Busy());
  EXPECT_EQ(gate.Started().size(), 4u) << "CancelAll empties the queue before stopping what runs";
  EXPECT_EQ(Find(newcomer.tasks[0].id)->state, "canceled");

  manager->ClearFinished();
  EXPECT_TRUE(manager->Tasks().empty());
}

// Mixes devices that must be refused with devices that must be accepted in a single call, since
// one refusal must not keep the others from being queued.
TEST_F(ManagerTest, SkipReasons) {
  Start(gate.Func());
  // Starts from a server entry and replaces its type. No customer is given, so these devices
  // belong to none.
  auto add = [&](std::string addr, std::string type, std::string vendor) {
    inventory::Patch p = inventory::ServerAt(addr);
    p.type = type;
    p.vendor = vendor;
    p.user = "admin";
    p.password = "secret";
    return AddDevice(p);
  };
  std::string juniper = add("10.0.1.1", "network", "Juniper");
  std::string hpe_switch = add("10.0.1.2", "network", "HPE");
  std::string unbranded_switch = add("10.0.1.3", "network", "");
  std::string qnap = add("10.0.1.4", "storage", "QNAP");
  std::string nas = add("10.0.1.5", "storage", "群暉");
  std::string acme = add("10.0.1.6", "server", "Acme");
  std::string printer = add("10.0.1.7", "other", "");
  inventory::Patch no_password = inventory::ServerAt("10.0.1.8");
  no_password.user = "admin";
  std::string locked = add("10.0.1.9", "server", "");
  // Sets the failed login directly in the library, which avoids having to run a collection that
  // fails.
  lib.store->SetStatus(locked, [](inventory::Status& s) { s.login = "auth_failed"; });
  std::string missing_password = AddDevice(no_password);

  auto r = manager->StartCollect(
      {"ffffffffffffffff", juniper, hpe_switch, unbranded_switch, qnap, nas, acme, printer, locked, missing_password});
  std::map<std::string, std::string> reasons;
  for (const Skip& s : r.skips) reasons[s.device_id] = s.reason;
  EXPECT_EQ(reasons["ffffffffffffffff"], "设备不存在，可能已被删除");
  // Skips are reported in input order. An ID the library does not know has no address or customer
  // to show, so the ID itself serves as the label.
  EXPECT_EQ(r.skips.front().label, "ffffffffffffffff");
  EXPECT_EQ(reasons[juniper],
            "暂不支持Juniper网络设备的一键收集（已支持思科、华为、新华三）。如果品牌填错了，清空品牌后收集时会自动识别");
  EXPECT_EQ(reasons[qnap], "存储目前支持群晖 NAS；其他存储会在后续版本支持");
  EXPECT_EQ(reasons[printer], "目前支持服务器、群晖 NAS 和网络设备的收集");
  EXPECT_EQ(reasons[locked], "上次登录认证失败。为避免账号被锁定，请先修改账号或密码");
  // Only the presence of a reason is required here, not its wording.
  EXPECT_FALSE(reasons[missing_password].empty());
  // Ten IDs went in, six are refused and four queued. The count comes from r.skips because
  // indexing the map with a missing ID would have added an empty entry.
  EXPECT_EQ(r.skips.size(), 6u);

  // Queued, in input order: the HPE switch, the switch without a brand, the
  // NAS, and the server of a brand without a driver (standard Redfish,
  // detected on the device).
  ASSERT_EQ(r.tasks.size(), 4u);
  EXPECT_EQ(r.tasks[0].device_id, hpe_switch);
  EXPECT_EQ(r.tasks[1].device_id, unbranded_switch);
  EXPECT_EQ(r.tasks[2].device_id, nas);
  EXPECT_EQ(r.tasks[3].device_id, acme);
  ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 4; }));
  {
    // The lock ends with this block. The workers need the same mutex to leave their wait, so it
    // must be free before CancelAll can take effect.
    std::lock_guard lock(gate.mu);
    std::map<std::string, std::string> types, brands;
    // Collected by address because the four collections start side by side and their order in
    // requests is not fixed.
    for (const auto& req : gate.requests) types[req.address] = req.type, brands[req.address] = req.brand;
    EXPECT_EQ(types["10.0.1.2"], "network");
    EXPECT_EQ(types["10.0.1.5"], "storage");
    // Without this check the next two would prove nothing: indexing a map with a missing address
    // yields an empty string, which is exactly what they expect.
    ASSERT_TRUE(types.contains("10.0.1.6"));
    EXPECT_EQ(types["10.0.1.6"], "");  // the server path
    EXPECT_EQ(brands["10.0.1.6"], "");  // detected on the device
  }

  // Changing the password lets the locked device be collected again.
  inventory::Patch p;
  p.password = "new-secret";
  ASSERT_TRUE(lib.store->Update({locked}, p).ok());
  auto again = manager->StartCollect({locked});
  EXPECT_EQ(again.tasks.size(), 1u);
  // Nothing was released, so the collections still wait at the gate. Cancelling lets them return.
  manager->CancelAll();
}

// Both tasks run side by side under the same limit, and only the one that exceeds it may be
// affected.
TEST_F(ManagerTest, TimeLimitEndsOnlyThatTask) {
  Fleet slow(1, {.steps = 1000000});
  Fleet quick(1, {.steps = 2});
  std::string slow_id = AddServer(slow.Address(0));
  std::string quick_id = AddServer(quick.Address(0));
  // Together with the unit passed to Start this gives each task 1.5 s. The quick device needs two
  // steps and fits in, while the slow one with its million steps cannot.
  Set([](appdata::Settings& s) { s.timeout_minutes = 1; });
  Start(nullptr, 1500ms);

  auto started = manager->StartCollect({slow_id, quick_id});
  ASSERT_EQ(started.tasks.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 30s));
  Task s = *Find(started.tasks[0].id);
  Task q = *Find(started.tasks[1].id);
  EXPECT_EQ(q.state, "done") << q.error;
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.kind, "超时");
  EXPECT_EQ(s.message, "超时");
  EXPECT_EQ(s.hint, "设备生成日志较慢，可在设置里调大单台超时后重试。");
  // Logging out has to work although the task's own time is used up by then.
  EXPECT_EQ(slow.sims[0]->logouts(), 1) << "the session is closed after the time-out";
  EXPECT_EQ(slow.sims[0]->active_sessions(), 0);

  auto d = lib.store->Get(slow_id);
  ASSERT_TRUE(d->last_collect);
  EXPECT_FALSE(d->last_collect->ok);
  // The library's message is the kind, a full-width colon and the error text. The task's own
  // message holds the kind alone.
  EXPECT_EQ(d->last_collect->message, "超时：" + s.error);
  EXPECT_EQ(d->status.login, "") << "a time-out is not a login failure";
  // Announcements follow the order of finishing, not of queuing: the slow device was queued first
  // but ends last.
  EXPECT_EQ(DeviceEvents(), (std::vector<std::string>{quick_id, slow_id}));
}

TEST_F(ManagerTest, CancelRunningLogsOut) {
  Fleet stuck(1, {.steps = 1000000});
  std::string id = AddServer(stuck.Address(0));
  Start();
  auto started = manager->StartCollect({id});
  // Waits until the device has an open session and has accepted the request to generate its log.
  // Cancelling earlier could end the task before there is a session to close.
  ASSERT_TRUE(WaitFor([&] { return stuck.sims[0]->active_sessions() == 1 && stuck.scenarios[0]->collection_posts() == 1; }));
  ASSERT_FALSE(manager->Cancel(started.tasks[0].id));
  ASSERT_TRUE(WaitFor([&] { return Finished(started.tasks[0].id); }));
  Task t = *Find(started.tasks[0].id);
  EXPECT_EQ(t.state, "canceled");
  EXPECT_EQ(t.message, "已取消");
  EXPECT_EQ(t.hint, "设备端可能仍在生成，稍后可再次收集。");
  // A cancellation is not treated as a failure: it carries a hint but no error text.
  EXPECT_TRUE(t.error.empty());
  EXPECT_EQ(stuck.sims[0]->logouts(), 1);
  EXPECT_EQ(stuck.sims[0]->active_sessions(), 0);
}

// Follows one wrong password to each place it must leave a trace: the task, the diagnostic record
// and the device's login status, which then blocks the next attempt.
TEST_F(ManagerTest, AuthFailureIsRecordedWithItsDiagnosticRecord) {
  Fleet fleet(1);
  std::string id = AddServer(fleet.Address(0), "wrong-password");
  Set([](appdata::Settings& s) { s.record = true; });
  Start();
  auto started = manager->StartCollect({id});
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }));
  Task t = *Find(started.tasks[0].id);
  EXPECT_EQ(t.state, "failed");
  EXPECT_EQ(t.kind, "认证失败");
  EXPECT_TRUE(t.has_record);
  EXPECT_EQ(TaskEvents(t.id).back()["has_record"], true);

  auto rec = manager->Record(t.id);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->record.kind, DiagRecord::Kind::kHTTP);
  EXPECT_EQ(rec->task.id, t.id);
  // Parsed back to show that the text offered as a file is valid JSON and not just a string with
  // the right parts.
  auto doc = base::ParseJson(rec->record.json);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["note"], "真机录制：Kestrovan Center 界面收集");
  EXPECT_FALSE((*doc)["interactions"].empty());
  EXPECT_EQ(rec->record.json.find("wrong-password"), std::string::npos);
  EXPECT_TRUE(rec->record.json.ends_with("}\n"));

  auto d = lib.store->Get(id);
  EXPECT_EQ(d->status.login, "auth_failed");
  // The status keeps the bare error text, while last_collect puts the kind in front of it.
  EXPECT_EQ(d->status.login_message, t.error);
  EXPECT_TRUE(d->status.login_at);
  EXPECT_EQ(d->last_collect->message, "认证失败：" + t.error);
  // One attempt and no silent retry, since each wrong login may count towards a lockout on the
  // device.
  EXPECT_EQ(fleet.sims[0]->logins(), 1);

  // Not tried again until the account changes.
  auto again = manager->StartCollect({id});
  ASSERT_EQ(again.skips.size(), 1u);
  EXPECT_EQ(again.skips[0].reason, "上次登录认证失败。为避免账号被锁定，请先修改账号或密码");
  // The count has not moved, so the second start was refused without contacting the device.
  EXPECT_EQ(fleet.sims[0]->logins(), 1);

  EXPECT_EQ(manager->Record("0000000000000000").error().Text(), "任务不存在");
}

// The failed login is on record before the device is free again: a start
// in between would log in with the same password once more. The test holds
// the library's lock (inside a status update of another device) while the
// task ends, and asks from a third thread whether the task has ended: it
// must not look ended while its login state cannot have been written yet.
TEST_F(ManagerTest, LoginStateIsWrittenBeforeTheDeviceIsFree) {
  // Two signals set up the overlap. The first tells the test that the collection has begun; the
  // second lets the collection return only once the library's lock is held, so that its write-back
  // has to wait for that lock.
  std::atomic<bool> returned = false, holding = false;
  Start([&](const base::Context&, const drivers::Request&) -> base::Result<collect::Result> {
    returned = true;
    while (!holding) std::this_thread::sleep_for(1ms);
    // The 401 is placed inside a longer message, and the task must still recognise it as a failed
    // login for the last checks to hold.
    return base::Errorf("登录：{}", redfish::NewHTTPError("POST", "/redfish/v1/SessionService/Sessions", 401, ""));
  });
  std::string id = AddServer("10.0.9.1");
  std::string other = AddServer("10.0.9.2");
  auto started = manager->StartCollect({id});
  ASSERT_EQ(started.tasks.size(), 1u);
  while (!returned) std::this_thread::sleep_for(1ms);

  // Decides who writes seen_while_locked. Both sides call exchange and only the first to do so
  // gets false, so the string is written once and needs no lock.
  std::atomic<bool> asked = false;
  std::string seen_while_locked;
  // Declared outside the callback because it must be joined after the callback has ended: if the
  // asker is waiting for a lock held by the blocked worker, joining inside would never return.
  std::jthread asker;
  // The callback runs with the library locked for its whole duration, whichever device it
  // concerns.
  lib.store->SetStatus(other, [&](inventory::Status&) {
    holding = true;
    std::this_thread::sleep_for(200ms);  // the worker is now waiting for this lock
    asker = std::jthread([&] {
      std::string state = Find(started.tasks[0].id)->state;
      if (!asked.exchange(true)) seen_while_locked = state;
    });
    // The wait is bounded because the asker may be stuck behind the worker, which in turn waits
    // for this callback. After 500 ms that situation is noted as an answer of its own.
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (!asked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!asked.exchange(true)) seen_while_locked = "(waiting for the task lock)";
  });
  // Makes sure the asker has finished with the shared variables before they are read.
  asker.join();
  // Two outcomes are acceptable: a state other than "failed", or no answer because the task lock
  // was held. Only a task that already looks ended is wrong.
  EXPECT_NE(seen_while_locked, "failed");
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }));
  EXPECT_EQ(lib.store->Get(id)->status.login, "auth_failed");
  auto again = manager->StartCollect({id});
  ASSERT_EQ(again.skips.size(), 1u);
}

// The time limit and the output folder of one task come from one reading of
// the settings, even while the settings change.
TEST_F(ManagerTest, SettingsReadOncePerTask) {
  // Each reading of the settings gets its own number, which determines both folder and limit. The
  // second reading gives folder "2" and a limit of 16, so values from two readings would not fit
  // together.
  std::atomic<int> version = 0;
  std::vector<std::pair<std::string, double>> seen;  // output folder, seconds left
  // Up to eight collections add to seen at the same time.
  std::mutex seen_mu;
  // Built by hand instead of through Start, because the settings function must return something
  // different on each call.
  Options o;
  o.devices = lib.store.get();
  o.settings = [&] {
    appdata::Settings s = appdata::Defaults();
    int v = ++version;
    s.output_dir = out.Join(std::to_string(v));
    // The cap is reached from version 57 on, where 10 + 3 * 57 = 181; below that each version has
    // a limit of its own.
    s.timeout_minutes = std::min(10 + 3 * v, 180);
    s.concurrency = 8;
    return s;
  };
  // Events are dropped, which is why this test polls the task list below: AllFinished would wait
  // for events that never come.
  o.publish = [](std::string_view, const base::OrderedJson&) {};
  o.logger = &logger_;
  // With a unit of one second the configured minutes can be compared directly with the seconds
  // left.
  o.timeout_unit = 1s;
  o.collect = [&](const base::Context& ctx, const drivers::Request& req) -> base::Result<collect::Result> {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - base::Clock::now());
    std::lock_guard lock(seen_mu);
    seen.emplace_back(req.store->Dir(), static_cast<double>(left.count()) / 1000.0);
    return base::Error::New("stop here");
  };
  manager = New(std::move(o));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(AddServer(fmt::format("10.0.8.{}", i + 1)));
  manager->StartCollect(ids);
  ASSERT_TRUE(WaitFor([&] {
    auto tasks = manager->Tasks();
    return tasks.size() == ids.size() && std::none_of(tasks.begin(), tasks.end(), [](const Task& t) { return t.Active(); });
  }));
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), ids.size());
  for (const auto& [dir, secs] : seen) {
    SCOPED_TRACE(dir);
    // The last part of the path is the version: a folder ending in "/4" means 10 + 3 * 4 = 22
    // seconds.
    int v = std::stoi(dir.substr(dir.find_last_of('/') + 1));
    // Rules out capped limits, for which different versions would share one value and the
    // comparison would lose its meaning.
    ASSERT_LT(10 + 3 * v, 180);
    EXPECT_NEAR(secs, 10 + 3 * v, 1.4);  // another reading would be 3 s or more away
  }
}

// The task ends normally here, so the missing record is due to the setting and not to a task that
// is still running.
TEST_F(ManagerTest, RecordMissingWhenSettingIsOff) {
  Set([](appdata::Settings& s) { s.record = false; });
  Start(gate.Func());
  std::string id = AddServer("10.0.2.1");
  auto started = manager->StartCollect({id});
  gate.Release("10.0.2.1");
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }));
  EXPECT_EQ(manager->Record(started.tasks[0].id).error().Text(),
            "这个任务没有诊断记录：任务还没结束，或设置里关闭了“保留诊断记录”");
}

// The library entry has no vendor, and the collection reports a network device. What is stored
// afterwards must follow the manifest.
TEST_F(ManagerTest, WarningsAndIdentityFromTheManifest) {
  std::string id = AddServer("10.0.3.1", "secret", "");
  Start([](const base::Context&, const drivers::Request& req) -> base::Result<collect::Result> {
    collect::Result r;
    r.dir = req.store->Dir() + "/d";
    r.path = r.dir + "/switch.log";
    r.manifest.device = {.type = "network", .vendor = "H3C", .model = "S6850", .serial = "SN1", .hostname = "core-1"};
    // The manifest calls the device a network device, so the stored firmware combines both parts
    // into "Comware 7.1.070".
    r.manifest.device.controller = {"Comware", "7.1.070"};
    r.manifest.log.type = "h3c.diagnostic";
    // The only file of the collection; its name and its 42 bytes are what the task and the library
    // report.
    r.manifest.files.push_back({"switch.log", 42, std::string(64, 'a'), "main"});
    r.ssh_host_key = "SHA256:abc";
    // Warnings do not make the task fail. They are appended to the success message in this order,
    // separated by full-width semicolons.
    r.warnings = {"display power 超时", "display fan 超时"};
    return r;
  });
  auto started = manager->StartCollect({id});
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }));
  Task t = *Find(started.tasks[0].id);
  EXPECT_EQ(t.state, "done");
  EXPECT_EQ(t.message, "已保存；display power 超时；display fan 超时");
  EXPECT_EQ(t.vendor, "H3C");
  EXPECT_EQ(t.result->size, 42);
  auto d = lib.store->Get(id);
  EXPECT_EQ(d->firmware, "Comware 7.1.070");
  EXPECT_EQ(d->hostname, "core-1");
  EXPECT_EQ(d->ssh_host_key, "SHA256:abc");
  EXPECT_EQ(d->last_collect->message, "已保存 switch.log；display power 超时；display fan 超时");
}

// Uses one device more than kKeepTasks: the first 300 fill the list and the last one makes it
// overflow.
TEST_F(ManagerTest, TrimsOldestFinishedTasks) {
  std::vector<inventory::Patch> patches;
  for (int i = 0; i < 301; ++i) {
    inventory::Patch p = inventory::ServerAt(fmt::format("10.1.{}.{}", i / 200, i % 200 + 1));
    p.user = "admin";
    p.password = "secret";
    patches.push_back(p);
  }
  auto added = lib.store->AddMany(patches, false);
  ASSERT_TRUE(added.ok());
  std::vector<std::string> ids;
  for (const auto& d : *added) ids.push_back(d.id);
  Set([](appdata::Settings& s) { s.concurrency = 16; });
  // Fails at once without touching the network, so hundreds of tasks finish quickly. Failed tasks
  // count as finished and may be dropped.
  Start([](const base::Context&, const drivers::Request&) -> base::Result<collect::Result> {
    return redfish::ErrNotSupported();
  });
  auto first = manager->StartCollect(std::vector<std::string>(ids.begin(), ids.begin() + 300));
  ASSERT_TRUE(WaitFor([&] { return AllFinished(); }, 60s));
  // Exactly at the limit nothing is dropped yet.
  ASSERT_EQ(manager->Tasks().size(), 300u);
  EXPECT_EQ(Find(first.tasks[0].id)->hint,
            "该品牌或固件暂不支持一键收集。已支持：华为、超聚变、浪潮、联想、Dell、HPE。可导出诊断记录发给开发者。");

  auto more = manager->StartCollect({ids[300]});
  auto tasks = manager->Tasks();
  // Read directly after StartCollect, without waiting: making room belongs to queuing the new
  // task.
  EXPECT_EQ(tasks.size(), 300u);
  EXPECT_FALSE(Find(first.tasks[0].id)) << "the oldest finished task goes";
  EXPECT_TRUE(Find(first.tasks[1].id));
  EXPECT_TRUE(Find(more.tasks[0].id));
}

TEST_F(ManagerTest, ShutdownCancelsEverythingWithinItsLimit) {
  Fleet stuck(3, {.steps = 1000000});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(AddServer(stuck.Address(i)));
  // Two channels for three devices, so the third is still waiting when the shutdown comes.
  Set([](appdata::Settings& s) { s.concurrency = 2; });
  Start();
  auto started = manager->StartCollect(ids);
  // Both running collections are past their login (a login cut off in flight
  // leaves a session the client never learnt about).
  ASSERT_TRUE(WaitFor([&] {
    return stuck.scenarios[0]->collection_posts() == 1 && stuck.scenarios[1]->collection_posts() == 1;
  }));
  EXPECT_EQ(stuck.gauge->current.load(), 2);

  auto t0 = base::Clock::now();
  manager->Shutdown(20s);
  // Returning in less than half of the 20 s allowed shows that the call ended because the workers
  // did, not because its time ran out.
  EXPECT_LT(base::Clock::now() - t0, 10s);
  // No wait is needed, since a Shutdown that returns within its limit has seen the workers end.
  for (const Task& t : started.tasks) EXPECT_EQ(Find(t.id)->state, "canceled");
  EXPECT_EQ(stuck.gauge->current.load(), 0) << "every session was closed";
  EXPECT_EQ(stuck.sims[2]->logins(), 0) << "the queued device was never contacted";
  // The warning belongs to the case where the time runs out; the next test looks for the same text
  // and expects it.
  EXPECT_EQ(log_text_.str().find("部分任务没有及时退出会话"), std::string::npos);

  // Nothing starts after shutdown.
  auto late = manager->StartCollect({ids[2]});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stuck.sims[2]->logins(), 0);
  // The late task is accepted and listed but stays queued, because the stopped queue no longer
  // hands out channels.
  EXPECT_EQ(Find(late.tasks[0].id)->state, "queued");
}

TEST_F(ManagerTest, ShutdownGivesUpOnAWorkerThatDoesNotStop) {
  // The injected collection refers to this local variable, so its worker must be gone before the
  // test body ends. That is why the manager is destroyed explicitly below and not left to
  // TearDown.
  std::atomic<bool> stop{false};
  Start([&](const base::Context&, const drivers::Request&) -> base::Result<collect::Result> {
    // Ignores cancellation, as a wedged driver would.
    while (!stop.load()) std::this_thread::sleep_for(5ms);
    return base::ErrCanceled();
  });
  std::string id = AddServer("10.0.4.1");
  manager->StartCollect({id});
  // Shutting down before the task runs would merely cancel it in the queue, and there would be no
  // stuck worker to wait for.
  ASSERT_TRUE(WaitFor([&] { return manager->Tasks()[0].state == "running"; }));
  auto t0 = base::Clock::now();
  manager->Shutdown(200ms);
  auto waited = base::Clock::now() - t0;
  // The full limit must have been used up, as the worker cannot stop before the flag is set. The
  // upper bound leaves room for a slow machine.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  // Has to come before the reset: the destructor waits for the worker without a limit and would
  // hang otherwise.
  stop = true;
  manager.reset();  // waits for the worker
  // The log is read once the manager is gone, so no worker can still be writing to it.
  EXPECT_NE(log_text_.str().find("部分任务没有及时退出会话"), std::string::npos);
}

}  // namespace
}  // namespace kestrov::tasks
