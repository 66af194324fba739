#include "sshx/client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/netaddr.h"
#include "base/text.h"

namespace kestrov::sshx {

namespace {

const base::Error& errPasswordAlreadySent() {
  static const base::Error e = base::Error::New("密码已经发送过一次");
  return e;
}

const base::Error& errExtraChallenge() {
  static const base::Error e = base::Error::New("服务器要求密码以外的验证");
  return e;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The names of a list this library build accepts, one by one.
std::string Keep(ssh_options_e option, const std::vector<std::string>& names, std::vector<std::string>* missing) {
  std::string out;
  ssh_session probe = ssh_new();
  for (const auto& n : names) {
    if (ssh_options_set(probe, option, n.c_str()) == SSH_OK) {
      out += (out.empty() ? "" : ",") + n;
    } else if (missing) {
      missing->push_back(n);
    }
  }
  ssh_free(probe);
  return out;
}

}  // namespace

const Algorithms& SupportedAlgorithms() {
  static const Algorithms algos = [] {
    InitLibrary();
    Algorithms a;
    // The library's modern lists first, then every legacy algorithm old
    // switches and NAS firmware still negotiate.
    a.kex = Keep(SSH_OPTIONS_KEY_EXCHANGE,
                 {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                  "ecdh-sha2-nistp521", "diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512",
                  "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256"},
                 nullptr) +
            "," +
            Keep(SSH_OPTIONS_KEY_EXCHANGE,
                 {"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1"},
                 &a.missing);
    a.ciphers = Keep(SSH_OPTIONS_CIPHERS_C_S,
                     {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                      "aes256-ctr", "aes192-ctr", "aes128-ctr"},
                     nullptr) +
                "," +
                Keep(SSH_OPTIONS_CIPHERS_C_S,
                     {"aes256-cbc", "aes192-cbc", "aes128-cbc", "3des-cbc", "arcfour256", "arcfour128", "arcfour"},
                     &a.missing);
    a.macs = Keep(SSH_OPTIONS_HMAC_C_S,
                  {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"},
                  nullptr) +
             "," + Keep(SSH_OPTIONS_HMAC_C_S, {"hmac-sha1-etm@openssh.com", "hmac-sha1", "hmac-sha1-96"}, &a.missing);
    a.hostkeys = Keep(SSH_OPTIONS_HOSTKEYS,
                      {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                       "rsa-sha2-512", "rsa-sha2-256"},
                      nullptr) +
                 "," + Keep(SSH_OPTIONS_HOSTKEYS, {"ssh-rsa", "ssh-dss"}, &a.missing);
    return a;
  }();
  return algos;
}

base::Result<HostPortResult> HostPort(std::string_view address) {
  std::string text(base::TrimSpace(address));
  if (text.empty()) return base::Error::New("没有填写地址");
  std::string host, port;
  bool split = false;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':' &&
        text.find(':', close + 2) == std::string::npos) {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      split = true;
    }
  } else if (size_t colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    split = true;
  }
  if (split) return HostPortResult{host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port, host};
  host = text;
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  return HostPortResult{host.find(':') != std::string::npos ? "[" + host + "]:22" : host + ":22", host};
}

// The library's session, our socket, and the lock that lets one thread at
// a time use them.
struct Client::Conn {
  std::mutex mu;
  ssh_session session = nullptr;
  int fd = -1;
  bool closed = false;  // guarded by mu; the socket is gone

  ~Conn() { Close(); }
  void Close() {
    {
      std::lock_guard lock(abort_mu);
      fd_for_abort = -1;
    }
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);  // closes fd
      session = nullptr;
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
  // Aborts whatever blocks on the socket; safe from any thread.
  void Abort() {
    std::lock_guard lock(abort_mu);
    if (fd_for_abort >= 0) ::shutdown(fd_for_abort, SHUT_RDWR);
  }
  std::mutex abort_mu;
  int fd_for_abort = -1;  // guarded by abort_mu; -1 once the socket is closed
};

namespace {

// Connects a TCP socket, ending early when ctx ends.
base::Result<int> ConnectTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                             std::chrono::nanoseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Error::New(fmt::format("dial tcp {}: {}", host, gai_strerror(rc)));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error last = base::Error::New("dial tcp: no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          freeaddrinfo(res);
          return ctx.Err();
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          last = base::Error::New("dial tcp: i/o timeout");
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
        if (n <= 0) continue;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) {
          int flags = ::fcntl(fd, F_GETFL);
          ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          freeaddrinfo(res);
          return fd;
        }
        last = base::Error::New(fmt::format("dial tcp: {}", std::strerror(soerr)));
        break;
      }
    } else {
      last = base::Error::New(fmt::format("dial tcp: {}", std::strerror(errno)));
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return last;
}

std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "";
  std::string b64 = base::Base64Encode(std::span<const uint8_t>(hash, len));
  ssh_clean_pubkey_hash(&hash);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Why authentication or the handshake failed, in our own terms.
struct Failure {
  enum Kind { kHostKey, kAlreadySent, kExtraChallenge, kUnable, kLibrary } kind;
  base::Error err;   // kHostKey: the HostKeyError; others: the library's text
};

base::Error classify(const Failure& f, bool password_sent, bool key_given) {
  const std::string text = f.err.Text();
  switch (f.kind) {
    case Failure::kHostKey: return f.err;
    case Failure::kAlreadySent: return base::Errorf("{}（服务器拒绝了这个账号或密码）", ErrBadCredentials());
    case Failure::kExtraChallenge: return base::Errorf("{}：要求动态口令等额外验证，本工具不支持", ErrPasswordRefused());
    case Failure::kUnable:
      if (password_sent) return base::Errorf("{}（服务器拒绝了这个账号或密码）", ErrBadCredentials());
      if (key_given) return base::Errorf("{}（服务器不接受这个账号的私钥）", ErrBadCredentials());
      return base::Errorf("{}，只允许密钥等其他方式登录", ErrPasswordRefused());
    case Failure::kLibrary:
      if (text.find("no match for method") != std::string::npos || text.find("no common algorithm") != std::string::npos)
        return base::Errorf("{}：{}", ErrNoCommonAlgorithm(), text);
      if (password_sent && base::ToLowerASCII(text).find("disconnect") != std::string::npos)
        return base::Errorf("{}（发送密码后服务器断开了连接）：{}", ErrBadCredentials(), text);
      return base::Errorf("SSH 握手失败：{}", f.err);
  }
  return f.err;
}

int PassphraseNeeded(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& config) {
  InitLibrary();
  auto hp = HostPort(config.address);
  if (!hp.ok()) return hp.error();
  const auto timeout = config.timeout.count() > 0 ? config.timeout : std::chrono::seconds(30);
  const auto start = std::chrono::steady_clock::now();
  if (config.recorder) config.recorder->begin(hp->host, config.password);
  std::unique_ptr<Client> client(new Client());
  client->recorder_ = config.recorder;
  auto report = [&](const base::Error& e) {
    if (config.recorder)
      config.recorder->connected(client->server_version_, client->host_key_type_, client->host_key_,
                                 std::chrono::steady_clock::now() - start, e);
    return e;
  };

  ssh_key key = nullptr;
  if (!config.key.empty()) {
    bool needs_passphrase = false;
    int rc = ssh_pki_import_privkey_base64(config.key.c_str(), nullptr, PassphraseNeeded, &needs_passphrase, &key);
    if (needs_passphrase) return report(base::Error::New("私钥带口令，本工具不支持带口令的私钥"));
    if (rc != SSH_OK) return report(base::Errorf("私钥无法使用：{}", base::Error::New("the key cannot be parsed")));
  }
  struct KeyFree {
    ssh_key& k;
    ~KeyFree() {
      if (k) ssh_key_free(k);
    }
  } key_free{key};

  std::string port = hp->host_port.substr(hp->host_port.rfind(':') + 1);
  auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx, timeout);
  auto fd = ConnectTCP(dial_ctx, hp->host, port, timeout);
  dial_cancel();
  if (!fd.ok()) {
    if (ctx.Done()) return report(ctx.Err());
    return report(base::Wrap(fd.error(), "连接 SSH 端口："));
  }
  auto conn = std::make_shared<Client::Conn>();
  conn->fd = *fd;
  {
    std::lock_guard lock(conn->abort_mu);
    conn->fd_for_abort = *fd;
  }
  client->conn_ = conn;
  ssh_session s = ssh_new();
  conn->session = s;
  bool no_config = false;
  long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (secs <= 0) secs = 1;
  const Algorithms& algos = SupportedAlgorithms();
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  ssh_options_set(s, SSH_OPTIONS_FD, &conn->fd);
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, algos.kex.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, algos.ciphers.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, algos.ciphers.c_str());
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, algos.macs.c_str());
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, algos.macs.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.hostkeys.c_str());
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algos.hostkeys.c_str());
  // The identification string is fixed by the library; keep what it sends.
  client->client_version_ = fmt::format("SSH-2.0-libssh_{}", ssh_version(0));

  // A cancelled context shuts the socket down, which ends any blocking step.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto unhook = base::AfterFunc(ctx, [conn, aborted] {
    aborted->store(true);
    conn->Abort();
  });
  bool password_sent = false;
  std::optional<Failure> failure;
  if (ssh_connect(s) != SSH_OK) {
    failure = Failure{Failure::kLibrary, base::Error::New(ssh_get_error(s))};
  } else {
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(s, &server_key) == SSH_OK) {
      client->host_key_ = Fingerprint(server_key);
      client->host_key_type_ = ssh_key_type_to_char(ssh_key_type(server_key));
      ssh_key_free(server_key);
    }
    const char* banner = ssh_get_serverbanner(s);
    client->server_version_ = banner ? banner : "";
    std::string want = NormalizeFingerprint(config.host_key);
    if (!want.empty() && want != client->host_key_) {
      failure = Failure{Failure::kHostKey, NewHostKeyError(want, client->host_key_, client->host_key_type_)};
    }
  }
  if (!failure) {
    int rc = ssh_userauth_none(s, nullptr);
    int methods = ssh_userauth_list(s, nullptr);
    bool done = rc == SSH_AUTH_SUCCESS;
    if (rc == SSH_AUTH_ERROR) failure = Failure{Failure::kLibrary, base::Error::New(ssh_get_error(s))};
    if (!done && !failure && key && (methods & SSH_AUTH_METHOD_PUBLICKEY)) {
      rc = ssh_userauth_publickey(s, nullptr, key);
      done = rc == SSH_AUTH_SUCCESS;
      if (rc == SSH_AUTH_ERROR) failure = Failure{Failure::kLibrary, base::Error::New(ssh_get_error(s))};
      methods = ssh_userauth_list(s, nullptr);
    }
    bool with_password = config.key.empty() || !config.password.empty();
    if (!done && !failure && with_password && (methods & SSH_AUTH_METHOD_PASSWORD)) {
      password_sent = true;
      rc = ssh_userauth_password(s, nullptr, config.password.c_str());
      done = rc == SSH_AUTH_SUCCESS;
      if (rc == SSH_AUTH_ERROR) failure = Failure{Failure::kLibrary, base::Error::New(ssh_get_error(s))};
      methods = ssh_userauth_list(s, nullptr);
    }
    if (!done && !failure && with_password && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      while (rc == SSH_AUTH_INFO && !failure) {
        int n = ssh_userauth_kbdint_getnprompts(s);
        if (n >= 2) {
          failure = Failure{Failure::kExtraChallenge, errExtraChallenge()};
        } else if (n == 1) {
          if (password_sent) {
            failure = Failure{Failure::kAlreadySent, errPasswordAlreadySent()};
          } else {
            password_sent = true;
            ssh_userauth_kbdint_setanswer(s, 0, config.password.c_str());
          }
        }
        if (!failure) rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      done = !failure && rc == SSH_AUTH_SUCCESS;
      if (!failure && rc == SSH_AUTH_ERROR) failure = Failure{Failure::kLibrary, base::Error::New(ssh_get_error(s))};
    }
    if (!done && !failure) failure = Failure{Failure::kUnable, base::Error::New("unable to authenticate")};
  }
  unhook();
  if (aborted->load() || ctx.Done()) {
    conn->Close();
    return report(ctx.Err() ? ctx.Err() : base::ErrCanceled());
  }
  if (failure) {
    conn->Close();
    return report(classify(*failure, password_sent, !config.key.empty()));
  }
  (void)report({});
  if (config.recorder) {
    std::string wanted = config.client_version.empty() ? std::string(kClientVersion) : config.client_version;
    if (wanted != client->client_version_)
      config.recorder->Note(fmt::format("客户端标识：实际发送 {}（SSH 库固定，无法改为 {}）", client->client_version_, wanted));
  }
  return client;
}

Client::~Client() {
  keepalive_ = {};  // request stop and join before the connection goes
}

base::Error Client::Close() {
  keepalive_ = {};
  if (conn_) conn_->Close();
  return {};
}

namespace {

struct ExitState {
  bool status_set = false;
  int status = 0;
  std::string signal;
};

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  auto* e = static_cast<ExitState*>(userdata);
  e->status_set = true;
  e->status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  static_cast<ExitState*>(userdata)->signal = signal ? signal : "";
}

// Writes to the caller's sink and the record's capture.
base::Error Deliver(std::string_view data, base::Writer* user, base::Writer* capture) {
  base::Error e;
  if (user) e = user->Write(data);
  if (capture) (void)capture->Write(data);
  return e;
}

}  // namespace

base::Result<int> Client::Run(const base::Context& ctx, std::string_view command, base::Reader* in,
                              base::Writer* out, base::Writer* err) {
  std::optional<Recorder::ExecStep> step;
  if (recorder_) step = recorder_->exec(command, in != nullptr);
  auto done = [&](int code, const base::Error& e) -> base::Result<int> {
    if (step) recorder_->finish(*step, code, e);
    if (e) return e;
    return code;
  };
  if (ctx.Done()) return done(-1, ctx.Err());
  Conn& c = *conn_;
  ExitState exit;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &exit;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&callbacks);

  std::unique_lock lock(c.mu);
  if (c.closed) return done(-1, base::Error::New("打开 SSH 会话：连接已经关闭"));
  ssh_channel ch = ssh_channel_new(c.session);
  if (!ch || ssh_channel_open_session(ch) != SSH_OK) {
    base::Error e = base::Errorf("打开 SSH 会话：{}", base::Error::New(ssh_get_error(c.session)));
    if (ch) ssh_channel_free(ch);
    return done(-1, e);
  }
  ssh_set_channel_callbacks(ch, &callbacks);
  std::string cmd(command);
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
    base::Error e = base::Errorf("执行命令：{}", base::Error::New(ssh_get_error(c.session)));
    ssh_remove_channel_callbacks(ch, &callbacks);
    ssh_channel_free(ch);
    return done(-1, e);
  }
  if (in) {
    char buf[32768];
    for (;;) {
      auto n = in->Read(buf);
      if (!n.ok() || *n == 0) break;
      if (ssh_channel_write(ch, buf, static_cast<uint32_t>(*n)) == SSH_ERROR) break;
    }
  }
  ssh_channel_send_eof(ch);
  lock.unlock();

  base::Writer* cap_out = step ? step->out.get() : nullptr;
  base::Writer* cap_err = step ? step->err.get() : nullptr;
  base::Error failure;
  bool canceled = false;
  char buf[32768];
  // After the remote end-of-file the channel reads no longer pump the
  // connection, yet the exit status and the close still have to arrive.
  ssh_event pump = ssh_event_new();
  bool pumping = false;
  for (;;) {
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    lock.lock();
    int n_out = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
    if (n_out > 0) failure = Deliver(std::string_view(buf, static_cast<size_t>(n_out)), out, cap_out);
    int n_err = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
    if (n_err > 0 && !failure) failure = Deliver(std::string_view(buf, static_cast<size_t>(n_err)), err, cap_err);
    bool eof = ssh_channel_is_eof(ch);
    if (eof && n_out <= 0 && n_err <= 0 && !exit.status_set && exit.signal.empty() && pump) {
      if (!pumping) pumping = ssh_event_add_session(pump, c.session) == SSH_OK;
      if (pumping && ssh_event_dopoll(pump, 0) == SSH_ERROR && !ssh_is_connected(c.session)) n_out = SSH_ERROR;
    }
    bool closed = ssh_channel_is_closed(ch);
    bool broken = n_out == SSH_ERROR || n_err == SSH_ERROR;
    lock.unlock();
    if (failure || broken) break;
    if (n_out > 0 || n_err > 0) continue;
    if (closed || (eof && (exit.status_set || !exit.signal.empty()))) break;
    pollfd p{c.fd, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  if (pump) {
    lock.lock();
    if (pumping) ssh_event_remove_session(pump, c.session);
    ssh_event_free(pump);
    lock.unlock();
  }
  lock.lock();
  if (canceled) ssh_channel_request_send_signal(ch, "TERM");
  // The library may keep the channel until the server's close arrives:
  // late messages must not reach callbacks into this finished call.
  ssh_remove_channel_callbacks(ch, &callbacks);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  lock.unlock();
  if (canceled) return done(-1, ctx.Err());
  if (failure) return done(-1, failure);
  if (!exit.signal.empty()) return done(-1, base::Error::New(fmt::format("命令被信号 {} 终止", exit.signal)));
  if (exit.status_set) return done(exit.status, {});
  return done(-1, base::Error::New("命令没有返回退出码，连接可能已经断开"));
}

void Client::KeepAlive(const base::Context& ctx, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) interval = std::chrono::seconds(60);
  std::shared_ptr<Conn> conn = conn_;
  std::shared_ptr<Recorder> rec = recorder_;
  base::Context c = ctx;
  keepalive_ = std::jthread([conn, rec, c, interval](std::stop_token stop) {
    for (;;) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_for(l, stop, interval, [] { return false; });
      if (stop.stop_requested() || c.Done()) return;
      std::lock_guard lock(conn->mu);
      if (conn->closed || !ssh_is_connected(conn->session)) return;
      if (ssh_send_keepalive(conn->session) != SSH_OK) {
        std::string why = ssh_get_error(conn->session);
        if (!ssh_is_connected(conn->session)) return;
        if (rec) rec->Note("保活请求失败：" + why);
      }
    }
  });
}

}  // namespace kestrov::sshx
