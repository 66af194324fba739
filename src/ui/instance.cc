#include "ui/instance.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "appdata/appdata.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/sockets.h"
#include "buildinfo/buildinfo.h"
#include "ui/server.h"

namespace kestrov::ui {

namespace {

using Clock = std::chrono::steady_clock;

// The port of "http://127.0.0.1:<port>/", nothing for any other address.
std::optional<int> instancePort(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  if (slash == std::string_view::npos || url.substr(slash) != "/") return std::nullopt;
  std::string_view authority = url.substr(0, slash);
  if (authority == "127.0.0.1") return 80;
  auto split = base::SplitHostPort(authority);
  if (!split || split->first != "127.0.0.1" || !base::ValidPort(split->second)) return std::nullopt;
  int port = 0;
  std::from_chars(split->second.data(), split->second.data() + split->second.size(), port);
  return port;
}

// Whether something accepts a TCP connection on 127.0.0.1:port within the limit.
bool accepts(const std::string& host, int port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = base::NewSocket(AF_INET, SOCK_STREAM, 0, true);
  if (fd < 0) return false;
  bool ok = false;
  int rc = base::ConnectSocket(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (rc == EINPROGRESS) {
    if (base::PollSocket(fd, true, static_cast<int>(limit.count())) == 1) ok = base::PendingSocketError(fd) == 0;
  }
  base::CloseSocket(fd);
  return ok;
}

std::unique_ptr<httplib::Client> client(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(false);
  c->set_connection_timeout(std::chrono::seconds(3));
  c->set_read_timeout(std::chrono::seconds(3));
  c->set_write_timeout(std::chrono::seconds(3));
  return c;
}

}  // namespace

void waitInstanceExit(const std::string& path, std::string_view before, const std::string& host,
                      int port, base::Duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto now = base::ReadFile(path);
    bool file_gone = !now.ok() || *now != before;
    if (file_gone && !accepts(host, port, std::chrono::milliseconds(100))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

base::Result<std::string> findRunning(const std::string& data_dir, std::string_view version) {
  std::string path = data_dir + "/" + std::string(kInstanceFile);
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return std::string();
  auto parsed = base::ParseJson(*bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::string();
  std::string key = base::StringOr(*parsed, "key");
  std::string url = base::StringOr(*parsed, "url");
  std::string file_version = base::StringOr(*parsed, "version");
  if (key.empty()) return std::string();
  auto port = instancePort(url);
  if (!port) return std::string();
  auto c = client(*port);

  if (!file_version.empty() || version.empty()) {
    httplib::Headers headers = {{"X-Kestrov-Instance", key}};
    if (!version.empty()) headers.emplace("X-Kestrov-Version", std::string(version));
    httplib::Request req;
    req.method = "POST";
    req.path = "/instance/open";
    req.headers = std::move(headers);
    std::string body;
    bool cut = false;
    req.content_receiver = [&body, &cut](const char* data, size_t n, uint64_t, uint64_t) {
      size_t room = 4096 - body.size();
      body.append(data, std::min(n, room));
      cut = n > room;
      return !cut;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool answered = c->send(req, response, error);
    // No answer at all (refused, timed out); a reply cut at 4,096 bytes
    // still has its status.
    if (!answered && !cut) return std::string();
    auto* res = &response;
    switch (res->status) {
      case 200: {
        auto reply = base::ParseJson(body);
        if (!reply.ok() || !reply->is_object()) return std::string();
        std::string launch = base::StringOr(*reply, "url");
        if (launch.starts_with(url + "?token=")) return launch;
        return std::string();
      }
      case 409:
        return base::Error::New(fmt::format(
            "已有另一版本的 {}（v{}）正在运行。请先关闭已打开的旧窗口（如有收集任务请等完成后退出），"
            "再启动当前版本（v{}）。",
            buildinfo::kProduct, file_version, version));
      case 503:
        waitInstanceExit(path, *bytes, "127.0.0.1", *port, std::chrono::seconds(3));
        return std::string();
      default:
        return std::string();
    }
  }
  // Written by an older release that does not know the handshake.
  if (c->Get("/")) {
    return base::Error::New(fmt::format(
        "检测到旧版 {} 仍在运行。请先关闭已打开的旧窗口，等待约 30 秒后台自动退出（或在任务管理器结束旧进程）"
        "后再打开新版本。",
        buildinfo::kProduct));
  }
  return std::string();
}

// --- The running side ---------------------------------------------------------

std::pair<std::function<void()>, base::Error> Server::Register(const std::string& data_dir) {
  std::string key = randomHex(32);
  base::OrderedJson record = base::OrderedJson::object();
  record["pid"] = base::ProcessId();
  if (!buildinfo::kVersion.empty()) record["version"] = buildinfo::kVersion;
  record["url"] = baseAddress();
  record["key"] = key;
  std::string bytes = base::Marshal(record);
  std::string path = data_dir + "/" + std::string(kInstanceFile);
  if (base::Error err = appdata::WriteFile(path, bytes)) return {[] {}, err};
  {
    std::lock_guard lock(mu_);
    instance_key_ = key;
  }
  return {[path, bytes] {
            // Only our own record: another instance may have written its own since.
            auto now = base::ReadFile(path);
            if (now.ok() && *now == bytes) (void)base::RemoveFile(path);
          },
          base::Error()};
}

void Server::handleInstance(const httplib::Request& req, httplib::Response& res) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = instance_key_;
  }
  std::string given = req.get_header_value("X-Kestrov-Instance");
  if (req.method != "POST" || key.empty() || given.size() != key.size() ||
      CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0) {
    res.status = 403;
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
    return;
  }
  std::string version = req.get_header_value("X-Kestrov-Version");
  bool mismatch = !version.empty() && version != buildinfo::kVersion;
  if (!mismatch) {
    if (auto url = reopen()) {
      base::OrderedJson body = base::OrderedJson::object();
      body["url"] = *url;
      writeJSON(res, 200, body);
    } else {
      res.status = 503;
      res.set_content("exiting\n", "text/plain; charset=utf-8");
    }
    return;
  }
  res.status = shutdownIfIdle() ? 503 : 409;
  res.set_content(res.status == 503 ? "exiting\n" : "version mismatch\n", "text/plain; charset=utf-8");
}

}  // namespace kestrov::ui
