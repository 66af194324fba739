#include "ui/server.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>

#include "base/ids.h"
#include "base/netaddr.h"
#include "base/sockets.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "inventory/store.h"

// The front end built into the program.
std::span<const kestrov::base::EmbeddedFile> KestrovWebFiles();

namespace kestrov::ui {

namespace {

using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void plainError(Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void forbidden(Response& res) {
  res.status = 403;
  res.set_content(
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>Kestrovan中心</title></head>\n<body><p>请通过 Kestrovan中心程序打开此页面。"
      "如果窗口已关闭，请重新运行程序。</p></body></html>\n",
      "text/html; charset=utf-8");
}

std::string_view contentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (base::HasSuffix(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 413: return "request entity too large";
    case 414: return "request URI too long";
    case 416: return "range not satisfiable";
    case 500: return "internal server error";
    default: return "error";
  }
}

// The value of the named cookie (the first one of that name), if any.
std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = base::TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// One thread per connection: event streams hold their connection for as long
// as the window is open, so a fixed pool would run dry.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    all.clear();  // joins
  }
  void on_idle() override {
    std::lock_guard lock(mu_);
    reapLocked();
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    threads_.remove_if([](const Worker& w) { return w.done->load(); });
  }
  std::mutex mu_;
  std::list<Worker> threads_;  // guarded by mu_
};

// The library's server with a way to close a listener that never served.
class HttpServer final : public httplib::Server {
 public:
  void CloseListener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) base::CloseSocket(static_cast<int>(s));
  }
};

// Why binding host:port fails, found by trying it (the library does not say).
std::string bindFailure(const std::string& host, int port) {
  sockaddr_storage ss{};
  size_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return "invalid address";
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return "invalid address";
    len = sizeof *a;
  }
  int fd = base::NewSocket(family, SOCK_STREAM, 0, false);
  if (fd < 0) return base::SocketErrorText(base::SocketErrorCode());
  base::SetListenerReuse(fd);
  std::string reason = "cannot listen";
  if (int rc = base::BindListen(fd, reinterpret_cast<sockaddr*>(&ss), len, 1); rc != 0) {
    reason = base::SocketErrorText(rc);
  }
  base::CloseSocket(fd);
  return reason;
}

}  // namespace


Server::Server(Options options)
    : options_(std::move(options)),
      log_(options_.logger ? options_.logger : &base::DefaultLogger()) {
  if (options_.hub) {
    hub_ = options_.hub;
  } else {
    own_hub_ = std::make_unique<Hub>();
    hub_ = own_hub_.get();
  }
  files_ = options_.files.empty() ? KestrovWebFiles() : options_.files;
}

base::Result<std::unique_ptr<Server>> Server::New(Options options) {
  std::string addr = options.addr.empty() ? "127.0.0.1:0" : options.addr;
  auto split = base::SplitHostPort(addr);
  int port = -1;
  if (split) {
    const std::string& p = split->second;
    if (p == "0") {
      port = 0;
    } else if (base::ValidPort(p)) {
      std::from_chars(p.data(), p.data() + p.size(), port);
    }
  }
  if (port < 0) {
    return base::Error::New(fmt::format("监听地址 {} 无效：{}", base::Quote(addr),
                                        split ? "端口不对" : "缺少端口"));
  }
  std::string host = split->first;
  if (host != "localhost" && !base::IsLoopbackIP(host)) {
    return base::Error::New(fmt::format(
        "出于安全考虑，界面只能监听本机回环地址（如 127.0.0.1），不能用 {}；局域网模式尚未开放",
        base::Quote(host)));
  }
  // The launch address names 127.0.0.1, so "localhost" listens there.
  std::string bind_host = host == "localhost" ? "127.0.0.1" : host;

  std::unique_ptr<Server> s(new Server(std::move(options)));
  auto http = std::make_unique<HttpServer>();
  http->new_task_queue = [] { return new ThreadPerConnection(); };
  // Address reuse for a quick restart, but no port sharing: another process
  // must not be able to listen on our port beside us.
  http->set_socket_options([](socket_t sock) { base::SetListenerReuse(static_cast<int>(sock)); });
  int bound = port == 0 ? http->bind_to_any_port(bind_host) : (http->bind_to_port(bind_host, port) ? port : -1);
  if (bound <= 0) {
    return base::Error::New(fmt::format("无法监听 {}：{}", addr, bindFailure(bind_host, port)));
  }
  s->http_ = std::move(http);
  s->port_ = std::to_string(bound);
  s->cookie_ = "kvn_" + s->port_;
  s->session_ = randomHex(32);
  s->first_ = randomHex(32);
  s->tokens_.insert(s->first_);

  httplib::Server& h = *s->http_;
  Server* self = s.get();
  h.set_read_timeout(std::chrono::seconds(10));
  h.set_keep_alive_timeout(2);
  h.set_tcp_nodelay(true);
  h.set_payload_max_length(kMaxUpload);
  h.set_pre_routing_handler(
      [self](const Request& req, Response& res) { return self->preRouting(req, res); });
  h.set_error_handler(httplib::Server::HandlerWithResponse(
      [self](const Request& req, Response& res) { return self->handleError(req, res); }));
  h.set_exception_handler([self](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    self->log_->Debug("界面请求出错", {{"错误", what}});
    plainError(res, 500, "internal error");
  });
  h.set_logger([self](const Request& req, const Response& res) {
    if (res.status >= 400) {
      self->log_->Debug("HTTP", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
    }
  });
  h.Get("/api/info", [](const Request&, Response& res) {
    writeJSON(res, 200, buildinfo::Get().ToJson());
  });
  h.Get("/api/events", [self](const Request& req, Response& res) { self->handleEvents(req, res); });
  if (s->options_.routes) s->options_.routes(*s);
  s->idle_timer_ = std::jthread([self](std::stop_token st) { self->idleTimerLoop(st); });
  return s;
}

Server::~Server() {
  idle_timer_.request_stop();
  if (idle_timer_.joinable()) idle_timer_.join();
  if (http_ && !http_->is_running()) static_cast<HttpServer*>(http_.get())->CloseListener();
}

std::string Server::baseAddress() const { return "http://127.0.0.1:" + port_ + "/"; }

std::string Server::launchAddress() const { return baseAddress() + "?token=" + first_; }

void Server::Handle(std::string_view method, const std::string& pattern, ApiHandler handler,
                    std::string publish) {
  Hub* hub = hub_;
  auto fn = [handler = std::move(handler), hub, publish](const Request& req, Response& res) {
    ApiResult r = handler(req, res);
    if (!r.ok()) {
      const base::Error& err = r.error();
      int status = 400;
      if (const auto* u = base::As<UserErrorDetail>(err)) {
        status = u->status;
      } else if (base::Is(err, inventory::ErrNotFound())) {
        status = 404;
      }
      base::OrderedJson body = base::OrderedJson::object();
      body["error"] = err.Text();
      writeJSON(res, status, body);
      return;
    }
    if (r->has_value()) writeJSON(res, 200, **r);
    if (!publish.empty()) hub->Publish(publish, nullptr);
  };
  if (method == "GET") {
    http_->Get(pattern, fn);
  } else if (method == "POST") {
    http_->Post(pattern, fn);
  } else if (method == "PUT") {
    http_->Put(pattern, fn);
  } else if (method == "DELETE") {
    http_->Delete(pattern, fn);
  } else if (method == "PATCH") {
    http_->Patch(pattern, fn);
  }
}

// --- Access control --------------------------------------------------------

HandlerResponse Server::preRouting(const Request& req, Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
                 "form-action 'self'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  if (!allowedHost(req)) {
    plainError(res, 403, "forbidden");
    return HandlerResponse::Handled;
  }
  if (req.path == "/instance/open") {
    handleInstance(req, res);
    return HandlerResponse::Handled;
  }
  if (req.path == "/" && req.has_param("token")) {
    exchangeToken(req, res);
    return HandlerResponse::Handled;
  }
  auto value = cookieValue(req, cookie_);
  if (!value || !ConstantTimeEqual(*value, session_)) {
    forbidden(res);
    return HandlerResponse::Handled;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    if (!req.has_header("Origin") ||
        req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      plainError(res, 403, "forbidden origin");
      return HandlerResponse::Handled;
    }
  }
  return HandlerResponse::Unhandled;
}

bool Server::allowedHost(const Request& req) const {
  if (req.get_header_value_count("Host") != 1) return false;
  auto split = base::SplitHostPort(req.get_header_value("Host"));
  if (!split || split->second != port_) return false;
  const std::string& host = split->first;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

void Server::exchangeToken(const Request& req, Response& res) {
  std::string token = req.get_param_value("token");
  bool matched = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      if (ConstantTimeEqual(token, *it)) {
        it = tokens_.erase(it);
        matched = true;
      } else {
        ++it;
      }
    }
  }
  if (!matched) {
    forbidden(res);
    return;
  }
  res.set_header("Set-Cookie", cookie_ + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict");
  res.set_redirect("/", 303);
}

// --- Routes ------------------------------------------------------------------

void Server::handleStatic(const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path == "/") path = "/index.html";
  const base::EmbeddedFile* f = nullptr;
  if (path.size() > 1 && path[0] == '/') f = base::FindEmbedded(files_, path.substr(1));
  if (!f) {
    plainError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.set_content(f->data.data(), f->data.size(), std::string(contentType(f->path)));
}

HandlerResponse Server::handleError(const Request& req, Response& res) {
  if (!res.body.empty()) return HandlerResponse::Unhandled;  // already answered
  if (res.status == 413) {
    base::OrderedJson body = base::OrderedJson::object();
    body["error"] = req.path == "/api/devices/import" ? "没有收到文件：上传内容超过 21 MiB"
                                                     : "请求格式不对：请求内容超过 4 MiB";
    writeJSON(res, 400, body);
    return HandlerResponse::Handled;
  }
  if (res.status == 404 && req.method != "GET" && req.method != "HEAD") {
    // Every path has a GET route (the front end): no route for this method.
    plainError(res, 405, "405 method not allowed");
  } else if (res.status == 404) {
    plainError(res, 404, "404 page not found");
  } else {
    plainError(res, res.status, fmt::format("{} {}", res.status, statusText(res.status)));
  }
  return HandlerResponse::Handled;
}

void Server::handleEvents(const Request&, Response& res) {
  auto [queue, unsubscribe] = hub_->subscribe();
  clientConnected();
  // Ends the window's registration when the response goes, however the
  // stream ended.
  struct Registration {
    Registration(Server* s, std::function<void()> u) : server(s), unsubscribe(std::move(u)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      server->clientDisconnected();
      unsubscribe();
    }
    Server* server;
    std::function<void()> unsubscribe;
  };
  auto reg = std::make_shared<Registration>(this, std::move(unsubscribe));
  std::stop_token stopping = stopping_.get_token();
  base::Duration ping = options_.ping_interval;
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream", [queue, reg, stopping, ping](size_t, httplib::DataSink& sink) {
        auto send = [&sink](std::string_view text) { return sink.write(text.data(), text.size()); };
        if (!send("event: hello\ndata: {}\n\n")) return false;
        // Wait in short slices to notice a window that went away.
        constexpr auto kSlice = std::chrono::milliseconds(500);
        auto next_ping = Clock::now() + ping;
        Event e;
        while (!stopping.stop_requested()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - Clock::now());
          auto wait = std::clamp(left, std::chrono::milliseconds(0), kSlice);
          EventQueue::Status st = queue->Next(stopping, wait, &e);
          if (st == EventQueue::Status::kClosed || st == EventQueue::Status::kStopped) break;
          if (st == EventQueue::Status::kEvent) {
            if (!send(fmt::format("event: {}\ndata: {}\n\n", e.name, e.data))) return false;
          } else if (Clock::now() >= next_ping) {
            if (!send(": ping\n\n")) return false;
            next_ping = Clock::now() + ping;
          }
          if (!sink.is_writable()) return false;
        }
        sink.done();
        return true;
      });
}

// --- Windows and idle exit ----------------------------------------------------

void Server::clientConnected() {
  std::lock_guard lock(mu_);
  ++clients_;
  waiting_busy_ = false;
  idle_deadline_.reset();
  cv_.notify_all();
}

void Server::clientDisconnected() {
  std::lock_guard lock(mu_);
  --clients_;
  if (clients_ == 0 && options_.idle_exit > base::Duration::zero()) {
    idle_deadline_ = Clock::now() + options_.idle_exit;
    cv_.notify_all();
  }
}

void Server::checkIdleLocked() {
  if (clients_ > 0) return;
  if (options_.busy && options_.busy()) {
    if (!waiting_busy_) {
      waiting_busy_ = true;
      log_->Info("界面已关闭，还有收集任务在进行，完成后自动退出；期间再次运行程序会重新打开界面");
    }
    idle_deadline_ = Clock::now() + options_.busy_recheck;
    cv_.notify_all();
    return;
  }
  fireIdleLocked();
}

void Server::fireIdleLocked() {
  if (idle_) return;
  idle_ = true;
  cv_.notify_all();
}

void Server::idleTimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!idle_deadline_) {
      cv_.wait(lock, stop, [this] { return idle_deadline_.has_value(); });
      continue;
    }
    auto deadline = *idle_deadline_;
    bool changed = cv_.wait_until(lock, stop, deadline, [this, deadline] {
      return !idle_deadline_ || *idle_deadline_ != deadline;
    });
    if (changed || stop.stop_requested()) continue;
    idle_deadline_.reset();
    checkIdleLocked();
  }
}

bool Server::shutdownIfIdle() {
  std::lock_guard lock(mu_);
  if (idle_ || stopping_.stop_requested()) return true;
  if (clients_ > 0 || (options_.busy && options_.busy())) return false;
  idle_deadline_.reset();
  fireIdleLocked();
  return true;
}

std::optional<std::string> Server::reopen() {
  std::lock_guard lock(mu_);
  // A server that is going away hands out no more windows.
  if (idle_ || stopping_.stop_requested()) return std::nullopt;
  if (clients_ == 0 && idle_deadline_) {
    idle_deadline_ = Clock::now() + options_.idle_exit;
    cv_.notify_all();
  }
  std::string token = randomHex(32);
  tokens_.insert(token);
  return baseAddress() + "?token=" + token;
}

int Server::clients() const {
  std::lock_guard lock(mu_);
  return clients_;
}

bool Server::idleFired() const {
  std::lock_guard lock(mu_);
  return idle_;
}

// --- Serving -------------------------------------------------------------------

base::Error Server::Run(const base::Context& ctx) {
  // The front end answers every GET no other route took.
  http_->Get(".*", [this](const Request& req, Response& res) { handleStatic(req, res); });

  bool ok = true;
  std::jthread serve([this, &ok] {
    bool served_ok = http_->listen_after_bind();
    std::lock_guard lock(mu_);
    ok = served_ok;
    served_ = true;
    cv_.notify_all();
  });
  std::stop_callback on_cancel(ctx.StopToken(), [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });

  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return served_ || idle_ || ctx.Done(); });
  if (served_ && !idle_ && !ctx.Done()) {
    return base::Error::New(ok ? "界面服务意外停止" : "界面服务无法接受连接");
  }
  if (idle_) {
    log_->Info("界面已关闭，程序退出");
  } else {
    log_->Info("收到退出信号");
  }
  lock.unlock();
  stopping_.request_stop();

  base::Error err;
  auto limit = Clock::now() + options_.shutdown_limit;
  lock.lock();
  while (!served_) {
    lock.unlock();
    // Stopping before the serving thread has started listening does
    // nothing, so it is repeated until serving returns.
    http_->stop();
    lock.lock();
    if (cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return served_; })) break;
    if (Clock::now() >= limit && !err) {
      err = base::Error::New("界面服务没有在限定时间内停止");
      log_->Warn("界面服务没有在限定时间内停止");
    }
  }
  lock.unlock();
  serve.join();
  return err;
}

}  // namespace kestrov::ui
