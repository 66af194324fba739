/*
 * Sorts failures from Redfish, HTTP and SSH into one Kind, each with a title and advice for the
 * user. NewHTTPError, NewTaskError and WithHint attach a typed detail to an error, and KindOf
 * later reads these details and the shared sentinel errors to pick the kind. Advice prefers a hint
 * attached to the error and otherwise uses the table text for its kind.
 */
#include "redfish/errors.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "http/http.h"
#include "redfish/resource.h"
#include "sshx/errors.h"

namespace kestrov::redfish {

namespace {

struct KindRow {
  std::string_view title;
  std::string_view advice;
};

// Indexed by the numeric value of Kind, so the rows must stay in the order of the enum and a new
// kind needs its row at the matching place.
constexpr KindRow kKinds[] = {
    {"未知错误", "导出诊断记录发给开发者。"},
    {"网络不可达", "检查管理口 IP、网线和防火墙，确认本机能访问设备的 HTTPS 端口。"},
    {"认证失败", "检查账号和密码。为避免账号被锁定，工具不会自动重试。"},
    {"权限不足", "换用管理员权限的账号。"},
    {"接口不支持", "该设备或固件版本不支持此操作，可尝试升级 BMC 固件，或导出诊断记录发给开发者。"},
    {"设备忙", "设备正在执行其他任务，稍后再试。"},
    {"超时", "设备生成日志较慢，可调大超时时间后重试。"},
    {"设备端任务失败", "查看设备返回的信息；如反复失败，导出诊断记录发给开发者。"},
    {"已取消", "设备端可能仍在生成，稍后可再次收集。"},
    {"需要确认", "按提示确认后重试。"},
    {"主机密钥不符",
     "服务器的 SSH 主机密钥和上次记录的不一样：可能重装过系统，也可能有人冒充这台服务器。确认无误后在设备里清除记录的主机密钥再试。"},
};

const KindRow* Row(Kind k) {
  auto i = static_cast<size_t>(k);
  // A value outside the table gives nullptr, which KindString and KindHint turn into an empty
  // string.
  return i < std::size(kKinds) ? &kKinds[i] : nullptr;
}

// A HintError with a non-zero kind anywhere in the tree.
const HintError* FindHint(const base::Error& err, bool need_kind) {
  if (!err) return nullptr;
  if (const auto* h = dynamic_cast<const HintError*>(err.Detail())) {
    // When a kind is needed, a hint of kUnknown is passed over and the search goes on in its
    // causes.
    if (!need_kind || h->kind != Kind::kUnknown) return h;
  }
  // Causes are searched depth first after the error itself, so an outer hint wins over one further
  // in.
  for (const auto& c : err.Causes()) {
    if (const HintError* h = FindHint(c, need_kind)) return h;
  }
  return nullptr;
}

}  // namespace

std::string_view KindString(Kind k) {
  const KindRow* r = Row(k);
  return r ? r->title : "";
}

std::string_view KindHint(Kind k) {
  const KindRow* r = Row(k);
  return r ? r->advice : "";
}

// The body only adds detail: if it is not JSON or has no "error" object, the text ends after the
// status, as in "GET /x 返回 503 Service Unavailable".
base::Error NewHTTPError(std::string method, std::string path, int status, std::string_view body) {
  auto d = std::make_shared<HTTPError>();
  d->method = std::move(method);
  d->path = std::move(path);
  d->status_code = status;
  if (auto j = base::ParseJson(body); j.ok()) {
    if (const base::Json* e = base::ObjectMember(*j, "error")) {
      d->message = base::StringOr(*e, "message");
      d->message_id = base::StringOr(*e, "code");
      if (const base::Json* info = base::Member(*e, "@Message.ExtendedInfo")) {
        std::vector<Message> list = DecodeMessages(*info);
        // The first entry replaces message and code together, even if one of them is empty, so
        // both come from the same message.
        if (!list.empty() && (!list[0].message.empty() || !list[0].message_id.empty())) {
          d->message = list[0].message;
          d->message_id = list[0].message_id;
        }
      }
    }
  }
  std::string text = fmt::format("{} {} 返回 {} {}", d->method, d->path, status, http::StatusText(status));
  if (!d->message.empty()) text += "：" + d->message;
  if (!d->message_id.empty()) text += "（" + d->message_id + "）";
  return base::Error::WithDetail(std::move(text), d);
}

// The text stays that of err, which becomes the cause, so its details can still be found. With
// kUnknown only the hint is added and KindOf classifies by the cause.
base::Error WithHint(const base::Error& err, Kind kind, std::string hint) {
  auto d = std::make_shared<HintError>();
  d->kind = kind;
  d->hint = std::move(hint);
  return base::Error::WithDetail(err.Text(), d, {err});
}

std::string HintOf(const base::Error& err) {
  const HintError* h = FindHint(err, false);
  return h ? h->hint : "";
}

// Messages are joined with "；" after the state. The status is kept in the detail but does not
// appear in the text.
base::Error NewTaskError(std::string uri, std::string state, std::string status,
                         std::vector<std::string> messages) {
  auto d = std::make_shared<TaskError>();
  d->uri = std::move(uri);
  d->state = std::move(state);
  d->status = std::move(status);
  d->messages = std::move(messages);
  std::string text = fmt::format("设备端任务 {} 以 {} 状态结束", d->uri, d->state);
  if (!d->messages.empty()) {
    text += "：";
    for (size_t i = 0; i < d->messages.size(); ++i) {
      if (i > 0) text += "；";
      text += d->messages[i];
    }
  }
  return base::Error::WithDetail(std::move(text), d);
}

// A function-local static is built once, on first use, so callers share one object to compare
// against.
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("等待设备超时");
  return e;
}

const base::Error& ErrNotSupported() {
  static const base::Error e = base::Error::New("设备不支持此操作");
  return e;
}

const base::Error& ErrPermission() {
  static const base::Error e = base::Error::New("账号权限不足");
  return e;
}

// The first match decides, so the order is part of the result: an explicit kind from WithHint
// beats everything, and sentinels come before the HTTP status.
Kind KindOf(const base::Error& err) {
  if (!err) return Kind::kUnknown;
  if (const HintError* h = FindHint(err, true)) return h->kind;
  if (base::Is(err, ErrTimeout()) || base::Is(err, base::ErrDeadlineExceeded())) return Kind::kTimeout;
  if (base::Is(err, base::ErrCanceled())) return Kind::kCanceled;
  if (base::Is(err, ErrNotSupported())) return Kind::kUnsupported;
  if (base::Is(err, ErrPermission())) return Kind::kPermission;
  if (base::As<TaskError>(err)) return Kind::kTaskFailed;
  if (base::Is(err, sshx::ErrBadCredentials())) return Kind::kAuth;
  if (base::As<sshx::HostKeyError>(err)) return Kind::kHostKey;
  if (base::Is(err, sshx::ErrPasswordRefused()) || base::Is(err, sshx::ErrNoCommonAlgorithm()))
    return Kind::kUnsupported;
  if (const HTTPError* h = base::As<HTTPError>(err)) {
    // Statuses not listed, such as 500 or 502, end as kUnknown.
    switch (h->status_code) {
      case 401: return Kind::kAuth;
      case 403: return Kind::kPermission;
      case 404: case 405: case 501: return Kind::kUnsupported;
      case 409: case 429: case 503: return Kind::kBusy;
      case 504: return Kind::kTimeout;
      default: return Kind::kUnknown;
    }
  }
  if (const http::NetError* n = base::As<http::NetError>(err)) {
    return n->timeout ? Kind::kTimeout : Kind::kNetwork;
  }
  return Kind::kUnknown;
}

std::string Advice(const base::Error& err) {
  std::string hint = HintOf(err);
  if (!hint.empty()) return hint;
  return std::string(KindHint(KindOf(err)));
}

}  // namespace kestrov::redfish
