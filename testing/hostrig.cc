#include "testing/hostrig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace kestrov::testing {

base::Result<std::unique_ptr<HostRig>> HostRig::Start(HostOptions o) {
  std::unique_ptr<HostRig> rig(new HostRig());
  if (base::Error e = rig->MakeDir("kestrov-host-")) return e;
  const std::string& d = rig->dir_;
  auto Write = [&rig](const std::string& path, std::string_view text, unsigned mode = 0644) {
    rig->Put(path.substr(rig->dir_.size() + 1), text, mode);
  };
  Write(d + "/shell",
        fmt::format("#!/bin/bash\nprintf '%s\\0' \"$SSH_ORIGINAL_COMMAND\" >> {0}/commands.log\n"
                    "export PATH={0}/bin:$PATH{1}\nexec /bin/bash -c \"$SSH_ORIGINAL_COMMAND\"\n",
                    d, o.sample_perf ? "" : " KESTROV_SKIP_PERF=1"),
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
  if (o.corrupt_upload) {
    // Keeps only the first kilobyte of what it is given.
    Write(d + "/bin/tee", "#!/bin/sh\nhead -c 1024 > \"$1\"\ncat >/dev/null\n", 0755);
  }
  if (base::Error e = rig->Serve("shell", {})) return e;
  return rig;
}

}  // namespace kestrov::testing
