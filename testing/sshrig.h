// SSH test servers on loopback: real OpenSSH sshd processes with host keys
// made at start and a dedicated test account, and small fake servers on the
// SSH library's server API for authentication flows sshd cannot script.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kestrov::testing {

struct SshdOptions {
  bool legacy = false;             // only group1-sha1, aes128-cbc, hmac-sha1, ssh-rsa
  bool public_key_only = false;    // no password authentication
  std::string authorized_key;      // a public key line for the test account
  std::string key_dir;             // reuse the host keys in this folder (made when empty)
  std::string force_command;       // run this for every session instead of what the client asked
  int port = 0;                    // a free one when zero
};

class SshdRig {
 public:
  // Whether this machine can run the rig (root, sshd installed).
  static bool Available();
  static base::Result<std::unique_ptr<SshdRig>> Start(SshdOptions options = {});
  ~SshdRig();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  static std::string user() { return "kestrovtest"; }
  // The test account's password, the same for every test process.
  static std::string password();
  // "SHA256:…" of the host key in use.
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& dir() const { return dir_; }
  void Stop();

 private:
  std::string dir_;
  bool made_dir_ = false;
  int port_ = 0;
  int pid_ = -1;
  std::string fingerprint_;
};

// A host whose every SSH session runs through a wrapper script of the
// test's (sshd's ForceCommand): the base of the simulated hosts. The
// wrapper logs each command line to commands.log and fake tools may log
// what sudo read to sudo-inputs, both in the host's folder.
class FakeHost {
 public:
  static bool Available() { return SshdRig::Available(); }
  virtual ~FakeHost();

  std::string address() const { return sshd_->address(); }
  static std::string user() { return SshdRig::user(); }
  static std::string password() { return SshdRig::password(); }
  const std::string& fingerprint() const { return sshd_->fingerprint(); }
  // The command lines received, in order.
  std::vector<std::string> commands() const;
  // What sudo read as its password each time it asked.
  std::vector<std::string> sudo_inputs() const;

 protected:
  FakeHost() = default;
  // Makes the host's folder (readable by the test account) with empty logs.
  base::Error MakeDir(const std::string& prefix);
  // Writes a file under the folder, making its parents.
  void Put(const std::string& rel, std::string_view text, unsigned mode = 0644) const;
  // Starts sshd with the wrapper at rel in the folder.
  base::Error Serve(const std::string& wrapper_rel, SshdOptions options);

  std::string dir_;
  std::unique_ptr<SshdRig> sshd_;
};

// Makes an SSH key pair with ssh-keygen; returns {private, public line}.
base::Result<std::pair<std::string, std::string>> MakeKeyPair(const std::string& dir, const std::string& name,
                                                              const std::string& passphrase = "");

// A keyboard-interactive server: each round asks `questions` questions;
// after `rounds` rounds it refuses. It waits `delay` before answering each
// authentication message (a slow or stalling server).
class FakeKbdServer {
 public:
  static base::Result<std::unique_ptr<FakeKbdServer>> Start(int questions, int rounds,
                                                            std::chrono::milliseconds delay = {});
  ~FakeKbdServer();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Answers received, in order.
  std::vector<std::string> answers() const;

 private:
  void Serve(std::stop_token stop);
  void* bind_ = nullptr;
  int port_ = 0;
  int questions_ = 1;
  int rounds_ = 1;
  std::chrono::milliseconds delay_{};
  mutable std::mutex mu_;
  std::vector<std::string> answers_;
  std::jthread thread_;
};

}  // namespace kestrov::testing
