// What the interface server and its routes share: the answers of a route,
// the request-body and response helpers, and the interface through which
// routes are added. The server implements Router and knows nothing of the
// routes; the routes know the server only through Router.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace kestrov::ui {

// An error answered with an HTTP status; its text is the message.
struct UserErrorDetail final : base::ErrorDetail {
  explicit UserErrorDetail(int s) : status(s) {}
  int status;
};
base::Error UserError(int status, std::string message);

// JSON request bodies larger than this are refused.
inline constexpr size_t kMaxBody = 4 * 1024 * 1024;
// Uploads (a device table as a form) may be this large.
inline constexpr size_t kMaxUpload = 22020096;

// Writes value as compact JSON and a line feed.
void writeJSON(httplib::Response& res, int status, const base::OrderedJson& value);
// Reads one JSON value from the body: a 400 user error when it is malformed
// or too large.
base::Result<base::Json> decode(const httplib::Request& req);

// An API handler answers with a value (sent as JSON with 200), with nothing
// (it wrote its own response), or with an error (sent as {"error": text}
// with the error's status: a user error's own, 404 for a device that does not
// exist, else 400).
using ApiResult = base::Result<std::optional<base::OrderedJson>>;
using ApiHandler = std::function<ApiResult(const httplib::Request&, httplib::Response&)>;

// A handler's answer with a value.
inline ApiResult ok(base::OrderedJson value) { return std::optional<base::OrderedJson>(std::move(value)); }

// n random bytes as 2n lower-case hexadecimal characters.
std::string randomHex(size_t n);

class Router {
 public:
  virtual ~Router() = default;
  // Adds an API route; only before serving starts. With publish, the event
  // of that name (data null) goes to every window after each success.
  virtual void Handle(std::string_view method, const std::string& pattern, ApiHandler handler,
                      std::string publish = "") = 0;
};

}  // namespace kestrov::ui
