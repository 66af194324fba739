// The SSH failures other modules recognise through an error's cause tree.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrov::sshx {

// "账号或密码错误".
const base::Error& ErrBadCredentials();
// "服务器不接受密码登录".
const base::Error& ErrPasswordRefused();
// "和服务器没有共同支持的 SSH 加密算法".
const base::Error& ErrNoCommonAlgorithm();

// The server's host key differs from the pinned one.
struct HostKeyError final : base::ErrorDetail {
  std::string want;  // the pinned fingerprint
  std::string got;   // the presented one
  std::string type;  // the presented key's algorithm
};
base::Error NewHostKeyError(std::string want, std::string got, std::string type);

}  // namespace kestrov::sshx
