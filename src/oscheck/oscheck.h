// OS inspection over SSH: the embedded inspection scripts, and a run that
// uploads one into a temporary folder on the host, runs it (with sudo when
// allowed and needed), follows its progress, fetches its archive into a
// result folder and removes everything it put on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "collect/collect.h"
#include "sshx/client.h"
#include "sshx/record.h"

namespace kestrov::oscheck {

struct Script {
  std::string os;       // "linux": what --os names and uname -s must say
  std::string name;     // embedded and uploaded file name
  std::string version;
  std::string schema;   // the archive's content contract
  std::string title;    // "Linux"
  std::string shell;    // interpreter; "" means bash
  std::string log_type; // manifest log type
  std::string out_dir;  // where the script leaves its archive
  std::string out_pattern;
  std::string_view content;
};

// The entries whose embedded file exists, in catalogue order.
std::vector<Script> Scripts();
std::optional<Script> ScriptFor(std::string_view os);
// Lower-case hex SHA-256 of the content.
std::string SHA256(const Script& s);

using DialFunc =
    std::function<base::Result<std::unique_ptr<sshx::Client>>(const base::Context&, const sshx::Config&)>;

struct Request {
  std::string address, user, password, key, host_key;
  bool elevate = true;  // use sudo when the account is not root
  collect::Device device;  // facts known beforehand
  collect::Store* store = nullptr;
  std::function<void(const collect::Event&)> progress;
  std::shared_ptr<sshx::Recorder> recorder;
  base::Duration timeout{0};  // each auxiliary command; 120 s when zero
  DialFunc dial;              // none: sshx::Dial
};

struct Result {
  collect::Result result;
  std::string host_key;  // "ssh-ed25519 SHA256:…"
  std::vector<std::string> warnings;
};

base::Result<Result> Run(const base::Context& ctx, const Request& req, const Script& script);

// Escape sequences (ESC "[" … final byte) and trailing carriage returns
// removed.
std::string StripControl(std::string_view text);
// "：" and the last three non-empty lines joined by "；", or "".
std::string ErrorTail(std::string_view text);
// One single-quoted shell word.
std::string Quote(std::string_view s);
// The CRC the POSIX cksum utility prints.
uint32_t Cksum(std::string_view data);
// The serial in an archive name "host.serial.check-…", or "".
std::string SerialFromArchive(std::string_view base, std::string_view host);
// Whether a path found after a run may be removed.
bool SafeToRemove(std::string_view path, std::string_view out_dir);

}  // namespace kestrov::oscheck
