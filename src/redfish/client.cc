/*
 * Talks to one BMC over HTTP: it turns a typed address into a base URL, sends requests to paths
 * below it and keeps the login session. Requests go through send, which adds the headers and the
 * size cap and reports failures of the exchange, while its callers turn a bad status into an
 * error. Links are first cut to path and query by pathOf, so one that names another host still
 * goes to the configured device. The token, session path and service root are shared under mu_,
 * which is held to copy or store them and released before a request.
 */
#include "redfish/client.h"

#include <fmt/format.h>

#include "base/io.h"
#include "base/text.h"
#include "http/curl_transport.h"
#include "base/netaddr.h"

namespace kestrov::redfish {

// The pin is reduced to lower case without colons, so "AB:0C" becomes "ab0c"; an empty pin stays
// empty.
std::shared_ptr<http::Transport> NewHTTPClient(TransportOptions options) {
  http::CurlOptions o;
  for (char c : options.pinned_sha256) {
    if (c == ':') continue;
    o.pinned_sha256 += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  o.legacy = options.legacy;
  // Room for the few requests a walk keeps in flight to one BMC, so that
  // each keeps its connection instead of a new handshake per request.
  o.max_idle = 4;
  o.on_certificate = std::move(options.on_certificate);
  return http::NewCurlTransport(std::move(o));
}

// A missing header has to stay "", because pathOf would make "/" of it and Login would no longer
// look for the session in the body.
std::string Response::Location() const {
  std::string loc = header.Get("Location");
  return loc.empty() ? "" : pathOf(loc);
}

base::Result<base::Json> Response::Decode() const { return base::ParseJson(body); }

// An absolute link goes through the URL parser and anything else is cut by hand: "a/b?x=1#y" gives
// "/a/b?x=1".
std::string pathOf(std::string_view link) {
  std::string path, query;
  bool has_query = false;
  if (link.find("://") != std::string_view::npos) {
    auto u = http::ParseURL(link);
    if (!u.ok()) return std::string(link);
    path = u->path;
    query = u->query;
    has_query = u->has_query;
  } else {
    // The fragment goes first, so that a '?' inside it is not taken for a query. Without a '#',
    // find gives npos and substr keeps the whole text.
    std::string_view rest = link.substr(0, link.find('#'));
    size_t q = rest.find('?');
    path = rest.substr(0, q);
    if (q != std::string_view::npos) {
      query = rest.substr(q + 1);
      has_query = true;
    }
  }
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (has_query && !query.empty()) path += "?" + query;
  return path;
}

base::Result<std::string> parseAddress(std::string_view address) {
  std::string text(base::TrimSpace(address));
  if (text.empty()) return base::Error::New("管理口地址为空");
  // Messages quote the input as it was typed, not the text rewritten below.
  const std::string typed(address);
  if (base::IsIPAddress(text) && text.find(':') != std::string::npos) text = "[" + text + "]";
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = http::ParseURL(text);
  if (!u.ok()) return base::Errorf("管理口地址 {} 无效：{}", base::Quote(typed), u.error());
  if (u->scheme != "https" && u->scheme != "http")
    return base::Error::New(fmt::format("管理口地址 {} 的协议必须是 https 或 http", base::Quote(typed)));
  if (u->hostname.empty())
    return base::Error::New(fmt::format("管理口地址 {} 缺少主机名或 IP", base::Quote(typed)));
  // What cannot be an address is refused here, before any lookup or
  // connection is tried.
  if (!u->port.empty() && !base::ValidPort(u->port))
    return base::Error::New(fmt::format("管理口地址 {} 的端口 {} 无效，应为 1 到 65535", base::Quote(typed), u->port));
  if (base::MistypedIPv4(u->hostname))
    return base::Error::New(fmt::format("管理口地址 {} 不是有效的 IPv4 地址", base::Quote(typed)));
  // Path, query and fragment are dropped here, while host still carries the port and any brackets.
  return u->scheme + "://" + u->host;
}

base::Result<std::unique_ptr<Client>> Client::New(std::string_view address,
                                                  std::shared_ptr<http::Transport> hc,
                                                  std::string user_agent, SleepFunc sleep) {
  auto base = parseAddress(address);
  if (!base.ok()) return base.error();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Client> c(new Client());
  c->base_ = *base;
  c->hc_ = hc ? std::move(hc) : NewHTTPClient({});
  c->user_agent_ = user_agent.empty() ? "KestrovanCenter" : std::move(user_agent);
  c->sleep_ = sleep ? std::move(sleep)
                    : [](const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); };
  return c;
}

bool Client::LoggedIn() const {
  std::lock_guard lock(mu_);
  return !token_.empty();
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

// The token is a parameter instead of being read from token_, so that Login can send none and
// Logout can send one it has already cleared.
Reply Client::send(const base::Context& ctx, std::string_view method, const std::string& path,
                   const std::optional<std::string>& body, const std::string& token) {
  http::Request req;
  req.method = method;
  req.url = base_ + path;
  req.header.Set("Accept", "application/json");
  req.header.Set("OData-Version", "4.0");
  req.header.Set("User-Agent", user_agent_);
  if (body) req.header.Set("Content-Type", "application/json");
  if (!token.empty()) req.header.Set("X-Auth-Token", token);
  req.body = body;

  http::Fetched f = http::Fetch(ctx, *hc_, req, kMaxResponse);
  Reply out;
  out.response.status_code = f.response.status;
  out.response.header = std::move(f.response.header);
  out.response.body = std::move(f.response.body);
  if (f.error) {
    // With f.head set, the failure is worded as one of reading the response; otherwise the
    // transport's error passes through unchanged.
    out.error = f.head ? base::Errorf("读取 {} {} 的响应：{}", method, path, f.error) : f.error;
  } else if (f.too_long) {
    out.error = base::Error::New(fmt::format("{} {} 的响应超过 {} MB", method, path, kMaxResponse >> 20));
  }
  return out;
}

Reply Client::Get(const base::Context& ctx, std::string_view raw_path, base::Json* target) {
  const std::string path = pathOf(raw_path);
  // Read once, so every attempt of this call carries the same token even if another thread logs in
  // or out.
  const std::string token = Token();
  Reply r;
  for (int i = 0;; ++i) {
    r = send(ctx, "GET", path, std::nullopt, token);
    bool below_http = r.error && r.response.status_code == 0;
    // An oversized response has a status and is no NetError, so it is not fetched again. An ended
    // context stops the retries whatever the failure was.
    bool retryable = !ctx.Done() &&
                     ((r.error && (below_http || base::As<http::NetError>(r.error))) ||
                      (!r.error && (r.response.status_code == 502 || r.response.status_code == 503 ||
                                    r.response.status_code == 504)));
    // i counts the retries already made: with retries_ at 3 the loop ends at i = 3, after four
    // requests.
    if (!retryable || i >= retries_) break;
    // The shift gives waits of 1, 2 and 4 s. An error from the wait replaces that of the last
    // attempt, so a cancelled caller sees the cancellation.
    if (base::Error e = sleep_(ctx, std::chrono::seconds(1 << i))) {
      r.error = e;
      return r;
    }
  }
  if (r.error) return r;
  // A 502, 503 or 504 that outlasted the retries also becomes an HTTPError here.
  if (r.response.status_code >= 400) {
    r.error = NewHTTPError("GET", path, r.response.status_code, r.response.body);
    return r;
  }
  if (target) {
    auto j = base::ParseJson(r.response.body);
    if (!j.ok()) {
      r.error = base::Errorf("解析 {} 的响应：{}", path, j.error());
      return r;
    }
    *target = std::move(*j);
  }
  return r;
}

Reply Client::Post(const base::Context& ctx, std::string_view path, const base::OrderedJson* body) {
  const base::OrderedJson empty = base::OrderedJson::object();
  return Do(ctx, "POST", path, body ? body : &empty);
}

Reply Client::Do(const base::Context& ctx, std::string_view method, std::string_view raw_path,
                 const base::OrderedJson* body) {
  const std::string path = pathOf(raw_path);
  std::optional<std::string> encoded;
  if (body) encoded = base::Marshal(*body);
  Reply r = send(ctx, method, path, encoded, Token());
  if (!r.error && r.response.status_code >= 400)
    r.error = NewHTTPError(std::string(method), path, r.response.status_code, r.response.body);
  return r;
}

base::Result<redfish::ServiceRoot> Client::ServiceRoot(const base::Context& ctx) {
  base::Json j;
  Reply r = Get(ctx, "/redfish/v1/", &j);
  if (r.error) return r.error;
  redfish::ServiceRoot root = redfish::ServiceRoot::FromJson(j);
  // Locked only after Get, which takes mu_ itself through Token; std::mutex must not be locked
  // twice by one thread.
  std::lock_guard lock(mu_);
  root_ = root;
  return root;
}

// A missing "Members" array gives an empty list, not an error, and entries without an "@odata.id"
// are skipped.
base::Result<std::vector<std::string>> Client::Members(const base::Context& ctx, std::string_view path) {
  base::Json j;
  Reply r = Get(ctx, path, &j);
  if (r.error) return r.error;
  std::vector<std::string> out;
  if (const base::Json* members = base::ArrayMember(j, "Members")) {
    for (const auto& m : *members) {
      if (!m.is_object()) continue;
      std::string id = base::StringOr(m, "@odata.id");
      if (!id.empty()) out.push_back(id);
    }
  }
  return out;
}

namespace {
constexpr std::chrono::seconds kLoginLimit{20};
}  // namespace

// The credentials are posted once and never retried, since repeated failures can lock an account.
base::Error Client::Login(const base::Context& ctx, std::string_view user, std::string_view password) {
  std::optional<redfish::ServiceRoot> root;
  {
    std::lock_guard lock(mu_);
    root = root_;
  }
  if (!root) {
    auto fetched = ServiceRoot(ctx);
    // An HTTP status such as 401 on the root is no obstacle, as the default sessions path is used
    // then. Other failures end the login before the password is sent.
    if (fetched.ok()) {
      root = *fetched;
    } else if (!base::As<HTTPError>(fetched.error())) {
      return fetched.error();
    }
  }
  std::string sessions = root && !root->sessions.empty() ? pathOf(root->sessions)
                                                         : "/redfish/v1/SessionService/Sessions";
  if (ctx.Done()) return ctx.Err();
  base::OrderedJson body;
  body["UserName"] = std::string(user);
  body["Password"] = std::string(password);
  // Once sent, the login finishes within its own limit even if the caller
  // gives up: the controller may already have opened the session, only its
  // answer says how to close it, and controllers allow a handful of
  // sessions.
  auto [login_ctx, release] = base::WithTimeout(base::WithoutCancel(ctx), kLoginLimit);
  Reply r = send(login_ctx, "POST", sessions, base::Marshal(body), "");
  release();
  base::Error failed;
  if (r.error) {
    failed = r.error;
  } else if (r.response.status_code >= 400) {
    failed = NewHTTPError("POST", sessions, r.response.status_code, r.response.body);
  } else if (r.response.header.Get("X-Auth-Token").empty()) {
    failed = base::Error::New(fmt::format("设备接受了登录（{}），但没有返回 X-Auth-Token", r.response.status_code));
  }
  // If the caller has given up, its own context error is reported instead of the failure.
  if (failed) return ctx.Done() ? ctx.Err() : failed;
  std::string uri = r.response.Location();
  if (uri.empty()) {
    if (auto j = base::ParseJson(r.response.body); j.ok()) {
      std::string id = base::StringOr(*j, "@odata.id");
      if (!id.empty()) uri = pathOf(id);
    }
  }
  {
    // Both values change under one lock, so a concurrent Logout cannot pair a token with the wrong
    // session.
    std::lock_guard lock(mu_);
    token_ = r.response.header.Get("X-Auth-Token");
    session_uri_ = uri;
  }
  // This has to follow the store above, because Logout takes the token and path from the members.
  if (ctx.Done()) {
    // Given up meanwhile: the session goes at once.
    (void)Logout(ctx);
    return ctx.Err();
  }
  return {};
}

// The session is swapped out under the lock, so of two concurrent calls only one sends the DELETE.
// It is forgotten locally even if that request fails.
base::Error Client::Logout(const base::Context& ctx) {
  std::string token, uri;
  {
    std::lock_guard lock(mu_);
    token.swap(token_);
    uri.swap(session_uri_);
  }
  if (token.empty() || uri.empty()) return {};
  auto [logout_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(15));
  Reply r = send(logout_ctx, "DELETE", uri, std::nullopt, token);
  cancel();
  if (r.error) return base::Wrap(r.error, "退出会话：");
  int s = r.response.status_code;
  if (s >= 300 && s != 401 && s != 404) return NewHTTPError("DELETE", uri, s, r.response.body);
  return {};
}

}  // namespace kestrov::redfish
