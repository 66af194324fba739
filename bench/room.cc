// A whole server room through the real program's API, as the window drives
// it: the simulated room (every server brand and switch family, a share of
// faulty devices) imported from its table, checked, identified, then
// collected at the default concurrency and at 8, 16 and 32, with two
// windows' event streams open and the Devices and Tasks lists read every
// second. For each run it prints the wall time against the ideal schedule
// of the same device times on the same number of lanes (longest first),
// the program's peak RSS and CPU time, p50/p99 of the list reads and the
// events each window got; then it checks device by device that every
// success has its result folder with a manifest whose digests match, every
// failure its expected kind, and that nothing else was written.
//   bench_room [devices] [concurrency,…]      (300; 0,8,16,32 — 0 is the default)
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "bench/program.h"
#include "testing/devsim/room.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Api {
  int port;
  std::string cookie;
  httplib::Headers headers() const {
    return {{"Cookie", cookie}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}};
  }
  base::Json Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto r = c.Get(path, headers());
    if (!r || r->status != 200) return nullptr;
    auto j = base::ParseJson(r->body);
    return j.ok() ? *j : base::Json(nullptr);
  }
  base::Json Post(const std::string& path, const base::Json& body) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    auto r = c.Post(path, headers(), body.dump(), "application/json");
    if (!r) return nullptr;
    auto j = base::ParseJson(r->body);
    if (r->status != 200) fmt::print(stderr, "POST {}: {} {}\n", path, r->status, r->body.substr(0, 300));
    return j.ok() ? *j : base::Json(nullptr);
  }
};

// Reads the lists every second and counts each window's events.
struct Watch {
  std::vector<double> reads_ms;
  std::atomic<long> events[2] = {0, 0};
  std::atomic<int> ended{0};  // streams the program closed (a window that fell behind)
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  std::mutex mu;

  void Start(const Api& api) {
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([this, &api, w] {
        int fd = bench::OpenStream(api.port, api.cookie);
        if (fd < 0) return;
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        std::string pending;
        while (!stop.load()) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n == 0) {
            ++ended;
            break;
          }
          if (n < 0) continue;
          pending.append(buf, static_cast<size_t>(n));
          size_t pos;
          while ((pos = pending.find("\n\n")) != std::string::npos) {
            if (pending.compare(0, 6, "event:") == 0 || pending.find("\nevent:") < pos) ++events[w];
            pending.erase(0, pos + 2);
          }
        }
        ::close(fd);
      });
    }
    threads.emplace_back([this, &api] {
      httplib::Client c("127.0.0.1", api.port);
      while (!stop.load()) {
        for (const char* path : {"/api/devices", "/api/tasks"}) {
          auto t0 = Clock::now();
          auto r = c.Get(path, api.headers());
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (r && r->status == 200) {
            std::lock_guard lock(mu);
            reads_ms.push_back(ms);
          }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }
  void Stop() {
    stop = true;
    threads.clear();
  }
};

// The task list once no task is queued or running.
base::Json WaitTasks(const Api& api, std::chrono::milliseconds every) {
  for (;;) {
    std::this_thread::sleep_for(every);
    base::Json tasks = api.Get("/api/tasks");
    if (!tasks.is_object()) continue;
    bool running = false;
    for (const auto& t : tasks["tasks"]) running |= t.value("state", "") == "queued" || t.value("state", "") == "running";
    if (!running) return tasks;
  }
}

// Waits until every device's status field is no longer "checking".
void WaitStatus(const Api& api, const char* field) {
  for (int i = 0; i < 3600; ++i) {
    base::Json list = api.Get("/api/devices");
    bool busy = false;
    for (const auto& d : list["devices"]) busy |= d["status"].value(field, "") == "checking";
    if (!busy && list.is_object()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The makespan of the job times, in the order given, each on the lane that
// frees first: what a queue without any overhead of its own would take.
double IdealSchedule(const std::vector<double>& times, int lanes) {
  std::vector<double> lane(static_cast<size_t>(std::max(1, lanes)), 0);
  for (double t : times) *std::min_element(lane.begin(), lane.end()) += t;
  return *std::max_element(lane.begin(), lane.end());
}

double Seconds(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  return t.ok() ? std::chrono::duration<double>(t->time_since_epoch()).count() : 0;
}

// The expected outcome of a device's collection by its fault.
bool AsExpected(const devsim::RoomDevice& d, const base::Json& task, std::string* why) {
  const std::string state = task.value("state", ""), kind = task.value("kind", ""), error = task.value("error", "");
  bool ok;
  if (d.fault.empty()) ok = state == "done";
  else if (d.fault == "wrong-password") ok = state == "skipped";  // identification found the password wrong
  else if (d.fault == "unreachable") ok = state == "failed" && kind == "网络不可达";
  else if (d.fault == "task-fails") ok = state == "failed" && kind == "设备端任务失败";
  else if (d.fault == "download-cut") ok = state == "failed" && error.starts_with("下载");
  else ok = state == "failed" && kind == "超时";
  if (!ok) *why = fmt::format("{} {} ({}): {} {} {}", d.kind, d.address, d.fault, state, kind, error);
  return ok;
}

// Every file a done task's manifest lists, by its digest.
bool ResultIntact(const base::Json& task, std::string* why) {
  const std::string dir = task["result"].value("dir", "");
  auto text = base::ReadFile(dir + "/manifest.json");
  if (!text.ok()) {
    *why = dir + ": no manifest";
    return false;
  }
  auto m = base::ParseJson(*text);
  if (!m.ok()) {
    *why = dir + ": manifest unreadable";
    return false;
  }
  for (const auto& f : (*m)["files"]) {
    auto data = base::ReadFile(dir + "/" + f.value("name", ""));
    if (!data.ok() || base::Sha256Hex(*data) != f.value("sha256", "")) {
      *why = dir + "/" + f.value("name", "") + ": digest differs";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed
  const int devices = argc > 1 ? std::atoi(argv[1]) : 300;
  std::vector<int> runs = {0, 8, 16, 32};
  if (argc > 2) {
    runs.clear();
    for (auto part : base::Split(argv[2], ',')) runs.push_back(std::atoi(std::string(part).c_str()));
  }
  const std::string work = (fs::temp_directory_path() / "kestrov-bench-room").string();
  fs::remove_all(work);
  fs::create_directories(work + "/home");

  auto room = devsim::Room::Start({.devices = devices, .latency_ms = 20, .table_dir = work});
  if (!room.ok()) {
    fmt::print(stderr, "room: {}\n", room.error().Text());
    return 1;
  }
  fmt::print("room of {}: {}\n", devices, (*room)->Mix());
  bench::Program prog = bench::StartProgram(KESTROV_EXE, work + "/data", work + "/home");
  if (prog.port == 0) return 1;
  Api api{prog.port, bench::Login(prog.port, prog.launch)};
  const int64_t default_concurrency = api.Get("/api/settings")["settings"].value("concurrency", int64_t{8});

  // Import, check, identify.
  auto t0 = Clock::now();
  base::Json preview = api.Post("/api/devices/import", {{"text", *base::ReadFile(work + "/room.csv")}});
  base::Json added = api.Post("/api/devices/import/commit",
                              {{"token", preview.value("token", "")}, {"default_customer", ""}, {"credential_id", ""}});
  std::vector<std::string> ids;
  for (const auto& id : added["ids"]) ids.push_back(id);
  double import_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ids.size() != static_cast<size_t>(devices)) {
    fmt::print(stderr, "imported {} of {}\n", ids.size(), devices);
    return 1;
  }
  t0 = Clock::now();
  api.Post("/api/devices/check", {{"ids", ids}});
  WaitStatus(api, "reach");
  double check_s = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  api.Post("/api/devices/identify", {{"ids", ids}});
  WaitStatus(api, "login");
  double identify_s = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("import {:.2f} s, reachability {:.1f} s, identification {:.1f} s\n", import_s, check_s, identify_s);

  // Which simulated device each library entry is.
  std::map<std::string, devsim::RoomDevice> by_id;
  const base::Json library = api.Get("/api/devices");
  for (const auto& d : library["devices"])
    for (const auto& r : (*room)->devices())
      if (r.address == d.value("mgmt_ip", "")) by_id[d.value("id", "")] = r;
  if (by_id.size() != ids.size()) {
    fmt::print(stderr, "only {} of {} devices found in the library; the first: {}\n", by_id.size(), ids.size(),
               library["devices"][0].dump());
    return 1;
  }

  // Each kind's own time: one healthy device of each, collected alone.
  std::map<std::string, double> solo;
  std::set<std::string> result_dirs;
  {
    std::vector<std::string> probe;
    std::set<std::string> kinds;
    for (const auto& [id, d] : by_id)
      if (d.fault.empty() && kinds.insert(d.kind).second) probe.push_back(id);
    base::Json settings = api.Get("/api/settings")["settings"];
    settings["concurrency"] = 1;
    settings["timeout_minutes"] = 5;
    api.Post("/api/settings", settings);
    api.Post("/api/tasks", {{"device_ids", probe}});
    const base::Json tasks = WaitTasks(api, std::chrono::milliseconds(500));
    for (const auto& t : tasks["tasks"]) {
      solo[by_id[t.value("device_id", "")].kind] = Seconds(t.value("finished_at", "")) - Seconds(t.value("started_at", ""));
      if (t.contains("result")) result_dirs.insert(t["result"].value("dir", ""));
    }
    std::vector<std::string> shown;
    for (const auto& [k, s] : solo) shown.push_back(fmt::format("{} {:.1f} s", k, s));
    fmt::print("each kind alone: {}\n", base::Join(shown, "、"));
  }

  int bad = 0;
  std::set<int64_t> measured;
  for (int concurrency : runs) {
    const int64_t want = concurrency > 0 ? concurrency : default_concurrency;
    if (!measured.insert(want).second) {
      fmt::print("concurrency {}{}: measured above\n", want, concurrency > 0 ? "" : " (the default)");
      continue;
    }
    base::Json settings = api.Get("/api/settings")["settings"];
    settings["concurrency"] = want;
    settings["timeout_minutes"] = 5;
    api.Post("/api/settings", settings);
    const int lanes = api.Get("/api/settings")["settings"].value("concurrency", 0);
    api.Post("/api/tasks/clear", base::Json::object());
    ::kill(prog.pid, 0);
    std::ofstream(fmt::format("/proc/{}/clear_refs", prog.pid)) << "5";  // peak RSS from here
    double cpu0 = bench::ProcCPUSeconds(prog.pid);
    Watch watch;
    watch.Start(api);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // both streams open
    auto start = Clock::now();
    base::Json started = api.Post("/api/tasks", {{"device_ids", ids}});
    for (const auto& s : started["skipped"]) {
      std::string why;
      if (!AsExpected(by_id[s.value("device_id", "")], {{"state", "skipped"}}, &why)) {
        ++bad;
        fmt::print("  unexpected skip: {} {}\n", why, s.value("reason", ""));
      }
    }
    const base::Json tasks = WaitTasks(api, std::chrono::seconds(1));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the last events arrive
    watch.Stop();
    double cpu = bench::ProcCPUSeconds(prog.pid) - cpu0;
    long hwm = bench::ProcStatus(prog.pid, "VmHWM");

    // Device times in the order the queue took them.
    // A healthy device takes its kind's own time; a faulty one what it took.
    std::vector<std::pair<double, double>> runs_by_start;
    double first = 1e300, last = 0;
    int done = 0, failed = 0;
    for (const auto& t : tasks["tasks"]) {
      double s = Seconds(t.value("started_at", "")), f = Seconds(t.value("finished_at", ""));
      first = std::min(first, Seconds(t.value("created_at", "")));
      last = std::max(last, f);
      const devsim::RoomDevice& dev = by_id[t.value("device_id", "")];
      if (s > 0 && f > 0) runs_by_start.emplace_back(s, dev.fault.empty() && solo.contains(dev.kind) ? solo[dev.kind] : f - s);
      std::string why;
      if (!AsExpected(by_id[t.value("device_id", "")], t, &why)) {
        ++bad;
        fmt::print("  unexpected: {}\n", why);
      }
      if (t.value("state", "") == "done") {
        ++done;
        result_dirs.insert(t["result"].value("dir", ""));
        if (!ResultIntact(t, &why)) {
          ++bad;
          fmt::print("  damaged: {}\n", why);
        }
      } else {
        ++failed;
      }
    }
    std::sort(runs_by_start.begin(), runs_by_start.end());
    std::vector<double> times;
    for (const auto& [s, d] : runs_by_start) times.push_back(d);
    const double ideal = IdealSchedule(times, lanes);
    const double span = last - first;
    fmt::print("concurrency {}{}: {} done, {} failed; wall {:.1f} s (tasks {:.1f} s), ideal schedule {:.1f} s, ratio {:.3f} "
               "(goal ≤ 1.05)\n",
               lanes, concurrency == 0 ? " (default)" : "", done, failed, wall, span, ideal, span / ideal);
    fmt::print("  peak RSS {:.1f} MiB (goal ≤ 64), CPU {:.1f} s; list reads p50 {:.1f} ms p99 {:.1f} ms (goal ≤ 20, {} reads); "
               "events per window {} and {}\n",
               hwm / 1024.0, cpu, bench::Percentile(watch.reads_ms, 0.5), bench::Percentile(watch.reads_ms, 0.99),
               watch.reads_ms.size(), watch.events[0].load(), watch.events[1].load());
    if (watch.events[0].load() != watch.events[1].load() || watch.ended.load() > 0) {
      ++bad;
      fmt::print("  events lost: the windows got {} and {}, {} stream(s) closed by the program\n",
                 watch.events[0].load(), watch.events[1].load(), watch.ended.load());
    }
  }

  // Killed half-way through a collection of the whole room, then started
  // again: the library, the settings and every finished result are there,
  // nothing half-written is listed, what the kill left is cleared, and the
  // next collection of the same devices works.
  {
    api.Post("/api/tasks/clear", base::Json::object());
    const base::Json settings_before = api.Get("/api/settings")["settings"];
    api.Post("/api/tasks", {{"device_ids", ids}});
    for (int i = 0; i < 3600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      int finished = 0;
      const base::Json now = api.Get("/api/tasks");
      for (const auto& t : now["tasks"]) finished += t.value("state", "") == "done" ? 1 : 0;
      if (finished >= devices / 2) break;
    }
    bench::StopProgram(prog, SIGKILL);
    int parts = 0;
    for (auto it = fs::recursive_directory_iterator(work + "/home");
         it != fs::recursive_directory_iterator(); ++it)
      parts += it->path().extension() == ".part" ? 1 : 0;
    prog = bench::StartProgram(KESTROV_EXE, work + "/data", work + "/home");
    if (prog.port == 0) {
      fmt::print("  the program did not start again after the kill\n");
      return 1;
    }
    api = Api{prog.port, bench::Login(prog.port, prog.launch)};
    const base::Json after = api.Get("/api/devices");
    const base::Json settings_after = api.Get("/api/settings")["settings"];
    const base::Json listed = api.Get("/api/results");
    int damaged = 0;
    for (const auto& e : listed["entries"]) {
      std::string why;
      base::Json as_task = {{"result", {{"dir", e.value("path", "")}}}};
      if (!e.value("problem", "").empty() || !ResultIntact(as_task, &why)) {
        ++damaged;
        fmt::print("  listed but not whole: {} {}\n", e.value("path", ""), why.empty() ? e.value("problem", "") : why);
      }
    }
    int leftovers = 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the start-up clean-up runs beside the window
    for (auto it = fs::recursive_directory_iterator(work + "/home"); it != fs::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      if (name.ends_with(".part") || name == ".kestrov-unfinished") ++leftovers;
    }
    api.Post("/api/tasks/clear", base::Json::object());
    api.Post("/api/tasks", {{"device_ids", ids}});
    const base::Json again = WaitTasks(api, std::chrono::seconds(1));
    int again_bad = 0;
    for (const auto& t : again["tasks"]) {
      std::string why;
      if (!AsExpected(by_id[t.value("device_id", "")], t, &why)) ++again_bad;
      if (t.value("state", "") == "done") result_dirs.insert(t["result"].value("dir", ""));
    }
    for (const auto& e : listed["entries"]) result_dirs.insert(e.value("path", ""));
    const bool library_ok = after["devices"].size() == ids.size();
    const bool settings_ok = settings_after == settings_before;
    fmt::print("killed half-way: {} .part files at the kill; after the start {} results listed, {} not whole, {} "
               "leftovers; library {}, settings {}; the next collection: {} unexpected\n",
               parts, listed["entries"].size(), damaged, leftovers, library_ok ? "intact" : "DAMAGED",
               settings_ok ? "intact" : "CHANGED", again_bad);
    bad += damaged + leftovers + again_bad + (library_ok ? 0 : 1) + (settings_ok ? 0 : 1);
  }

  // Nothing but the results of done tasks in the output folder.
  std::string out_dir = api.Get("/api/settings")["settings"].value("output_dir", "");
  int stray = 0;
  for (auto it = fs::recursive_directory_iterator(out_dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string dir = it->path().parent_path().string();
    if (!result_dirs.contains(dir)) {
      ++stray;
      fmt::print("  stray file: {}\n", it->path().string());
    }
  }
  bench::StopProgram(prog);
  fmt::print("checks: {} unexpected outcomes or damaged results, {} stray files\n", bad, stray);
  fs::remove_all(work);
  return bad == 0 && stray == 0 ? 0 : 1;
}
