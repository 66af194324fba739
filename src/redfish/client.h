// A small Redfish client bound to one BMC: the device HTTPS transport,
// address and path rules, common headers, the response cap, GET retries,
// and session login/logout. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "http/http.h"
#include "redfish/errors.h"
#include "redfish/resource.h"

namespace kestrov::redfish {

inline constexpr size_t kMaxResponse = 32u << 20;  // 32 MiB

struct TransportOptions {
  std::string pinned_sha256;  // may hold colons and upper case
  bool legacy = false;
  std::function<void(const std::string& sha256)> on_certificate;
};

// The device HTTPS client: no authority check (the pin instead), legacy
// TLS on request, fixed time-outs, no proxy, no redirects.
std::shared_ptr<http::Transport> NewHTTPClient(TransportOptions options);

struct Response {
  int status_code = 0;
  http::Header header;
  std::string body;

  // The Location header reduced to path and query, or "".
  std::string Location() const;
  base::Result<base::Json> Decode() const;
};

// A response with the error of the exchange; the response is kept even
// when the error is an HTTPError, so callers can read headers and body.
struct Reply {
  Response response;
  base::Error error;
  bool ok() const { return !error; }
};

// Waits between retries and polls; returns the context's error if it ends.
using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

// Reduces a path or link to its escaped path and query, with a leading "/".
// Scheme and host of an absolute link are dropped.
std::string pathOf(std::string_view link);
// The base URL (scheme://host[:port]) of an address as users type it.
base::Result<std::string> parseAddress(std::string_view address);

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(std::string_view address,
                                                   std::shared_ptr<http::Transport> hc = nullptr,
                                                   std::string user_agent = "",
                                                   SleepFunc sleep = nullptr);

  std::string BaseURL() const { return base_; }
  bool LoggedIn() const;
  http::Transport& transport() const { return *hc_; }
  const std::string& user_agent() const { return user_agent_; }
  const SleepFunc& sleep() const { return sleep_; }
  // The session token, or "" (for requests made outside the client).
  std::string Token() const;

  // GET with up to three retries (waits of 1, 2, 4 s) on transport failures
  // and 502/503/504. With target, the body is decoded into it.
  Reply Get(const base::Context& ctx, std::string_view path, base::Json* target = nullptr);
  // POST without retries; no body means "{}".
  Reply Post(const base::Context& ctx, std::string_view path, const base::OrderedJson* body = nullptr);
  // One request without retries; no body means none.
  Reply Do(const base::Context& ctx, std::string_view method, std::string_view path,
           const base::OrderedJson* body = nullptr);

  base::Error Login(const base::Context& ctx, std::string_view user, std::string_view password);
  // Deletes the session even after ctx was cancelled (own 15 s limit). 401
  // and 404 count as logged out; a second call sends nothing.
  base::Error Logout(const base::Context& ctx);

  base::Result<redfish::ServiceRoot> ServiceRoot(const base::Context& ctx);
  base::Result<std::vector<std::string>> Members(const base::Context& ctx, std::string_view path);

  // One request with the common headers, the token when logged in, and the
  // 32 MiB cap. The error is a transport, read or size error, never an
  // HTTPError.
  Reply send(const base::Context& ctx, std::string_view method, const std::string& path,
             const std::optional<std::string>& body, const std::string& token);

 private:
  Client() = default;

  std::string base_;
  std::shared_ptr<http::Transport> hc_;
  std::string user_agent_;
  SleepFunc sleep_;
  int retries_ = 3;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string token_;
  std::string session_uri_;
  std::optional<redfish::ServiceRoot> root_;
};

}  // namespace kestrov::redfish
