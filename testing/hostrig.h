// A Linux host for OS inspection tests: the real OpenSSH server of the sshd
// rig, whose sessions run the requested command with a few tools replaced
// by small fakes in front of PATH: sudo (password-less, asking for the
// account's password on standard input, or absent), and on request an
// uname that names another system and a tee that loses most of what it is
// given. Everything else is this machine's own. The performance sampling of
// the inspection script is switched off (it takes 45 seconds).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/sshrig.h"

namespace kestrov::testing {

struct HostOptions {
  std::string sudo = "none";  // "none", "nopasswd" or "password"
  std::string uname;          // what uname -s says; the real one when empty
  bool corrupt_upload = false;
  // df shows a file system /data 97 % full with its inodes 99 % used, and
  // systemctl --failed lists one failed service (for the health findings).
  bool full_disk = false;
  bool failed_unit = false;
  bool sample_perf = false;   // let the inspection script sample performance
};

class HostRig final : public FakeHost {
 public:
  static base::Result<std::unique_ptr<HostRig>> Start(HostOptions options = {});

 private:
  HostRig() = default;
};

}  // namespace kestrov::testing
