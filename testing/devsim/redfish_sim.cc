#include "testing/devsim/redfish_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"

namespace kestrov::devsim {

namespace {
std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string RedfishSim::ErrorBody(const std::string& code, const std::string& message) {
  base::OrderedJson j;
  j["error"]["code"] = code;
  j["error"]["message"] = message;
  j["error"]["@Message.ExtendedInfo"] = base::OrderedJson::array();
  return base::Marshal(j);
}

base::Result<std::unique_ptr<RedfishSim>> RedfishSim::Start(RedfishOptions options) {
  if (!options.mockup_dir.empty()) {
    // A missing sample tree would answer 404 everywhere and look like a broken BMC.
    struct stat st {};
    std::string root = options.mockup_dir + "/index.json";
    if (::stat(root.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return base::Error::New(fmt::format("样例服务的数据不在：{}", root));
  }
  std::unique_ptr<RedfishSim> sim(new RedfishSim());
  sim->options_ = std::move(options);
  auto server = HttpsServer::Start(
      [p = sim.get()](const HttpRequest& r) {
        p->in_flight_.Up();
        if (p->options_.latency.count() > 0) std::this_thread::sleep_for(p->options_.latency);
        HttpReply reply = p->Handle(r);
        p->in_flight_.Down();
        return reply;
      },
      sim->options_.server);
  if (!server.ok()) return server.error();
  sim->server_ = std::move(*server);
  return sim;
}

void RedfishSim::Script(const std::string& method, const std::string& path, std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  auto& q = scripts_[Key(method, path)];
  for (auto& r : replies) q.push_back(std::move(r));
}

void RedfishSim::Route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[Key(method, path)] = std::move(handler);
}

void RedfishSim::RoutePrefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard lock(mu_);
  prefix_routes_.emplace_back(Key(method, prefix), std::move(handler));
}

void RedfishSim::SetJSON(const std::string& path, std::string json) {
  std::lock_guard lock(mu_);
  docs_[Trimmed(path)] = std::move(json);
}

void RedfishSim::ServeFile(const std::string& method, const std::string& path, std::string file,
                           FileOptions options) {
  Route(method, path, [file, options](const HttpRequest&) {
    HttpReply r;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return HttpReply::Json(404, ErrorBody("Base.1.8.ResourceMissingAtURI", "no file"));
    auto size = static_cast<size_t>(st.st_size);
    r.header.Set("Content-Type", options.content_type);
    r.declared_length = size + options.short_by;
    r.stall_forever = options.stall;
    size_t send = size;
    r.stream = [file, send](const std::function<bool(std::string_view)>& write) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::vector<char> buf(1 << 18);
      size_t left = send;
      while (left > 0) {
        ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), left));
        if (n <= 0 || !write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
        left -= static_cast<size_t>(n);
      }
      ::close(fd);
    };
    return r;
  });
}

bool RedfishSim::Authorized(const HttpRequest& req) const {
  std::lock_guard lock(mu_);
  return !options_.require_auth || sessions_.contains(req.header.Get("X-Auth-Token"));
}

std::vector<RedfishSim::Seen> RedfishSim::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int RedfishSim::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : seen_) {
    if (s.method == method && s.target == path) ++n;
  }
  return n;
}

int RedfishSim::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int RedfishSim::logouts() const {
  std::lock_guard lock(mu_);
  return logouts_;
}

int RedfishSim::active_sessions() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

HttpReply RedfishSim::Handle(const HttpRequest& req) {
  Handler route;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, req.header, req.body});
    auto s = scripts_.find(Key(req.method, req.target));
    if (s == scripts_.end()) s = scripts_.find(Key(req.method, req.path));
    if (s != scripts_.end() && !s->second.empty()) {
      HttpReply r = std::move(s->second.front());
      s->second.pop_front();
      return r;
    }
    auto r = routes_.find(Key(req.method, req.path));
    if (r != routes_.end()) {
      route = r->second;
    } else {
      for (const auto& [prefix, h] : prefix_routes_) {
        if (Key(req.method, req.path).starts_with(prefix)) route = h;
      }
    }
  }
  if (route) return route(req);

  const std::string path = Trimmed(req.path);
  const std::string sessions = "/redfish/v1/SessionService/Sessions";
  if (req.method == "POST" && path == sessions) {
    auto body = base::ParseJson(req.body);
    std::string user = body.ok() ? base::StringOr(*body, "UserName") : "";
    std::string password = body.ok() ? base::StringOr(*body, "Password") : "";
    std::lock_guard lock(mu_);
    ++logins_;
    if (user != options_.user || password != options_.password)
      return HttpReply::Json(401, ErrorBody("Base.1.8.GeneralError", "Invalid username or password"));
    std::string token = base::RandomHex(16);
    std::string id = std::to_string(next_session_++);
    std::string session_path = sessions + "/" + id;
    sessions_[token] = session_path;
    if (options_.gauge) options_.gauge->Up();
    HttpReply r = HttpReply::Json(201, fmt::format(R"({{"@odata.id":"{}","Id":"{}","UserName":"{}"}})",
                                                   session_path, id, user));
    if (options_.send_token) r.header.Set("X-Auth-Token", token);
    if (options_.send_location) r.header.Set("Location", session_path);
    r.stall_before_head = options_.login_delay;
    return r;
  }

  std::string token = req.header.Get("X-Auth-Token");
  bool root = path == "/redfish/v1" || path == "/redfish";
  {
    std::lock_guard lock(mu_);
    bool authed = sessions_.contains(token);
    if (req.method == "DELETE" && path.starts_with(sessions + "/")) {
      if (!authed) return HttpReply::Json(401, ErrorBody("Base.1.8.NoValidSession", "No valid session"));
      if (sessions_[token] != path) return HttpReply::Json(404, ErrorBody("Base.1.8.ResourceMissingAtURI", "no such session"));
      sessions_.erase(token);
      ++logouts_;
      if (options_.gauge) options_.gauge->Down();
      HttpReply r;
      r.status = 204;
      return r;
    }
    if (options_.require_auth && !root && !authed)
      return HttpReply::Json(401, ErrorBody("Base.1.8.NoValidSession", "No valid session"));
    if (req.method == "GET") {
      if (auto d = docs_.find(path); d != docs_.end()) return HttpReply::Json(200, d->second);
    }
  }
  if (req.method == "GET" && !options_.mockup_dir.empty() && path.starts_with("/redfish/v1")) {
    std::string rel = path.substr(std::string("/redfish/v1").size());
    if (rel.find("..") == std::string::npos) {
      auto doc = base::ReadFile(options_.mockup_dir + rel + "/index.json");
      if (doc.ok()) return HttpReply::Json(200, *doc);
    }
  }
  return HttpReply::Json(404, ErrorBody("Base.1.8.ResourceMissingAtURI", "The resource was not found"));
}

}  // namespace kestrov::devsim
