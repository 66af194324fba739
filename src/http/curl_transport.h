// The libcurl implementation of http::Transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/http.h"

namespace kestrov::http {

struct CurlOptions {
  // Lower-case hex SHA-256 of the expected leaf certificate; empty: any.
  std::string pinned_sha256;
  // Receives the leaf certificate's fingerprint after every handshake. May
  // be called from any thread.
  std::function<void(const std::string& sha256)> on_certificate;
  // Minimum TLS 1.0 and the old cipher suites, for old controllers.
  bool legacy = false;
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(25)};
  // From the start of a request until its response head.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(300)};
  // Idle connections are closed after this; at most max_idle are kept.
  std::chrono::seconds idle_timeout{30};
  size_t max_idle = 2;
  // The whole exchange, body included; zero: no limit.
  std::chrono::milliseconds total_timeout{0};

  // For the vendor's own services instead of devices: certificates checked
  // against the system's authorities (or ca_file's, when given) and the
  // host name, HTTP/2 offered, a proxy per request.
  bool verify = false;
  std::string ca_file;
  bool http2 = false;
  // The proxy address for a URL, "" for none; an error fails the request.
  std::function<base::Result<std::string>(const std::string& url)> proxy;
};

// A transport for devices by default: certificates are not checked against
// any authority (the pin, when given, is checked instead), no proxy is ever
// used, HTTP/1.1. Redirects are never followed, in either mode.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options);

// The OpenSSL cipher list offered in legacy mode.
extern const char* const kLegacyCipherList;

}  // namespace kestrov::http
