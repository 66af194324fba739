#include "feedback/feedback.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ids.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "platform/platform.h"

namespace kestrov::feedback {

namespace {

constexpr size_t kMaxAnswer = 4096;
constexpr size_t kMaxDetail = 200;

using update::English;

std::string Cut(std::string_view s, size_t n) { return std::string(base::TruncateRunes(s, n)); }

bool ValidID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string Site(bool english) { return std::string(english ? buildinfo::kSiteEN : buildinfo::kSiteZH); }

std::string NetworkProblem(const base::Error& err, bool english) {
  std::string site = Site(english);
  if (base::Is(err, base::ErrCanceled())) return english ? "Canceled." : "已取消。";
  const auto* net = base::As<http::NetError>(err);
  std::string reason = base::ToLowerASCII(net ? net->reason : err.Text());
  if ((net && (net->certificate || net->tls)) || reason.find("tls") != std::string::npos ||
      reason.find("x509") != std::string::npos)
    return english ? "A secure HTTPS connection could not be made (certificate or protocol problem)."
                   : "无法建立安全的 HTTPS 连接（证书或加密协议问题）。";
  if (base::Is(err, base::ErrDeadlineExceeded()) || http::IsTimeout(err))
    return english ? "The connection to " + site + " timed out." : "连接 " + site + " 超时。";
  if (net && net->resolve)
    return english ? site + " could not be found; this computer may be offline."
                   : "找不到 " + site + "，电脑可能没有连接外网。";
  if (net && net->connect)
    return english ? "Could not connect to " + site + "; this computer may be offline."
                   : "无法连接 " + site + "，电脑可能没有连接外网。";
  if (net) return english ? "Could not connect to " + site + ": " + net->reason : "无法连接 " + site + "：" + net->reason;
  return err.Text();
}

Result ReadResponse(const http::Response& response, const std::string& item_id, bool english) {
  Result r;
  r.status = response.status;
  std::string_view body = response.body;
  if (body.size() > kMaxAnswer) body = body.substr(0, kMaxAnswer);
  auto answer = base::ParseJson(body);
  bool decoded = answer.ok() && answer->is_object();
  bool ok2xx = r.status >= 200 && r.status < 300;
  if (ok2xx && decoded && base::BoolMember(*answer, "ok").value_or(false)) {
    r.sent = true;
    r.reference = Cut(base::TrimSpace(base::StringMember(*answer, "id").value_or("")), kMaxDetail);
    if (r.reference.empty()) r.reference = item_id;
    return r;
  }
  std::string detail;
  if (decoded) {
    detail = std::string(base::TrimSpace(base::StringMember(*answer, "message").value_or("")));
    if (detail.empty()) detail = std::string(base::TrimSpace(base::StringMember(*answer, "error").value_or("")));
    detail = Cut(detail, kMaxDetail);
  }
  if (r.status == 429) {
    int seconds = 0;
    std::string retry(base::TrimSpace(response.header.Get("Retry-After")));
    auto [end, ec] = std::from_chars(retry.data(), retry.data() + retry.size(), seconds);
    if (retry.empty() || ec != std::errc() || end != retry.data() + retry.size() || seconds < 1) seconds = 60;
    r.retry_after = seconds;
    int minutes = (seconds + 59) / 60;
    r.problem = english ? fmt::format("Too many submissions; please try again in {} min.", minutes)
                        : fmt::format("提交太频繁，请 {} 分钟后再试。", minutes);
  } else if (!ok2xx && !(r.status >= 400 && r.status < 500)) {
    r.problem = english ? fmt::format("The site is unavailable right now (HTTP {}).", r.status)
                        : fmt::format("网站暂时不可用（HTTP {}）。", r.status);
  } else if (!ok2xx) {
    r.problem = english ? fmt::format("The site did not accept this feedback (HTTP {}){}", r.status,
                                      detail.empty() ? "." : ": " + detail)
                        : fmt::format("网站未接受这条反馈（HTTP {}）{}", r.status, detail.empty() ? "。" : "：" + detail);
  } else {
    r.problem = english ? "The reply was not from the feedback service; a proxy or sign-in page may have intercepted it."
                        : "网站的回应不是反馈接口的格式，可能被网络代理或登录页拦截。";
  }
  return r;
}

}  // namespace

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127) continue;
    out += ch;
  }
  return out;
}

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  base::RandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

bool AllowedURL(std::string_view url) {
  auto u = http::ParseURL(base::TrimSpace(url));
  if (!u.ok() || u->hostname.empty() || !u->userinfo.empty()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  return base::EqualFoldASCII(u->hostname, "localhost") || base::IsLoopbackIP(u->hostname);
}

std::shared_ptr<http::Transport> NewClient(update::ClientOptions options) {
  return update::NewClient(std::move(options));
}

std::string DefaultEndpoint(std::string_view language) {
  return fmt::format("https://{}/api/feedback", Site(English(language)));
}

base::Error Item::Validate() {
  language = English(language) ? "en" : "zh";
  bool english = language == "en";
  auto fail = [&](std::string en, std::string zh) { return base::Error::New(english ? en : zh); };
  kind = std::string(base::TrimSpace(kind));
  if (kind.empty()) kind = "problem";
  if (kind != "problem" && kind != "suggestion") return fail("Invalid feedback type.", "反馈类型不正确。");
  message = std::string(base::TrimSpace(CleanText(message)));
  contact = std::string(base::TrimSpace(CleanText(contact)));
  if (!base::ValidUTF8(message) || !base::ValidUTF8(contact))
    return fail("Text contains invalid characters.", "内容包含无效字符。");
  size_t length = base::RuneCount(message);
  if (length == 0) return fail("Please describe the problem or suggestion.", "请填写内容。");
  if (length > kMaxMessage)
    return fail(fmt::format("Please keep it under {} characters.", kMaxMessage),
                fmt::format("内容不能超过 {} 字。", kMaxMessage));
  if (base::RuneCount(contact) > kMaxContact)
    return fail(fmt::format("The contact must be under {} characters.", kMaxContact),
                fmt::format("联系方式不能超过 {} 字。", kMaxContact));
  id = base::ToLowerASCII(base::TrimSpace(id));
  if (id.empty()) {
    id = NewUUID();
  } else if (!ValidID(id)) {
    return fail("Invalid feedback ID.", "反馈编号格式不正确。");
  }
  return {};
}

base::OrderedJson Result::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["sent"] = sent;
  if (!reference.empty()) j["reference"] = reference;
  if (!problem.empty()) j["problem"] = problem;
  if (status != 0) j["status"] = status;
  if (retry_after != 0) j["retry_after"] = retry_after;
  return j;
}

base::Result<Result> Sender::Send(const base::Context& ctx, std::string kind, std::string message,
                                  std::string contact, std::string language, std::string id) const {
  Item item{std::move(kind), std::move(message), std::move(contact), std::move(language), std::move(id)};
  if (base::Error e = item.Validate()) return e;
  bool english = item.language == "en";
  std::string url = endpoint.empty() ? DefaultEndpoint(item.language) : endpoint;
  if (!AllowedURL(url)) {
    Result r;
    r.problem = english ? "The feedback address is not HTTPS; nothing was sent." : "反馈地址不是 HTTPS，已停止发送。";
    return r;
  }
  std::string program = version ? *version : std::string(buildinfo::kVersion);
  // One line: it also goes into the User-Agent header, where a line break
  // would end the header.
  std::string system = CleanText(windows ? *windows : platform::WindowsVersion());
  std::replace_if(system.begin(), system.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
  system = Cut(base::TrimSpace(system), kMaxWindows);

  base::OrderedJson payload = base::OrderedJson::object();
  payload["app"] = "KestrovanCenter";
  payload["version"] = program;
  payload["kind"] = item.kind;
  payload["message"] = item.message;
  payload["contact"] = item.contact;
  payload["windows"] = system;
  payload["language"] = item.language;
  payload["id"] = item.id;

  http::Request req;
  req.method = "POST";
  req.url = std::string(base::TrimSpace(url));
  req.header.Set("Content-Type", "application/json; charset=utf-8");
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", fmt::format("{}/{} ({})", "KestrovanCenter", CleanText(program), system));
  req.body = base::Marshal(payload);

  std::shared_ptr<http::Transport> transport = client ? client : feedback::NewClient(client_options);
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  http::Fetched got = http::Fetch(limited, *transport, req, kMaxAnswer);
  cancel();
  if (got.error && !got.head) {
    Result r;
    r.problem = NetworkProblem(got.error, english);
    return r;
  }
  // With a head, a body that broke off is read as far as it came.
  return ReadResponse(got.response, item.id, english);
}

}  // namespace kestrov::feedback
