// The libcurl implementation of http::Transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
};

// A transport for devices: certificates are not checked against any
// authority (the pin, when given, is checked instead), no proxy is ever
// used, redirects are never followed, HTTP/1.1.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options);

// The OpenSSL cipher list offered in legacy mode.
extern const char* const kLegacyCipherList;

}  // namespace kestrov::http
