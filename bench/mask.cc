// Masking speed and memory.
//   bench_mask [MB of mixed log, default 256] [MB of the big log, default 2048]
// 1. One core, in memory: the line masker over a mixed log (addresses, MACs,
//    host names and accounts on most lines); MB/s against the goal of
//    150 MB/s, and against splitting the same text into lines alone.
// 2. The mask command on a result folder with one big log: wall time and
//    peak RSS (goal: at most 64 MiB whatever the size).
// 3. Beside `sos clean` (Debian's sosreport), when installed: the same
//    sos-like tree (a Linux host's files and a 50 MB switch output) as a
//    tar, cleaned by sos and masked by us in the same run; time ratio (goal:
//    at most 0.05) and what sos replaced that we left.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "bench/measure.h"
#include "mask/mask.h"
#include "testing/tempdir.h"

using namespace kestrov;
namespace fs = std::filesystem;

namespace {

// A log line: a host name, an account, addresses and a MAC on most lines,
// drawn from a site's worth of them (64 /24 networks, 1,024 MACs, 256 IPv6
// /64s): a map holds every distinct value, as it must.
std::string Line(size_t i) {
  const unsigned a = static_cast<unsigned>(i * 2654435761u);
  const unsigned net = (a >> 8) % 64, host = a & 255, mac = a % 1024, v6 = (a >> 12) % 256;
  const std::string ip = fmt::format("10.{}.{}.{}", net / 16, net % 16, host);
  const std::string peer = fmt::format("172.16.{}.{}", (a >> 4) % 4, (a >> 16) & 255);
  switch (i % 5) {
    case 0:
      return fmt::format("2026-12-18T10:{:02}:{:02}+08:00 hz-core-sw{:02} kernel: eth0 {} -> {} "
                         "mac aa:bb:cc:00:{:02x}:{:02x} len {}\n",
                         i / 60 % 60, i % 60, i % 40, ip, peer, mac >> 8, mac & 255, i % 1500);
    case 1:
      return fmt::format("Dec 18 10:00:{:02} hz-core-sw{:02} sshd[{}]: Accepted publickey for ops{:02} from {} "
                         "port {} ssh2\n",
                         i % 60, i % 40, 1000 + i % 9000, i % 30, ip, 40000 + i % 20000);
    case 2:
      return fmt::format("{} Gi1/0/{} is up, line protocol is up, address is aabb.cc00.{:04x}, version 15.2.4.{}\n", i,
                         i % 48, mac, i % 9);
    case 3:
      return fmt::format("{{\"HostName\": \"bmc-r750-{:02}\", \"IPv4Addresses\": [{{\"Address\": \"{}\", "
                         "\"SubnetMask\": \"255.255.255.0\"}}], \"FirmwareVersion\": \"7.00.{}.00\"}}\n",
                         i % 40, ip, i % 99);
    default:
      return fmt::format("interface Vlan{} description uplink to hz-agg-{:02}.hosp.local ipv6 2408:8207:{:x}:1::{:x}/64\n",
                         i % 4000, i % 20, v6, host + 1);
  }
}

void Prime(mask::Masker& m) {
  for (int i = 0; i < 40; ++i) m.AddKnown(mask::Kind::kHost, fmt::format("hz-core-sw{:02}", i));
  for (int i = 0; i < 40; ++i) m.AddKnown(mask::Kind::kHost, fmt::format("bmc-r750-{:02}", i));
  for (int i = 0; i < 20; ++i) m.AddKnown(mask::Kind::kHost, fmt::format("hz-agg-{:02}.hosp.local", i));
  for (int i = 0; i < 30; ++i) m.AddKnown(mask::Kind::kUser, fmt::format("ops{:02}", i));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::stoul(argv[1]) : 256;
  const size_t big_mb = argc > 2 ? std::stoul(argv[2]) : 2048;
  const bool with_sos = !(argc > 3 && std::string_view(argv[3]) == "--no-sos");

  // 2. The command over a result folder with one big log.
  testing::TempDir tmp;
  const std::string result = tmp.Join("results/某某医院/20261218/Linux_host");
  fs::create_directories(base::FsPath(result));
  {
    std::ofstream log(base::FsPath(result + "/messages.log"), std::ios::binary);
    size_t written = 0;
    for (size_t i = 0; written < (big_mb << 20); ++i) {
      std::string l = Line(i);
      log << l;
      written += l.size();
    }
  }
  const auto size = fs::file_size(base::FsPath(result + "/messages.log"));
  std::ofstream(base::FsPath(result + "/manifest.json"))
      << R"({"schema":"kestrov.manifest/1","customer":"某某医院","collected_at":"2026-12-18T10:00:00+08:00",)"
      << R"("device":{"type":"server","hostname":"hz-core-sw01"},"log":{"type":"kestrov.linux.pm"},)"
      << R"("files":[{"name":"messages.log","role":"main","size":)" << size << R"(,"sha256":"x"}]})";
  auto run = bench::Spawn({KESTROV_EXE, "mask", "--out", tmp.Join("masked"), "--data", tmp.Join("data"), result},
                          {"HOME=" + tmp.path()}, tmp.Join("mask.out"));
  fmt::print("2. mask command, one {} MiB log: exit {}, {:.1f} s = {:.0f} MB/s, peak RSS {:.1f} MiB (goal <= 64)\n",
             size >> 20, run.status, run.seconds, static_cast<double>(size) / (1 << 20) / run.seconds,
             static_cast<double>(run.max_rss_kib) / 1024);

  // 1. One core, in memory.
  std::string text;
  text.reserve(mb << 20);
  for (size_t i = 0; text.size() < (mb << 20); ++i) text += Line(i);
  mask::Map map;
  mask::Masker masker(map, mask::Kinds::Default());
  Prime(masker);
  std::string out;
  // Each line as the copy reads it: found by its line feed, masked, its
  // output kept until the next.
  auto each_line = [&](auto&& f) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      f(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  size_t lines = 0;
  each_line([&](std::string_view line) {
    out.clear();
    masker.Line(line, out);
    ++lines;
  });
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t0 = std::chrono::steady_clock::now();
  size_t split = 0;
  each_line([&](std::string_view line) {
    out.assign(line);
    split += out.size();
  });
  const double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(text.size()) / (1 << 20) / ours;
  fmt::print("1. line masker, one core, {} MiB mixed log, {} lines ({} bytes split)\n", mb, lines, split);
  fmt::print("   ours {:.2f} s = {:.0f} MB/s; finding and copying the lines alone {:.2f} s\n", ours, rate, floor);
  fmt::print("   ratio to the goal of 150 MB/s: {:.2f} (goal >= 1)\n", rate / 150);

  // 3. Beside sos clean.
  if (!with_sos || !fs::exists("/usr/bin/sos")) {
    fmt::print("3. sos clean: not installed (bench/run-mask installs it)\n");
    return run.status == 0 ? 0 : 1;
  }
  const std::string sos = tmp.Join("sos/sosreport-hz-core-sw01-2026-12-18-abcdef");
  fs::create_directories(base::FsPath(sos + "/etc"));
  fs::create_directories(base::FsPath(sos + "/var/log"));
  fs::create_directories(base::FsPath(sos + "/sos_commands/networking"));
  fs::create_directories(base::FsPath(sos + "/sos_logs"));
  fs::create_directories(base::FsPath(sos + "/sos_reports"));
  std::ofstream(base::FsPath(sos + "/etc/hostname")) << "hz-core-sw01\n";
  std::ofstream(base::FsPath(sos + "/etc/hosts")) << "127.0.0.1 localhost\n10.1.2.3 hz-core-sw01.hosp.local hz-core-sw01\n";
  std::ofstream(base::FsPath(sos + "/hostname")) << "hz-core-sw01\n";
  std::ofstream(base::FsPath(sos + "/sos_commands/networking/ip_-o_addr"))
      << "2: eth0    inet 10.1.2.3/24 brd 10.1.2.255 scope global eth0\n";
  {
    std::ofstream log(base::FsPath(sos + "/var/log/messages"), std::ios::binary);
    size_t written = 0;
    for (size_t i = 0; written < (50u << 20); ++i) {
      std::string l = Line(i);
      log << l;
      written += l.size();
    }
  }
  std::ofstream(base::FsPath(sos + "/sos_logs/sos.log")) << "";
  std::ofstream(base::FsPath(sos + "/sos_reports/manifest.json")) << "{}";
  const std::string tar = tmp.Join("sos/sosreport-hz-core-sw01-2026-12-18-abcdef.tar.xz");
  if (std::system(fmt::format("cd '{}' && tar -cJf '{}' sosreport-hz-core-sw01-2026-12-18-abcdef", tmp.Join("sos"), tar)
                      .c_str()) != 0)
    return 1;
  auto sos_run = bench::Spawn({"/usr/bin/sos", "clean", "--batch", tar},
                              {"HOME=" + tmp.path()}, tmp.Join("sos.out"));
  fmt::print("   sos clean: exit {}, {:.1f} s\n", sos_run.status, sos_run.seconds);
  // Ours on the same files, as a result folder.
  const std::string ours_dir = tmp.Join("ours/某某医院/20261218/Linux_hz-core-sw01");
  fs::create_directories(base::FsPath(ours_dir));
  fs::copy(base::FsPath(sos), base::FsPath(ours_dir), fs::copy_options::recursive);
  std::ofstream(base::FsPath(ours_dir + "/manifest.json"))
      << R"({"schema":"kestrov.manifest/1","customer":"某某医院","device":{"type":"server","hostname":"hz-core-sw01"},)"
      << R"("log":{"type":"kestrov.linux.pm"},"files":[]})";
  auto our_run = bench::Spawn({KESTROV_EXE, "mask", "--out", tmp.Join("ours-masked"), "--data", tmp.Join("data"), ours_dir},
                              {"HOME=" + tmp.path()}, tmp.Join("ours.out"));
  fmt::print("3. beside sos clean on the same ~50 MB tree: ours {:.1f} s, sos clean {:.1f} s, ratio {:.3f} (goal <= 0.05)\n",
             our_run.seconds, sos_run.seconds, our_run.seconds / sos_run.seconds);
  fmt::print("   ours said (exit {}):\n{}", our_run.status, our_run.out.substr(0, 1500));
  // What sos replaced (its private map) that ours left: sos takes dotted
  // versions ("version 15.2.4.5") for addresses; anything else left counts.
  const std::string marker = "A mapping of obfuscated elements is available at";
  size_t at = sos_run.out.find(marker);
  std::string map_path;
  if (at != std::string::npos) {
    at = sos_run.out.find_first_not_of(" \t\n", at + marker.size());
    map_path = sos_run.out.substr(at, sos_run.out.find('\n', at) - at);
  }
  auto sos_map = base::ReadFile(map_path);
  auto parsed = sos_map.ok() ? base::ParseJson(*sos_map) : base::Result<base::Json>(base::Error::New("no map"));
  if (!parsed.ok()) {
    fmt::print("   sos clean's map not found ({}):\n{}\n", map_path, sos_run.out.substr(0, 1500));
    return 1;
  }
  std::string masked, original;
  for (const auto& e : fs::recursive_directory_iterator(base::FsPath(tmp.Join("ours-masked"))))
    if (e.is_regular_file()) masked += base::ReadFile(base::Utf8Path(e.path())).value_or("");
  for (const auto& e : fs::recursive_directory_iterator(base::FsPath(sos)))
    if (e.is_regular_file()) original += base::ReadFile(base::Utf8Path(e.path())).value_or("");
  auto lower = [](std::string x) { return base::ToLowerASCII(x); };
  // The copy's words, to look each of sos's values up at once.
  std::unordered_set<std::string> words;
  {
    std::string w;
    for (char c : masked) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '_') {
        w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      } else if (!w.empty()) {
        words.insert(w);
        w.clear();
      }
    }
    if (!w.empty()) words.insert(w);
  }
  int replaced = 0, left = 0, versions = 0;
  std::vector<std::string> left_values;
  for (const auto& [kind, values] : parsed->items()) {
    if (!values.is_object()) continue;
    for (const auto& [value, repl] : values.items()) {
      (void)repl;
      std::string v = value.substr(0, value.find('/'));
      if (v.empty()) continue;
      ++replaced;
      if (!words.contains(lower(v))) continue;
      // Every place it stands in the original: after a version word?
      bool version = true;
      for (size_t p = original.find(v); p != std::string::npos; p = original.find(v, p + 1))
        version = version && p >= 8 && original.compare(p - 8, 8, "version ") == 0;
      if (version) {
        ++versions;
      } else {
        ++left;
        if (left_values.size() < 10) left_values.push_back(kind + ":" + v);
        if (left == 1) {
          const size_t p = masked.find(v);
          const size_t b = masked.rfind('\n', p == std::string::npos ? 0 : p);
          fmt::print("   for example: {}\n", p == std::string::npos ? std::string("(not found as written)")
                                                                    : masked.substr(b + 1, masked.find('\n', p) - b - 1));
        }
      }
    }
  }
  fmt::print("   sos clean replaced {} values; ours left {} of them as they are: {} version numbers sos took for "
             "addresses, {} others {}\n",
             replaced, left + versions, versions, left, base::Join(left_values, " "));
  return 0;
}
