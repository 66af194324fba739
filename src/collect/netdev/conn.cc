#include "collect/netdev/conn.h"

#include <atomic>

namespace kestrov::netdev {

namespace {

class SshShell final : public Shell {
 public:
  SshShell(std::unique_ptr<sshx::Client> client, std::unique_ptr<sshx::Shell> shell, base::CancelFunc stop_keepalive)
      : client_(std::move(client)), shell_(std::move(shell)), stop_keepalive_(std::move(stop_keepalive)) {}
  ~SshShell() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override { return shell_->Read(buf); }
  base::Error Write(std::string_view data) override { return shell_->Write(data); }
  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    stop_keepalive_();
    shell_->Close();
    (void)client_->Close();
    return {};
  }

 private:
  std::unique_ptr<sshx::Client> client_;
  std::unique_ptr<sshx::Shell> shell_;
  base::CancelFunc stop_keepalive_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

base::Result<Conn> DialSSH(const base::Context& ctx, const sshx::Config& config) {
  auto client = sshx::Dial(ctx, config);
  if (!client.ok()) return client.error();
  auto shell = (*client)->OpenShell(ctx, {.term = "vt100", .columns = 511, .rows = 1000});
  if (!shell.ok()) {
    (void)(*client)->Close();
    return shell.error();
  }
  Conn conn{.server_version = (*client)->ServerVersion(),
            .host_key = (*client)->HostKey(),
            .host_key_type = (*client)->HostKeyType()};
  auto [keepalive, stop] = base::WithCancel(base::Context());
  (*client)->KeepAlive(keepalive, std::chrono::seconds(60));
  conn.shell = std::make_unique<SshShell>(std::move(*client), std::move(*shell), stop);
  return conn;
}

}  // namespace kestrov::netdev
