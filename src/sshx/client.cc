/*
 * Opens SSH connections with libssh and runs commands or an interactive shell over them. Dial
 * turns an address into a connected socket, hands it to the library, checks the host key,
 * authenticates, and returns a Client whose Conn holds session and socket. Commands, shells and
 * the keep-alive thread then share that Conn: they take its mutex and check its closed flag,
 * because closing frees the session together with its channels. While dialing or opening a shell,
 * cancellation shuts the socket down to end a blocking library call; a running command looks at
 * its context on each turn of its loop.
 */
#include "sshx/client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/netaddr.h"
#include "http/http.h"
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

// A failure to reach the server: classified like any other network error.
enum class NetFailure { kOther, kTimeout, kResolve, kConnect };

// The detail carries the classification and a copy of the text; at most one of its three flags is
// set, and kOther leaves them all false.
base::Error netError(std::string text, NetFailure what = NetFailure::kOther) {
  auto d = std::make_shared<http::NetError>();
  d->timeout = what == NetFailure::kTimeout;
  d->resolve = what == NetFailure::kResolve;
  d->connect = what == NetFailure::kConnect;
  d->reason = text;
  return base::Error::WithDetail(std::move(text), std::move(d));
}

// The library reports why a key could not be parsed only through its log:
// warnings are routed to the calling thread while it parses a key.
thread_local std::string* log_capture = nullptr;

// Keeps just the latest warning, since each message overwrites the one before; without a capture
// on this thread it is dropped. A leading function name is cut off when the text before the first
// ": " has no space: "parse_key: bad data" becomes "bad data", while "bad key: no data" stays
// whole.
void OnLibraryLog(int priority, const char*, const char* text, void*) {
  if (!log_capture || priority > SSH_LOG_WARN || !text) return;
  std::string_view t = text;
  // "function_name: message"
  if (size_t colon = t.find(": "); colon != std::string_view::npos && t.substr(0, colon).find(' ') == std::string_view::npos)
    t.remove_prefix(colon + 2);
  *log_capture = std::string(t);
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(OnLibraryLog);
    ssh_set_log_level(SSH_LOG_WARN);
  });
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

// Built once, on the first call, and shared afterwards. The order matters, because SSH negotiation
// picks the first client entry the server also supports: a server that offers both aes256-ctr and
// 3des-cbc gets aes256-ctr. Legacy names this build refuses end up in missing.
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

namespace {
// What cannot be an address is refused before any lookup or connection.
base::Error checkHostPort(const std::string& typed, const std::string& host, const std::string& port) {
  if (!base::ValidPort(port))
    return base::Error::New(fmt::format("地址 {} 的端口 {} 无效，应为 1 到 65535", base::Quote(typed), port));
  if (host.empty()) return base::Error::New(fmt::format("地址 {} 缺少主机名或 IP", base::Quote(typed)));
  if (base::IsIPAddress(host)) return {};
  // Read as unsigned char, the bytes of a non-ASCII name are 0x80 and up and pass; as signed char
  // they would be negative and count as control characters.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '[' || c == ']' || c == '/' || c == '\\' || c == '@')
      return base::Error::New(fmt::format("地址 {} 的主机名含有不允许的字符", base::Quote(typed)));
  }
  if (base::MistypedIPv4(host))
    return base::Error::New(fmt::format("地址 {} 不是有效的 IPv4 地址", base::Quote(typed)));
  return {};
}
}  // namespace

// Splits the typed text into host and port, with 22 as the default. "nas:2222" has a single colon
// and splits there; "[::1]:2222" gives host "::1" and port "2222"; "::1" has several colons and no
// brackets, so it is taken whole as an IPv6 address. The host returned has no brackets, while
// host_port puts them back around a host with a colon, here "[::1]:22".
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
  if (!split) {
    host = text;
    if (!host.empty() && host.front() == '[') host.erase(0, 1);
    if (!host.empty() && host.back() == ']') host.pop_back();
    port = "22";
  }
  if (base::Error e = checkHostPort(text, host, port)) return e;
  return HostPortResult{host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port, host};
}

// The library's session, our socket, and the lock that lets one thread at
// a time use them.
struct Client::Conn {
  std::mutex mu;
  ssh_session session = nullptr;
  int fd = -1;
  bool closed = false;  // guarded by mu; the socket is gone

  ~Conn() { Close(); }
  // May be called repeatedly, and the destructor relies on that. It waits for mu, so a library
  // call running under that lock finishes first. Whoever holds a channel must look at closed under
  // mu before touching it.
  void Close() {
    {
      // Withdrawn before the socket is closed: the system may hand the same descriptor number to
      // another socket, which a late Abort would then shut down.
      std::lock_guard lock(abort_mu);
      fd_for_abort = -1;
    }
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (session) {
      // The library leaves a socket it was given alone when it disconnects,
      // unless it already closed it after a failed connect: forgetting that
      // it was given makes it close the socket exactly once, itself.
      socket_t none = SSH_INVALID_SOCKET;
      (void)ssh_options_set(session, SSH_OPTIONS_FD, &none);
      ssh_disconnect(session);
      ssh_free(session);
      session = nullptr;
    } else if (fd >= 0) {
      base::CloseSocket(fd);
    }
    fd = -1;
  }
  // Aborts whatever blocks on the socket; safe from any thread.
  void Abort() {
    std::lock_guard lock(abort_mu);
    if (fd_for_abort >= 0) base::ShutdownSocket(fd_for_abort);
  }
  // A lock of its own, because the thread to be interrupted may hold mu while it blocks in the
  // library; an Abort that needed mu would wait for the very call it should end.
  std::mutex abort_mu;
  int fd_for_abort = -1;  // guarded by abort_mu; -1 once the socket is closed
};

namespace {

// Name lookups that nobody waits for any more finish on their own threads;
// those threads are joined when the next lookup starts, or at exit.
class LookupThreads {
 public:
  static LookupThreads& Get() {
    static LookupThreads threads;
    return threads;
  }
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](Entry& e) {
      if (!e.done->load()) return false;
      // The flag is set as the thread's last act, so this join hardly waits. It has to happen
      // before the entry is erased, because destroying a joinable std::thread terminates the
      // program.
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  // getaddrinfo cannot be cancelled, so a lookup still running at exit is waited for here.
  ~LookupThreads() {
    for (auto& e : threads_) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;  // guarded by mu_
};

}  // namespace

// Keeps a slow lookup from outlasting the caller's context. The lookup runs on a LookupThreads
// thread while the caller waits on a State shared by both; when the context ends first, the caller
// leaves and the thread disposes of its own result. A lookup passed in replaces getaddrinfo and
// also skips the shortcut for numeric addresses.
base::Result<std::shared_ptr<addrinfo>> Resolve(const base::Context& ctx, const std::string& host,
                                                const std::string& port, Lookup lookup) {
  base::SocketsStartup();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  auto own = [](addrinfo* res) { return std::shared_ptr<addrinfo>(res, [](addrinfo* r) { if (r) freeaddrinfo(r); }); };
  if (!lookup) {
    // Addresses need no lookup: no thread for them.
    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &numeric, &res) == 0) return own(res);
    // hints is captured by value: the lookup may still run after this function has returned.
    lookup = [hints](const std::string& h, const std::string& p, addrinfo** out) {
      return getaddrinfo(h.c_str(), p.c_str(), &hints, out);
    };
  }
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;       // guarded by mu
    bool abandoned = false;  // guarded by mu: the caller stopped waiting
    int rc = 0;
    addrinfo* res = nullptr;
  };
  auto state = std::make_shared<State>();
  LookupThreads::Get().Start([state, lookup = std::move(lookup), host, port] {
    addrinfo* res = nullptr;
    int rc = lookup(host, port, &res);
    // done and abandoned are decided under one lock, so exactly one side ends up owning the list:
    // the caller if done came first, this thread if the caller had already left.
    std::lock_guard lock(state->mu);
    if (state->abandoned) {
      if (res) freeaddrinfo(res);
      return;
    }
    state->rc = rc;
    state->res = res;
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, ctx.StopToken(), [&] { return state->done; });
  if (!state->done) {
    state->abandoned = true;
    return ctx.Err() ? ctx.Err() : base::ErrCanceled();
  }
  if (state->rc != 0)
    return netError(fmt::format("dial tcp {}: {}", host, gai_strerror(state->rc)), NetFailure::kResolve);
  addrinfo* res = state->res;
  state->res = nullptr;
  return own(res);
}

// Tries the addresses in order and returns a connected, blocking socket that the caller owns. The
// timeout starts after the lookup and is one budget for all addresses, not one for each; the error
// returned is that of the last attempt.
base::Result<int> ConnectTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                             std::chrono::nanoseconds timeout) {
  auto resolved = Resolve(ctx, host, port);
  if (!resolved.ok()) return resolved.error();
  addrinfo* res = resolved->get();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error last = netError("dial tcp: no address", NetFailure::kConnect);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = base::NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
    if (fd < 0) continue;
    if (int rc = base::ConnectSocket(fd, ai->ai_addr, ai->ai_addrlen); rc == 0 || rc == EINPROGRESS) {
      for (;;) {
        if (ctx.Done()) {
          base::CloseSocket(fd);
          return ctx.Err();
        }
        // Whole milliseconds, rounded down: with 0.6 ms left the count is 0 and the attempt is
        // treated as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          last = netError("dial tcp: i/o timeout", NetFailure::kTimeout);
          break;
        }
        // Polls for at most 50 ms at a time so that a cancelled context is noticed soon; with 2000
        // ms left it waits 50, with 20 ms left it waits 20.
        int n = base::PollSocket(fd, true, static_cast<int>(std::min<int64_t>(left.count(), 50)));
        if (n <= 0) continue;
        // A socket becomes writable on failure as well as on success; the pending error tells the
        // two apart.
        int soerr = base::PendingSocketError(fd);
        if (soerr == 0) {
          base::SetSocketBlocking(fd);
          base::SetNoDelay(fd);
          return fd;
        }
        last = netError(fmt::format("dial tcp: {}", base::SocketErrorText(soerr)), NetFailure::kConnect);
        break;
      }
    } else {
      last = netError(fmt::format("dial tcp: {}", base::SocketErrorText(rc)), NetFailure::kConnect);
    }
    base::CloseSocket(fd);
  }
  return last;
}

namespace {

// SHA-256 gives 32 bytes, which Base64 turns into 44 characters ending in one "="; stripping it
// leaves 43 after the "SHA256:" prefix. An empty result means that the hash failed, and Dial then
// rejects the server if a fingerprint is expected.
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

// Chooses the message by what had been tried. A password that was sent outranks a key that was
// given: with both, a kUnable failure is reported as a refused password. The library's own text is
// shown only for kLibrary.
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
      // A server may drop the connection instead of answering a wrong password, so a disconnect
      // counts as refused credentials, but only once a password was sent.
      if (password_sent && base::ToLowerASCII(text).find("disconnect") != std::string::npos)
        return base::Errorf("{}（发送密码后服务器断开了连接）：{}", ErrBadCredentials(), text);
      return base::Errorf("SSH 握手失败：{}", f.err);
  }
  return f.err;
}

// The library calls this only for an encrypted key. The flag tells Dial why the import failed, and
// -1 makes it fail rather than go on without a passphrase.
int PassphraseNeeded(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace

// Connects, checks the server and logs in, in that order. Once the recorder's begin has run, each
// return goes through report, so begin is matched by one connected call, with an empty error on
// success. Authentication steps fill in failure instead of returning, which leaves cleanup and the
// choice of the final error to the end.
base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& config) {
  InitLibrary();
  auto hp = HostPort(config.address);
  if (!hp.ok()) return hp.error();
  // The library would log in as the local account instead.
  if (config.user.empty()) return base::Error::New("没有填写账号");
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
    std::string why;
    log_capture = &why;
    int rc = ssh_pki_import_privkey_base64(config.key.c_str(), nullptr, PassphraseNeeded, &needs_passphrase, &key);
    log_capture = nullptr;
    if (needs_passphrase) return report(base::Error::New("私钥带口令，本工具不支持带口令的私钥"));
    if (rc != SSH_OK)
      return report(base::Errorf("私钥无法使用：{}", base::Error::New(why.empty() ? "the key cannot be parsed" : why)));
  }
  struct KeyFree {
    ssh_key& k;
    ~KeyFree() {
      if (k) ssh_key_free(k);
    }
  } key_free{key};

  // host_port ends in ":port" even for IPv6, so the last colon is the right one: "[::1]:2222"
  // gives "2222".
  std::string port = hp->host_port.substr(hp->host_port.rfind(':') + 1);
  // One deadline covers the lookup, the connection, the handshake and the
  // authentication.
  auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx, timeout);
  struct CancelOnReturn {
    base::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{dial_cancel};
  auto fd = ConnectTCP(dial_ctx, hp->host, port, timeout);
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
  // Keeps the library from applying the user's and the system's ssh_config files to this
  // connection.
  bool no_config = false;
  // The library's socket type is wider than int on Windows.
  socket_t lib_fd = static_cast<socket_t>(conn->fd);
  long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  // A timeout under one second truncates to 0 and is raised to 1: 500 ms becomes 1 s here, while
  // dial_ctx still ends the attempt after 500 ms.
  if (secs <= 0) secs = 1;
  const Algorithms& algos = SupportedAlgorithms();
  struct Option {
    ssh_options_e option;
    const void* value;
    const char* name;
  } options[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no_config, "process-config"},
      {SSH_OPTIONS_FD, &lib_fd, "fd"},
      {SSH_OPTIONS_HOST, hp->host.c_str(), "host"},
      {SSH_OPTIONS_USER, config.user.c_str(), "user"},
      {SSH_OPTIONS_TIMEOUT, &secs, "timeout"},
      {SSH_OPTIONS_KEY_EXCHANGE, algos.kex.c_str(), "kex"},
      {SSH_OPTIONS_CIPHERS_C_S, algos.ciphers.c_str(), "ciphers"},
      {SSH_OPTIONS_CIPHERS_S_C, algos.ciphers.c_str(), "ciphers"},
      {SSH_OPTIONS_HMAC_C_S, algos.macs.c_str(), "macs"},
      {SSH_OPTIONS_HMAC_S_C, algos.macs.c_str(), "macs"},
      {SSH_OPTIONS_HOSTKEYS, algos.hostkeys.c_str(), "hostkeys"},
      {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algos.hostkeys.c_str(), "pubkey-accepted-types"},
  };
  for (const Option& o : options) {
    if (ssh_options_set(s, o.option, o.value) != SSH_OK) {
      base::Error e = base::Error::New(fmt::format("SSH 选项 {} 无法设置：{}", o.name, ssh_get_error(s)));
      conn->Close();
      return report(e);
    }
  }
  // The identification string is fixed by the library; keep what it sends.
  client->client_version_ = fmt::format("SSH-2.0-libssh_{}", ssh_version(0));

  // A cancelled context shuts the socket down, which ends any blocking step.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the shutdown, because the blocked library call may return as soon as
  // the socket goes down.
  auto unhook = base::AfterFunc(dial_ctx, [conn, aborted] {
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
    // The fingerprint is compared before any authentication request, so a server with the wrong
    // key sees neither the user name nor the password. Without a configured one the check is
    // skipped, and host_key_ still tells which key was met.
    std::string want = NormalizeFingerprint(config.host_key);
    if (!want.empty() && want != client->host_key_) {
      failure = Failure{Failure::kHostKey, NewHostKeyError(want, client->host_key_, client->host_key_type_)};
    }
  }
  if (!failure) {
    // The "none" request makes the server list its methods, which ssh_userauth_list needs; a
    // server that wants no authentication may even accept it and end the login here.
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
    // With a key, a password is tried only when one is configured; without a key it is tried even
    // when empty.
    bool with_password = config.key.empty() || !config.password.empty();
    if (!done && !failure && with_password && (methods & SSH_AUTH_METHOD_PASSWORD)) {
      password_sent = true;
      rc = ssh_userauth_password(s, nullptr, config.password.c_str());
      done = rc == SSH_AUTH_SUCCESS;
      if (rc == SSH_AUTH_ERROR) failure = Failure{Failure::kLibrary, base::Error::New(ssh_get_error(s))};
      methods = ssh_userauth_list(s, nullptr);
    }
    // Also reached after a refused password. A prompt then gives kAlreadySent instead of a second
    // attempt, so one dial sends the password at most once.
    if (!done && !failure && with_password && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      // Each turn is one round of prompts. A single prompt is answered with the password, whatever
      // it asks; two or more are given up as an extra challenge; a round with none just moves the
      // exchange on.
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
  // Removed now because cancel_on_return ends dial_ctx when this function returns, and the hook
  // would then shut down the connection just handed out.
  unhook();
  // The order of these checks matters: shutting the socket down also makes the library report an
  // error, so the cause, cancellation or timeout, is looked at before that failure.
  if (ctx.Done()) {
    conn->Close();
    return report(ctx.Err());
  }
  if (aborted->load()) {
    conn->Close();
    return report(base::Errorf("SSH 握手失败：{}", netError("i/o timeout", NetFailure::kTimeout)));
  }
  if (failure) {
    conn->Close();
    return report(classify(*failure, password_sent, !config.key.empty()));
  }
  (void)report({});
  return client;
}

Client::~Client() {
  keepalive_ = {};  // request stop and join before the connection goes
}

base::Error Client::Close() {
  // Assigning an empty jthread requests a stop and joins. The connection's mutex is not held here,
  // so the thread can take it and finish.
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
  // The capture gets the data even if the caller's writer fails, and its own errors are dropped,
  // so recording does not change the result of a command.
  if (user) e = user->Write(data);
  if (capture) (void)capture->Write(data);
  return e;
}

}  // namespace

// Feeds and drains one command in a single loop. Each turn takes c.mu, writes what input the
// window admits, reads both output streams, and releases the lock before waiting, so that others
// can use the connection in between. A non-zero exit status is a result and not an error; a
// cancellation, a signal or a missing status is an error, recorded with code -1.
base::Result<int> Client::Run(const base::Context& ctx, std::string_view command, base::Reader* in,
                              base::Writer* out, base::Writer* err) {
  std::optional<Recorder::ExecStep> step;
  if (recorder_) step = recorder_->exec(command, in != nullptr);
  // Every return passes through here, so the recorded step is closed exactly once.
  auto done = [&](int code, const base::Error& e) -> base::Result<int> {
    if (step) recorder_->finish(*step, code, e);
    if (e) return e;
    return code;
  };
  if (ctx.Done()) return done(-1, ctx.Err());
  Conn& c = *conn_;
  const base::Error gone = base::Error::New("连接已经关闭");
  // Written by the library's callbacks, which run inside library calls made
  // under c.mu (by this call or by the keep-alive): read only under c.mu.
  ExitState exit;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &exit;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&callbacks);

  std::unique_lock lock(c.mu);
  if (c.closed) return done(-1, base::Errorf("打开 SSH 会话：{}", gone));
  const int fd = c.fd;
  ssh_channel ch = ssh_channel_new(c.session);
  if (!ch || ssh_channel_open_session(ch) != SSH_OK) {
    base::Error e = base::Errorf("打开 SSH 会话：{}", base::Error::New(ssh_get_error(c.session)));
    if (ch) ssh_channel_free(ch);
    return done(-1, e);
  }
  // Set before the command is requested, since a short command's exit status could arrive while
  // the request is still being answered.
  ssh_set_channel_callbacks(ch, &callbacks);
  std::string cmd(command);
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
    base::Error e = base::Errorf("执行命令：{}", base::Error::New(ssh_get_error(c.session)));
    ssh_remove_channel_callbacks(ch, &callbacks);
    ssh_channel_free(ch);
    return done(-1, e);
  }
  lock.unlock();

  base::Writer* cap_out = step ? step->out.get() : nullptr;
  base::Writer* cap_err = step ? step->err.get() : nullptr;
  base::Error failure;
  bool canceled = false;
  bool closed_under_us = false;  // Close() freed the session and its channels
  // Input is written as the channel window allows, between reads of the
  // output, so that a command that prints before it has read all its input
  // never waits for us.
  std::vector<char> input(in ? 32768 : 0);
  size_t input_from = 0, input_to = 0;
  bool input_end = in == nullptr, eof_sent = false;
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
    // Read outside the lock and only once the previous block is written out, since this may block
    // for as long as the caller's reader does.
    if (!input_end && input_from == input_to) {
      auto n = in->Read(input);
      if (!n.ok()) {
        failure = base::Errorf("读取命令的输入：{}", n.error());
        break;
      }
      input_from = 0;
      input_to = *n;
      input_end = *n == 0;
    }
    lock.lock();
    if (c.closed) {
      closed_under_us = true;
      failure = gone;
      lock.unlock();
      break;
    }
    bool progress = false;
    if (input_from < input_to) {
      uint32_t window = ssh_channel_window_size(ch);
      if (window > 0) {
        // With a window of 1000 and 32768 bytes pending, 1000 are offered; the rest stays between
        // input_from and input_to for later turns.
        auto len = static_cast<uint32_t>(std::min<size_t>(window, input_to - input_from));
        int n = ssh_channel_write(ch, input.data() + input_from, len);
        if (n == SSH_ERROR) {
          failure = base::Errorf("向命令写入输入：{}", base::Error::New(ssh_get_error(c.session)));
        } else {
          input_from += static_cast<size_t>(n);
          progress = n > 0;
        }
      }
    }
    // input_end is set by an empty read, which happens only after the buffer was drained, so
    // nothing is pending when the end-of-file goes out. Without input it is sent on the first
    // turn.
    if (!failure && input_end && !eof_sent) {
      ssh_channel_send_eof(ch);
      eof_sent = true;
    }
    int n_out = 0, n_err = 0;
    if (!failure) {
      n_out = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (n_out > 0) failure = Deliver(std::string_view(buf, static_cast<size_t>(n_out)), out, cap_out);
    }
    if (!failure) {
      n_err = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
      if (n_err > 0) failure = Deliver(std::string_view(buf, static_cast<size_t>(n_err)), err, cap_err);
    }
    bool exited = exit.status_set || !exit.signal.empty();
    bool eof = ssh_channel_is_eof(ch);
    // The output has ended but no exit status or signal is known yet. Polling can run the exit
    // callbacks, so exited is worked out again afterwards.
    if (!failure && eof && n_out <= 0 && n_err <= 0 && !exited && pump) {
      if (!pumping) pumping = ssh_event_add_session(pump, c.session) == SSH_OK;
      if (pumping && ssh_event_dopoll(pump, 0) == SSH_ERROR && !ssh_is_connected(c.session)) n_out = SSH_ERROR;
      exited = exit.status_set || !exit.signal.empty();
    }
    bool closed = ssh_channel_is_closed(ch);
    bool broken = n_out == SSH_ERROR || n_err == SSH_ERROR;
    // Data the library already holds would not wake the poll below.
    bool buffered = !broken && !failure && (ssh_channel_poll(ch, 0) > 0 || ssh_channel_poll(ch, 1) > 0);
    lock.unlock();
    if (failure || broken) break;
    if (progress || n_out > 0 || n_err > 0 || buffered) continue;
    // The end of output alone is not enough, as the exit status may follow it; a closed channel
    // ends the loop in any case, because nothing more can come.
    if (closed || (eof && exited)) break;
    (void)base::PollSocket(fd, false, input_from < input_to ? 10 : 50);
  }
  // Close may have run between the last turn and here, in which case the channel is already freed
  // with its session and must not be touched.
  lock.lock();
  if (c.closed) closed_under_us = true;
  if (pump) {
    if (pumping && !closed_under_us) ssh_event_remove_session(pump, c.session);
    ssh_event_free(pump);
  }
  if (!closed_under_us) {
    if (canceled) ssh_channel_request_send_signal(ch, "TERM");
    // The library may keep the channel until the server's close arrives:
    // late messages must not reach callbacks into this finished call.
    ssh_remove_channel_callbacks(ch, &callbacks);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  ExitState result = exit;
  lock.unlock();
  // A cancelled call reports the cancellation even if a status arrived, a local failure comes
  // next, and a signal outranks an exit status.
  if (canceled) return done(-1, ctx.Err());
  if (failure) return done(-1, failure);
  if (!result.signal.empty()) return done(-1, base::Error::New(fmt::format("命令被信号 {} 终止", result.signal)));
  if (result.status_set) return done(result.status, {});
  return done(-1, base::Error::New("命令没有返回退出码，连接可能已经断开"));
}

// An interval of zero or less means 60 seconds. Calling it again replaces the thread, and the
// assignment stops and joins the earlier one. The thread holds its own references to the
// connection and the recorder, not to the Client.
void Client::KeepAlive(const base::Context& ctx, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) interval = std::chrono::seconds(60);
  std::shared_ptr<Conn> conn = conn_;
  std::shared_ptr<Recorder> rec = recorder_;
  base::Context c = ctx;
  keepalive_ = std::jthread([conn, rec, c, interval](std::stop_token stop) {
    // Ends at once with the caller's context or with Close.
    auto [alive, end] = base::WithCancel(c);
    // Turns the jthread's stop request into the end of alive, which cuts the sleep short;
    // otherwise joining could take a whole interval.
    std::stop_callback on_stop(stop, [&end] { end(); });
    for (;;) {
      if (alive.Sleep(interval)) return;
      std::lock_guard lock(conn->mu);
      if (conn->closed || !ssh_is_connected(conn->session)) return;
      // A failure on a connection that still stands is noted and tried again after the next
      // interval; a lost connection ends the thread.
      if (ssh_send_keepalive(conn->session) != SSH_OK) {
        std::string why = ssh_get_error(conn->session);
        if (!ssh_is_connected(conn->session)) return;
        if (rec) rec->Note("保活请求失败：" + why);
      }
    }
  });
}

}  // namespace kestrov::sshx

namespace kestrov::sshx {

struct Shell::State {
  std::shared_ptr<Client::Conn> conn;
  ssh_channel ch = nullptr;   // guarded by conn->mu; null once closed
  // Set without the lock, so that the loops in Read and Write can see a close before it gets hold
  // of conn->mu.
  std::atomic<bool> closed = false;
};

namespace {
const base::Error& errShellClosed() {
  static const base::Error e = base::Error::New("命令行已经关闭");
  return e;
}
}  // namespace

// Opens a channel, asks for a terminal and starts the shell, all under conn->mu, so other users of
// the connection wait meanwhile. A refusal costs only the channel; an abort costs the whole
// connection.
base::Result<std::unique_ptr<Shell>> Client::OpenShell(const base::Context& ctx, const PtyRequest& pty) {
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<Conn> conn = conn_;
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  // The requests below block on the socket: shutting it down is the only
  // way to stop them when the caller gives up.
  auto unhook = base::AfterFunc(ctx, [conn, aborted] {
    aborted->store(true);
    conn->Abort();
  });
  auto fail = [&](ssh_channel ch, std::string_view what) -> base::Error {
    // Read first, because closing the channel may replace the session's last error.
    std::string why = ssh_get_error(conn->session);
    if (ch) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
    return base::Errorf("{}{}", what, base::Error::New(why));
  };
  base::Error failure;
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(conn->mu);
    if (conn->closed) {
      failure = base::Errorf("打开 SSH 会话：{}", base::Error::New("连接已经关闭"));
    } else {
      ch = ssh_channel_new(conn->session);
      if (!ch || ssh_channel_open_session(ch) != SSH_OK) {
        failure = fail(ch, "打开 SSH 会话：");
        // fail has freed the channel; clearing the pointer keeps the code below from freeing it
        // twice.
        ch = nullptr;
      } else if (ssh_channel_request_pty_size(ch, pty.term.c_str(), pty.columns, pty.rows) != SSH_OK) {
        failure = fail(ch, "设备不接受终端请求：");
        ch = nullptr;
      } else if (ssh_channel_request_shell(ch) != SSH_OK) {
        failure = fail(ch, "打开命令行：");
        ch = nullptr;
      }
    }
  }
  unhook();
  // A context that ended just as the shell opened still counts as an abort. The hook may have shut
  // the socket down by then, which ends every other use of the connection too, so all of it is
  // closed.
  if (aborted->load() || ctx.Done()) {
    if (ch) {
      std::lock_guard lock(conn->mu);
      if (!conn->closed) {
        ssh_channel_close(ch);
        ssh_channel_free(ch);
      }
    }
    conn->Close();
    return ctx.Err() ? ctx.Err() : base::ErrCanceled();
  }
  if (failure) return failure;
  std::unique_ptr<Shell> shell(new Shell());
  shell->state_ = std::make_shared<Shell::State>();
  shell->state_->conn = std::move(conn);
  shell->state_->ch = ch;
  return shell;
}

Shell::~Shell() { Close(); }

void Shell::Close() {
  // The exchange lets only the first caller through, so an explicit Close followed by the
  // destructor frees the channel once.
  if (!state_ || state_->closed.exchange(true)) return;
  auto& c = *state_->conn;
  std::lock_guard lock(c.mu);
  // With the connection closed the channel has gone with the session, and only the pointer is
  // cleared.
  if (state_->ch && !c.closed) {
    ssh_channel_close(state_->ch);
    ssh_channel_free(state_->ch);
  }
  state_->ch = nullptr;
}

// Waits for output and returns what is there, so a read may be short. For a non-empty buffer 0
// means the end of the stream; an empty buffer gives 0 at once without looking at the shell.
base::Result<size_t> Shell::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  auto& c = *state_->conn;
  const auto len = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
  for (;;) {
    if (state_->closed.load()) return errShellClosed();
    int fd;
    {
      std::lock_guard lock(c.mu);
      if (c.closed || !state_->ch) return errShellClosed();
      int n = ssh_channel_read_nonblocking(state_->ch, buf.data(), len, 0);
      if (n > 0) return static_cast<size_t>(n);
      // A connection the server dropped ends the stream like an orderly
      // close would.
      if (n == SSH_ERROR) {
        if (!ssh_is_connected(c.session)) return size_t{0};
        return base::Error::New(ssh_get_error(c.session));
      }
      // Standard error, should a server send any, is not wanted.
      char skip[4096];
      // Left unread, this data would go on using up the channel's receive window.
      while (ssh_channel_read_nonblocking(state_->ch, skip, sizeof skip, 1) > 0) {
      }
      if (ssh_channel_is_eof(state_->ch) || ssh_channel_is_closed(state_->ch)) return size_t{0};
      // Reading standard error may have taken in more output: the socket
      // has nothing more to say about that.
      if (ssh_channel_poll(state_->ch, 0) > 0) continue;
      fd = c.fd;
    }
    // Close wakes this within one poll interval.
    (void)base::PollSocket(fd, false, 50);
  }
}

// Returns once all data has been handed to the library, or with an error after which part of it
// may already have gone out. An empty string returns at once, even on a closed shell.
base::Error Shell::Write(std::string_view data) {
  auto& c = *state_->conn;
  while (!data.empty()) {
    if (state_->closed.load()) return errShellClosed();
    int fd;
    {
      std::lock_guard lock(c.mu);
      if (c.closed || !state_->ch) return errShellClosed();
      if (ssh_channel_is_closed(state_->ch)) return base::Error::New("命令行已经结束");
      // A write is cut to what the window admits: with 8 of 20 bytes admitted, 12 remain for the
      // next turn. At 0 the server has to grant more first.
      uint32_t window = ssh_channel_window_size(state_->ch);
      if (window > 0) {
        auto n = ssh_channel_write(state_->ch, data.data(),
                                   static_cast<uint32_t>(std::min<size_t>(window, data.size())));
        if (n == SSH_ERROR) return base::Error::New(ssh_get_error(c.session));
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // Reading lets the library take in the server's window adjustments;
      // a connection that broke meanwhile ends the write.
      if (ssh_channel_poll(state_->ch, 0) == SSH_ERROR || !ssh_is_connected(c.session))
        return base::Error::New(ssh_get_error(c.session));
      if (ssh_channel_is_eof(state_->ch) || ssh_channel_is_closed(state_->ch))
        return base::Error::New("命令行已经结束");
      // Taken for a wait with the lock released, so that Read can go on while the window is shut.
      fd = c.fd;
    }
    (void)base::PollSocket(fd, false, 10);
  }
  return {};
}

}  // namespace kestrov::sshx
