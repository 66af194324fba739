#include "ui/route.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/ids.h"

namespace kestrov::ui {

using httplib::Request;
using httplib::Response;

base::Error UserError(int status, std::string message) {
  return base::Error::WithDetail(std::move(message), std::make_shared<UserErrorDetail>(status));
}

void writeJSON(Response& res, int status, const base::OrderedJson& value) {
  res.status = status;
  res.set_content(base::Marshal(value) + "\n", "application/json; charset=utf-8");
}

base::Result<base::Json> decode(const Request& req) {
  if (req.body.size() > kMaxBody) return UserError(400, "请求格式不对：请求内容超过 4 MiB");
  auto parsed = base::ParseJson(req.body);
  if (!parsed.ok()) return UserError(400, fmt::format("请求格式不对：{}", parsed.error().Text()));
  return std::move(*parsed);
}

std::string randomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  base::RandomBytes(buf);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kestrov::ui
