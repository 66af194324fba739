/*
 * Makes the test host answer SSH commands like a DSM system. Start fills a directory with canned
 * outputs, log databases and marker files, then starts an SSH server whose commands run through
 * the dsm-shell script. That script records the command, loads the bash functions and evaluates
 * the command, so calls such as smartctl or synodisk reach functions that answer from those files.
 * File names are the contract between the C++ half and the bash half: a renamed file must change
 * in both, and for some files mere existence switches a behaviour on.
 */
#include "testing/dsmrig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace kestrov::testing {

namespace {

// The fake DSM: sourced by every bash the session starts (BASH_ENV), so
// the functions below win over whatever PATH the command sets.
constexpr std::string_view kFunctions = R"BASH(
R="$FAKEDSM/root"
_elevated() { [ -n "$FAKEDSM_ELEVATED" ] || [ -e "$FAKEDSM/login-root" ]; }
_map() { case "$1" in /*) if [ -e "$R$1" ]; then printf '%s' "$R$1"; return; fi ;; esac; printf '%s' "$1"; }
_mapall() { _args=(); for a in "$@"; do _args+=("$(_map "$a")"); done; }
_needroot() { if ! _elevated; then echo "$1: Permission denied" >&2; return 1; fi; }
cd() { if [ "$1" = / ]; then builtin cd "$R"; else builtin cd "$@"; fi; }
cat() { _mapall "$@"; command cat "${_args[@]}"; }
tail() {
  case "$*" in *" /var/log/"*) _needroot tail || return 1 ;; esac
  _mapall "$@"; command tail "${_args[@]}"
}
hostname() { command cat "$FAKEDSM/hostname"; }
id() { if [ "$1" = -u ] && _elevated; then echo 0; else command id "$@"; fi; }
synodisk() {
  _needroot synodisk || return 1
  case "$1" in
    --enum) command cat "$FAKEDSM/synodisk-enum" ;;
    --health)
      local f="$FAKEDSM/health/${2##*/}"
      if [ -e "$f" ]; then command cat "$f"; else echo "synodisk: $2: no such disk" >&2; return 1; fi ;;
    *) echo "Usage: synodisk --enum | --health <dev>" >&2; return 1 ;;
  esac
}
smartctl() {
  _needroot smartctl || return 1
  local type="" dev=""
  while [ $# -gt 0 ]; do
    case "$1" in -d) type="$2"; shift 2 ;; -*) shift ;; *) dev="$1"; shift ;; esac
  done
  local base="$FAKEDSM/smart/${dev##*/}"
  [ -n "$type" ] && base="$base.$type"
  if [ -e "$base.hang" ]; then sleep 20; fi
  if [ ! -e "$base.out" ]; then
    printf 'smartctl 6.5 (build date Sep 26 2022) [x86_64-linux-4.4.302+] (local build)\nCopyright (C) 2002-16, Bruce Allen, Christian Franke, www.smartmontools.org\n\n%s: Unable to detect device type\nPlease specify device type with the -d option.\n\nUse smartctl -h to get a usage summary\n\n' "$dev"
    return 1
  fi
  command cat "$base.out"
  return "$(command cat "$base.exit")"
}
sqlite3() { _needroot sqlite3 || return 1; _mapall "$@"; command sqlite3 "${_args[@]}"; }
synologdump() {
  _needroot synologdump || return 1
  local f="$FAKEDSM/logdump/$1"
  if [ -e "$f" ]; then command cat "$f"; else echo "synologdump: unknown log type $1" >&2; return 1; fi
}
tar() { _needroot tar || return 1; command tar "$@"; }
sudo() {
  local mode nonint=""
  mode=$(command cat "$FAKEDSM/sudo")
  while [ $# -gt 0 ]; do
    case "$1" in -n) nonint=1; shift ;; -S) shift ;; -p) shift 2 ;; --) shift; break ;; -*) shift ;; *) break ;; esac
  done
  case "$mode" in
    refused)
      echo "$(command id -un) is not in the sudoers file.  This incident will be reported." >&2
      return 1 ;;
    nomarker)
      echo "Administrator rights are managed in DSM Control Panel."
      return 0 ;;
    password)
      if [ -n "$nonint" ]; then echo "sudo: a password is required" >&2; return 1; fi
      local pw=""
      IFS= read -r pw || true
      printf '%s\0' "$pw" >> "$FAKEDSM/sudo-inputs"
      if [ "$pw" != "$(command cat "$FAKEDSM/password")" ]; then
        echo "Sorry, try again." >&2
        echo "sudo: 1 incorrect password attempt" >&2
        return 1
      fi ;;
  esac
  ( export FAKEDSM_ELEVATED=1
    if [ "$1" = sh ]; then shift; exec /bin/bash "$@"; fi
    "$@" )
}
)BASH";

// Filled in with the same small fix number twice, once for smallfixnumber and once for nano, so
// the two can't disagree.
constexpr std::string_view kVersion =
    "majorversion=\"7\"\nminorversion=\"2\"\nmajor=\"7\"\nminor=\"2\"\nmicro=\"1\"\nbuildphase=\"GM\"\n"
    "buildnumber=\"69057\"\nsmallfixnumber=\"{}\"\nnano=\"{}\"\nbase=\"69057\"\nproductversion=\"7.2.1\"\n"
    "os_name=\"DSM\"\nbuilddate=\"2024/04/03\"\nbuildtime=\"17:47:17\"\n";

// The bash smartctl function prints this same version banner in its "Unable to detect device type"
// reply; change both together, or one simulated tool reports two versions.
constexpr std::string_view kSmartHeader =
    "smartctl 6.5 (build date Sep 26 2022) [x86_64-linux-4.4.302+] (local build)\n"
    "Copyright (C) 2002-16, Bruce Allen, Christian Franke, www.smartmontools.org\n\n";

// Builds the report of one SATA disk. failing changes the verdict and attributes 5, 197 and 198
// together, and Start pairs such a report with a non-zero exit status, so text and status tell the
// same story.
std::string SataSmart(std::string_view serial, bool failing) {
  std::string s(kSmartHeader);
  s += fmt::format(
      "=== START OF INFORMATION SECTION ===\nModel Family:     Seagate IronWolf\nDevice Model:     ST4000VN008-2DR166\n"
      "Serial Number:    {}\nLU WWN Device Id: 5 000c50 0c3a1b2c4\nFirmware Version: SC60\n"
      "User Capacity:    4,000,787,030,016 bytes [4.00 TB]\nSector Sizes:     512 bytes logical, 4096 bytes physical\n"
      "Rotation Rate:    5980 rpm\nForm Factor:      3.5 inches\nDevice is:        In smartctl database [for details use: -P show]\n"
      "ATA Version is:   ACS-3 T13/2161-D revision 5\nSATA Version is:  SATA 3.1, 6.0 Gb/s (current: 6.0 Gb/s)\n"
      "Local Time is:    Tue Dec 15 10:04:05 2026 CST\nSMART support is: Available - device has SMART capability.\n"
      "SMART support is: Enabled\n\n=== START OF READ SMART DATA SECTION ===\n",
      serial);
  if (failing) {
    s += "SMART overall-health self-assessment test result: FAILED!\n"
         "Drive failure expected in less than 24 hours. SAVE ALL DATA.\n"
         "See vendor-specific Attribute list for failed Attributes.\n\n";
  } else {
    s += "SMART overall-health self-assessment test result: PASSED\n\n";
  }
  s += "SMART Attributes Data Structure revision number: 10\nVendor Specific SMART Attributes with Thresholds:\n"
       "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
       "  1 Raw_Read_Error_Rate     0x000f   083   064   044    Pre-fail  Always       -       205887504\n"
       "  3 Spin_Up_Time            0x0003   094   093   000    Pre-fail  Always       -       0\n"
       "  4 Start_Stop_Count        0x0032   100   100   020    Old_age   Always       -       56\n";
  // The normalized VALUE decides here: 001 is at or below THRESH 010 on a Pre-fail attribute,
  // hence FAILING_NOW. The healthy row has 100 against 010.
  if (failing) {
    s += "  5 Reallocated_Sector_Ct   0x0033   001   001   010    Pre-fail  Always   FAILING_NOW 4032\n";
  } else {
    s += "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       0\n";
  }
  s += "  9 Power_On_Hours          0x0032   071   071   000    Old_age   Always       -       25731\n"
       "194 Temperature_Celsius     0x0022   034   047   000    Old_age   Always       -       34 (0 17 0 0 0)\n";
  // Even on the failing disk these two keep VALUE 100 over THRESH 000 and an empty WHEN_FAILED;
  // only the raw count, 184 instead of 0, shows the damage. A parser has to read the last column
  // to notice it.
  s += failing ? "197 Current_Pending_Sector  0x0012   100   100   000    Old_age   Always       -       184\n"
                 "198 Offline_Uncorrectable   0x0010   100   100   000    Old_age   Offline      -       184\n"
               : "197 Current_Pending_Sector  0x0012   100   100   000    Old_age   Always       -       0\n"
                 "198 Offline_Uncorrectable   0x0010   100   100   000    Old_age   Offline      -       0\n";
  s += "199 UDMA_CRC_Error_Count    0x003e   200   200   000    Old_age   Always       -       0\n\n";
  return s;
}

// There is no failing variant: the NVMe device stays healthy even when the rig is started with a
// failing disk.
std::string NvmeSmart() {
  std::string s(kSmartHeader);
  s += "=== START OF INFORMATION SECTION ===\nModel Number:                       Synology SNV3410-400G\n"
       "Serial Number:                      2210ABCDEF01\nFirmware Version:                   DC20\n"
       "PCI Vendor/Subsystem ID:            0x1c5c\nTotal NVM Capacity:                 400,088,457,216 [400 GB]\n"
       "Number of Namespaces:               1\nLocal Time is:                      Tue Dec 15 10:04:06 2026 CST\n\n"
       "=== START OF SMART DATA SECTION ===\nSMART overall-health self-assessment test result: PASSED\n\n"
       "SMART/Health Information (NVMe Log 0x02)\nCritical Warning:                   0x00\n"
       "Temperature:                        41 Celsius\nAvailable Spare:                    100%\n"
       "Available Spare Threshold:          10%\nPercentage Used:                    2%\n"
       "Data Units Read:                    9,812,344 [5.02 TB]\nData Units Written:                 14,201,877 [7.27 TB]\n"
       "Power On Hours:                     8,766\nUnsafe Shutdowns:                   3\n"
       "Media and Data Integrity Errors:    0\nError Information Log Entries:      0\n\n";
  return s;
}

// Only md2 reacts to degraded: [2/1] [U_] means two members expected, one active, the second slot
// empty, and sata2p5 disappears from the member list. md0 and md1 stay complete, so a reader must
// check each array and not just the first or last.
std::string Mdstat(bool degraded) {
  std::string data = degraded ? "md2 : active raid1 sata1p5[0]\n      3902296384 blocks super 1.2 [2/1] [U_]\n"
                              : "md2 : active raid1 sata1p5[0] sata2p5[1]\n      3902296384 blocks super 1.2 [2/2] [UU]\n";
  return "Personalities : [raid1] [linear] [raidF1]\n" + data +
         "      \nmd1 : active raid1 sata1p2[0] sata2p2[1]\n      2097088 blocks [2/2] [UU]\n      \n"
         "md0 : active raid1 sata1p1[0] sata2p1[1]\n      8388544 blocks [2/2] [UU]\n      \nunused devices: <none>\n";
}

// One block of the "synodisk --enum" output; Start concatenates one per disk. The last part of
// path must match the file names under health, because the bash function strips the directory:
// /dev/sata1 is looked up as health/sata1.
std::string DiskInfo(int id, std::string_view path, std::string_view model, std::string_view capacity) {
  return fmt::format(
      "************ Disk Info ***************\n>> Disk id: {}\n>> Slot id: -1\n>> Disk path: {}\n>> Disk model: {}\n"
      ">> Total capacity: {}\n>> Tempeture: 34 C\n",
      id, path, model, capacity);
}

// Numbers the events from 1 to n and derives the time from the number, with the hour fixed at 09:
// event 700 gets minute 700/60 = 11 and second 700%60 = 40, so 09:11:40. Times rise with the event
// number up to 3599, then wrap back to 09:00:00. n of 0 gives an empty string.
std::string LogLines(std::string_view host, std::string_view what, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += fmt::format("2026-12-15T09:{:02}:{:02}+08:00 {} {}: event {}\n", (i / 60) % 60, i % 60, host, what, i);
  return s;
}

// Creates a log database by running the host's real sqlite3 through the shell, since the bash
// functions exist only inside a session. Returns false when the tool is missing or the SQL fails,
// which includes a logs table that is already there. Rows are one minute apart: row 600 gets
// utcsec 1765760000 + 36000 and ltime 10:00:00.
bool MakeLogDb(const std::string& path, int rows) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string sql =
      "CREATE TABLE logs(id INTEGER PRIMARY KEY AUTOINCREMENT, utcsec INTEGER, ldate TEXT, ltime TEXT, "
      "level TEXT, who TEXT, msg TEXT);";
  // The recursive query yields its first row before it tests the limit, so running it with 0 would
  // still insert one record. Skipping it leaves an empty but valid table.
  if (rows > 0) {
    sql += fmt::format(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<{}) "
        "INSERT INTO logs(utcsec,ldate,ltime,level,who,msg) SELECT 1765760000+x*60, '2026/12/15', "
        "printf('%02d:%02d:00', (x/60)%24, x%60), 'info', 'SYSTEM', 'System event ' || x FROM c;",
        rows);
  }
  // The SQL sits inside double quotes and the path inside single quotes: the SQL must stay free of
  // double quotes, dollar signs and backticks, and the path free of single quotes, or the shell
  // changes the command.
  return std::system(fmt::format("sqlite3 '{}' \"{}\" >/dev/null 2>&1", path, sql).c_str()) == 0;
}

}  // namespace

// Lays out all files first and opens the SSH server last. On an error the half-built rig is
// destroyed with its unique_ptr and the caller gets only the error.
base::Result<std::unique_ptr<DsmRig>> DsmRig::Start(DsmOptions o) {
  std::unique_ptr<DsmRig> rig(new DsmRig());
  if (base::Error e = rig->MakeDir("kestrov-dsm-")) return e;
  const std::string& d = rig->dir_;
  // Copies the directory name, so MakeDir has to have set it by now; d is only a reference into
  // the rig.
  const std::string r = d + "/root";
  // Takes full paths for readability and cuts the rig's directory and the slash off again, as Put
  // wants the rest: dir_ + "/root/proc/mdstat" becomes "root/proc/mdstat". Paths must therefore
  // start with d.
  auto Write = [&rig](const std::string& path, std::string_view text, unsigned mode = 0644) {
    rig->Put(path.substr(rig->dir_.size() + 1), text, mode);
  };

  // The sudo function replaces "sh" with /bin/bash because a shell started as sh for a script
  // ignores BASH_ENV and would lose these functions. Elevation travels as the exported
  // FAKEDSM_ELEVATED, set in a subshell so that it ends with the sudo call.
  Write(d + "/dsm.bash", kFunctions);
  // The command runs in this bash itself: a bash started straight from sshd
  // reads ~/.bashrc instead of BASH_ENV. Child shells (sudo's "sh -c") read
  // BASH_ENV.
  Write(d + "/dsm-shell",
        fmt::format("#!/bin/bash\nprintf '%s\\0' \"$SSH_ORIGINAL_COMMAND\" >> {0}/commands.log\n"
                    "export FAKEDSM={0} BASH_ENV={0}/dsm.bash\n. {0}/dsm.bash\neval \"$SSH_ORIGINAL_COMMAND\"\n",
                    d),
        0755);
  // Read anew on each sudo call. "refused", "nomarker" and "password" select those behaviours; any
  // other word runs the command elevated without asking.
  Write(d + "/sudo", o.sudo);
  Write(d + "/hostname", o.hostname + "\n");
  // Only the existence of this file counts: it makes every command of the session elevated without
  // sudo, and "id -u" prints 0.
  if (o.root) Write(d + "/login-root", "");

  // The bash functions redirect a path only if it exists under root. Without these files, cat
  // tries the host's own path of that name, which fails on a host that isn't DSM.
  if (o.dsm) {
    Write(r + "/proc/sys/kernel/syno_hw_version", o.model + "\n");
    Write(r + "/proc/sys/kernel/syno_serial", o.serial + "\n");
    Write(r + "/etc.defaults/VERSION", fmt::format(fmt::runtime(kVersion), o.smallfix, o.smallfix));
  }
  Write(r + "/proc/mdstat", Mdstat(o.degraded));
  // Written in every configuration, so the host's real disks don't show through. The sizes agree
  // with the SMART report: 3907018584 blocks of 1024 bytes are 4,000,787,030,016 bytes. sda and
  // sdb have health and SMART files too, so disks found here can be queried.
  Write(r + "/proc/partitions",
        "major minor  #blocks  name\n\n   8        0 3907018584 sda\n   8        1    8388608 sda1\n"
        "   8        2    2097152 sda2\n   8       16 3907018584 sdb\n   8       17    8388608 sdb1\n"
        "   9        0    8388544 md0\n");

  std::string enumerated;
  if (!o.no_synodisk) {
    // The capacity is the SMART byte count divided by 2^30: 4,000,787,030,016 / 1,073,741,824 =
    // 3726.02.
    enumerated += DiskInfo(1, "/dev/sata1", "ST4000VN008-2DR166", "3726.02 GB");
    enumerated += DiskInfo(2, "/dev/sata2", "ST4000VN008-2DR166", "3726.02 GB");
    if (o.nvme) enumerated += DiskInfo(3, "/dev/nvme0n1", "SNV3410-400G", "372.61 GB");
  }
  // Written even when empty: with no_synodisk the command still succeeds and lists nothing, while
  // --health goes on answering for known disks.
  Write(d + "/synodisk-enum", enumerated);
  for (std::string disk : {"sata1", "sata2", "sda", "sdb"}) {
    // sdb stays healthy even then; a test of a failing disk has to reach it as sata2.
    bool bad = o.failing_disk && disk == "sata2";
    Write(d + "/health/" + disk, bad ? "Failing\n" : "Normal\n");
    // The smartctl function appends the -d type to the file name. With sata_needs_type only "-d
    // sat /dev/sata1" finds sata1.sat.out, and a call without -d gets the "Unable to detect device
    // type" error. Without the option it is the reverse: "-d sat" fails. sda and sdb never take
    // the suffix.
    std::string base = d + "/smart/" + disk + (o.sata_needs_type && disk.starts_with("sata") ? ".sat" : "");
    Write(base + ".out", SataSmart("ZDH1" + disk, bad));
    // 8: the disk reports itself failing; 16: a pre-fail attribute is at
    // its threshold; 64: the error log holds errors.
    Write(base + ".exit", bad ? "88" : "0");
    // Delays the answer by 20 seconds rather than blocking for good; the normal report follows. As
    // base carries the .sat suffix, a call without the type still fails at once when the type is
    // required.
    if (o.hang_smart && disk == "sata2") Write(base + ".hang", "");
  }
  if (o.nvme) {
    Write(d + "/health/nvme0n1", "Normal\n");
    // The report is filed under the controller and the type, so it answers "-d nvme /dev/nvme0";
    // asking for nvme0n1, the name that --enum lists and --health expects, finds no report.
    Write(d + "/smart/nvme0.nvme.out", NvmeSmart());
    Write(d + "/smart/nvme0.nvme.exit", "0");
  }

  // Logs: the databases hold more records than are asked for; FTP has
  // only the dump.
  if (!MakeLogDb(r + "/var/log/synolog/.SYNOSYSLOGDB", 600) ||
      !MakeLogDb(r + "/var/log/synolog/.SYNOCONNDB", o.sparse_logs ? 0 : 40) ||
      (!o.sparse_logs && !MakeLogDb(r + "/var/log/synolog/.SYNOSYSDB", 40)))
    return base::Error::New("sqlite3 is missing: the simulated DSM keeps its logs in SQLite databases");
  Write(d + "/logdump/Connection", LogLines(o.hostname, "Connection", 700));
  // With sparse_logs the missing file makes synologdump print "unknown log type" and return 1, so
  // a caller meets a refused type as well as an empty database.
  if (!o.sparse_logs) Write(d + "/logdump/DSM", LogLines(o.hostname, "DSM", 30));
  Write(d + "/logdump/FTP", LogLines(o.hostname, "FTP", 12));
  // The tail function refuses a call such as "tail -n 50 /var/log/messages" until the session is
  // elevated, then reads this copy instead of the host's log.
  Write(r + "/var/log/messages", LogLines(o.hostname, "kernel", 300));
  Write(r + "/var/log/messages.1.xz", "older messages\n");
  Write(r + "/var/log/dsm.log", LogLines(o.hostname, "synoscgi", 800));
  if (!o.sparse_logs) Write(r + "/var/log/ftp.log", LogLines(o.hostname, "ftpd", 5));
  if (!o.no_samba) Write(r + "/var/log/samba/log.smbd", LogLines(o.hostname, "smbd", 20));
  Write(r + "/var/log/upstart/synoscgi.log", LogLines(o.hostname, "upstart", 10));
  SshdOptions so;
  so.authorized_key = o.authorized_key;
  so.port = o.port;
  // Comes last because a client may connect as soon as the server listens, and each command needs
  // the script, the functions and the data files in place.
  if (base::Error e = rig->Serve("dsm-shell", so)) return e;
  return rig;
}

}  // namespace kestrov::testing
