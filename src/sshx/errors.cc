/*
 * Makes the shared errors that callers match with base::Is, and the host-key error whose detail
 * they find with base::As. Each shared error is built on first use and stays the same object
 * afterwards.
 */
#include "sshx/errors.h"

#include <fmt/format.h>

namespace kestrov::sshx {

const base::Error& ErrBadCredentials() {
  static const base::Error e = base::Error::New("账号或密码错误");
  return e;
}

const base::Error& ErrPasswordRefused() {
  static const base::Error e = base::Error::New("服务器不接受密码登录");
  return e;
}

const base::Error& ErrNoCommonAlgorithm() {
  static const base::Error e = base::Error::New("和服务器没有共同支持的 SSH 加密算法");
  return e;
}

base::Error NewHostKeyError(std::string want, std::string got, std::string type) {
  auto d = std::make_shared<HostKeyError>();
  d->want = std::move(want);
  d->got = std::move(got);
  d->type = std::move(type);
  // Formats from d, because the parameters have been moved from.
  std::string text = fmt::format("服务器的主机密钥和上次记录的不一致（记录的是 {}，这次是 {} {}）",
                                 d->want, d->type, d->got);
  return base::Error::WithDetail(std::move(text), d);
}

}  // namespace kestrov::sshx
