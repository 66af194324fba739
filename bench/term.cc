// The device terminal and the redactor end to end over real SSH: 100 MB of
// paged "show tech-support" from the simulated switch on 127.0.0.1, against
// reading the same command's output through the plain OpenSSH client from the
// same server, in the same run.
//   bench_term [MB]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/measure.h"
#include "collect/netdev/conn.h"
#include "collect/netdev/redact.h"
#include "collect/netdev/term.h"
#include "testing/devsim/switch_sim.h"
#include "testing/process.h"
#include "testing/sshrig.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::string dir = (std::filesystem::temp_directory_path() / "kestrov-bench-term").string();
  std::filesystem::create_directories(dir);
  auto keys = testing::MakeKeyPair(dir, "client");
  if (!keys.ok()) {
    fmt::print(stderr, "{}\n", keys.error().Text());
    return 1;
  }
  devsim::SwitchOptions o{.vendor = "ios", .privileged = true, .page_lines = 0, .diag_bytes = mb << 20};
  auto server = devsim::SwitchServer::Start(o, 0, keys->second);
  if (!server.ok()) {
    fmt::print(stderr, "{}\n", server.error().Text());
    return 1;
  }

  // Ours: dial, log in, run the diagnostic command with paging on (a page
  // is the terminal's 1000 rows), every line through the redactor.
  auto t0 = Clock::now();
  auto conn = netdev::DialSSH(base::Context(), {.address = (*server)->address(), .user = o.user, .password = o.password});
  if (!conn.ok()) {
    fmt::print(stderr, "{}\n", conn.error().Text());
    return 1;
  }
  netdev::Timing timing = netdev::Timing{}.WithDefaults();
  netdev::Term term(*conn->shell, timing);
  if (base::Error e = term.Login(base::Context(), o.user, o.password)) {
    fmt::print(stderr, "{}\n", e.Text());
    return 1;
  }
  bench::CountingSink masked;
  netdev::Redactor redactor;
  netdev::RedactingWriter w(masked, redactor);
  std::string line;
  Clock::time_point last_line;
  auto t1 = Clock::now();
  auto out = term.Run(base::Context(), "show tech-support",
                      {.idle = timing.big, .quiet = timing.big_quiet, .sink = [&](std::string_view l) {
                         line.assign(l);
                         line.push_back('\n');
                         last_line = Clock::now();
                         return w.Write(line);
                       }});
  auto t2 = Clock::now();
  (void)w.Flush();
  if (!out.ok()) {
    fmt::print(stderr, "{}\n", out.error().Text());
    return 1;
  }
  term.Close();
  (void)conn->shell->Close();
  double ours_s = std::chrono::duration<double>(last_line - t1).count();
  double ours_rate = static_cast<double>(out->bytes) / 1e6 / ours_s;

  // Reference: the OpenSSH client runs the same command on the same server
  // (no terminal, no paging), output counted by wc.
  std::string cmd = fmt::format(
      "ssh -T -i {}/client -p {} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
      "-o LogLevel=ERROR {}@127.0.0.1 'show tech-support' | wc -c",
      dir, (*server)->port(), o.user);
  // The same connection running a command that prints nothing: its time
  // is taken off, so that both figures are transfer rates.
  std::string empty_cmd = cmd;
  empty_cmd.replace(empty_cmd.find("'show tech-support'"), 19, "'exit'");
  auto e0 = Clock::now();
  auto empty = testing::RunProcess("/bin/sh", {"-c", empty_cmd}, {.timeout = std::chrono::minutes(1)});
  double connect_s = std::chrono::duration<double>(Clock::now() - e0).count();
  if (empty.exit_code != 0) {
    fmt::print(stderr, "plain ssh failed: {}\n", empty.err);
    return 1;
  }
  auto r0 = Clock::now();
  auto ref = testing::RunProcess("/bin/sh", {"-c", cmd}, {.timeout = std::chrono::minutes(10)});
  double ref_s = std::chrono::duration<double>(Clock::now() - r0).count();
  size_t ref_bytes = std::strtoull(ref.out.c_str(), nullptr, 10);
  if (ref.exit_code != 0 || ref_bytes == 0) {
    fmt::print(stderr, "plain ssh failed: {}\n", ref.err);
    return 1;
  }
  double ref_rate = static_cast<double>(ref_bytes) / 1e6 / (ref_s - connect_s);

  fmt::print("terminal + redactor over SSH, {} MB of paged show tech-support from the simulated switch:\n", mb);
  fmt::print("  ours {:.1f} MB/s ({} bytes, {} lines, to the last line {:.2f} s; with login {:.2f} s, quiet end {:.1f} s)\n",
             ours_rate, out->bytes, out->lines, ours_s, std::chrono::duration<double>(t1 - t0).count(),
             std::chrono::duration<double>(t2 - last_line).count());
  fmt::print("  plain ssh {:.1f} MB/s ({} bytes in {:.2f} s, less {:.2f} s to connect and log in)   ratio ours/plain {:.2f}\n",
             ref_rate, ref_bytes, ref_s, connect_s, ours_rate / ref_rate);
  fmt::print("  peak RSS {:.1f} MiB; masked output {} bytes\n", bench::PeakRssKiB() / 1024.0, masked.bytes);
  std::filesystem::remove_all(dir);
  return 0;
}
