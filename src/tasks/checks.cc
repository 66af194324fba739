// Reachability checks and identification: the lighter background work of
// the task manager beside collections.

#include <fmt/format.h>

#include "base/sockets.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "redfish/client.h"
#include "redfish/errors.h"
#include "redfish/resource.h"
#include "sshx/client.h"
#include "tasks/tasks.h"

namespace kestrov::tasks {

namespace {

constexpr auto kDialLimit = std::chrono::seconds(5);
constexpr auto kBannerLimit = std::chrono::seconds(10);
constexpr auto kCheckLimit = std::chrono::seconds(30);
constexpr auto kIdentifyLimit = std::chrono::seconds(120);
constexpr size_t kMaxRoot = 1 << 20;
constexpr size_t kMaxBanner = 8192;
constexpr int kMaxBannerLines = 10;

bool Contains(std::string_view text, std::string_view what) {
  return base::ToLowerASCII(text).find(what) != std::string::npos;
}

// Closes a socket when it goes out of scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) base::CloseSocket(fd);
  }
};

}  // namespace

std::string describeNetErr(const base::Error& err) {
  const auto* net = base::As<http::NetError>(err);
  if (net && net->resolve) return "主机名解析失败";
  if ((net && net->timeout) || base::Is(err, base::ErrDeadlineExceeded())) return "连接超时，没有响应";
  if (Contains(err.Text(), "refused")) return "端口没有开放（连接被拒绝）";
  if (Contains(err.Text(), "unreachable")) return "网络不通（没有到该地址的路由）";
  return err.Text();
}

Reach checkReach(const base::Context& ctx, const std::string& address, std::shared_ptr<http::Transport> client) {
  auto base_url = redfish::parseAddress(address);
  if (!base_url.ok()) return {"unreachable", base_url.error().Text()};
  auto parts = http::ParseURL(*base_url);
  if (!parts.ok()) return {"unreachable", parts.error().Text()};
  std::string port = !parts->port.empty() ? parts->port : parts->scheme == "http" ? "80" : "443";

  {
    auto fd = sshx::ConnectTCP(ctx, parts->hostname, port, kDialLimit);
    if (!fd.ok()) return {"unreachable", "连不上 " + port + " 端口：" + describeNetErr(fd.error())};
    Socket close_it{*fd};
  }

  http::Request req;
  req.url = *base_url + "/redfish/v1/";
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", buildinfo::UserAgent());
  http::Fetched got = http::Fetch(ctx, *client, req, kMaxRoot);
  if (got.error && !got.head) {
    std::string why = Contains(got.error.Text(), "tls") || Contains(got.error.Text(), "handshake")
                          ? "HTTPS 握手失败。老设备可在设备里勾选“允许旧版 TLS”后重试"
                          : describeNetErr(got.error);
    return {"reachable", "端口可达，但服务没有正常响应：" + why};
  }
  const int status = got.response.status;
  if (status == 200) {
    std::string_view body = got.response.body;
    if (body.size() > kMaxRoot) body = body.substr(0, kMaxRoot);
    auto doc = base::ParseJson(body);
    if (doc.ok() && doc->is_object()) {
      redfish::ServiceRoot root = redfish::ServiceRoot::FromJson(*doc);
      if (!root.redfish_version.empty()) {
        std::string message = "Redfish " + root.redfish_version;
        std::string who(base::TrimSpace(root.vendor + " " + root.product));
        if (!who.empty()) message += "，" + who;
        return {"service", message};
      }
    }
    return {"reachable", "端口可达，但 /redfish/v1/ 返回的不是 Redfish 服务根"};
  }
  if (status == 401 || status == 403) return {"service", "Redfish 服务可用（服务根需要登录）"};
  if (status == 404) return {"reachable", "端口可达，但没有 Redfish 服务（可能在 BMC 设置里关闭了）"};
  std::string line = std::to_string(status);
  if (std::string_view reason = http::StatusText(status); !reason.empty()) line += " " + std::string(reason);
  return {"reachable", "端口可达，但 Redfish 服务返回 " + line};
}

Reach checkSSH(const base::Context& ctx, const std::string& address) {
  auto hp = sshx::HostPort(address);
  if (!hp.ok()) return {"unreachable", hp.error().Text()};
  std::string port = hp->host_port.substr(hp->host_port.rfind(':') + 1);
  auto fd = sshx::ConnectTCP(ctx, hp->host, port, kDialLimit);
  if (!fd.ok()) return {"unreachable", "连不上 SSH 端口 " + port + "：" + describeNetErr(fd.error())};
  Socket conn{*fd};

  // Servers may send other lines before their identification string.
  const auto deadline = base::Clock::now() + kBannerLimit;
  std::string buffered;
  size_t total = 0;
  int lines = 0;
  char buf[1024];
  while (lines < kMaxBannerLines && total < kMaxBanner && !ctx.Done()) {
    size_t nl;
    while ((nl = buffered.find('\n')) != std::string::npos && lines < kMaxBannerLines) {
      std::string line(base::TrimSpace(std::string_view(buffered).substr(0, nl)));
      buffered.erase(0, nl + 1);
      ++lines;
      if (line.starts_with("SSH-")) return {"service", "SSH 服务可用（" + line + "）"};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0 || lines >= kMaxBannerLines) break;
    int n = base::PollSocket(conn.fd, false, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0) break;
    if (n == 0) continue;
    long got = base::RecvSocket(conn.fd, buf, std::min(sizeof buf, kMaxBanner - total));
    if (got <= 0) {
      // The connection ended: what is buffered is the last line.
      std::string line(base::TrimSpace(buffered));
      if (lines < kMaxBannerLines && line.starts_with("SSH-")) return {"service", "SSH 服务可用（" + line + "）"};
      buffered.clear();
      break;
    }
    total += static_cast<size_t>(got);
    buffered.append(buf, static_cast<size_t>(got));
  }
  return {"reachable", "端口 " + port + " 可达，但没有收到 SSH 服务的响应"};
}

// --- Manager ------------------------------------------------------------------

void Manager::announce(const std::optional<inventory::Device>& device) {
  if (!device) return;
  std::lock_guard pub(pub_mu_);
  publishDevice(*device);
}

void Manager::setStatus(const std::string& id, const std::function<void(inventory::Status&)>& mutate) {
  bool changed = false;
  auto device = options_.devices->SetStatus(id, [&](inventory::Status& s) {
    inventory::Status before = s;
    mutate(s);
    changed = !(before == s);
  });
  if (changed) announce(device);
}

int Manager::Check(const std::vector<std::string>& device_ids) {
  std::vector<std::string> kept;
  {
    std::lock_guard lock(mu_);
    if (shut_) return 0;
    for (const std::string& id : device_ids) {
      // busy_ also catches an ID given twice.
      if (busy_.contains(id) || activeForDeviceLocked(id)) continue;
      busy_[id] = "check";
      kept.push_back(id);
    }
  }
  for (const std::string& id : kept) {
    setStatus(id, [](inventory::Status& s) { s.reach = "checking"; });
  }
  std::lock_guard lock(mu_);
  for (const std::string& id : kept) {
    spawnLocked([this, id] {
      checks_.acquire();
      checkOne(id);
      checks_.release();
      std::lock_guard done(mu_);
      busy_.erase(id);
    });
  }
  return static_cast<int>(kept.size());
}

void Manager::checkOne(const std::string& id) {
  std::optional<inventory::Device> d = options_.devices->Get(id);
  if (!d) return;
  Reach reach;
  if (base::TrimSpace(d->mgmt_ip).empty()) {
    reach = {"", "没有填写管理口 IP"};
  } else {
    auto [ctx, release] = base::WithTimeout(ctx_, kCheckLimit);
    if (d->type == "network" || d->type == "storage") {
      reach = options_.check_ssh(ctx, d->mgmt_ip);
    } else {
      redfish::TransportOptions topts;
      topts.legacy = d->legacy_tls;
      std::shared_ptr<http::Transport> client = redfish::NewHTTPClient(topts);
      reach = options_.check(ctx, d->mgmt_ip, client);
    }
    release();
  }
  bool shutting_down;
  {
    std::lock_guard lock(mu_);
    shutting_down = shut_;
  }
  if (shutting_down) reach = {"", ""};
  const SysTime now = Now();
  setStatus(id, [&](inventory::Status& s) {
    s.reach = reach.first;
    s.reach_message = reach.second;
    s.checked_at = now;
  });
}

Manager::Identifying Manager::Identify(const std::vector<std::string>& device_ids) {
  Identifying out;
  std::vector<inventory::Access> kept;
  {
    std::lock_guard lock(mu_);
    if (shut_) return out;
    for (const std::string& id : device_ids) {
      auto access = options_.devices->Access(id);
      if (!access.ok()) {
        if (base::Is(access.error(), inventory::ErrNotFound())) continue;
        auto d = options_.devices->Get(id);
        out.skips.push_back(Skip{id, d ? d->Label() : id, access.error().Text()});
        continue;
      }
      const inventory::Device& d = access->device;
      auto skip = [&](std::string reason) { out.skips.push_back(Skip{id, d.Label(), std::move(reason)}); };
      if (activeForDeviceLocked(id)) {
        skip("正在收集，收集完成后会自动回填型号和序列号");
      } else if (busy_.contains(id)) {
        skip("正在检查或识别");
      } else if (d.status.login == "auth_failed") {
        skip("上次登录认证失败。为避免账号被锁定，请先修改账号或密码");
      } else {
        busy_[id] = "identify";
        kept.push_back(std::move(*access));
      }
    }
  }
  auto slots = std::make_shared<std::counting_semaphore<kIdentifySlots>>(kIdentifySlots);
  for (const inventory::Access& access : kept) {
    setStatus(access.device.id, [](inventory::Status& s) { s.login = "checking"; });
  }
  std::lock_guard lock(mu_);
  for (inventory::Access& access : kept) {
    spawnLocked([this, slots, access = std::move(access)] {
      slots->acquire();
      identifyOne(access);
      slots->release();
      std::lock_guard done(mu_);
      busy_.erase(access.device.id);
    });
  }
  out.started = static_cast<int>(kept.size());
  return out;
}

void Manager::identifyOne(const inventory::Access& access) {
  const inventory::Device& d = access.device;
  auto [ctx, release] = base::WithTimeout(ctx_, kIdentifyLimit);
  redfish::TransportOptions topts;
  topts.legacy = d.legacy_tls;
  drivers::Request req;
  req.address = d.mgmt_ip;
  req.user = access.user;
  req.password = access.password;
  req.http_client = redfish::NewHTTPClient(topts);
  req.user_agent = buildinfo::UserAgent();
  req.sleep = options_.sleep;
  if (d.type == "network") {
    req.type = "network";
    req.enable = access.enable;
    req.host_key = d.ssh_host_key;
  } else if (d.type == "storage") {
    req.type = "storage";
    req.host_key = d.ssh_host_key;
  }
  base::Result<drivers::Identity> identity = options_.identify(ctx, req);
  release();
  const SysTime now = Now();

  if (!identity.ok()) {
    const base::Error& err = identity.error();
    const redfish::Kind kind = redfish::KindOf(err);
    if (kind == redfish::Kind::kCanceled) {
      setStatus(d.id, [](inventory::Status& s) { s.login.clear(); });
      return;
    }
    std::string message = std::string(redfish::KindString(kind)) + "：" + err.Text() + "。" + redfish::Advice(err);
    setStatus(d.id, [&](inventory::Status& s) {
      s.login = kind == redfish::Kind::kAuth ? "auth_failed" : "failed";
      s.login_message = message;
      s.login_at = now;
      if (kind == redfish::Kind::kNetwork) {
        s.reach = "unreachable";
        s.reach_message = describeNetErr(err);
        s.checked_at = now;
      }
    });
    log().Warn("识别失败", {{"设备", d.mgmt_ip}, {"原因", std::string(redfish::KindString(kind))}});
    return;
  }

  const drivers::Identity& id = *identity;
  options_.devices->SetIdentity(d.id, {id.Vendor(), id.model, id.serial, id.hostname, id.firmware});
  if (!id.ssh_host_key.empty()) options_.devices->SetSSHHostKey(d.id, id.ssh_host_key);
  std::string login_message;
  if (!id.brand) login_message = "已登录；这个品牌没有专用驱动，收集时用标准 Redfish（诊断数据和证据快照）";
  // One announcement carries the identity and the status together.
  auto device = options_.devices->SetStatus(d.id, [&](inventory::Status& s) {
    s.reach = "service";
    s.reach_message.clear();
    s.checked_at = now;
    s.login = "ok";
    s.login_at = now;
    s.login_message = login_message;
  });
  announce(device);
  log().Info("识别完成", {{"设备", d.mgmt_ip}, {"型号", id.model}});
}

}  // namespace kestrov::tasks
