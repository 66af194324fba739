// The interface API with a large library, against named references measured
// in the same run:
//  - GET /api/devices with 10,000 devices: p99 over 200 requests, against
//    Python's json.dumps encoding the same list (its median over 50 runs)
//    and the 20 ms goal;
//  - POST /api/tasks for 1,000 devices: the time to answer (the collections
//    themselves run in the queue), against the 200 ms goal and against
//    GET /api/tasks listing the same 1,000 tasks.
// Every device points at a closed port on loopback, so the queued
// collections fail at once and nothing leaves the machine.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "appdata/appdata.h"
#include "bench/sample_devices.h"
#include "inventory/store.h"
#include "secret/secret.h"
#include "tasks/tasks.h"
#include "ui/api.h"
#include "ui/app.h"
#include "ui/server.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double PythonDumpsMs(const std::string& file) {
  std::string script = fmt::format(R"(
import json, time, statistics
with open("{}", encoding="utf-8") as f:
    data = json.load(f)
times = []
for _ in range(50):
    t = time.perf_counter()
    json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    times.append(time.perf_counter() - t)
print(statistics.median(times) * 1000)
)",
                                   file);
  std::string path = file + ".py";
  std::ofstream(path) << script;
  FILE* p = popen(("python3 '" + path + "'").c_str(), "r");
  if (!p) return 0;
  char buf[128] = {};
  double ms = fgets(buf, sizeof buf, p) ? std::atof(buf) : 0;
  pclose(p);
  return ms;
}

}  // namespace

int main() {
  constexpr int kDevices = 10000;
  constexpr int kStart = 1000;
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-api").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/out");
  setenv("XDG_DATA_HOME", (dir + "/key").c_str(), 1);

  auto s = appdata::OpenSettings(dir);
  if (!s.ok()) return 1;
  auto settings = std::move(s->store);
  (void)settings->Update([&](appdata::Settings& st) {
    st.output_dir = dir + "/out";
    return base::Error();
  });
  auto d = inventory::Store::Open(dir, secret::NewBox());
  if (!d.ok()) return 1;
  auto devices = std::move(d->store);
  std::vector<inventory::Patch> patches = bench::SampleDevices(kDevices, 200, [](int i) {
    return fmt::format("127.{}.{}.{}:9", 1 + i / 65536, (i / 256) % 256, i % 256);
  });
  auto added = devices->AddMany(patches, false);
  if (!added.ok()) {
    fmt::print(stderr, "{}\n", added.error().Text());
    return 1;
  }

  // Where the time of one answer goes, outside the server.
  {
    auto t0 = Clock::now();
    auto list = devices->List();
    auto t1 = Clock::now();
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto& dev : list) arr.push_back(dev.ToJson());
    auto t2 = Clock::now();
    std::string text = base::Marshal(arr);
    auto t3 = Clock::now();
    std::string direct;
    base::JsonWriter w(direct);
    w.BeginArray();
    for (const auto& dev : list) dev.WriteJson(w);
    w.EndArray();
    auto t4 = Clock::now();
    fmt::print("one answer outside the server: List {:.1f} ms; as JSON values {:.1f} ms + encoding {:.1f} ms; "
               "written as text {:.1f} ms ({:.1f} MiB)\n",
               Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2), Ms(t4 - t3), static_cast<double>(text.size()) / (1 << 20));
  }

  ui::Hub hub;
  tasks::Options t;
  t.devices = devices.get();
  appdata::SettingsStore* st = settings.get();
  t.settings = [st] { return st->Get(); };
  t.publish = [&hub](std::string_view name, const base::OrderedJson& v) { hub.Publish(name, v); };
  t.logger = &base::DiscardLogger();
  auto manager = tasks::New(std::move(t));
  ui::App app{devices.get(), settings.get(), manager.get(), dir, "bench", {}};

  ui::Options o;
  o.routes = [&app](ui::Router& r) { ui::RegisterAPI(r, app); };
  o.hub = &hub;
  o.logger = &base::DiscardLogger();
  auto created = ui::Server::New(o);
  if (!created.ok()) return 1;
  std::unique_ptr<ui::Server> server = std::move(*created);
  int port = std::stoi(server->port());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread serve([&server, ctx = ctx] { (void)server->Run(ctx); });

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(60));
  std::string launch = server->launchAddress();
  auto login = c.Get(launch.substr(launch.find("/?token=")));
  std::string set = login ? login->get_header_value("Set-Cookie") : "";
  httplib::Headers h = {{"Cookie", set.substr(0, set.find(';'))},
                        {"Origin", "http://127.0.0.1:" + server->port()}};

  std::vector<double> list_ms;
  std::string body;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto res = c.Get("/api/devices", h);
    list_ms.push_back(Ms(Clock::now() - t0));
    if (!res || res->status != 200) {
      fmt::print(stderr, "GET /api/devices failed\n");
      return 1;
    }
    if (i == 0) body = res->body;
  }
  std::string file = dir + "/devices-answer.json";
  std::ofstream(file) << body;
  double py = PythonDumpsMs(file);
  double p99 = Percentile(list_ms, 0.99);

  std::string ids = "{\"device_ids\":[";
  for (int i = 0; i < kStart; ++i) ids += (i ? ",\"" : "\"") + (*added)[static_cast<size_t>(i)].id + "\"";
  ids += "]}";
  auto t0 = Clock::now();
  auto started = c.Post("/api/tasks", h, ids, "application/json");
  double start_ms = Ms(Clock::now() - t0);
  size_t n_started = 0;
  if (started && started->status == 200) {
    auto j = base::ParseJson(started->body);
    if (j.ok()) n_started = (*j)["started"].size();
  }
  t0 = Clock::now();
  auto listed = c.Get("/api/tasks", h);
  double list_tasks_ms = Ms(Clock::now() - t0);

  fmt::print("GET /api/devices, {} devices, answer {:.1f} MiB, 200 requests:\n", kDevices,
             static_cast<double>(body.size()) / (1 << 20));
  fmt::print("  p50 {:.1f} ms   p99 {:.1f} ms   python json.dumps (median of 50) {:.1f} ms   ratio {:.2f}   "
             "goal 20 ms   ratio {:.2f}\n",
             Percentile(list_ms, 0.5), p99, py, py > 0 ? p99 / py : 0.0, p99 / 20.0);
  fmt::print("POST /api/tasks for {} devices: {} started, answered in {:.1f} ms   goal 200 ms   ratio {:.2f}   "
             "GET /api/tasks of the same {} tasks {:.1f} ms   ratio {:.2f}\n",
             kStart, n_started, start_ms, start_ms / 200.0, listed ? 1000 : 0, list_tasks_ms,
             list_tasks_ms > 0 ? start_ms / list_tasks_ms : 0.0);

  manager->CancelAll();
  cancel();
  serve.join();
  manager->Shutdown(std::chrono::seconds(20));
  (void)devices->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
