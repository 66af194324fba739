// Simulated switch and firewall command lines: Cisco IOS, NX-OS and ASA,
// Huawei VRP and H3C Comware, played over any byte stream (a socket pair in
// unit tests) or over SSH on 127.0.0.1 (libssh's server side).
//
// Each model follows what the real command line sends: the login banner, a
// second login at the prompt where configured, user and privileged prompts,
// enable with its password, each vendor's "more" prompt and the way it
// erases it, echo of what is typed, colour codes, a confirmation question,
// the refusal of an unknown command, and a diagnostic output of a chosen
// size full of secrets in the vendor's configuration syntax.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kestrov::devsim {

struct SwitchOptions {
  // "ios", "iosxe", "nxos", "mds", "asa", "vrp" or "comware".
  std::string vendor = "ios";
  std::string user = "admin";
  std::string password = "KestrovanDemo1";
  std::string enable = "KestrovanEnable1";  // empty: enable needs no password
  // The account starts at the privileged prompt (privilege 15).
  bool privileged = false;
  // A Comware device sold under the HPE name.
  bool hpe = false;
  // The device asks for user and password again at the command line.
  bool cli_login = false;
  // The device's own address, as its configuration and logs show it.
  std::string mgmt_address = "192.0.2.1";
  // Lines per page until paging is switched off; 0: the terminal's rows.
  int page_lines = 24;
  // Size of the diagnostic output in bytes (about).
  size_t diag_bytes = 256 << 10;
  // "silent" (nothing after the shell opens), "stall" (output stops half
  // way through the diagnostic), "disconnect" (the connection drops half
  // way), "hostname" (the host name in the prompt changes after the first
  // command), "password-change" (the device demands a new password at
  // login), "change-now" (it asks whether to change the password now),
  // "question" (the diagnostic command asks an unknown question),
  // "unknown-os" (the version output names another system), "no-inventory"
  // and "no-logging" (those commands are refused).
  std::set<std::string> faults;
};

// The secrets the simulated device prints in its configuration: none of
// them may survive redaction.
std::vector<std::string> SwitchSecrets(const SwitchOptions& o);
// The vendor names, for help texts and checks.
const std::vector<std::string>& SwitchVendors();
// The host name the device shows in its prompt.
std::string SwitchHostname(const SwitchOptions& o);

// What the command line reads from and writes to.
class SwitchIo {
 public:
  virtual ~SwitchIo() = default;
  // Up to buf.size() typed bytes; 0 when the peer is gone or the device
  // should stop; waits at most timeout (then returns -1).
  virtual int Read(std::span<char> buf, std::chrono::milliseconds timeout) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual bool Stopped() const = 0;
};

// Plays one command-line session until the peer leaves or "exit"/"quit".
// rows is the terminal height the client asked for (0: unknown).
void RunSwitchSession(const SwitchOptions& o, SwitchIo& io, int rows);

// Runs one command as an SSH "exec" request would: the output without
// paging, prompts or echo.
void RunSwitchCommand(const SwitchOptions& o, SwitchIo& io, std::string_view command);

// An SSH server on 127.0.0.1 that offers the simulated command line.
class SwitchServer {
 public:
  // port 0 picks a free port. authorized_key: an OpenSSH public key line
  // that may log in instead of the password (benchmarks).
  // The device's address in its output becomes 127.0.0.1.
  static base::Result<std::unique_ptr<SwitchServer>> Start(SwitchOptions o, int port = 0,
                                                           std::string authorized_key = "");
  ~SwitchServer();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const SwitchOptions& options() const { return o_; }
  // "SHA256:…" of the host key.
  const std::string& fingerprint() const { return fingerprint_; }
  // Shell sessions started so far.
  int sessions() const { return sessions_.load(); }

 private:
  SwitchServer() = default;
  void Serve(std::stop_token stop);
  void Handle(void* session, std::stop_token stop);

  SwitchOptions o_;
  std::string authorized_key_;
  void* bind_ = nullptr;
  int port_ = 0;
  std::string fingerprint_;
  std::atomic<int> sessions_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> conns_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace kestrov::devsim
