// A simulated Synology DSM host for tests and the device simulator: the real
// OpenSSH server of the sshd rig, whose sessions all run through a small
// fake DSM. Every command arrives in bash with the DSM tools (synodisk,
// smartctl, synologdump, sudo, the log databases) defined as shell
// functions over a folder of DSM-like files; the rest (df, /proc, date,
// tar) is the host's own. The fake keeps a log of every command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/sshrig.h"

namespace kestrov::testing {

struct DsmOptions {
  // What sudo does for the test account: "nopasswd", "password" (asks for
  // the account's password on standard input), "refused" (not in
  // sudoers) or "nomarker" (prints a notice and runs nothing).
  std::string sudo = "password";
  bool root = false;        // the account is root: id -u answers 0
  bool dsm = true;          // false: an ordinary Linux host, no DSM files
  std::string model = "DS920+";
  std::string serial = "2080PDN123456";
  std::string hostname = "nas-office";
  std::string smallfix = "5";  // the update number in VERSION
  bool degraded = false;       // the data array runs on one of its two disks
  bool failing_disk = false;   // sata2 fails its SMART self-assessment
  bool nvme = false;           // an NVMe cache disk beside the two SATA disks
  bool hang_smart = false;     // smartctl on sata2 never returns
  bool no_synodisk = false;    // synodisk --enum finds nothing: /proc/partitions is read
  bool sata_needs_type = false;  // smartctl reads the SATA disks only with "-d sat"
  // The connection log database is empty, the DSM database and its dump
  // are missing (the plain file is read), and there is no FTP log file.
  bool sparse_logs = false;
  bool no_samba = false;  // no Samba logs: one of tar's patterns matches nothing
  std::string authorized_key;  // a public key line for the test account
  int port = 0;                // a free one when zero
};

class DsmRig final : public FakeHost {
 public:
  static base::Result<std::unique_ptr<DsmRig>> Start(DsmOptions options = {});

 private:
  DsmRig() = default;
};

}  // namespace kestrov::testing
