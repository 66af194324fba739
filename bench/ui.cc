// The interface server under load, against named references measured in the
// same run:
//  - resident memory of the idle program with a library of 1,000 devices and
//    one window's event stream open, against the same program with an empty
//    library, and against the 30 MiB goal;
//  - one event published to 200 open event streams: delivery p99 against the
//    same server with a single stream, and against the 50 ms goal; /api/info
//    p99 while the 200 streams are open, against the idle server and the
//    20 ms goal. The number of threads the process uses is reported.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/program.h"
#include "bench/sample_devices.h"
#include "inventory/store.h"
#include "secret/secret.h"
#include "ui/server.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

namespace {

// The clock is monotonic and shared by the publishing and reading threads of this one process, so
// the difference of two stamps is a true delay. A single value means nothing as a time of day.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using bench::Login;
using bench::OpenStream;
using bench::Percentile;
using bench::ProcStatus;

// Results of one run. The reader thread fills delivery_ms and the info thread fills info_ms. If
// the server can't be created, everything stays empty or zero.
struct FanOut {
  std::vector<double> delivery_ms;
  std::vector<double> info_ms;
  long threads = 0;
  size_t expected = 0;
};

// Publishes events stamped with the time of publishing to n open streams,
// one every 10 ms, while another client asks /api/info in a loop.
FanOut MeasureFanOut(int n, int events) {
  FanOut r;
  ui::Options o;
  o.logger = &base::DiscardLogger();
  auto created = ui::Server::New(o);
  if (!created.ok()) return r;
  std::unique_ptr<ui::Server> server = std::move(*created);
  ui::Server* s = server.get();
  int port = std::stoi(s->port());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread holds a plain pointer to the server, so it must be joined before the server is
  // destroyed; the cancel and join at the end do that.
  std::jthread serve([s, ctx = ctx] { (void)s->Run(ctx); });
  std::string cookie = Login(port, s->launchAddress());

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::map<int, std::string> bufs;
  for (int i = 0; i < n; ++i) {
    int fd = OpenStream(port, cookie);
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  // Waits up to 5 s (500 × 10 ms) for the hub to count every opened stream, so that publishing
  // doesn't start ahead of the subscriptions. After that it goes on regardless.
  for (int i = 0; i < 500 && s->hub().Subscribers() < fds.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Counts only streams that really opened: 200 of them with 200 events make 40,000 deliveries,
  // and a failed open lowers the target.
  r.expected = fds.size() * static_cast<size_t>(events);

  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    epoll_event evs[64];
    char buf[65536];
    while (!stop.load() && r.delivery_ms.size() < r.expected) {
      // The 100 ms timeout lets the loop notice stop even when no data arrives.
      int k = ::epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < k; ++i) {
        int fd = evs[i].data.fd;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) continue;
        // One stamp serves all events in this read, taken before parsing so that the parsing isn't
        // counted as delivery time.
        int64_t now = NowNs();
        // A read can end in the middle of an event, so each stream keeps its unfinished tail here
        // until the blank line that ends the event arrives.
        std::string& b = bufs[fd];
        b.append(buf, static_cast<size_t>(got));
        size_t pos;
        while ((pos = b.find("\n\n")) != std::string::npos) {
          // The stamp counts only if it lies before the end of this frame; frames without one are
          // dropped unmeasured. The match is 5 characters long, hence t + 5, and it needs "t" to
          // be the first key of the published object.
          size_t t = b.find("{\"t\":");
          if (t != std::string::npos && t < pos) {
            int64_t sent = std::strtoll(b.c_str() + t + 5, nullptr, 10);
            r.delivery_ms.push_back(static_cast<double>(now - sent) / 1e6);
          }
          b.erase(0, pos + 2);
        }
      }
    }
  });
  std::jthread info([&] {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h = {{"Cookie", cookie}};
    while (!stop.load()) {
      auto t0 = Clock::now();
      auto res = c.Get("/api/info", h);
      if (res && res->status == 200) {
        // Only answers with status 200 give a sample, and the pause below is outside the timed
        // span.
        r.info_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const std::string pad(200, 'x');
  for (int i = 0; i < events; ++i) {
    s->hub().Publish("task", base::OrderedJson{{"t", NowNs()}, {"pad", pad}});
    // Sampled halfway, while the streams are open. The figure covers the whole process, including
    // this function's own serving, reading and asking threads.
    if (i == events / 2) r.threads = ProcStatus(::getpid(), "Threads");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives late deliveries up to 30 s (3000 × 10 ms), ending early once all have arrived.
  for (int i = 0; i < 3000 && r.delivery_ms.size() < r.expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both clients are stopped and joined before the descriptors are closed, so the reader never
  // polls a closed one; the server is cancelled last.
  stop = true;
  reader.join();
  info.join();
  for (int fd : fds) ::close(fd);
  ::close(ep);
  cancel();
  serve.join();
  return r;
}

// Starts the program on data_dir, opens one window's event stream, and
// reads its resident memory after it has settled (kB).
long IdleRss(const std::string& exe, const std::string& data_dir) {
  bench::Program p = bench::StartProgram(exe, data_dir, "");
  // Stays -1 when the program reports no port.
  long rss = -1;
  if (p.port != 0) {
    int fd = OpenStream(p.port, Login(p.port, p.launch));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss = ProcStatus(p.pid, "VmRSS");
    if (fd >= 0) ::close(fd);
  }
  bench::StopProgram(p);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = argc > 1 ? argv[1] : KESTROV_EXE;
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-ui").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/full");
  std::filesystem::create_directories(dir + "/empty");
  // Set before the store is opened and before any thread or program starts. The path lies under
  // dir, so the final cleanup removes it too.
  setenv("XDG_DATA_HOME", (dir + "/key").c_str(), 1);
  {
    auto opened = inventory::Store::Open(dir + "/full", secret::NewBox());
    if (!opened.ok()) return 1;
    // Gives 25 devices to each of 40 customers, all with different addresses: device 999 gets
    // 10.0.3.231.
    std::vector<inventory::Patch> patches =
        bench::SampleDevices(1000, 40, [](int i) { return fmt::format("10.0.{}.{}", i / 256, i % 256); });
    if (!opened->store->AddMany(patches, false).ok()) return 1;
    (void)opened->store->Close();
  }
  long full = IdleRss(exe, dir + "/full");
  long empty = IdleRss(exe, dir + "/empty");
  fmt::print("idle program, one event stream open ({}):\n", exe);
  fmt::print("  1,000 devices   RSS {:6.1f} MiB   empty library {:6.1f} MiB   ratio {:.2f}   "
             "goal 30 MiB   ratio {:.2f}\n",
             full / 1024.0, empty / 1024.0, static_cast<double>(full) / static_cast<double>(empty),
             full / 1024.0 / 30.0);

  constexpr int kEvents = 200;
  FanOut one = MeasureFanOut(1, kEvents);
  FanOut many = MeasureFanOut(200, kEvents);
  double p99_one = Percentile(one.delivery_ms, 0.99);
  double p99_many = Percentile(many.delivery_ms, 0.99);
  double info_one = Percentile(one.info_ms, 0.99);
  double info_many = Percentile(many.info_ms, 0.99);
  fmt::print("event fan-out, {} events, one every 10 ms:\n", kEvents);
  fmt::print("  200 streams: delivered {}/{}   p50 {:.2f} ms   p99 {:.2f} ms   max {:.2f} ms\n",
             many.delivery_ms.size(), many.expected, Percentile(many.delivery_ms, 0.5), p99_many,
             Percentile(many.delivery_ms, 1.0));
  // Both ratios here describe the 200-stream p99, first over the single-stream p99, then over the
  // goal: 10 ms would print 0.20 for the latter.
  fmt::print("  1 stream:    delivered {}/{}   p99 {:.2f} ms   ratio {:.2f}   goal 50 ms   ratio {:.2f}\n",
             one.delivery_ms.size(), one.expected, p99_one, p99_many / p99_one, p99_many / 50.0);
  fmt::print("  /api/info p99 with 200 streams {:.2f} ms ({} requests)   with 1 stream {:.2f} ms   "
             "ratio {:.2f}   goal 20 ms   ratio {:.2f}\n",
             info_many, many.info_ms.size(), info_one, info_many / info_one, info_many / 20.0);
  fmt::print("  threads in the process with 200 streams: {} (with 1 stream: {})\n", many.threads,
             one.threads);
  std::filesystem::remove_all(dir);
  return 0;
}
