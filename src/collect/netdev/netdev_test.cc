/*
 * Runs identification and collection against simulated switches, and checks the identity rules
 * against recorded and inline command output. In the fixture tests a server is started first,
 * because Req copies its address and login into the request. Identify or Collect then runs over
 * that connection, and the test inspects the returned value, the recorder's notes, the progress
 * events or the files on disk. The fixture's temporary folder, store and event list are shared by
 * the collections within one test. The identity tests skip the connection and hand text straight
 * to internal::ReadOutputs, so they can cover devices the simulator has no profile for.
 */
#include "collect/netdev/netdev.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "redfish/errors.h"
#include "sshx/errors.h"
#include "testing/devsim/switch_sim.h"
#include "testing/tempdir.h"

namespace kestrov::netdev {
namespace {

using namespace std::chrono_literals;
using devsim::SwitchOptions;
using devsim::SwitchServer;

// The waits range from 1 ms to 2 s, so a device that stops answering fails a test within seconds.
// A test that needs a longer limit overrides a single field of its own request, as the stall case
// does with big.
Timing Fast() { return {.quiet = 40ms, .big_quiet = 80ms, .login = 2s, .command = 2s, .big = 2s, .progress = 1ms}; }

// The progress callback and the store pointer that Req hands out both refer to this object, so a
// request must not be used after its fixture is gone. GoogleTest builds a new fixture for each
// TEST_F, which gives each test an empty folder and an empty event list.
class NetdevTest : public ::testing::Test {
 protected:
  std::unique_ptr<SwitchServer> Start(SwitchOptions o) {
    auto s = SwitchServer::Start(std::move(o));
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // the server.
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return std::move(*s);
  }
  // Credentials are read back from the server's own options, so the login matches whatever the
  // test configured. host_key stays empty, which makes this a first connection with nothing
  // pinned, and dial stays empty, which selects DialSSH. Tests change single fields afterwards to
  // provoke one failure at a time.
  Request Req(const SwitchServer& s) {
    return {.address = s.address(),
            .user = s.options().user,
            .password = s.options().password,
            .enable = s.options().enable,
            .store = &store_,
            .progress = [this](const collect::Event& e) {
              // Pairs with the lock in Events(), so a message that arrives on another thread
              // cannot race with a reader.
              std::lock_guard lock(mu_);
              events_.push_back(e.message);
            },
            .timing = Fast()};
  }
  // Returns a copy, so the caller can iterate after the lock is released.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Every file under the output folder, relative.
  std::vector<std::string> Files() {
    // Only regular files count: a result folder left empty does not show up here. The iteration
    // order is unspecified, so callers look at names and never at positions.
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
    return out;
  }

  // Must stay declared before store_, whose initializer calls dir_.path(). Members are destroyed
  // in reverse order, so the folder also outlives the store.
  testing::TempDir dir_;
  collect::Store store_{dir_.path(), "演示医院", {"Kestrovan Center", "test"}};
  std::mutex mu_;
  // Guarded by mu_. Messages accumulate over all the collections of one test.
  std::vector<std::string> events_;
};

// Checks each field on its own, so a failure names the field that went wrong. An ASSERT that fails
// inside the loop ends the whole test, and the trace tells which vendor was being tried.
TEST_F(NetdevTest, IdentifiesEveryProfile) {
  // The rows fill Identity by position: vendor, os, version, model, serial, hostname, log_type.
  // Reordering the fields of Identity would shift these values without a compile error, since they
  // are all strings.
  struct Case {
    SwitchOptions o;
    Identity want;
  } cases[] = {
      {{.vendor = "ios"},
       {"Cisco", "IOS", "15.2(7)E4", "WS-C2960X-48FPD-L", "FOC1234X0AB", "sw-ios1", "cisco.ios.showtech"}},
      {{.vendor = "iosxe"}, {"Cisco", "IOS-XE", "17.09.04a", "C9300-48P", "FCW2233L0AB", "sw-xe1", "cisco.ios.showtech"}},
      {{.vendor = "nxos"},
       {"Cisco", "NX-OS", "9.3(10)", "N9K-C93180YC-EX", "FDO21120ABC", "nx-core1", "cisco.nxos.showtech"}},
      {{.vendor = "mds"}, {"Cisco", "NX-OS", "8.4(2c)", "DS-C9148S-K9", "JAF1234ABCD", "mds-a", "cisco.mds.showtech"}},
      {{.vendor = "asa"}, {"Cisco", "ASA", "9.16(4)", "FPR-2110", "JAD23456ABC", "asa-fw1", "cisco.asa.showtech"}},
      {{.vendor = "vrp"},
       {"Huawei", "VRP", "V200R019C10SPC500", "S5720-28X-SI-AC", "2102351931P0K8000123", "HUAWEI-SW1", "huawei.vrp.diag"}},
      {{.vendor = "comware"},
       {"H3C", "Comware", "7.1.070 Release 6616P01", "S6850-56HF", "210235A2UXH197000123", "H3C-Core", "h3c.comware.diag"}},
      {{.vendor = "comware", .hpe = true},
       {"HPE", "Comware", "7.1.045 Release 2432P06", "5130-24G-4SFP+ EI", "210235A2UXH197000123", "H3C-Core", "h3c.comware.diag"}},
      // Inventory refused: the serial comes from the version output, and the
      // prompt's host name stands in.
      {{.vendor = "ios", .faults = {"no-inventory"}},
       {"Cisco", "IOS", "15.2(7)E4", "WS-C2960X-48FPD-L", "FOC1234X0AB", "sw-ios1", "cisco.ios.showtech"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o.vendor + (c.o.hpe ? " hpe" : ""));
    auto server = Start(c.o);
    // A new recorder for each case keeps the inventory note of one device from being found in the
    // next.
    auto rec = std::make_shared<Recorder>();
    Request req = Req(*server);
    req.recorder = rec;
    auto id = Identify(base::Context(), req);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    Identity want = c.want;
    // The rows leave host_key empty because the fingerprint is known only once the server runs.
    want.host_key = server->fingerprint();
    EXPECT_EQ(id->vendor, want.vendor);
    EXPECT_EQ(id->os, want.os);
    EXPECT_EQ(id->version, want.version);
    EXPECT_EQ(id->model, want.model);
    EXPECT_EQ(id->serial, want.serial);
    EXPECT_EQ(id->hostname, want.hostname);
    EXPECT_EQ(id->log_type, want.log_type);
    EXPECT_EQ(id->host_key, want.host_key);
    NetRecord r = rec->Snapshot();
    bool inventory_note = false;
    for (const auto& s : r.steps)
      for (const auto& n : s.notes) inventory_note |= n.starts_with("读不到序列号：设备拒绝执行");
    // Works in both directions: the note must be there when the inventory was refused, and must be
    // absent when it was answered.
    EXPECT_EQ(inventory_note, c.o.faults.contains("no-inventory"));
  }
}

// Follows one collection from the device to the disk for each simulated vendor: the main file's
// name and framing, the masking, and the manifest that describes them.
TEST_F(NetdevTest, CollectsEveryProfileWithSecretsMasked) {
  for (const std::string& vendor : devsim::SwitchVendors()) {
    SCOPED_TRACE(vendor);
    // 200 << 10 is 204800 bytes of diagnostic output. The size check below asks for more than 190
    // << 10, or 194560, which leaves 10240 bytes of room for a saved text shorter than what was
    // sent, while a truncated file still fails.
    SwitchOptions o{.vendor = vendor, .diag_bytes = 200 << 10};
    auto server = Start(o);
    auto r = Collect(base::Context(), Req(*server));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->ssh_host_key, server->fingerprint());
    std::string main = *base::ReadFile(r->path);
    const std::string diag = vendor == "vrp" || vendor == "comware" ? "display diagnostic-information"
                             : vendor == "mds"                      ? "show tech-support details"
                                                                    : "show tech-support";
    // The expected name goes through FileName itself; the literal results of that mapping are
    // pinned in NetdevHelpersTest.
    EXPECT_EQ(std::filesystem::path(r->path).filename().string(), FileName(diag));
    // The echo at the prompt first, the prompt last.
    std::string first = main.substr(0, main.find('\n'));
    EXPECT_TRUE(first.ends_with(diag)) << first;
    // The first line is the prompt followed by the command. For "sw-ios1#show tech-support", 25
    // characters less the 17 of the command leave "sw-ios1#", and the file has to end with that
    // same prompt on a line of its own.
    std::string prompt = first.substr(0, first.size() - diag.size());
    EXPECT_TRUE(main.ends_with("\n" + prompt + "\n"));
    EXPECT_GT(main.size(), size_t{190} << 10);
    // Two halves of one check: no secret may survive, and the mask must appear, so a file that
    // merely lacked the secret lines would not pass.
    for (const auto& secret : devsim::SwitchSecrets(o)) EXPECT_EQ(main.find(secret), std::string::npos) << secret;
    EXPECT_NE(main.find("******"), std::string::npos);
    auto m = *base::ParseJson(*base::ReadFile(r->dir + "/manifest.json"));
    EXPECT_EQ(m["device"]["type"], "network");
    EXPECT_EQ(m["log"]["method"], "ssh");
    EXPECT_EQ(m["redaction"]["applied"], true);
    // Hash and size are recomputed from the bytes on disk, so the manifest has to describe the
    // masked file and not the raw output. The main file must come first in the list.
    EXPECT_EQ(m["files"][0]["sha256"], base::Sha256Hex(main));
    EXPECT_EQ(m["files"][0]["size"], main.size());
    // The extra log commands became attachments.
    EXPECT_GE(m["files"].size(), 2u);
    auto events = Events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("正在接收 "); }));
  }
}

// One server and one request go through three states of the enable password: right, missing and
// wrong. The last two must give different error kinds.
TEST_F(NetdevTest, PrivilegedModeWithAndWithoutEnable) {
  auto server = Start({.vendor = "ios"});
  Request req = Req(*server);
  auto ok = Collect(base::Context(), req);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // The "#" in the echoed prompt shows that the command ran in privileged mode.
  EXPECT_TRUE(base::ReadFile(ok->path)->starts_with("sw-ios1#show tech-support\n"));

  // Without a password the session stays at "sw-ios1>", and the failure is one of permission,
  // because the login itself succeeded. The message quotes that prompt.
  req.enable.clear();
  auto r = Collect(base::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "show tech-support 要在特权模式下执行，但账号登录后在普通模式（提示符“sw-ios1>”）。请在设备里填写 enable "
            "密码，或给账号配置 privilege 15：账号权限不足");
  EXPECT_EQ(redfish::KindOf(r.error()), redfish::Kind::kPermission);

  // A password that was given but refused is an authentication error, unlike the missing one
  // above.
  req.enable = "wrong";
  auto wrong = Collect(base::Context(), req);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(redfish::KindOf(wrong.error()), redfish::Kind::kAuth);
}

TEST_F(NetdevTest, RefusalsAndUnknownSystems) {
  {
    // "show logging" refused: a note, and the collection goes on without it.
    auto server = Start({.vendor = "ios", .privileged = true, .faults = {"no-logging"}});
    auto rec = std::make_shared<Recorder>();
    Request req = Req(*server);
    req.recorder = rec;
    auto r = Collect(base::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto m = *base::ParseJson(*base::ReadFile(r->dir + "/manifest.json"));
    // Only the main file is listed: the refused command leaves no empty attachment behind.
    EXPECT_EQ(m["files"].size(), 1u);
    std::string notes;
    for (const auto& s : rec->Snapshot().steps)
      for (const auto& n : s.notes) notes += n + "\n";
    // The note names the skipped command and carries the device's own refusal line in parentheses.
    EXPECT_NE(notes.find("跳过 show logging：设备拒绝执行 show logging（% Invalid input detected at '^' marker.）"),
              std::string::npos)
        << notes;
  }
  {
    auto server = Start({.vendor = "ios", .privileged = true, .faults = {"unknown-os"}});
    auto r = Identify(base::Context(), Req(*server));
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared. It has to quote the first line of the unrecognised output,
    // so the reader can see what the device said.
    EXPECT_TRUE(r.error().Text().starts_with(
        "show version 的输出里没认出设备的系统（开头是“Arista DCS-7050TX-64-R”）。目前支持 Cisco IOS"))
        << r.error().Text();
    EXPECT_EQ(redfish::KindOf(r.error()), redfish::Kind::kUnsupported);
    EXPECT_EQ(redfish::HintOf(r.error()),
              "目前支持 Cisco IOS、IOS XE、NX-OS（含 MDS）、ASA 和华为 VRP、新华三 Comware 的命令行。可导出诊断记录发给开发者。");
  }
}

// Covers two ways to lose a collection midway: the device drops the connection, or the caller
// cancels while the device is silent.
TEST_F(NetdevTest, DisconnectAndCancellationLeaveNoResult) {
  {
    auto server = Start({.vendor = "nxos", .diag_bytes = 1 << 20, .faults = {"disconnect"}});
    auto r = Collect(base::Context(), Req(*server));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("设备断开了连接"), std::string::npos) << r.error().Text();
    // Without manifest.json a folder does not pass for a finished result, and a ".part" file would
    // mean that a partial download had been left behind.
    for (const auto& f : Files()) {
      EXPECT_FALSE(f.ends_with("manifest.json")) << f;
      EXPECT_FALSE(f.ends_with(".part")) << f;
    }
  }
  {
    auto server = Start({.vendor = "vrp", .diag_bytes = 1 << 20, .faults = {"stall"}});
    Request req = Req(*server);
    // Raises the limit for the big command far above the 2 s of Fast(), so a timeout cannot end
    // the stalled transfer before the cancellation does.
    req.timing.big = 1h;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Replaces the fixture's callback, so Events() receives nothing from this collection.
    // Cancelling at the first "正在接收 " message makes sure that output was already arriving. The
    // init capture gives the lambda its own copy of cancel.
    req.progress = [cancel = cancel](const collect::Event& e) {
      if (e.message.starts_with("正在接收 ")) cancel();
    };
    auto start = std::chrono::steady_clock::now();
    auto r = Collect(ctx, req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
    // Ten seconds against a limit of one hour: only a cancellation that interrupts the wait can
    // return in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    for (const auto& f : Files()) EXPECT_FALSE(f.ends_with("manifest.json")) << f;
  }
}

TEST_F(NetdevTest, HostKeyPinAndNetworkHint) {
  auto server = Start({.vendor = "vrp"});
  Request req = Req(*server);
  // Address and login are still right, so the pin is the only thing that can make this fail. Any
  // value other than the server's fingerprint would serve.
  req.host_key = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto r = Identify(base::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(redfish::KindOf(r.error()), redfish::Kind::kHostKey);
  EXPECT_TRUE(redfish::HintOf(r.error()).starts_with("设备的 SSH 主机密钥和上次记录的不一样"));

  // The same request passes once the pin matches, which ties the failure above to the host key
  // alone.
  req.host_key = server->fingerprint();
  EXPECT_TRUE(Identify(base::Context(), req).ok());

  // Port 1 on the loopback address normally has no listener, so the dial fails before any key is
  // exchanged. The error must therefore be a network one, although a pin is still set.
  req.address = "127.0.0.1:1";
  auto down = Identify(base::Context(), req);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().Text().starts_with("SSH 登录：")) << down.error().Text();
  EXPECT_EQ(redfish::KindOf(down.error()), redfish::Kind::kNetwork) << down.error().Text();
  EXPECT_TRUE(redfish::HintOf(down.error()).starts_with("检查管理口 IP"));
}

// Recorded output of real devices (testing/fixtures/realcli): what an
// engineer reads from each.
TEST(NetdevIdentityTest, RecordedRealDevices) {
  // log_type and host_key are neither set nor compared here. Each expected hostname equals the
  // prompt without its closing "#" or its angle brackets: "<ATN910-site1>" gives "ATN910-site1".
  struct Case {
    const char* name;  // file prefix
    bool display;      // Huawei/H3C command set
    const char* prompt;
    Identity want;
  } cases[] = {
      {"ios-c1801-12.4t", false, "stud-adsl#",
       {.vendor = "Cisco", .os = "IOS", .version = "12.4(6)T2", .model = "1801", .serial = "FHK102KKKKK",
        .hostname = "stud-adsl"}},
      {"ios-c921-15.8m", false, "Device-Hostname#",
       {.vendor = "Cisco", .os = "IOS", .version = "15.8(3)M3b", .model = "C921-4P", .serial = "PPP12345678",
        .hostname = "Device-Hostname"}},
      {"nx-aci-14.0", false, "Leaf-101#",
       {.vendor = "Cisco", .os = "NX-OS", .version = "14.0(1h)", .model = "N9K-C9396PX", .serial = "SAL1909A8CT",
        .hostname = "Leaf-101"}},
      {"vrp-atn910-v300r003", true, "<ATN910-site1>",
       {.vendor = "Huawei", .os = "VRP", .version = "V300R003C10SPC500", .model = "ATN 910C-B", .serial = "",
        .hostname = "ATN910-site1"}},
      {"cw-ff5945-7.1.070", true, "<FF5945-core>",
       {.vendor = "HPE", .os = "Comware", .version = "7.1.070 Release 6710P01-US", .model = "FF 5945 32QSFP28",
        .serial = "CN12A123B1", .hostname = "FF5945-core"}},
      {"cw-s7510e-5.20-feature", true, "<S7510E>",
       {.vendor = "H3C", .os = "Comware", .version = "5.20 Feature 6709L25", .model = "S7510E", .serial = "",
        .hostname = "S7510E"}},
  };
  for (const auto& c : cases) {
    // The two literals are joined at compile time, so KESTROV_FIXTURES has to expand to a string
    // literal.
    const std::string dir = KESTROV_FIXTURES "/realcli/";
    auto version = base::ReadFile(dir + c.name + ".version.txt");
    ASSERT_TRUE(version.ok()) << c.name;
    // Not asserted, unlike the version file: a device without a recorded inventory is passed on
    // with an empty string, which ReadOutputs takes as a refused command.
    auto inventory = base::ReadFile(dir + c.name + ".inventory.txt");
    Identity got = internal::ReadOutputs(c.display, *version, inventory.ok() ? *inventory : "", c.prompt);
    EXPECT_EQ(got.vendor, c.want.vendor) << c.name;
    EXPECT_EQ(got.os, c.want.os) << c.name;
    EXPECT_EQ(got.version, c.want.version) << c.name;
    EXPECT_EQ(got.model, c.want.model) << c.name;
    EXPECT_EQ(got.serial, c.want.serial) << c.name;
    EXPECT_EQ(got.hostname, c.want.hostname) << c.name;
  }
}

// More real devices of the two families whose lines vary most: the version
// line of Huawei VRP devices, and the block layout of Comware's inventory.
TEST(NetdevIdentityTest, RecordedFamilyMembers) {
  const std::string dir = KESTROV_FIXTURES "/realcli/";
  struct Version {
    const char* name;
    const char* version;
    const char* model;
  } versions[] = {
      {"vrp-ne40e-x2-v800r011", "V800R011C00SPC200", "NE40E-X2-M8A"},
      {"vrp-cx600-v800r007", "V800R007C10SPC100", "CX600-M2E"},
      {"vrp-ar6280-v300r019", "V300R019C10SPC300", "AR6280"},
      {"vrp-ar617vw-v300r019", "V300R019C13SPC200", "AR617VW-LTE4EA"},
      {"vrp-s7706-v200r010", "V200R010C00SPC600", "S7706"},
      {"vrp-atn910-v300r003", "V300R003C10SPC500", "ATN 910C-B"},
  };
  for (const auto& c : versions) {
    auto text = base::ReadFile(dir + c.name + ".version.txt");
    ASSERT_TRUE(text.ok()) << c.name;
    // With an empty inventory, both version and model must come out of the version text. The
    // prompt is only a filler, and the hostname is not compared.
    Identity got = internal::ReadOutputs(true, *text, "", "<R1>");
    EXPECT_EQ(got.vendor, "Huawei") << c.name;
    EXPECT_EQ(got.os, "VRP") << c.name;
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.model, c.model) << c.name;
  }
  struct Inventory {
    const char* name;
    const char* model;
    const char* serial;
  } inventories[] = {
      {"cw7-s12511-irf", "LS-12511-X-AC", "11111111111111110000"},
      {"cw5-router-spc", "SPC-GP48L", "11111111111111110000"},
      {"cw7-simware", "Simware", "DPPMWWB76"},
      {"cw5-s5500", "S5500-52C-EI", "11111111111111111111"},
      {"cw7-s5560-irf", "S5560-54C-EI", "11111111111111114444"},
      {"cw5-rt-fip", "RT-FIP-240", "11111111111111110000"},
      {"cw7-secpath-f1000", "SecPath F1000-AK115", "219801A1C39214Q00075"},
      {"cw5-s5200", "aaaa", "xxxx"},
      {"cw7-hp5930", "HP FlexFabirc 5930-32QSFP+", "CN43GG2001"},
      {"cw7-wx2560x", "WX2560X-LI", "219801A2X08218E0000M"},
      {"cw-s7510e-5.20-feature", "", ""},  // the chassis cannot report its own
  };
  // A version output that names no model, so the inventory's is taken.
  const std::string version = "H3C Comware Software, Version 7.1.064, Release 0427P22\n";
  for (const auto& c : inventories) {
    // The file suffix follows from the name: "cw-s7510e-5.20-feature" starts with "cw-" and reads
    // ".inventory.txt", while "cw7-s5560-irf" has a digit in third place and reads
    // ".manuinfo.txt". A new row has to keep to this naming.
    std::string file = dir + c.name + (std::string_view(c.name).starts_with("cw-") ? ".inventory.txt" : ".manuinfo.txt");
    auto text = base::ReadFile(file);
    ASSERT_TRUE(text.ok()) << file;
    Identity got = internal::ReadOutputs(true, version, *text, "<x>");
    // A name taken from the inventory keeps its "HP " prefix, as the cw7-hp5930 row shows. Where
    // neither text names a model, the field stays empty.
    EXPECT_EQ(got.model, c.model) << c.name;
    EXPECT_EQ(got.serial, c.serial) << c.name;
  }
}

// The same rules on lines of other members of each family.
TEST(NetdevIdentityTest, FamilyVariants) {
  // The rows hold the wordings that pull the rules apart. On the Catalyst, "Model number" with
  // WS-C3750X-48P-L wins over the shorter WS-C3750X-48P of the processor line. On the VRP switch,
  // the uptime line's S5720-28X-SI-AC wins over the plain S5720 in the version line.
  struct Case {
    const char* name;
    bool display;
    std::string version, inventory;
    const char* model;
    const char* serial;
    const char* ver;
  } cases[] = {
      {"IOSv without 'processor'", false,
       "Cisco IOS Software, IOSv Software (VIOS-ADVENTERPRISEK9-M), Version 15.6(2)T, RELEASE SOFTWARE (fc2)\n"
       "r1 uptime is 1 hour\ncisco IOSv (revision 1.0) with  with 460033K/62464K bytes of memory.\n"
       "Processor board ID 9KLF2OHCBE34JHZDY5B5S,\n",
       "", "IOSv", "9KLF2OHCBE34JHZDY5B5S", "15.6(2)T"},
      {"C881 with its inventory", false,
       "Cisco IOS Software, C880 Software (C880DATA-UNIVERSALK9-M), Version 15.1(4)M4, RELEASE SOFTWARE (fc1)\n"
       "gw uptime is 2 weeks\nCisco C881-K9 (revision 1.0) with 236544K/25600K bytes of memory.\n"
       "Processor board ID FCZ1642C5XY\n",
       "NAME: \"C881-K9 chassis\", DESCR: \"C881-K9 chassis\"\nPID: C881-K9           , VID: V01 , SN: FCZ1642C5XY\n",
       "C881-K9", "FCZ1642C5XY", "15.1(4)M4"},
      {"Catalyst with a processor line", false,
       "Cisco IOS Software, C3750E Software (C3750E-UNIVERSALK9-M), Version 12.2(55)SE5, RELEASE SOFTWARE (fc1)\n"
       "sw1 uptime is 1 year\ncisco WS-C3750X-48P (PowerPC405) processor (revision W0) with 262144K bytes of memory.\n"
       "Processor board ID FDO1533R0NB\nModel number                    : WS-C3750X-48P-L\n"
       "System serial number            : FDO1533R0NB\n",
       "", "WS-C3750X-48P-L", "FDO1533R0NB", "12.2(55)SE5"},
      {"VRP switch with its ESN", true,
       "Huawei Versatile Routing Platform Software\n"
       "VRP (R) software, Version 5.170 (S5720 V200R019C10SPC500)\n"
       "HUAWEI S5720-28X-SI-AC Routing Switch uptime is 10 days\n",
       "ESN of slot 0: 2102351931DMKB000123\n", "S5720-28X-SI-AC", "2102351931DMKB000123", "V200R019C10SPC500"},
      {"VRP router without an uptime line", true,
       "Huawei Versatile Routing Platform Software\nVRP (R) software, Version 8.180 (NE40E-X8A V800R011C00SPC300)\n",
       "", "NE40E-X8A", "", "V800R011C00SPC300"},
      {"HP Comware 5 switch", true,
       "HP Comware Platform Software\nComware Software, Version 5.20.99, Release 2221P19\n"
       "HP A3600-24 v2 SI Switch uptime is 1 week\n",
       "Slot 1:\nDEVICE_NAME          : HP A3600-24 v2 SI Switch JG306B\nDEVICE_SERIAL_NUMBER : CN34FP10X7\n",
       "A3600-24 v2 SI", "CN34FP10X7", "5.20.99 Release 2221P19"},
      {"Comware without a model in its version", true,
       "H3C Comware Software, Version 7.1.064, Release 0427P22\n",
       "Slot 1 CPU 0:\nDEVICE_NAME          : S6850-56HF\nDEVICE_SERIAL_NUMBER : 210235A2CSH19B000001\n",
       "S6850-56HF", "210235A2CSH19B000001", "7.1.064 Release 0427P22"},
  };
  for (const auto& c : cases) {
    Identity got = internal::ReadOutputs(c.display, c.version, c.inventory, "x#");
    // On the HP row the uptime line reads "HP A3600-24 v2 SI Switch", and both the brand and the
    // word "Switch" are dropped. The inventory's longer name, which ends in JG306B, is not used.
    EXPECT_EQ(got.model, c.model) << c.name;
    // The board ID of the IOSv row ends in a comma that must not become part of the serial. The
    // VRP router reports none, so an empty string is expected.
    EXPECT_EQ(got.serial, c.serial) << c.name;
    // For VRP this is the release in parentheses, V200R019C10SPC500, and not the platform number
    // 5.170. For Comware it is the version joined with its release, without the comma between
    // them.
    EXPECT_EQ(got.version, c.ver) << c.name;
  }
  // Nothing recognised: nothing made up.
  EXPECT_EQ(internal::ReadOutputs(false, "Linux box 5.10\n", "", "x#").os, "");
}

TEST(NetdevHelpersTest, NamesAndSizes) {
  EXPECT_EQ(FileName("show tech-support"), "show-tech-support.txt");
  // A run of two spaces becomes a single dash.
  EXPECT_EQ(FileName("display  diagnostic-information"), "display-diagnostic-information.txt");
  EXPECT_EQ(FileName("show logging logfile"), "show-logging-logfile.txt");
  // Covers both sides of the first unit change: 1023 stays in bytes and 1024 becomes "1 KB".
  // Kilobytes are rounded to whole numbers, so 1536, or 1.5 KB, reads "2 KB", while larger units
  // keep one decimal. The int64_t in the last row is needed because 3 << 30 is 3221225472, more
  // than a 32-bit int can hold.
  struct B {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "0 字节"},   {1023, "1023 字节"}, {1024, "1 KB"},          {1536, "2 KB"},
               {5 << 20, "5.0 MB"}, {(int64_t{3} << 30) / 2, "1.5 GB"}};
  for (const auto& b : sizes) EXPECT_EQ(FmtBytes(b.n), b.want) << b.n;
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((Identity{.os = "NX-OS", .version = "9.3(10)"}.Firmware()), "NX-OS 9.3(10)");
  // With no version, the name stands alone, without a trailing space.
  EXPECT_EQ((Identity{.os = "VRP"}.Firmware()), "VRP");
}

}  // namespace
}  // namespace kestrov::netdev
