// SSH connections: dial with a time-out, authenticate with a password, one
// keyboard-interactive answer or an unencrypted key, pin the host key by
// its SHA-256 fingerprint, run commands, keep idle connections alive.
#pragma once

#include "base/sockets.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "sshx/errors.h"
#include "sshx/fingerprint.h"
#include "sshx/record.h"

namespace kestrov::sshx {

inline constexpr std::string_view kClientVersion = "SSH-2.0-KestrovanCenter";

struct Config {
  std::string address;
  std::string user;
  std::string password;
  std::string key;       // private key text (OpenSSH or PEM), unencrypted
  std::string host_key;  // pinned fingerprint, any form NormalizeFingerprint accepts
  std::chrono::nanoseconds timeout{0};  // 30 s when zero
  // The identification string to send. The SSH library fixes the one it
  // sends ("SSH-2.0-libssh_<version>"); this value is kept for the record.
  std::string client_version;
  std::shared_ptr<Recorder> recorder;
};

struct HostPortResult {
  std::string host_port;  // for dialling: "h:22", "[v6]:22"
  std::string host;       // bare host
};
// The dialling address of what the user typed; ":22" when no port.
base::Result<HostPortResult> HostPort(std::string_view address);

// The legacy algorithms this SSH library build offers after its modern ones,
// and the requested ones it lacks.
struct Algorithms {
  std::string kex, ciphers, macs, hostkeys;
  std::vector<std::string> missing;
};
const Algorithms& SupportedAlgorithms();

// What the interactive shell's pseudo-terminal asks for.
struct PtyRequest {
  std::string term = "vt100";
  int columns = 80;
  int rows = 24;
};

class Client;

// An interactive shell in a pseudo-terminal on a connection: one byte
// stream each way (the terminal merges standard error into the output).
// Read and Write may run on different threads; Close may be called from any
// thread and makes a blocked Read or Write return.
class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Waits for output and returns what has arrived (at most buf.size()
  // bytes); zero when the shell ended or the server dropped the connection.
  base::Result<size_t> Read(std::span<char> buf);
  // Writes all of data, as fast as the channel window allows.
  base::Error Write(std::string_view data);
  // Closes the shell's session, once. The connection stays open.
  void Close();

 private:
  friend class Client;
  struct State;
  Shell() = default;
  std::shared_ptr<State> state_;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& HostKey() const { return host_key_; }
  const std::string& HostKeyType() const { return host_key_type_; }
  const std::string& ServerVersion() const { return server_version_; }
  // The identification string this client actually sent.
  const std::string& ClientVersion() const { return client_version_; }

  // Runs one command without a pseudo-terminal. The exit code is the
  // command's (a non-zero one is no error); -1 with an error otherwise. A
  // cancelled context sends TERM to the command and returns its error.
  base::Result<int> Run(const base::Context& ctx, std::string_view command, base::Reader* in,
                        base::Writer* out, base::Writer* err);
  // Opens a session with a pseudo-terminal and starts the login shell in
  // it. A cancelled context aborts the requests and closes the connection.
  base::Result<std::unique_ptr<Shell>> OpenShell(const base::Context& ctx, const PtyRequest& pty);
  // Sends "keepalive@openssh.com" every interval (60 s when zero) until ctx
  // ends or the connection closes.
  void KeepAlive(const base::Context& ctx, std::chrono::nanoseconds interval);
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& config);
  Client() = default;

  friend class Shell;
  struct Conn;  // the library's session and our socket
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Recorder> recorder_;
  std::string host_key_, host_key_type_, server_version_, client_version_;
  std::jthread keepalive_;
};

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& config);

// Looks host and port up for a TCP connection. Names are looked up on a
// helper thread, so that the call returns as soon as ctx ends; the lookup
// then finishes on its own. lookup replaces getaddrinfo (tests).
using Lookup = std::function<int(const std::string& host, const std::string& port, addrinfo** out)>;
base::Result<std::shared_ptr<addrinfo>> Resolve(const base::Context& ctx, const std::string& host,
                                                const std::string& port, Lookup lookup = nullptr);

// Connects a TCP socket (blocking mode, close-on-exec) within timeout,
// ending early when ctx ends. Failures carry an http::NetError.
base::Result<int> ConnectTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                             std::chrono::nanoseconds timeout);

}  // namespace kestrov::sshx
