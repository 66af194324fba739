#include "testing/sshrig.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "testing/listener.h"

namespace kestrov::testing {

namespace {

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

bool SshdRig::Available() { return geteuid() == 0 && access("/usr/sbin/sshd", X_OK) == 0; }

std::string SshdRig::password() {
  // One password per machine, shared by every test process through a file
  // only root can read.
  const std::string path = "/var/tmp/kestrov-sshrig-password";
  auto existing = base::ReadFile(path);
  if (existing.ok() && !existing->empty()) return *existing;
  std::string fresh = "Kt-" + base::RandomHex(12);
  std::string tmp = path + "." + base::RandomHex(4);
  {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      (void)!write(fd, fresh.data(), fresh.size());
      close(fd);
    }
  }
  if (link(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return *base::ReadFile(path);
  }
  unlink(tmp.c_str());
  return fresh;
}

namespace {
// The test account, made when missing, with the shared password.
void EnsureAccount() {
  if (Sh(fmt::format("id {} >/dev/null 2>&1", SshdRig::user())) == 0) return;
  Sh(fmt::format("useradd -m -s /bin/sh {} >/dev/null 2>&1", SshdRig::user()));
  Sh(fmt::format("echo '{}:{}' | chpasswd", SshdRig::user(), SshdRig::password()));
}
}  // namespace

FakeHost::~FakeHost() {
  sshd_.reset();
  if (dir_.empty() || std::getenv("KESTROV_KEEP_FAKE_HOST")) return;  // kept for looking at a failed run
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Error FakeHost::MakeDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return base::Error::New("no temporary folder");
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  Put("commands.log", "", 0666);
  Put("sudo-inputs", "", 0666);
  Put("password", password());
  return {};
}

void FakeHost::Put(const std::string& rel, std::string_view text, unsigned mode) const {
  std::string path = dir_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

base::Error FakeHost::Serve(const std::string& wrapper_rel, SshdOptions options) {
  Sh(fmt::format("chmod -R a+rX '{}'", dir_));
  options.force_command = dir_ + "/" + wrapper_rel;
  auto sshd = SshdRig::Start(options);
  if (!sshd.ok()) return sshd.error();
  sshd_ = std::move(*sshd);
  return {};
}

namespace {
std::vector<std::string> ReadNul(const std::string& path) {
  std::vector<std::string> out;
  auto t = base::ReadFile(path);
  if (!t.ok()) return out;
  size_t from = 0;
  for (size_t nul; (nul = t->find('\0', from)) != std::string::npos; from = nul + 1)
    out.push_back(t->substr(from, nul - from));
  return out;
}
}  // namespace

std::vector<std::string> FakeHost::commands() const { return ReadNul(dir_ + "/commands.log"); }
std::vector<std::string> FakeHost::sudo_inputs() const { return ReadNul(dir_ + "/sudo-inputs"); }

base::Result<std::pair<std::string, std::string>> MakeKeyPair(const std::string& dir, const std::string& name,
                                                              const std::string& passphrase) {
  std::string path = dir + "/" + name;
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  if (Sh(fmt::format("ssh-keygen -q -t ed25519 -N '{}' -C test -f {}", passphrase, path)) != 0)
    return base::Error::New("ssh-keygen failed");
  return std::make_pair(*base::ReadFile(path), *base::ReadFile(path + ".pub"));
}

base::Result<std::unique_ptr<SshdRig>> SshdRig::Start(SshdOptions o) {
  std::unique_ptr<SshdRig> rig(new SshdRig());
  EnsureAccount();
  Sh("mkdir -p /run/sshd");
  if (o.key_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrov-sshd-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return base::Error::New("no temporary folder");
    rig->dir_ = tmpl;
    rig->made_dir_ = true;
  } else {
    rig->dir_ = o.key_dir;
  }
  const std::string& d = rig->dir_;
  std::string key = o.legacy ? d + "/host_rsa" : d + "/host_ed25519";
  if (access(key.c_str(), R_OK) != 0) {
    std::string type = o.legacy ? "rsa -b 2048" : "ed25519";
    if (Sh(fmt::format("ssh-keygen -q -t {} -N '' -f {}", type, key)) != 0) return base::Error::New("ssh-keygen failed");
  }
  std::string fp = Capture(fmt::format("ssh-keygen -l -E sha256 -f {}.pub", key));
  size_t at = fp.find("SHA256:");
  if (at != std::string::npos) rig->fingerprint_ = fp.substr(at, fp.find(' ', at) - at);
  {
    std::ofstream(d + "/authorized_keys") << o.authorized_key << "\n";
  }
  chmod((d + "/authorized_keys").c_str(), 0644);
  chmod(d.c_str(), 0755);
  rig->port_ = o.port > 0 ? o.port : FreePort();
  std::string config;
  if (o.legacy) {
    // OpenSSH keeps the first value of each keyword: the limits come first.
    config += "KexAlgorithms diffie-hellman-group1-sha1\nCiphers aes128-cbc\nMACs hmac-sha1\nHostKeyAlgorithms ssh-rsa\n";
  }
  config += fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}/sshd.pid\nUsePAM no\nStrictModes no\n"
      "PasswordAuthentication {}\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      "AuthorizedKeysFile {}/authorized_keys\nMaxStartups 100\nMaxAuthTries 10\nAllowUsers {}\n"
      "PermitRootLogin no\nLogLevel ERROR\n",
      rig->port_, key, d, o.public_key_only ? "no" : "yes", d, user());
  if (!o.force_command.empty()) config += "ForceCommand " + o.force_command + "\n";
  std::ofstream(d + "/sshd_config") << config;
  pid_t pid = fork();
  if (pid == 0) {
    // The server goes with the test process, and keeps no pipe of the test
    // runner open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = open("/dev/null", O_RDWR);
    int log = open((d + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(log >= 0 ? log : devnull, 2);
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(), nullptr);
    _exit(127);
  }
  rig->pid_ = pid;
  for (int i = 0; i < 200 && !Listening(rig->port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!Listening(rig->port_)) return base::Error::New("sshd did not start");
  return rig;
}

void SshdRig::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

SshdRig::~SshdRig() {
  Stop();
  if (made_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Result<std::unique_ptr<FakeKbdServer>> FakeKbdServer::Start(int questions, int rounds,
                                                                 std::chrono::milliseconds delay) {
  std::unique_ptr<FakeKbdServer> s(new FakeKbdServer());
  s->questions_ = questions;
  s->rounds_ = rounds;
  s->delay_ = delay;
  ssh_bind b = ssh_bind_new();
  ssh_key key = nullptr;
  ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  int port = FreePort();
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  if (ssh_bind_listen(b) != SSH_OK) {
    ssh_bind_free(b);
    return base::Error::New("fake ssh server cannot listen");
  }
  s->bind_ = b;
  s->port_ = port;
  s->thread_ = std::jthread([p = s.get()](std::stop_token st) { p->Serve(st); });
  return s;
}

FakeKbdServer::~FakeKbdServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (bind_) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::string> FakeKbdServer::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

void FakeKbdServer::Serve(std::stop_token stop) {
  auto b = static_cast<ssh_bind>(bind_);
  while (!stop.stop_requested()) {
    pollfd p{ssh_bind_get_fd(b), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssh_session s = ssh_new();
    if (ssh_bind_accept(b, s) != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      continue;
    }
    int round = 0;
    long timeout = 5;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    while (!stop.stop_requested()) {
      ssh_message m = ssh_message_get(s);
      if (!m) break;
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      bool handled = false;
      if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE) {
        if (ssh_message_auth_kbdint_is_response(m)) {
          int n = ssh_userauth_kbdint_getnanswers(s);
          std::lock_guard lock(mu_);
          for (int i = 0; i < n; ++i) answers_.push_back(ssh_userauth_kbdint_getanswer(s, static_cast<unsigned>(i)));
        }
        if (round < rounds_) {
          ++round;
          std::vector<const char*> prompts;
          std::vector<char> echo;
          for (int i = 0; i < questions_; ++i) {
            prompts.push_back(i == 0 ? "Password: " : "Verification code: ");
            echo.push_back(0);
          }
          ssh_message_auth_interactive_request(m, "", round > 1 ? "Permission denied, please try again." : "",
                                               static_cast<unsigned>(questions_), prompts.data(), echo.data());
          handled = true;
        }
      }
      if (!handled) {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    ssh_disconnect(s);
    ssh_free(s);
  }
}

}  // namespace kestrov::testing
