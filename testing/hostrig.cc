#include "testing/hostrig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace kestrov::testing {

namespace {

// Fills dir with links to every program of the system's usual PATH folders
// but hidden, the first of each name winning as a shell would find it.
base::Error SystemPathWithout(const std::string& dir, std::string_view hidden) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return base::Error::New(fmt::format("mkdir {}: {}", dir, ec.message()));
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, ec);
  for (const char* from : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::error_code it_ec;
    for (auto it = fs::directory_iterator(from, it_ec); !it_ec && it != fs::directory_iterator();
         it.increment(it_ec)) {
      const std::string name = it->path().filename().string();
      if (name == hidden) continue;
      std::error_code link_ec;
      fs::create_symlink(it->path(), fs::path(dir) / name, link_ec);  // an existing name stays
    }
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<HostRig>> HostRig::Start(HostOptions o) {
  std::unique_ptr<HostRig> rig(new HostRig());
  if (base::Error e = rig->MakeDir("kestrov-host-")) return e;
  const std::string& d = rig->dir_;
  auto Write = [&rig](const std::string& path, std::string_view text, unsigned mode = 0644) {
    rig->Put(path.substr(rig->dir_.size() + 1), text, mode);
  };
  // Without sudo, the session's PATH is one of the rig's own that holds
  // every program of the system's PATH but sudo: this machine may well have
  // one installed.
  std::string system_path = "$PATH";
  if (o.sudo == "none") {
    if (base::Error e = SystemPathWithout(d + "/sysbin", "sudo")) return e;
    system_path = d + "/sysbin";
  }
  Write(d + "/shell",
        fmt::format("#!/bin/bash\nprintf '%s\\0' \"$SSH_ORIGINAL_COMMAND\" >> {0}/commands.log\n"
                    "export PATH={0}/bin:{2}{1}\nexec /bin/bash -c \"$SSH_ORIGINAL_COMMAND\"\n",
                    d, o.sample_perf ? "" : " KESTROV_SKIP_PERF=1", system_path),
        0755);
  if (o.sudo != "none") {
    Write(d + "/bin/sudo",
          fmt::format(R"SH(#!/bin/bash
nonint=""
while [ $# -gt 0 ]; do
  case "$1" in -n) nonint=1; shift ;; -S) shift ;; -p) shift 2 ;; --) shift; break ;; -*) shift ;; *) break ;; esac
done
if [ "{1}" = password ]; then
  if [ -n "$nonint" ]; then echo "sudo: a password is required" >&2; exit 1; fi
  IFS= read -r pw || true
  printf '%s\0' "$pw" >> {0}/sudo-inputs
  if [ "$pw" != "$(cat {0}/password)" ]; then
    echo "Sorry, try again." >&2
    echo "sudo: 1 incorrect password attempt" >&2
    exit 1
  fi
fi
export SUDO_USER="$(id -un)"
exec "$@"
)SH",
                      d, o.sudo),
          0755);
  }
  if (!o.uname.empty()) {
    Write(d + "/bin/uname",
          fmt::format("#!/bin/sh\nif [ \"$1\" = -s ]; then echo '{}'; else exec /bin/uname \"$@\"; fi\n", o.uname),
          0755);
  }
  if (o.full_disk) {
    Write(d + "/bin/df",
          "#!/bin/sh\n/bin/df \"$@\"\nrc=$?\ncase \" $* \" in\n"
          "  *\" -i \"*) echo '/dev/vdz1        655360  648704    6656   99% /data' ;;\n"
          "  *T*) echo '/dev/vdz1      ext4      100G   97G  3.0G  97% /data' ;;\nesac\nexit $rc\n",
          0755);
  }
  if (o.failed_unit) {
    Write(d + "/bin/systemctl",
          "#!/bin/sh\nif [ \"$1\" = --failed ]; then\n"
          "  printf '  UNIT           LOAD   ACTIVE SUB    DESCRIPTION\\n'\n"
          "  printf '\\342\\227\\217 backup.service loaded failed failed Nightly backup\\n\\n1 loaded units listed.\\n'\n"
          "  exit 0\nfi\nexec /bin/systemctl \"$@\"\n",
          0755);
  }
  if (o.corrupt_upload) {
    // Keeps only the first kilobyte of what it is given.
    Write(d + "/bin/tee", "#!/bin/sh\nhead -c 1024 > \"$1\"\ncat >/dev/null\n", 0755);
  }
  if (base::Error e = rig->Serve("shell", {})) return e;
  return rig;
}

}  // namespace kestrov::testing
