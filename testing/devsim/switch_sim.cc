/*
 * Plays the command line of seven switch and firewall systems, over SSH or over a SwitchIo that
 * the caller supplies. MakeModel gives the prompts, commands and messages of one system; Session
 * runs the dialogue with them, reading and echoing through Screen and taking its long output from
 * DiagOutput. SwitchServer accepts connections on one thread and gives each a thread of its own,
 * which logs the client in, waits for a shell or exec request and then runs one Session on the
 * channel. A stop token reaches down to Screen::Key, so that a waiting session ends when the
 * server is destroyed.
 */
#include "testing/devsim/switch_sim.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "testing/listener.h"

namespace kestrov::devsim {

namespace {

using namespace std::chrono_literals;

// What differs between the simulated operating systems.
struct Model {
  std::string name;
  std::string host;
  bool angle_prompt = false;  // <host> instead of host> / host#
  bool has_enable = false;    // user and privileged modes
  bool priv_for_tech = false; // show tech-support needs privileged mode
  bool star_echo = false;     // the enable password is echoed as stars
  // The command strings in this struct are compared with normalized input, so they have to be
  // lower case with single blanks, or they will not match.
  std::string paging_off;
  std::string paging_off_reply;
  std::string more;        // the more prompt as sent
  std::string more_erase;  // what replaces it once a key is pressed
  std::string refusal;     // the lines after the caret line
  int caret_indent = 0;
  std::string banner;
  std::string question_cmd, question, question_done;
  std::string version_cmd, inventory_cmd, diag_cmd;
  std::vector<std::string> log_cmds;
  std::string diag_question;  // asked before the diagnostic output
  std::string ssh_id;         // the software part of the SSH identification string
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Fills in one system. A vendor that is not known gets a model with just its name, so
// SwitchServer::Start checks the name against SwitchVendors first.
Model MakeModel(const std::string& vendor) {
  Model m;
  m.name = vendor;
  if (vendor == "ios" || vendor == "iosxe") {
    m.host = vendor == "ios" ? "sw-ios1" : "sw-xe1";
    m.ssh_id = "Cisco-1.25";
    m.has_enable = m.priv_for_tech = true;
    m.paging_off = "terminal length 0";
    m.more = " --More-- ";
    // Steps back over the ten characters of the more prompt, blanks them and steps back again, so
    // that the next line starts at the left edge.
    m.more_erase = Repeat('\b', 10) + Repeat(' ', 10) + Repeat('\b', 10);
    m.refusal = "% Invalid input detected at '^' marker.\r\n";
    m.banner = "\r\n**************************************************\r\n"
               "*  Authorized access only. Activity is logged.   *\r\n"
               "**************************************************\r\n\r\n";
    m.question_cmd = "clear logging";
    m.question = "Clear logging buffer [confirm]";
    m.version_cmd = "show version";
    m.inventory_cmd = "show inventory";
    m.diag_cmd = "show tech-support";
    m.log_cmds = {"show logging"};
  } else if (vendor == "nxos" || vendor == "mds") {
    m.host = vendor == "nxos" ? "nx-core1" : "mds-a";
    m.ssh_id = "OpenSSH_8.8";
    m.paging_off = "terminal length 0";
    m.more = "\x1b[7m--More--\x1b[m";
    m.more_erase = "\r\x1b[K";
    m.refusal = "% Invalid command at '^' marker.\r\n";
    m.banner = "Cisco Nexus Operating System (NX-OS) Software\r\nTAC support: http://www.cisco.com/tac\r\n"
               "Copyright (C) 2002-2022, Cisco and/or its affiliates.\r\nAll rights reserved.\r\n";
    m.question_cmd = "reload";
    m.question = "This command will reboot the system. (y/n)?  [n]";
    m.version_cmd = "show version";
    m.inventory_cmd = "show inventory";
    m.diag_cmd = vendor == "nxos" ? "show tech-support" : "show tech-support details";
    m.log_cmds = {"show logging logfile"};
  } else if (vendor == "asa") {
    m.host = "asa-fw1";
    m.ssh_id = "Cisco-1.25";
    m.has_enable = m.priv_for_tech = m.star_echo = true;
    m.paging_off = "terminal pager 0";
    m.more = "<--- More --->";
    m.more_erase = "\r" + Repeat(' ', 14) + "\r";
    m.refusal = "ERROR: % Invalid input detected at '^' marker.\r\n";
    m.banner = "Type help or '?' for a list of available commands.\r\n";
    m.question_cmd = "write erase";
    m.question = "Erase configuration in flash memory? [confirm]";
    m.version_cmd = "show version";
    m.inventory_cmd = "show inventory";
    m.diag_cmd = "show tech-support";
    m.log_cmds = {"show logging"};
  } else if (vendor == "vrp") {
    m.host = "HUAWEI-SW1";
    m.ssh_id = "HUAWEI-1.5";
    m.angle_prompt = true;
    m.paging_off = "screen-length 0 temporary";
    m.paging_off_reply = "Info: The configuration takes effect on the current user terminal interface only.\r\n";
    m.more = "  ---- More ----";
    // Moves the cursor 42 columns left, writes 42 blanks and moves back. A terminal stops the
    // cursor at the left edge, so going further than the prompt is wide does no harm.
    m.more_erase = "\x1b[42D" + Repeat(' ', 42) + "\x1b[42D";
    m.refusal = "Error: Unrecognized command found at '^' position.\r\n";
    m.banner = "\r\nInfo: The max number of VTY users is 10, and the number\r\n"
               "      of current VTY users on line is 1.\r\n"
               "      The current login time is 2026-12-15 10:00:00+08:00.\r\n";
    m.question_cmd = "save";
    m.question = "The current configuration will be written to the device.\r\nAre you sure to continue? [Y/N]:";
    m.question_done = "Now saving the current configuration to the slot 0.\r\nInfo: Save the configuration successfully.\r\n";
    m.version_cmd = "display version";
    m.inventory_cmd = "display esn";
    m.diag_cmd = "display diagnostic-information";
    m.log_cmds = {"display logbuffer", "display trapbuffer"};
    m.diag_question = "This operation will take a long time, continue? [Y/N]:";
  } else if (vendor == "comware") {
    m.host = "H3C-Core";
    m.ssh_id = "Comware-7.1.064";
    m.angle_prompt = true;
    m.paging_off = "screen-length disable";
    m.more = "---- More ----";
    m.more_erase = "\x1b[16D" + Repeat(' ', 16) + "\x1b[16D";
    m.refusal = " % Unrecognized command found at '^' position.\r\n";
    // The leading escape sequence sets a window title and ends at the BEL, so the host name
    // appears here outside a prompt.
    m.banner = "\x1b]0;H3C-Core\x07\r\n******************************************************************************\r\n"
               "* Copyright (c) 2004-2022 New H3C Technologies Co., Ltd. All rights reserved.*\r\n"
               "* Without the owner's prior written consent,                                 *\r\n"
               "* no decompiling or reverse-engineering shall be allowed.                    *\r\n"
               "******************************************************************************\r\n\r\n";
    m.question_cmd = "save";
    m.question = "The current configuration will be written to the device. Are you sure? [Y/N]:";
    m.question_done = "Please input the file name(*.cfg)[flash:/startup.cfg]\r\n";
    m.version_cmd = "display version";
    m.inventory_cmd = "display device manuinfo";
    m.diag_cmd = "display diagnostic-information";
    m.log_cmds = {"display logbuffer"};
    m.diag_question = "Save or display diagnostic information (Y=save, N=display)? [Y/N] :";
  }
  return m;
}

std::vector<std::string> VendorConfigLines(const std::string& vendor);

std::vector<std::string> VersionLinesOf(const Model& m);

std::vector<std::string> ConfigLines(const std::string& vendor, const std::string& mgmt) {
  std::vector<std::string> lines = VendorConfigLines(vendor);
  if (vendor == "vrp" || vendor == "comware") {
    lines.insert(lines.end(), {"interface Vlanif1", " ip address " + mgmt + " 255.255.255.0"});
  } else {
    lines.insert(lines.end(), {"interface Vlan1", " ip address " + mgmt + " 255.255.255.0"});
  }
  return lines;
}

// The configuration text without the management interface, which ConfigLines appends. The secrets
// in it are listed again in SwitchSecrets, so the two have to change together. The last return
// serves "comware" and whatever matched nothing above.
std::vector<std::string> VendorConfigLines(const std::string& vendor) {
  if (vendor == "ios" || vendor == "iosxe")
    return {"hostname sw",
            "enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0",
            "username admin privilege 15 secret 9 $9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM",
            "username backup password 0 Backup0Plain",
            "snmp-server community Kv7SnmpRo RO",
            "snmp-server host 192.0.2.10 version 2c TrapComm8",
            "tacacs-server key 7 08D9F665CA507C18DB",
            "crypto isakmp key Isakmp2Secret address 203.0.113.9",
            "line vty 0 4",
            " password 7 02050D480809",
            " transport input ssh"};
  if (vendor == "nxos" || vendor == "mds")
    return {"hostname nx",
            "username admin password 5 $5$KJHGF$Qk7Xn1W2bH0s8yq3r.mLxZ3mX0zV9cB1nA2sD4fG6h7  role network-admin",
            "snmp-server user admin network-admin auth md5 0x8a3c1d5e7f9b2d4c6e8a0b1c3d5e7f90 priv "
            "0x1b3d5f7a9c2e4f6a8b0c1d3e5f7a9b2c localizedkey",
            "snmp-server community NxComm2 group network-operator",
            "tacacs-server key 7 \"fewhg123\"",
            "feature ssh"};
  if (vendor == "asa")
    return {"hostname asa",
            "enable password 8Ry2YjIyt7RRXU24 encrypted",
            "passwd 2KFQnbNIdI.2KYOU encrypted",
            "username admin password JmYdw8s0FgEqxJMm encrypted privilege 15",
            "snmp-server host inside 192.0.2.9 community AsaComm3",
            "aaa-server RAD (inside) host 192.0.2.20",
            " key AsaRadiusKey",
            "tunnel-group 203.0.113.5 ipsec-attributes",
            " ikev1 pre-shared-key AsaPsk4"};
  if (vendor == "vrp")
    return {"sysname HUAWEI-SW1",
            "aaa",
            " local-user admin password irreversible-cipher $1c$]bW*7u3Fb$9Hj%5m#Q@z!",
            "snmp-agent community read cipher %^%#Pz7Z>0gJ:4T1$aB%^%#",
            "radius-server template default",
            " radius-server shared-key cipher %^%#Rk1=cQ8e%^%#",
            "super password level 15 cipher %^%#Sp3r%^%#"};
  return {"sysname H3C-Core",
          "local-user admin class manage",
          " password hash $h$6$Xy1Zq9w8E7r6T5y4$abcDEF==",
          "snmp-agent community read simple CmwPublic5",
          " snmp-agent usm-user v3 u1 authentication-mode sha simple CmwAuth6",
          "radius scheme rs",
          " key authentication simple CmwRad7",
          "",
          "display snmp-agent community",
          "   Community name: CmwPublic5",
          "       Group name: CmwPublic5",
          "       Storage-type: nonVolatile"};
}

// The unknown-os fault wins over the hpe option, and that option has an effect on "comware" alone.
std::vector<std::string> VersionLines(const Model& m, const SwitchOptions& o) {
  if (o.faults.contains("unknown-os"))
    return {"", "Arista DCS-7050TX-64-R", "Hardware version:    01.11", "Software image version: 4.21.1F"};
  if (m.name == "comware" && o.hpe)
    return {"HPE Comware Software, Version 7.1.045, Release 2432P06",
            "Copyright (c) 2010-2020 Hewlett Packard Enterprise Development LP",
            "HPE 5130-24G-4SFP+ EI Switch uptime is 0 weeks, 1 day, 2 hours, 3 minutes",
            "Last reboot reason : User reboot"};
  return VersionLinesOf(m);
}

// Where a serial number is printed here it repeats the one in InventoryLines, so that both
// commands describe the same device. The host name comes from the model and stays as it was when
// the hostname fault changes the prompt.
std::vector<std::string> VersionLinesOf(const Model& m) {
  if (m.name == "ios")
    return {"Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.2(7)E4, RELEASE SOFTWARE (fc2)",
            "Technical Support: http://www.cisco.com/techsupport",
            "Copyright (c) 1986-2021 by Cisco Systems, Inc.",
            "",
            "ROM: Bootstrap program is C2960X boot loader",
            m.host + " uptime is 12 weeks, 3 days, 4 hours, 5 minutes",
            "System image file is \"flash:/c2960x-universalk9-mz.152-7.E4.bin\"",
            "",
            "cisco WS-C2960X-48FPD-L (APM86XXX) processor (revision V05) with 524288K bytes of memory.",
            "Processor board ID FOC1234X0AB",
            "",
            "Model number                    : WS-C2960X-48FPD-L",
            "System serial number            : FOC1234X0AB",
            "",
            "Configuration register is 0xF"};
  if (m.name == "iosxe")
    return {"Cisco IOS XE Software, Version 17.09.04a",
            "Cisco IOS Software [Cupertino], Catalyst L3 Switch Software (CAT9K_IOSXE), Version 17.9.4a, RELEASE "
            "SOFTWARE (fc3)",
            "Technical Support: http://www.cisco.com/techsupport",
            m.host + " uptime is 1 year, 2 weeks, 1 day, 3 hours, 2 minutes",
            "",
            "cisco C9300-48P (X86) processor with 1338934K/6147K bytes of memory.",
            "Processor board ID FCW2233L0AB",
            "",
            "Model Number                       : C9300-48P",
            "System Serial Number               : FCW2233L0AB"};
  if (m.name == "nxos")
    return {"Cisco Nexus Operating System (NX-OS) Software",
            "TAC support: http://www.cisco.com/tac",
            "",
            "Software",
            "  BIOS: version 05.47",
            "  NXOS: version 9.3(10)",
            "",
            "Hardware",
            "  cisco Nexus9000 C93180YC-EX chassis",
            "  Intel(R) Xeon(R) CPU  @ 1.80GHz with 24632000 kB of memory.",
            "  Processor Board ID FDO21120ABC",
            "",
            "  Device name: " + m.host};
  if (m.name == "mds")
    return {"Cisco Nexus Operating System (NX-OS) Software",
            "TAC support: http://www.cisco.com/tac",
            "",
            "Software",
            "  BIOS:      version 2.1.18",
            "  system:    version 8.4(2c)",
            "",
            "Hardware",
            "  cisco MDS 9148S 16G 48 FC (1 Slot) Chassis (\"2/4/8/16 Gbps FC/Supervisor\")",
            "  Processor Board ID JAF1234ABCD",
            "",
            "  Device name: " + m.host};
  if (m.name == "asa")
    return {"Cisco Adaptive Security Appliance Software Version 9.16(4)",
            "SSP Operating System Version 2.10(1.162)",
            "Device Manager Version 7.18(1)",
            "",
            m.host + " up 30 days 2 hours",
            "",
            "Hardware:   FPR-2110, 6588 MB RAM, CPU MIPS 1200 MHz, 1 CPU (6 cores)",
            "",
            "Serial Number: JAD23456ABC",
            "Configuration register is 0x1"};
  if (m.name == "vrp")
    return {"Huawei Versatile Routing Platform Software",
            "VRP (R) software, Version 5.170 (S5720 V200R019C10SPC500)",
            "Copyright (C) 2000-2020 HUAWEI TECH Co., Ltd.",
            "HUAWEI S5720-28X-SI-AC Routing Switch uptime is 0 week, 12 days, 3 hours, 25 minutes"};
  return {"H3C Comware Software, Version 7.1.070, Release 6616P01",
          "Copyright (c) 2004-2022 New H3C Technologies Co., Ltd. All rights reserved.",
          "H3C S6850-56HF uptime is 0 weeks, 3 days, 2 hours, 10 minutes",
          "Last reboot reason : Cold reboot"};
}

// "vrp" and "comware" have formats of their own; the other five share the NAME and PID lines,
// filled from the two tables below. The last value in each table serves "asa" by falling through.
std::vector<std::string> InventoryLines(const Model& m) {
  if (m.name == "vrp") return {"ESN of slot 0: 2102351931P0K8000123"};
  if (m.name == "comware")
    return {"Slot 1 CPU 0:", "DEVICE_NAME          : S6850-56HF", "DEVICE_SERIAL_NUMBER : 210235A2UXH197000123",
            "MAC_ADDRESS          : 7057-BF12-3456", "MANUFACTURING_DATE   : 2019-07-01",
            "VENDOR_NAME          : H3C"};
  std::string pid = m.name == "ios"     ? "WS-C2960X-48FPD-L"
                    : m.name == "iosxe" ? "C9300-48P"
                    : m.name == "nxos"  ? "N9K-C93180YC-EX"
                    : m.name == "mds"   ? "DS-C9148S-K9"
                                        : "FPR-2110";
  std::string sn = m.name == "ios"     ? "FOC1234X0AB"
                   : m.name == "iosxe" ? "FCW2233L0AB"
                   : m.name == "nxos"  ? "FDO21120ABC"
                   : m.name == "mds"   ? "JAF1234ABCD"
                                       : "JAD23456ABC";
  return {"NAME: \"Chassis\", DESCR: \"" + pid + " chassis\"", "PID: " + pid + "  , VID: V05  , SN: " + sn, ""};
}

// The last entry names the management address, so it turns up in the logs as well as in the
// configuration. The doubled percent signs are plain text, not a format string, so both are sent.
std::vector<std::string> LogLines(const Model& m, const std::string& mgmt) {
  if (m.angle_prompt)
    return {"Logging buffer configuration and contents : enabled", "Allowed max buffer size : 1024",
            "Dec 15 2026 10:00:01 " + m.host + " %%01SHELL/5/CMDRECORD(s)[0]:Recorded command information.",
            "Dec 15 2026 10:02:11 " + m.host + " %%01IFNET/4/LINK_STATE(l)[1]:The line protocol on the interface "
                                               "GigabitEthernet0/0/1 has entered the UP state.",
            "Dec 15 2026 10:03:00 " + m.host + " %%01SSH/6/ACCEPT(l)[2]:Received connection from 192.0.2.44 to " + mgmt + "."};
  return {"Syslog logging: enabled (0 messages dropped, 0 flushes, 0 overruns)",
          "Log Buffer (8192 bytes):",
          "Dec 15 10:00:01.123: %LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to up",
          "Dec 15 10:02:11.456: %SYS-5-CONFIG_I: Configured from console by admin on vty0 (192.0.2.44)",
          "Dec 15 10:03:00.001: %SSH-5-SSH2_SESSION: SSH2 Session request from 192.0.2.44 to " + mgmt + "."};
}

// Streams the diagnostic output: a configuration full of secrets, then
// interface and process sections, repeated until the size is reached.
class DiagOutput {
 public:
  // Keeps a reference to the model, which has to outlive this object; the configuration is built
  // once and replayed in each round.
  DiagOutput(const Model& m, size_t bytes, const std::string& mgmt)
      : m_(m), limit_(bytes), config_(ConfigLines(m.name, mgmt)) {}
  // Makes the next line, or returns false once the size is reached. pos_ is the place in the
  // round: 0 is the heading, 1 up to the size of config_ is the configuration, and interface rows
  // follow. The limit is tested before a line is made, so the total can pass it by part of the
  // last line; a limit of 0 gives nothing.
  bool Next(std::string& line) {
    if (done_ >= limit_) return false;
    line.clear();
    if (pos_ == 0) {
      line = m_.angle_prompt ? fmt::format("===============display current-configuration (round {})===============", round_)
                             : fmt::format("------------------ show running-config (round {}) ------------------", round_);
    } else if (pos_ <= config_.size()) {
      line = config_[pos_ - 1];
    } else {
      // Four rows to a port: i = 5 gives port 2, row 1.
      size_t i = pos_ - config_.size() - 1;
      size_t port = i / 4 + 1, row = i % 4;
      switch (row) {
        case 0: line = fmt::format("GigabitEthernet1/0/{} is up, line protocol is up (connected)", port); break;
        case 1: line = fmt::format("  Hardware is Gigabit Ethernet, address is 7057.bf12.{:04x}", port & 0xffff); break;
        case 2:
          // The round number goes into the count, so this row differs from one round to the next:
          // port 1 shows 7920 packets, then 7921.
          line = fmt::format("     {} packets input, {} bytes, 0 no buffer", port * 7919 + round_, port * 1234567);
          break;
        default:
          line = fmt::format("     {} packets output, {} bytes, 0 underruns\t", port * 104729, port * 7654321);
          break;
      }
      // A new round, with the secrets again, every 64 KiB or so.
      if (i >= 1000) {
        // Row 1000 is still printed and counted; the next call starts again at the heading. The
        // early return skips the ++pos_ below, which would pass over the heading.
        pos_ = 0;
        ++round_;
        done_ += line.size() + 2;
        return true;
      }
    }
    ++pos_;
    done_ += line.size() + 2;
    return true;
  }
  size_t done() const { return done_; }

 private:
  const Model& m_;
  size_t limit_;
  std::vector<std::string> config_;
  size_t pos_ = 0, round_ = 1, done_ = 0;
};

// The terminal side of a session: buffered output, typed input.
class Screen {
 public:
  explicit Screen(SwitchIo& io) : io_(io) {}
  // Gathers output and sends it in pieces of about 32 KiB. Anything less stays here until Flush or
  // Key, so a short text does not reach the peer by Put alone.
  void Put(std::string_view s) {
    out_.append(s);
    if (out_.size() >= 32768) Flush();
  }
  // Once a write has failed, ok_ stays false and later output is thrown away, so callers may go on
  // printing and look at ok() afterwards.
  bool Flush() {
    if (out_.empty()) return ok_;
    if (ok_) ok_ = io_.Write(out_);
    out_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }
  // One typed byte, or -1 when the peer is gone. Waits as long as needed.
  int Key() {
    // What was printed has to be on its way before waiting, or the peer would wait for a prompt
    // that is still in the buffer.
    Flush();
    while (in_pos_ >= in_.size()) {
      // Tested between reads of at most 100 ms, so a stop request ends the wait soon. Bytes
      // already read are still handed out first.
      if (!ok_ || io_.Stopped()) return -1;
      char buf[4096];
      int n = io_.Read(buf, 100ms);
      // Zero means the peer is gone; a negative value means nothing came in time, and the loop
      // goes round again.
      if (n == 0) {
        ok_ = false;
        return -1;
      }
      if (n > 0) {
        in_.assign(buf, static_cast<size_t>(n));
        in_pos_ = 0;
      }
    }
    // Through unsigned char, so that byte 255 does not look like the -1 for a lost peer.
    return static_cast<unsigned char>(in_[in_pos_++]);
  }
  // A typed line; echo: 0 none, 1 the characters, 2 stars.
  std::optional<std::string> Line(int echo) {
    std::string line;
    for (;;) {
      int c = Key();
      if (c < 0) return std::nullopt;
      // CR, LF and the pair of both end one line. The flag is kept between calls, because the LF
      // of a pair is read after the line has been returned: a, CR, LF, b, CR gives "a" and "b"
      // with no empty line between.
      if (c == '\n' && last_cr_) {
        last_cr_ = false;
        continue;
      }
      last_cr_ = c == '\r';
      if (c == '\r' || c == '\n') {
        Put("\r\n");
        return line;
      }
      if (c == 8 || c == 127) {
        if (!line.empty()) {
          line.pop_back();
          if (echo) Put("\b \b");
        }
        continue;
      }
      // Other control characters, tab and escape among them, are dropped without an echo, so
      // Ctrl-C ends paged output but not a line being typed.
      if (c < 32) continue;
      line.push_back(static_cast<char>(c));
      if (echo == 1) Put(std::string(1, static_cast<char>(c)));
      if (echo == 2) Put("*");
    }
  }
  // Waits until the peer leaves, swallowing what it types.
  void Hang() {
    Flush();
    while (Key() >= 0) {
    }
  }

 private:
  SwitchIo& io_;
  std::string out_;
  std::string in_;
  size_t in_pos_ = 0;
  bool ok_ = true;
  bool last_cr_ = false;
};

// Makes lower case, turns runs of blanks and tabs into one blank and trims the ends: "  Show
// VERSION " becomes "show version". A blank is held back until a further character comes, so a
// trailing one is not written.
std::string Normalize(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// What the session does after a command: go on with a prompt, end in order with a last flush, or
// return at once without one.
enum class End { kGoOn, kExit, kDrop };

class Session {
 public:
  // The options are kept by reference and have to outlive the session. host_ copies m_.host, which
  // works because m_ is declared, and so set up, before it.
  Session(const SwitchOptions& o, SwitchIo& io, int rows)
      : o_(o), m_(MakeModel(o.vendor)), scr_(io), host_(m_.host) {
    // A page length from the options wins; otherwise one row is left for the more prompt, so 24
    // rows show 23 lines. With no usable height, as when no terminal was asked for, a page has 24
    // lines.
    page_ = o.page_lines > 0 ? o.page_lines : (rows > 1 ? rows - 1 : 24);
    priv_ = o.privileged || !m_.has_enable;
  }

  // The interactive session: banner, optional login, password notices, then prompt and command in
  // turn until an exit, a drop or a lost peer. The silent fault has to be tested before the banner
  // is printed, and the password notices come after the login.
  void Run() {
    if (o_.faults.contains("silent")) return scr_.Hang();
    scr_.Put(m_.banner);
    if (o_.cli_login && !Login()) return;
    if (o_.faults.contains("change-now")) {
      scr_.Put("Warning: The password will expire in 0 days.\r\nThe password needs to be changed. Change now? [Y/N]:");
      auto a = scr_.Line(1);
      if (!a) return;
    }
    if (o_.faults.contains("password-change")) {
      scr_.Put("\r\nYour password has expired and must be changed.\r\nEnter old password:");
      scr_.Hang();
      return;
    }
    for (;;) {
      scr_.Put(Prompt());
      auto line = scr_.Line(1);
      if (!line) return;
      End e = Execute(*line);
      if (e == End::kExit) break;
      if (e == End::kDrop) return;
      if (!scr_.ok()) return;
    }
    scr_.Flush();
  }

  // Runs one command as an SSH exec request does: no banner, prompt or login, no paging, full
  // privileges, and the system's own question before diagnostic output left out. Faults tested in
  // Run do not show here; those tested in Dispatch and Diag still do.
  void Exec(std::string_view command) {
    paging_ = false;
    priv_ = true;
    echo_exec_ = false;
    (void)Execute(command);
    scr_.Flush();
  }

 private:
  std::string Prompt() const {
    if (m_.angle_prompt) return "<" + host_ + ">";
    return host_ + (priv_ ? "#" : ">");
  }

  // The login a device runs itself inside an open shell. Three wrong pairs end the session; false
  // also stands for a peer that left.
  bool Login() {
    const bool huawei = m_.angle_prompt;
    scr_.Put(huawei ? "\r\nLogin authentication\r\n\r\n" : "\r\nUser Access Verification\r\n\r\n");
    for (int tries = 0; tries < 3; ++tries) {
      scr_.Put(huawei ? "Username:" : "Username: ");
      auto user = scr_.Line(1);
      if (!user) return false;
      scr_.Put(huawei ? "Password:" : "Password: ");
      auto pass = scr_.Line(0);
      if (!pass) return false;
      if (*user == o_.user && *pass == o_.password) return true;
      scr_.Put(huawei ? "Error: Local authentication is rejected.\r\n" : "% Login invalid\r\n\r\n");
    }
    scr_.Put("% Bad passwords\r\n");
    scr_.Flush();
    return false;
  }

  void Refuse(std::string_view typed) {
    // Puts the caret under the fourth typed character, or just past a shorter text: "sw-ios1#" has
    // 8 characters, so "foo bar" gets 11 blanks. This needs the prompt the user typed at, so the
    // hostname fault may change it only after Dispatch.
    size_t caret = Prompt().size() + std::min<size_t>(typed.size(), 3);
    scr_.Put(Repeat(' ', caret) + "^\r\n" + m_.refusal);
    if (!m_.angle_prompt) scr_.Put("\r\n");
  }

  // Prints lines, a page at a time while paging is on. Returns false when
  // the user quit at a more prompt or the peer left.
  bool Page(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (!PageLine(l)) return false;
    return true;
  }
  // The more prompt shows only when a full page is out and another line
  // is waiting.
  bool PageLine(std::string_view l) {
    if (paging_ && shown_ >= page_) {
      shown_ = 0;
      scr_.Put(m_.more);
      int c = scr_.Key();
      if (c < 0) return false;
      scr_.Put(m_.more_erase);
      // q or Ctrl-C ends the output; another key goes on with a full page, as shown_ was reset.
      // The prompt is erased in both cases.
      if (c == 'q' || c == 3) return false;
    }
    scr_.Put(l);
    scr_.Put("\r\n");
    ++shown_;
    return scr_.ok();
  }

  // Runs a typed line, then applies the hostname fault once: after the first command that is not
  // blank, "sw-ios1#" becomes "sw-ios1-2#". The typed text goes along because Refuse needs its
  // real length.
  End Execute(std::string_view typed) {
    std::string cmd = Normalize(typed);
    End end = Dispatch(cmd, typed);
    if (!cmd.empty() && o_.faults.contains("hostname") && !renamed_) {
      renamed_ = true;
      host_ += "-2";
    }
    return end;
  }

  // Compares the normalized command for equality, so an abbreviation such as "sh ver" is refused.
  // A known command that a fault disables, or that needs more privilege, falls through to Refuse
  // at the end like an unknown one.
  End Dispatch(const std::string& cmd, std::string_view typed) {
    shown_ = 0;
    // A blank line just brings the prompt again; tested first, so that it cannot match an empty
    // command string in the model.
    if (cmd.empty()) return End::kGoOn;
    if (cmd == "exit" || cmd == "quit" || cmd == "logout") return End::kExit;
    if (m_.has_enable && cmd == "enable") {
      if (priv_) return End::kGoOn;
      if (o_.enable.empty()) {
        scr_.Put("% No password set\r\n");
        return End::kGoOn;
      }
      for (int tries = 0; tries < 3; ++tries) {
        scr_.Put("Password: ");
        auto pass = scr_.Line(m_.star_echo ? 2 : 0);
        // A lost peer ends the session; a wrong password costs one of three tries and leaves the
        // mode as it was.
        if (!pass) return End::kExit;
        if (*pass == o_.enable) {
          priv_ = true;
          return End::kGoOn;
        }
        if (m_.star_echo) scr_.Put("Invalid password\r\n");
      }
      scr_.Put("% Bad enable passwords, too many failures!\r\n");
      return End::kGoOn;
    }
    if (m_.has_enable && cmd == "disable") {
      priv_ = false;
      return End::kGoOn;
    }
    if (cmd == m_.paging_off) {
      // Holds for the rest of the session; nothing turns paging on again.
      paging_ = false;
      scr_.Put(m_.paging_off_reply);
      return End::kGoOn;
    }
    // The result of Page is ignored here and below: after a quit at the more prompt the session
    // goes on, and a lost peer is noticed by Run.
    if (cmd == m_.version_cmd) {
      (void)Page(VersionLines(m_, o_));
      return End::kGoOn;
    }
    if (cmd == m_.inventory_cmd && !o_.faults.contains("no-inventory")) {
      (void)Page(InventoryLines(m_));
      return End::kGoOn;
    }
    for (const auto& l : m_.log_cmds) {
      if (cmd == l && !o_.faults.contains("no-logging")) {
        (void)Page(LogLines(m_, o_.mgmt_address));
        return End::kGoOn;
      }
    }
    if (cmd == m_.question_cmd) {
      scr_.Put(m_.question);
      auto a = scr_.Line(1);
      if (!a) return End::kExit;
      scr_.Put(m_.question_done);
      return End::kGoOn;
    }
    if (cmd == m_.diag_cmd && (priv_ || !m_.priv_for_tech)) return Diag();
    Refuse(typed);
    return End::kGoOn;
  }

  End Diag() {
    // This fault ends with the question: after an answer the prompt returns and no diagnostic
    // output is printed.
    if (o_.faults.contains("question")) {
      scr_.Put("Warning: The system is busy. Proceed anyway? [yes/no]:");
      auto a = scr_.Line(1);
      return a ? End::kGoOn : End::kExit;
    }
    if (!m_.diag_question.empty() && echo_exec_) {
      scr_.Put(m_.diag_question);
      auto a = scr_.Line(1);
      if (!a) return End::kExit;
      // Here "y" means save to a file, so a file name is asked for and no output follows; another
      // answer displays it. For "vrp" it is the other way round: "y" displays, and anything else
      // goes back to the prompt.
      if (m_.name == "comware" && Normalize(*a) == "y") {
        scr_.Put("Please input the file name(*.tar.gz)[flash:/diag_H3C-Core_20261215-100000.tar.gz]:");
        return scr_.Line(1) ? End::kGoOn : End::kExit;
      }
      if (m_.name == "vrp" && Normalize(*a) != "y") return End::kGoOn;
    }
    DiagOutput d(m_, o_.diag_bytes, o_.mgmt_address);
    const bool stall = o_.faults.contains("stall"), drop = o_.faults.contains("disconnect");
    std::string line;
    while (d.Next(line)) {
      // Both faults strike at half the size: with 262144 bytes, once 131072 have been counted. The
      // flush lets the client have the first part. With both set the drop wins.
      if ((stall || drop) && d.done() >= o_.diag_bytes / 2) {
        scr_.Flush();
        if (drop) return End::kDrop;
        scr_.Hang();
        return End::kDrop;
      }
      // False has two causes, and ok() tells them apart: after a quit the prompt returns, after a
      // failed connection the session ends.
      if (!PageLine(line)) return scr_.ok() ? End::kGoOn : End::kExit;
    }
    return End::kGoOn;
  }

  const SwitchOptions& o_;
  Model m_;
  Screen scr_;
  std::string host_;
  int page_ = 24;
  int shown_ = 0;
  bool priv_ = false;
  bool paging_ = true;
  bool renamed_ = false;
  bool echo_exec_ = true;  // false for exec requests: no questions asked
};

}  // namespace

// The names SwitchServer::Start accepts. A new one needs a branch in MakeModel and in the text
// functions, whose defaults would otherwise answer for another system.
const std::vector<std::string>& SwitchVendors() {
  static const std::vector<std::string> v = {"ios", "iosxe", "nxos", "mds", "asa", "vrp", "comware"};
  return v;
}

std::string SwitchHostname(const SwitchOptions& o) { return MakeModel(o.vendor).host; }

// The secret parts of what VendorConfigLines prints, without the keywords and quotes around them,
// so that a plain search finds them in the raw output. A secret changed there has to change here.
std::vector<std::string> SwitchSecrets(const SwitchOptions& o) {
  const std::string& v = o.vendor;
  if (v == "ios" || v == "iosxe")
    return {"hx5rVt7rPNoS4wqbXKX7m0", "X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM", "Backup0Plain", "Kv7SnmpRo",
            "TrapComm8", "08D9F665CA507C18DB", "Isakmp2Secret", "02050D480809"};
  if (v == "nxos" || v == "mds")
    return {"Qk7Xn1W2bH0s8yq3r.mLxZ3mX0zV9cB1nA2sD4fG6h7", "0x8a3c1d5e7f9b2d4c6e8a0b1c3d5e7f90",
            "0x1b3d5f7a9c2e4f6a8b0c1d3e5f7a9b2c", "NxComm2", "fewhg123"};
  if (v == "asa")
    return {"8Ry2YjIyt7RRXU24", "2KFQnbNIdI.2KYOU", "JmYdw8s0FgEqxJMm", "AsaComm3", "AsaRadiusKey", "AsaPsk4"};
  if (v == "vrp") return {"]bW*7u3Fb$9Hj%5m#Q@z!", "Pz7Z>0gJ:4T1$aB", "Rk1=cQ8e", "Sp3r"};
  return {"Xy1Zq9w8E7r6T5y4$abcDEF==", "CmwPublic5", "CmwAuth6", "CmwRad7"};
}

void RunSwitchSession(const SwitchOptions& o, SwitchIo& io, int rows) { Session(o, io, rows).Run(); }

void RunSwitchCommand(const SwitchOptions& o, SwitchIo& io, std::string_view command) {
  Session(o, io, 0).Exec(command);
}

// ---- SSH server ----

namespace {

class ChannelIo final : public SwitchIo {
 public:
  ChannelIo(ssh_channel ch, std::stop_token stop) : ch_(ch), stop_(std::move(stop)) {}
  int Read(std::span<char> buf, std::chrono::milliseconds timeout) override {
    // Turns libssh's results into what Screen expects: 0 for a channel that has ended, -1 for
    // nothing yet. libssh gives 0 also when no data came in time and a negative value for an
    // error, so its numbers cannot be passed on as they are. Bytes that arrive together with the
    // end are handed over first.
    int n = ssh_channel_read_timeout(ch_, buf.data(), static_cast<uint32_t>(buf.size()), 0,
                                     static_cast<int>(timeout.count()));
    if (n == SSH_ERROR || ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return n > 0 ? n : 0;
    return n > 0 ? n : -1;
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      // A write may take less than it was given, so the loop drops what went out and sends the
      // rest. The 1 MiB cap keeps the length within 32 bits.
      int n = ssh_channel_write(ch_, data.data(), static_cast<uint32_t>(std::min<size_t>(data.size(), 1 << 20)));
      if (n == SSH_ERROR || n < 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Stopped() const override { return stop_.stop_requested(); }

 private:
  ssh_channel ch_;
  std::stop_token stop_;
};

}  // namespace

// Sets up a listening SSH server and its accept thread. Until bind_ is set the bind belongs to
// this function, so a failure frees it here; afterwards the destructor does.
base::Result<std::unique_ptr<SwitchServer>> SwitchServer::Start(SwitchOptions o, int port, std::string authorized_key) {
  if (std::find(SwitchVendors().begin(), SwitchVendors().end(), o.vendor) == SwitchVendors().end())
    return base::Error::New("unknown switch vendor " + o.vendor);
  std::unique_ptr<SwitchServer> s(new SwitchServer());
  s->o_ = std::move(o);
  s->o_.mgmt_address = "127.0.0.1";
  s->authorized_key_ = std::move(authorized_key);
  ssh_bind b = ssh_bind_new();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    ssh_bind_free(b);
    return base::Error::New("cannot make a host key");
  }
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  // Best effort: if the hash fails, fingerprint_ stays empty and the server still starts.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp) s->fingerprint_ = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind takes the key
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, MakeModel(s->o_.vendor).ssh_id.c_str());
  // Picked here instead of being left to the bind, so that port_ and the error text hold the real
  // number.
  if (port == 0) port = testing::FreePort();
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  if (ssh_bind_listen(b) != SSH_OK) {
    // Copied before the free, as the text belongs to the bind.
    std::string why = ssh_get_error(b);
    ssh_bind_free(b);
    return base::Error::New(fmt::format("simulated switch cannot listen on 127.0.0.1:{}: {}", port, why));
  }
  s->bind_ = b;
  s->port_ = port;
  // Started last, because Serve uses bind_ at once. The raw pointer stays good when the unique_ptr
  // is moved, and the destructor joins the thread before the object goes.
  s->thread_ = std::jthread([p = s.get()](std::stop_token st) { p->Serve(st); });
  return s;
}

SwitchServer::~SwitchServer() {
  // The accept thread goes first, so that no connection is added while the others are being ended.
  // The bind is freed after the joins, as Serve polls it.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // request stop and join
  if (bind_) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

// Accepts connections until stopped. The 50 ms poll bounds how long a stop request goes unseen; a
// blocking accept would not notice it.
void SwitchServer::Serve(std::stop_token stop) {
  auto b = static_cast<ssh_bind>(bind_);
  while (!stop.stop_requested()) {
    pollfd p{ssh_bind_get_fd(b), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssh_session s = ssh_new();
    if (ssh_bind_accept(b, s) != SSH_OK) {
      ssh_free(s);
      continue;
    }
    // Like a device's own stack: small writes (a prompt) leave at once.
    int one = 1;
    setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Key exchange and login run on the new thread, so a slow client does not hold up the next
    // one. The destructor joins these threads, which keeps the captured this valid for them.
    conns_.emplace_back([this, s](std::stop_token st) { Handle(s, st); });
  }
}

// The message accessors below are the library's older server interface:
// marked deprecated in 0.10, still supported, and much shorter to script than
// the callback tables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SwitchServer::Handle(void* session, std::stop_token stop) {
  // Serves one connection: key exchange, login, one channel, then a shell or a single command. The
  // guard named done closes and frees the session on each way out, and the channel with it.
  auto s = static_cast<ssh_session>(session);
  struct Done {
    ssh_session s;
    ~Done() {
      ssh_disconnect(s);
      ssh_free(s);
    }
  } done{s};
  if (ssh_handle_key_exchange(s) != SSH_OK) return;
  // Short waits while the client logs in, so that a server being stopped
  // never waits on a client that went quiet.
  long timeout = 1;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_key allowed = nullptr;
  if (!authorized_key_.empty()) {
    // "type base64 [comment]"
    size_t sp = authorized_key_.find(' ');
    std::string type = authorized_key_.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : authorized_key_.substr(sp + 1);
    std::string b64 = rest.substr(0, rest.find(' '));
    ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &allowed);
  }
  struct KeyFree {
    ssh_key k;
    ~KeyFree() { ssh_key_free(k); }
  } free_key{allowed};

  bool authed = false;
  ssh_channel ch = nullptr;
  int rows = 0;
  std::string exec;
  bool shell = false;
  // The state moves one way: authed, then ch, then shell or exec. A message out of this order
  // matches no branch and gets the default reply.
  while (!stop.stop_requested() && !shell && exec.empty()) {
    ssh_message m = ssh_message_get(s);
    if (!m) {
      // No message may just mean that the one-second wait ran out; going round while the
      // connection lives also gives the stop token its turn.
      if (ssh_is_connected(s) && !(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) continue;
      return;
    }
    bool handled = false;
    int type = ssh_message_type(m), sub = ssh_message_subtype(m);
    if (!authed && type == SSH_REQUEST_AUTH) {
      if (sub == SSH_AUTH_METHOD_PASSWORD) {
        const char* u = ssh_message_auth_user(m);
        const char* pw = ssh_message_auth_password(m);
        if (u && pw && o_.user == u && o_.password == pw) {
          ssh_message_auth_reply_success(m, 0);
          authed = handled = true;
        }
      } else if (sub == SSH_AUTH_METHOD_PUBLICKEY && allowed) {
        ssh_key k = ssh_message_auth_pubkey(m);
        if (k && ssh_key_cmp(k, allowed, SSH_KEY_CMP_PUBLIC) == 0) {
          auto state = ssh_message_auth_publickey_state(m);
          // A client may first ask whether a key would do, without a signature. That gets a
          // go-ahead but no login; a message whose signature the library has verified logs in.
          if (state == SSH_PUBLICKEY_STATE_NONE) {
            ssh_message_auth_reply_pk_ok_simple(m);
            handled = true;
          } else if (state == SSH_PUBLICKEY_STATE_VALID) {
            ssh_message_auth_reply_success(m, 0);
            authed = handled = true;
          }
        }
      }
      if (!handled) {
        // Tells the client which methods to try, after a wrong password as well as after a probe
        // with no credentials.
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD | (allowed ? SSH_AUTH_METHOD_PUBLICKEY : 0));
        ssh_message_reply_default(m);
        handled = true;
      }
    } else if (authed && type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && !ch) {
      ch = ssh_message_channel_request_open_reply_accept(m);
      handled = ch != nullptr;
    } else if (authed && ch && type == SSH_REQUEST_CHANNEL) {
      if (sub == SSH_CHANNEL_REQUEST_PTY) {
        rows = ssh_message_channel_request_pty_height(m);
        ssh_message_channel_request_reply_success(m);
        handled = true;
      } else if (sub == SSH_CHANNEL_REQUEST_SHELL) {
        ssh_message_channel_request_reply_success(m);
        shell = handled = true;
      } else if (sub == SSH_CHANNEL_REQUEST_EXEC) {
        const char* c = ssh_message_channel_request_command(m);
        exec = c ? c : "";
        // A blank stands for an empty command, so that the loop ends. Normalize trims it away and
        // nothing is printed.
        if (exec.empty()) exec = " ";
        ssh_message_channel_request_reply_success(m);
        handled = true;
      } else if (sub == SSH_CHANNEL_REQUEST_ENV || sub == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
        ssh_message_channel_request_reply_success(m);
        handled = true;
      }
    }
    // The default reply refuses the request, so the client is not left waiting for an answer.
    if (!handled) ssh_message_reply_default(m);
    ssh_message_free(m);
  }
  if (!ch || stop.stop_requested()) return;
  // Writes wait for the client's window as long as it takes.
  timeout = 3600;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ChannelIo io(ch, stop);
  if (shell) {
    // Counts shells; exec requests leave it alone.
    sessions_.fetch_add(1);
    RunSwitchSession(o_, io, rows);
    if (o_.faults.contains("disconnect")) return;  // no orderly close: the connection just drops
  } else {
    RunSwitchCommand(o_, io, exec);
    // Sent as success even for a refused command, so a client has to read the text to learn of the
    // refusal.
    ssh_channel_request_send_exit_status(ch, 0);
  }
  ssh_channel_send_eof(ch);
  ssh_channel_close(ch);
  // Let the client read everything and leave first: disconnecting now could
  // drop output the library still holds.
  ssh_event ev = ssh_event_new();
  if (ev && ssh_event_add_session(ev, s) == SSH_OK) {
    // At most 50 turns of 100 ms, about five seconds, for a client that does not hang up.
    for (int i = 0; i < 50 && ssh_is_connected(s) && !stop.stop_requested(); ++i) {
      if (ssh_event_dopoll(ev, 100) == SSH_ERROR) break;
    }
    ssh_event_remove_session(ev, s);
  }
  if (ev) ssh_event_free(ev);
}
#pragma GCC diagnostic pop

}  // namespace kestrov::devsim
