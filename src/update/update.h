// The update check: asks the vendor's site, then the release page of the
// code repository, for the newest version, compares it with the running one
// by semantic-version precedence, and explains failures in the user's
// language. HTTPS only, with normal certificate verification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "http/http.h"

namespace kestrov::update {

// Whether a language setting asks for English ("en", any case, spaces
// around); anything else means Chinese.
bool English(std::string_view language);

struct Source {
  std::string name;  // shown in messages
  std::string url;
};

// The vendor site first (Chinese or international by language), then the
// repository's latest-release record.
std::vector<Source> SourcesFor(std::string_view language);

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers

  // "1.2.0", "1.2.0-beta.2".
  std::string String() const;
  bool Dev() const { return !pre.empty() && pre.front() == "dev"; }
  // -1, 0 or 1 by semantic-version precedence.
  int Compare(const Version& other) const;
};
// "v1.2.3-rc.1+build" and the like; build metadata is dropped.
std::optional<Version> ParseVersion(std::string_view text);

struct Download {
  std::string name, os, arch;
  int64_t size = 0;
  std::string sha256, url, mirror;
};

// The vendor's "latest" document, or a release record reduced to version,
// page and release time.
struct Latest {
  std::string schema, product, version, released_at, url, notes, min_supported;
  std::vector<Download> downloads;
};

const base::Error& ErrNotHTTPS();
const base::Error& ErrTooManyRedirects();
const base::Error& ErrNotVersion();

// ErrNotVersion for anything that is not a version document.
base::Result<Latest> Parse(std::string_view body);

// The release page when it lies on the product's own sites or repository,
// with utm_source/utm_medium added unless a utm_source is present; else "".
std::string PageLink(std::string_view text);

struct Result {
  std::string current;
  std::string latest;
  bool newer = false;
  bool required = false;
  bool dev = false;
  std::string page;
  std::string notes;
  std::string released_at;
  std::string source;

  base::OrderedJson ToJson() const;
};

// Builds the answer from a fetched document.
Result Compare(const Latest& latest, std::string_view current, std::string_view source);

// --- Proxy ------------------------------------------------------------------

// The proxy for a URL: its address ("http://10.0.0.1:3128"), "" for none,
// or an error for a proxy setting that does not parse.
using ProxyFunc = std::function<base::Result<std::string>(const std::string& url)>;

// From the standard variables: HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http, NO_PROXY/no_proxy for exceptions.
// getenv stands in for the environment.
base::Result<std::string> ProxyFromEnvironment(
    const std::string& url, const std::function<const char*(const char*)>& getenv);

// The Windows Internet settings form: ProxyServer ("host:port" or
// "http=a:1;https=b:2") with the ProxyOverride exceptions ("<local>",
// shell patterns).
base::Result<std::string> ProxyFromSettings(bool enable, std::string_view server,
                                            std::string_view override_list, const std::string& url);

// The environment first; then the system's Internet settings where the
// platform has them.
base::Result<std::string> ProxyFromSystem(const std::string& url);

// --- Client and checker ---------------------------------------------------------

struct ClientOptions {
  ProxyFunc proxy;      // empty: ProxyFromSystem
  std::string ca_file;  // trust anchors in PEM; empty: $SSL_CERT_FILE, else the system's
};

// HTTPS client for the vendor's services: certificates verified, TLS 1.2 or
// newer, HTTP/2 offered, 15-second limits, proxy per request. Redirects
// are not followed by the client.
std::shared_ptr<http::Transport> NewClient(ClientOptions options = {});

struct Checker {
  std::shared_ptr<http::Transport> client;  // empty: NewClient(client_options)
  ClientOptions client_options;
  std::optional<std::vector<Source>> sources;  // empty: SourcesFor(language)
  std::string user_agent;                      // empty: buildinfo::UserAgent()

  base::Result<update::Result> CheckLang(const base::Context& ctx, std::string_view current,
                                         std::string_view language) const;
};

// The failure text in the language, and whether it is a network failure.
struct Described {
  std::string text;
  bool network = false;
};
Described Describe(const base::Error& err, bool english);

}  // namespace kestrov::update
