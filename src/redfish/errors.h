// The error model shared by every collection path: typed errors, sentinels
// and the classification into kinds with a title and an advice text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrov::redfish {

// A device answered with an HTTP error status.
struct HTTPError final : base::ErrorDetail {
  std::string method;
  std::string path;
  int status_code = 0;
  std::string message_id;
  std::string message;
};
// "%s %s 返回 %d %s[：message][（id）]". The body, when it is a Redfish error
// object, supplies message and id.
base::Error NewHTTPError(std::string method, std::string path, int status, std::string_view body);

enum class Kind : int {
  kUnknown = 0,
  kNetwork,
  kAuth,
  kPermission,
  kUnsupported,
  kBusy,
  kTimeout,
  kTaskFailed,
  kCanceled,
  kConfirm,
  kHostKey,
};
// The title ("认证失败"); empty outside the table.
std::string_view KindString(Kind k);
// The advice; empty outside the table.
std::string_view KindHint(Kind k);

// An error with a kind and advice chosen by the code that raised it.
struct HintError final : base::ErrorDetail {
  Kind kind = Kind::kUnknown;
  std::string hint;
};
// Wraps err (same text) with a kind and advice.
base::Error WithHint(const base::Error& err, Kind kind, std::string hint);
// The advice of the first HintError in the tree, or "".
std::string HintOf(const base::Error& err);

// A device-side task ended badly.
struct TaskError final : base::ErrorDetail {
  std::string uri;
  std::string state;
  std::string status;
  std::vector<std::string> messages;
};
base::Error NewTaskError(std::string uri, std::string state, std::string status,
                         std::vector<std::string> messages);

// "等待设备超时", "设备不支持此操作", "账号权限不足".
const base::Error& ErrTimeout();
const base::Error& ErrNotSupported();
const base::Error& ErrPermission();

Kind KindOf(const base::Error& err);
// HintOf(err), or the advice of KindOf(err).
std::string Advice(const base::Error& err);

}  // namespace kestrov::redfish
