// Switches and firewalls over their SSH command line: identification, and
// collection of the vendor's diagnostic output, masked line by line, into a
// result folder with its manifest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "collect/collect.h"
#include "collect/netdev/conn.h"
#include "collect/netdev/netrec.h"
#include "collect/netdev/term.h"

namespace kestrov::netdev {

struct Request {
  std::string address;  // as typed, with or without port
  std::string user, password;
  std::string enable;    // for Cisco privileged mode; may be empty
  std::string host_key;  // pinned fingerprint; empty on the first connection
  collect::Store* store = nullptr;  // collection only
  std::function<void(const collect::Event&)> progress;
  std::shared_ptr<Recorder> recorder;
  DialFunc dial;  // none: DialSSH
  Timing timing;
};

struct Identity {
  std::string vendor, os, version, model, serial, hostname, log_type, host_key;
  std::string Firmware() const;
};

// The masking rules every saved diagnostic file went through.
const std::vector<std::string>& RedactionRules();

base::Result<Identity> Identify(const base::Context& ctx, const Request& req);
// The result's ssh_host_key is the key the device presented.
base::Result<collect::Result> Collect(const base::Context& ctx, const Request& req);
// Adds the advice for network devices to an error that has none.
base::Error WithHint(const base::Error& err);

// "show-tech-support.txt".
std::string FileName(std::string_view command);
// "512 字节", "12 KB", "3.4 MB", "1.2 GB".
std::string FmtBytes(int64_t n);

namespace internal {
// What a device's version output, inventory output (empty when refused) and
// prompt tell of it, by the rules identification uses. display_commands:
// the device speaks the Huawei and H3C command set. An empty os: the system
// was not recognised.
Identity ReadOutputs(bool display_commands, std::string_view version, std::string_view inventory,
                     std::string_view prompt);
}  // namespace internal

// The device refused a command.
struct RejectedError final : base::ErrorDetail {
  std::string command;
  std::string line;
};

}  // namespace kestrov::netdev
