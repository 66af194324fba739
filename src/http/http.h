// HTTP exchanges as the program's clients see them: one transport interface
// that performs a request and pushes the response head and body chunks to a
// handler (which may stop early), independent of the library underneath.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace kestrov::http {

// Header fields in arrival order; names compare case-insensitively.
class Header {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool empty() const { return fields_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "x-auth-token" → "X-Auth-Token".
std::string CanonicalHeaderKey(std::string_view name);
// The standard reason phrase of a status code ("Service Unavailable"), or "".
std::string_view StatusText(int code);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute
  Header header;
  std::optional<std::string> body;  // absent: no body
};

struct ResponseHead {
  int status = 0;
  Header header;
};

// Receives one response. on_head is called once before any body chunk.
// Returning base::ErrStop() from either ends the transfer early; that is
// not an error of the round trip. Any other error ends it and is returned.
struct ResponseHandler {
  std::function<base::Error(const ResponseHead&)> on_head;
  std::function<base::Error(std::string_view chunk)> on_body;
};

// A failure below HTTP: connection, TLS, time-out, broken body.
struct NetError final : base::ErrorDetail {
  bool timeout = false;
  // The connection ended before the body had the announced length.
  bool short_body = false;
  bool resolve = false;      // the host name (or the proxy's) did not resolve
  bool connect = false;      // no connection could be made
  bool certificate = false;  // the certificate did not verify
  bool tls = false;          // the TLS handshake or a TLS record failed
  int code = 0;              // the library's own code
  std::string reason;        // the library's own text, without method and URL
};
// True when err carries a NetError that reports a time-out.
bool IsTimeout(const base::Error& err);

// Performs requests. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and delivers the response to h. Returns when the body has
  // ended, the handler stopped, the context ended (its error), or the
  // exchange failed.
  virtual base::Error RoundTrip(const base::Context& ctx, const Request& req,
                                ResponseHandler& h) = 0;
};

// A whole response held in memory.
struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// Performs req and reads the body, at most max_body bytes plus one: a
// longer body keeps what was read and sets too_long. error is the round
// trip's; head tells whether a response head arrived before it.
struct Fetched {
  Response response;
  bool head = false;
  bool too_long = false;
  base::Error error;
};
Fetched Fetch(const base::Context& ctx, Transport& t, const Request& req, size_t max_body);

// Splits an absolute URL: scheme, host (with port, as written) and the rest
// (path, query and fragment).
struct URLParts {
  std::string scheme;
  std::string host;      // "10.0.0.5:8443", "[fe80::1]:443"
  std::string hostname;  // without port and brackets
  std::string port;
  std::string path;      // escaped path, may be empty
  std::string query;     // raw, without "?"
  bool has_query = false;
  std::string fragment;
  std::string userinfo;
};
base::Result<URLParts> ParseURL(std::string_view url);

// Query-string escaping as web forms do it: unreserved bytes kept, space as
// "+", everything else %XX.
std::string QueryEscape(std::string_view s);
// The reverse; a broken %-escape is an error.
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace kestrov::http
