#include "collect/inspur/inspur.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "http/http.h"
#include "redfish/client.h"
#include "redfish/errors.h"

namespace kestrov::inspur {

namespace {

using collect::Stage;
using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kMaxErrorBody = 64 << 10;
constexpr auto kProgressEvery = 5s;
constexpr auto kCheckEvery = 15s;
constexpr auto kGenerationLimit = 20min;
constexpr int kFailuresTolerated = 3;
constexpr auto kFixedWait = 300s;
constexpr auto kFixedWaitStep = 30s;
constexpr const char* kProgress = "/api/logs/onekeylog/progress";
constexpr const char* kLogType = "inspur.bmc.onekeylog";

// The session cookie of the web API, kept in memory for one collection.
class CookieJar final : public http::Transport {
 public:
  explicit CookieJar(std::shared_ptr<http::Transport> next) : next_(std::move(next)) {}
  base::Error RoundTrip(const base::Context& ctx, const http::Request& req, http::ResponseHandler& h) override {
    http::Request r = req;
    {
      std::lock_guard lock(mu_);
      std::vector<std::string> pairs;
      for (const auto& [name, value] : cookies_) pairs.push_back(name + "=" + value);
      if (!pairs.empty()) r.header.Set("Cookie", base::Join(pairs, "; "));
    }
    http::ResponseHandler wrapped;
    wrapped.on_head = [this, &h](const http::ResponseHead& head) -> base::Error {
      {
        std::lock_guard lock(mu_);
        for (const std::string& line : head.header.Values("Set-Cookie")) {
          std::string_view pair = std::string_view(line).substr(0, line.find(';'));
          size_t eq = pair.find('=');
          if (eq == std::string_view::npos || eq == 0) continue;
          std::string name(base::TrimSpace(pair.substr(0, eq)));
          std::string value(base::TrimSpace(pair.substr(eq + 1)));
          if (value.empty() || base::ToLowerASCII(line).find("max-age=0") != std::string::npos) {
            cookies_.erase(name);
          } else {
            cookies_[name] = value;
          }
        }
      }
      return h.on_head ? h.on_head(head) : base::Error();
    };
    wrapped.on_body = h.on_body;
    return next_->RoundTrip(ctx, r, wrapped);
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::mutex mu_;
  std::map<std::string, std::string> cookies_;  // guarded by mu_
};

// An error status with the BMC's own message ("error", else "msg").
base::Error statusError(const std::string& method, const std::string& path, int status, std::string_view body) {
  auto d = std::make_shared<redfish::HTTPError>();
  d->method = method;
  d->path = path;
  d->status_code = status;
  if (auto j = base::ParseJson(body.substr(0, kMaxErrorBody)); j.ok() && j->is_object()) {
    d->message = base::StringOr(*j, "error");
    if (d->message.empty()) d->message = base::StringOr(*j, "msg");
  }
  std::string text = fmt::format("{} {} 返回 {} {}", method, path, status, http::StatusText(status));
  if (!d->message.empty()) text += "：" + d->message;
  return base::Error::WithDetail(std::move(text), d);
}

struct Progress {
  int rate = -1;
  int status = 0;
};

class Web {
 public:
  Web(std::string base, std::shared_ptr<http::Transport> hc, std::string user_agent)
      : base_(std::move(base)), hc_(std::make_shared<CookieJar>(std::move(hc))), ua_(std::move(user_agent)) {}

  http::Request request(const std::string& method, const std::string& path, const std::string& content_type,
                        std::optional<std::string> body) const {
    http::Request r;
    r.method = method;
    r.url = base_ + onlyPath(path);
    r.header.Set("User-Agent", ua_);
    r.header.Set("Accept", "application/json, */*");
    if (!content_type.empty()) r.header.Set("Content-Type", content_type);
    if (!csrf_.empty()) r.header.Set("X-CSRFToken", csrf_);
    r.body = std::move(body);
    return r;
  }

  // One request and its answer (at most 1 MiB), the status checked.
  base::Result<std::string> send(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const std::string& content_type, std::optional<std::string> body) {
    http::Fetched f = http::Fetch(ctx, *hc_, request(method, path, content_type, std::move(body)), kMaxAnswer);
    if (f.error && !f.head) return f.error;
    if (f.response.status >= 400) return statusError(method, onlyPath(path), f.response.status, f.response.body);
    if (f.error) return base::Errorf("读取 {} {} 的响应：{}", method, onlyPath(path), f.error);
    if (f.too_long)
      return base::Errorf("读取 {} {} 的响应：{}", method, onlyPath(path), base::Error::New("响应超过 1 MiB"));
    return std::move(f.response.body);
  }

  base::Error call(const base::Context& ctx, const std::string& method, const std::string& path,
                   const base::OrderedJson* body, base::Json* target) {
    std::optional<std::string> text;
    if (body) text = base::Marshal(*body);
    auto answer = send(ctx, method, path, body ? "application/json" : "", text);
    if (!answer.ok()) return answer.error();
    if (target) {
      auto j = base::ParseJson(*answer);
      if (!j.ok()) return base::Errorf("解析 {} 的响应：{}", onlyPath(path), j.error());
      *target = std::move(*j);
    }
    return {};
  }

  base::Error login(const base::Context& ctx, const std::string& user, const std::string& password) {
    std::string form = "username=" + formEscape(user) + "&password=" + formEscape(password);
    auto answer = send(ctx, "POST", "/api/session", "application/x-www-form-urlencoded", form);
    if (!answer.ok()) return answer.error();
    auto j = base::ParseJson(*answer);
    std::string token = j.ok() && j->is_object() ? base::StringOr(*j, "CSRFToken") : "";
    if (token.empty()) return base::Error::New("设备接受了登录，但没有返回 CSRFToken");
    csrf_ = token;
    return {};
  }

  base::Error logout(const base::Context& ctx) {
    if (csrf_.empty()) return {};
    auto [lctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 15s);
    http::Fetched f = http::Fetch(lctx, *hc_, request("DELETE", "/api/session", "", std::nullopt), kMaxErrorBody);
    cancel();
    csrf_.clear();
    if (f.error && !f.head) return base::Wrap(f.error, "退出会话：");
    int s = f.response.status;
    if (s >= 300 && s != 401 && s != 404) return statusError("DELETE", "/api/session", s, f.response.body);
    return {};
  }

  base::Error download(const base::Context& ctx, const std::string& path, base::Writer& w) {
    const std::string p = onlyPath(path);
    int status = 0;
    int64_t declared = -1, got = 0;
    std::string error_body;
    base::Error write_err;
    http::ResponseHandler h;
    h.on_head = [&](const http::ResponseHead& head) -> base::Error {
      status = head.status;
      if (auto cl = head.header.Get("Content-Length"); !cl.empty()) {
        try {
          declared = std::stoll(cl);
        } catch (...) {
          declared = -1;
        }
      }
      return {};
    };
    h.on_body = [&](std::string_view chunk) -> base::Error {
      if (status != 200) {
        if (error_body.size() < kMaxErrorBody) error_body.append(chunk.substr(0, kMaxErrorBody - error_body.size()));
        return {};
      }
      if (base::Error e = w.Write(chunk)) {
        write_err = e;
        return e;
      }
      got += static_cast<int64_t>(chunk.size());
      return {};
    };
    base::Error e = hc_->RoundTrip(ctx, request("GET", path, "", std::nullopt), h);
    if (status != 0 && status != 200) {
      if (status >= 400) return statusError("GET", p, status, error_body);
      return {};  // nothing copied; Save reports the empty file
    }
    if (e) return base::Errorf("下载 {} 中断（已收到 {} 字节）：{}", p, got, write_err ? write_err : e);
    if (declared >= 0 && got != declared)
      return base::Error::New(fmt::format("下载 {} 不完整：收到 {} 字节，设备声明 {} 字节", p, got, declared));
    return {};
  }

 private:
  static std::string formEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  std::string base_;
  std::shared_ptr<CookieJar> hc_;
  std::string ua_;
  std::string csrf_;
};

Progress readProgress(const base::Json& j) {
  Progress p;
  p.rate = static_cast<int>(base::IntMember(j, "rate").value_or(-1));
  p.status = static_cast<int>(base::IntMember(j, "status").value_or(0));
  return p;
}

class Collection {
 public:
  Collection(const base::Context& ctx, collect::Job& job, Web& web) : ctx_(ctx), job_(job), web_(web) {}

  base::Result<collect::Result> Run() {
    base::Json pj;
    base::Error e = web_.call(ctx_, "GET", kProgress, nullptr, &pj);
    if (!e) return m6(readProgress(pj));
    if (redfish::KindOf(e) == redfish::Kind::kUnsupported) return m5();
    return base::Wrap(e, "查询一键日志进度：");
  }

 private:
  // A wait that ended: the limit, or the caller's own end.
  base::Error waitErr(const base::Context& wctx, const base::Error& err) const {
    if (wctx.Done() && !ctx_.Done())
      return base::Errorf("一键日志超过 {} 仍未生成：{}", base::FormatDuration(kGenerationLimit), redfish::ErrTimeout());
    return err;
  }

  base::Result<collect::Result> m6(Progress last) {
    if (last.status != 254 || last.rate == 100) {
      job_.Report(Stage::kTrigger, -1, "触发一键日志");
      base::OrderedJson empty = base::OrderedJson::object();
      if (base::Error e = web_.call(ctx_, "POST", "/api/logs/onekeylog/trigger", &empty, nullptr))
        return base::Wrap(e, "触发一键日志：");
      last = {.rate = -1, .status = 0};
    } else {
      job_.Report(Stage::kGenerating, last.rate, "设备上已有一键日志正在生成，等它完成后直接下载");
    }
    // Wait for completion.
    auto [wctx, cancel] = base::WithTimeout(ctx_, kGenerationLimit, redfish::ErrTimeout());
    bool seen_running = last.rate >= 0;
    int failures = 0;
    for (int poll = 1;; ++poll) {
      if (base::Error e = job_.Wait(wctx, kProgressEvery)) {
        cancel();
        return waitErr(wctx, e);
      }
      base::Json pj;
      base::Error e = web_.call(wctx, "GET", kProgress, nullptr, &pj);
      if (e) {
        if (wctx.Done()) {
          cancel();
          return waitErr(wctx, e);
        }
        redfish::Kind k = redfish::KindOf(e);
        if (k == redfish::Kind::kAuth || k == redfish::Kind::kPermission || k == redfish::Kind::kUnsupported) {
          cancel();
          return base::Wrap(e, "查询一键日志进度：");
        }
        if (++failures > kFailuresTolerated) {
          cancel();
          return base::Errorf("查询一键日志进度连续失败 {} 次：{}", failures, e);
        }
        continue;
      }
      failures = 0;
      Progress p = readProgress(pj);
      bool running = p.status == 254 || p.rate < 100;
      if (!running && (seen_running || poll >= 3)) break;
      if (p.rate != last.rate || p.status != last.status) {
        job_.Report(Stage::kGenerating, std::max(p.rate, -1), "设备正在生成一键日志");
        last = p;
      }
      if (running) seen_running = true;
    }
    cancel();
    if (base::Error e = job_.Wait(ctx_, 3s)) return e;
    return save("/api/logs/onekeylog/logfile", "onekeylog.tar.gz");
  }

  base::Result<collect::Result> m5() {
    std::string model;
    for (char c : job_.device.model)
      if (c != ' ') model.push_back(c);
    bool listed = false;
    for (std::string_view m : {"NF5280M5", "SA5212M5", "NS3160A6"}) listed |= base::EqualFoldASCII(model, m);
    if (listed && firmwareAtLeast434(job_.device.controller.firmware)) return m5Check();
    job_.Report(Stage::kTrigger, -1, "触发一键日志");
    base::Error e = web_.call(ctx_, "GET", "/api/logs/onekeylog", nullptr, nullptr);
    if (e) {
      if (listed && redfish::KindOf(e) == redfish::Kind::kUnsupported) return m5Check();
      return base::Wrap(e, "触发一键日志：");
    }
    std::string file = "/tmp/onekeylog.tar";
    if (listed) {
      if (base::Error x = web_.call(ctx_, "POST", "/api/logs/exportonekeylog", nullptr, nullptr))
        return base::Wrap(x, "导出一键日志：");
      file = "/api/logs/getonekeylog";
    }
    if (base::Error w = fixedWait()) return w;
    return save(file, "onekeylog.tar");
  }

  base::Error fixedWait() {
    for (auto remaining = std::chrono::duration_cast<std::chrono::seconds>(kFixedWait); remaining.count() > 0;
         remaining -= kFixedWaitStep) {
      long minutes = (remaining.count() + 59) / 60;
      job_.Report(Stage::kGenerating, -1,
                  fmt::format("这一代设备不报告进度，按官方工具的做法等待，剩余约 {} 分钟", minutes));
      if (base::Error e = job_.Wait(ctx_, kFixedWaitStep)) return e;
    }
    return {};
  }

  base::Result<collect::Result> m5Check() {
    job_.Report(Stage::kTrigger, -1, "触发一键日志");
    if (base::Error e = web_.call(ctx_, "POST", "/api/triggeronekeylog", nullptr, nullptr))
      return base::Wrap(e, "触发一键日志：");
    job_.Report(Stage::kGenerating, -1, "设备正在生成一键日志");
    auto [wctx, cancel] = base::WithTimeout(ctx_, kGenerationLimit, redfish::ErrTimeout());
    int failures = 0;
    std::string file;
    for (;;) {
      if (base::Error e = job_.Wait(wctx, kCheckEvery)) {
        cancel();
        return waitErr(wctx, e);
      }
      base::Json cj;
      base::Error e = web_.call(wctx, "POST", "/api/checkonekeylogexist", nullptr, &cj);
      if (e) {
        if (wctx.Done()) {
          cancel();
          return waitErr(wctx, e);
        }
        if (++failures > kFailuresTolerated) {
          cancel();
          return base::Errorf("检查一键日志连续失败 {} 次：{}", failures, e);
        }
        continue;
      }
      failures = 0;
      int64_t flag = base::IntMember(cj, "FileExistFlag").value_or(-1);
      std::string name = base::StringOr(cj, "FileName");
      if (flag == 1 && !name.empty()) {
        file = name;
        break;
      }
      if (flag == 0 && name.empty()) continue;
      cancel();
      return base::Error::New(
          fmt::format("设备报告一键日志状态异常（FileExistFlag={}，FileName={}）", flag, base::Quote(name)));
    }
    cancel();
    std::string p = onlyPath(file);
    std::string_view trimmed = std::string_view(p).substr(0, p.find('?'));
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return save(file, std::string(trimmed.substr(trimmed.rfind('/') + 1)));
  }

  base::Result<collect::Result> save(const std::string& path, const std::string& name) {
    job_.Report(Stage::kDownload, -1, "下载 " + onlyPath(path));
    auto write = [&](base::Writer& w) -> base::Error {
      if (base::Error e = web_.download(ctx_, path, w)) return base::Wrap(e, "下载一键日志：");
      return {};
    };
    return job_.Save({.type = kLogType, .method = "bmc-web-api"}, name, write);
  }

  base::Context ctx_;
  collect::Job& job_;
  Web& web_;
};

class Driver final : public collect::Driver {
 public:
  std::string Name() const override { return "inspur-bmc"; }

  base::Result<collect::Result> Collect(const base::Context& ctx, collect::Job& job) override {
    if (job.redfish && job.redfish->LoggedIn()) (void)job.redfish->Logout(ctx);
    if (job.device.vendor.empty()) job.device.vendor = "Inspur";
    if (job.device.controller.type.empty()) job.device.controller.type = "BMC";
    std::string base = job.base_url;
    while (base.ends_with('/')) base.pop_back();
    if (base.empty()) return base::Error::New("缺少设备地址");
    Web web(base, job.http_client ? job.http_client : redfish::NewHTTPClient({}), job.user_agent);
    job.Report(Stage::kProbe, -1, "登录 BMC 网页接口");
    if (base::Error e = web.login(ctx, job.user, job.password)) return base::Wrap(e, "登录 BMC 网页接口：");
    Collection c(ctx, job, web);
    auto result = c.Run();
    (void)web.logout(ctx);
    return result;
  }
};

}  // namespace

std::shared_ptr<collect::Driver> NewDriver() { return std::make_shared<Driver>(); }

bool firmwareAtLeast434(std::string_view firmware) {
  static const RE2 kVersion(R"((\d+)\.(\d+))");
  int major = 0, minor = 0;
  re2::StringPiece input(firmware.data(), firmware.size());
  if (!RE2::FindAndConsume(&input, kVersion, &major, &minor)) return false;
  return major > 4 || (major == 4 && minor >= 34);
}

std::string onlyPath(std::string_view path) {
  std::string_view p = path;
  if (p.find("://") != std::string_view::npos) {
    auto u = http::ParseURL(p);
    if (u.ok()) {
      std::string_view rest = u->path;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      std::string out = "/" + std::string(rest);
      if (u->has_query) out += "?" + u->query;
      return out;
    }
  }
  while (p.starts_with('/')) p.remove_prefix(1);
  return "/" + std::string(p);
}

}  // namespace kestrov::inspur
