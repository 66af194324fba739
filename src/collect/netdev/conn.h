// An interactive command line on a device, opened over SSH.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "collect/netdev/shell.h"
#include "sshx/client.h"

namespace kestrov::netdev {

struct Conn {
  std::unique_ptr<Shell> shell;  // closing it also closes the connection
  std::string server_version;
  std::string host_key;       // "SHA256:…"
  std::string host_key_type;  // "ssh-ed25519", …
};

using DialFunc = std::function<base::Result<Conn>(const base::Context&, const sshx::Config&)>;

// Connects, logs in over SSH and starts the shell in a wide vt100 terminal
// (so that devices do not wrap long lines), with a keep-alive every minute.
base::Result<Conn> DialSSH(const base::Context& ctx, const sshx::Config& config);

}  // namespace kestrov::netdev
