#include "update/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "http/curl_transport.h"
#include "platform/platform.h"

namespace kestrov::update {

const base::Error& ErrNotHTTPS() {
  static const base::Error e = base::Error::New("被转到了不是 HTTPS 的网址，已停止");
  return e;
}
const base::Error& ErrTooManyRedirects() {
  static const base::Error e = base::Error::New("重定向次数太多");
  return e;
}
const base::Error& ErrNotVersion() {
  static const base::Error e = base::Error::New("回应不是版本信息，可能被网络代理或登录页拦截");
  return e;
}

namespace {

constexpr size_t kMaxAnswer = 1 << 20;
constexpr int kMaxRedirects = 2;
constexpr size_t kMaxNotes = 600;
constexpr auto kRequestLimit = std::chrono::seconds(15);

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier in the precedence rules.
bool Number(std::string_view s) { return IsDigits(s) && s.size() <= 9; }

bool IdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-] (extra: also '.'
// inside, for build metadata, which has no separate identifier rule).
bool Identifiers(std::string_view s, std::vector<std::string>* out) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), IdentChar)) return false;
    if (out) out->emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Pairs that do not decode are left out.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  for (std::string_view pair : base::Split(query, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    auto value = http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    values[*key].push_back(*value);
  }
  return values;
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += http::QueryEscape(key) + "=" + http::QueryEscape(value);
    }
  }
  return out;
}

// --- Proxy helpers -------------------------------------------------------------

base::Result<std::string> ProxyURL(std::string_view address) {
  std::string text(base::TrimSpace(address));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parts = http::ParseURL(text);
  if (!parts.ok()) return base::Error::New(fmt::format("代理地址 {} 无效：{}", base::Quote(text), parts.error().Text()));
  if (parts->hostname.empty()) return base::Error::New(fmt::format("代理地址 {} 无效：没有主机名", base::Quote(text)));
  return text;
}

// Shell-style pattern: "*", "?" and "[...]" classes ("!" or "^" negates).
bool Glob(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (c == '?') {
        ++p, ++n;
        continue;
      }
      if (c == '[') {
        size_t q = p + 1;
        bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
        if (negate) ++q;
        bool matched = false;
        bool first = true;
        while (q < pattern.size() && (first || pattern[q] != ']')) {
          first = false;
          char lo = pattern[q], hi = lo;
          if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            hi = pattern[q + 2];
            q += 2;
          }
          if (name[n] >= lo && name[n] <= hi) matched = true;
          ++q;
        }
        if (q < pattern.size() && matched != negate) {
          p = q + 1;
          ++n;
          continue;
        }
      } else if (c == name[n]) {
        ++p, ++n;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool NoProxyMatch(std::string_view list, const http::URLParts& target) {
  std::string host = base::ToLowerASCII(target.hostname);
  std::string port = target.port.empty() ? (target.scheme == "https" ? "443" : "80") : target.port;
  for (std::string_view piece : base::Split(list, ',')) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(piece));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    if (!entry.empty() && entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon && IsDigits(entry.substr(colon + 1))) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.starts_with("*.")) entry = entry.substr(1);
    if (entry.starts_with(".")) {
      if (host.ends_with(entry) || host == entry.substr(1)) return true;
    } else if (host == entry || host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool English(std::string_view language) { return base::EqualFoldASCII(base::TrimSpace(language), "en"); }

// --- Sources ---------------------------------------------------------------------

std::vector<Source> SourcesFor(std::string_view language) {
  std::string site(English(language) ? buildinfo::kSiteEN : buildinfo::kSiteZH);
  return {
      Source{site, fmt::format("https://{}/center/latest.json", site)},
      Source{"GitHub", fmt::format("{}/repos/{}/{}/releases/latest", buildinfo::kReleaseAPI, buildinfo::kCodeOrg,
                                   buildinfo::kRepoNames[0])},
  };
}

// --- Versions ---------------------------------------------------------------------

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    if (!Identifiers(s.substr(plus + 1), nullptr)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (!Identifiers(s.substr(dash + 1), &v.pre)) return std::nullopt;
    s = s.substr(0, dash);
  }
  uint32_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (!IsDigits(part) || part.size() > 9) return std::nullopt;
    *fields[i] = static_cast<uint32_t>(std::strtoul(std::string(part).c_str(), nullptr, 10));
    if (i < 2) s = s.substr(dot + 1);
  }
  return v;
}

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + base::Join(pre, ".");
  return out;
}

int Version::Compare(const Version& other) const {
  if (int c = Cmp(major, other.major)) return c;
  if (int c = Cmp(minor, other.minor)) return c;
  if (int c = Cmp(patch, other.patch)) return c;
  if (pre.empty() || other.pre.empty()) return Cmp(pre.empty(), other.pre.empty());
  for (size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const std::string& a = pre[i];
    const std::string& b = other.pre[i];
    bool an = Number(a), bn = Number(b);
    int c = 0;
    if (an && bn) {
      c = Cmp(std::strtoull(a.c_str(), nullptr, 10), std::strtoull(b.c_str(), nullptr, 10));
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a < b ? -1 : a > b ? 1 : 0;
    }
    if (c) return c;
  }
  return Cmp(pre.size(), other.pre.size());
}

// --- Documents ---------------------------------------------------------------------

base::Result<Latest> Parse(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return ErrNotVersion();
  const base::Json& j = *doc;
  Latest l;
  std::string tag = base::StringMember(j, "tag_name").value_or("");
  if (!tag.empty()) {
    l.version = tag;
    l.url = base::StringMember(j, "html_url").value_or("");
    l.released_at = base::StringMember(j, "published_at").value_or("");
  } else {
    l.schema = base::StringMember(j, "schema").value_or("");
    l.product = base::StringMember(j, "product").value_or("");
    l.version = base::StringMember(j, "version").value_or("");
    l.released_at = base::StringMember(j, "released_at").value_or("");
    l.url = base::StringMember(j, "url").value_or("");
    l.notes = base::StringMember(j, "notes").value_or("");
    l.min_supported = base::StringMember(j, "min_supported").value_or("");
    if (const base::Json* list = base::ArrayMember(j, "downloads")) {
      for (const base::Json& d : *list) {
        if (!d.is_object()) continue;
        l.downloads.push_back(Download{
            .name = base::StringMember(d, "name").value_or(""),
            .os = base::StringMember(d, "os").value_or(""),
            .arch = base::StringMember(d, "arch").value_or(""),
            .size = base::IntMember(d, "size").value_or(0),
            .sha256 = base::StringMember(d, "sha256").value_or(""),
            .url = base::StringMember(d, "url").value_or(""),
            .mirror = base::StringMember(d, "mirror").value_or(""),
        });
      }
    }
  }
  if (!ParseVersion(l.version)) return ErrNotVersion();
  return l;
}

std::string PageLink(std::string_view text) {
  std::string_view raw = base::TrimSpace(text);
  auto u = http::ParseURL(raw);
  if (!u.ok() || u->scheme != "https" || !u->userinfo.empty() || !u->port.empty() || u->hostname.empty() ||
      u->host.find(':') != std::string::npos)
    return "";
  std::string host = base::ToLowerASCII(u->hostname);
  bool allowed = false;
  for (std::string_view site : {buildinfo::kSiteEN, buildinfo::kSiteZH}) {
    if (host == site || host == fmt::format("www.{}", site)) allowed = true;
  }
  if (!allowed && host == buildinfo::kCodeHost) {
    for (std::string_view repo : buildinfo::kRepoNames) {
      std::string prefix = fmt::format("/{}/{}", buildinfo::kCodeOrg, repo);
      if (u->path == prefix || u->path.starts_with(prefix + "/")) allowed = true;
    }
  }
  if (!allowed) return "";
  auto values = ParseQuery(u->query);
  std::string query = u->query;
  bool has_query = u->has_query;
  auto source = values.find("utm_source");
  if (source == values.end() || source->second.empty() || source->second.front().empty()) {
    values["utm_source"] = {"center"};
    values["utm_medium"] = {"app"};
    query = EncodeQuery(values);
    has_query = true;
  }
  std::string out = fmt::format("https://{}{}", u->host, u->path);
  if (has_query && !query.empty()) out += "?" + query;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

base::OrderedJson Result::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["current"] = current;
  j["latest"] = latest;
  j["newer"] = newer;
  j["required"] = required;
  j["dev"] = dev;
  j["page"] = page;
  j["notes"] = notes;
  j["released_at"] = released_at;
  j["source"] = source;
  return j;
}

Result Compare(const Latest& latest, std::string_view current, std::string_view source) {
  Result r;
  std::optional<Version> newest = ParseVersion(latest.version);
  r.latest = newest ? newest->String() : latest.version;
  r.page = PageLink(latest.url);
  std::string_view notes = base::TrimSpace(latest.notes);
  if (base::RuneCount(notes) > kMaxNotes) {
    r.notes = std::string(base::TruncateRunes(notes, kMaxNotes)) + "…";
  } else {
    r.notes = std::string(notes);
  }
  r.released_at = latest.released_at;
  r.source = std::string(source);
  r.current = std::string(current);
  std::optional<Version> running = ParseVersion(current);
  r.dev = !running || running->Dev();
  Version base_line = running.value_or(Version{});
  r.newer = newest && newest->Compare(base_line) > 0;
  if (!r.dev) {
    if (std::optional<Version> min = ParseVersion(latest.min_supported)) r.required = base_line.Compare(*min) < 0;
  }
  return r;
}

// --- Proxy ---------------------------------------------------------------------------

base::Result<std::string> ProxyFromEnvironment(const std::string& url,
                                               const std::function<const char*(const char*)>& getenv) {
  auto target = http::ParseURL(url);
  if (!target.ok()) return std::string();
  auto any = [&](const char* upper, const char* lower) -> std::string {
    const char* v = getenv(upper);
    if (!v || !*v) v = getenv(lower);
    return v ? std::string(v) : std::string();
  };
  std::string proxy;
  if (target->scheme == "https") {
    proxy = any("HTTPS_PROXY", "https_proxy");
  } else if (target->scheme == "http") {
    proxy = any("HTTP_PROXY", "http_proxy");
  }
  if (base::TrimSpace(proxy).empty()) return std::string();
  if (NoProxyMatch(any("NO_PROXY", "no_proxy"), *target)) return std::string();
  return ProxyURL(proxy);
}

base::Result<std::string> ProxyFromSettings(bool enable, std::string_view server, std::string_view override_list,
                                            const std::string& url) {
  server = base::TrimSpace(server);
  if (!enable || server.empty()) return std::string();
  auto target = http::ParseURL(url);
  if (!target.ok()) return std::string();
  std::string host = base::ToLowerASCII(target->hostname);
  for (std::string_view piece : base::Split(override_list, ';')) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(piece));
    if (size_t scheme = entry.find("://"); scheme != std::string::npos) entry = entry.substr(scheme + 3);
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return std::string();
      continue;
    }
    if (Glob(entry, host)) return std::string();
  }
  std::string address;
  if (server.find('=') == std::string_view::npos) {
    address = std::string(server);
  } else {
    std::map<std::string, std::string> by_scheme;
    for (std::string_view entry : base::Split(server, ';')) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      by_scheme[base::ToLowerASCII(base::TrimSpace(entry.substr(0, eq)))] =
          std::string(base::TrimSpace(entry.substr(eq + 1)));
    }
    auto it = by_scheme.find(target->scheme);
    if ((it == by_scheme.end() || it->second.empty()) && target->scheme == "https") it = by_scheme.find("http");
    if (it == by_scheme.end() || it->second.empty()) return std::string();
    address = it->second;
  }
  return ProxyURL(address);
}

base::Result<std::string> ProxyFromSystem(const std::string& url) {
  auto env = ProxyFromEnvironment(url, [](const char* name) { return std::getenv(name); });
  if (!env.ok() || !env->empty()) return env;
  std::optional<platform::ProxySettings> settings = platform::SystemProxySettings();
  if (!settings) return std::string();
  return ProxyFromSettings(settings->enable, settings->server, settings->override_list, url);
}

// --- Client and checker ------------------------------------------------------------

std::shared_ptr<http::Transport> NewClient(ClientOptions options) {
  http::CurlOptions o;
  o.verify = true;
  // The standard OpenSSL variable names another set of authorities (a
  // company's inspection proxy, a test); else the system's.
  if (options.ca_file.empty()) {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) options.ca_file = file;
  }
  o.ca_file = std::move(options.ca_file);
  o.proxy = options.proxy ? std::move(options.proxy) : ProxyFunc(ProxyFromSystem);
  o.http2 = true;
  o.connect_timeout = kRequestLimit;
  o.header_timeout = kRequestLimit;
  o.total_timeout = kRequestLimit;
  o.idle_timeout = std::chrono::seconds(30);
  o.max_idle = 2;
  return http::NewCurlTransport(std::move(o));
}

Described Describe(const base::Error& err, bool english) {
  auto pick = [&](std::string_view zh, std::string_view en) { return std::string(english ? en : zh); };
  if (base::Is(err, ErrNotHTTPS()))
    return {pick("被转到了不是 HTTPS 的网址，已停止", "redirected to a non-HTTPS address; stopped"), false};
  if (base::Is(err, ErrTooManyRedirects())) return {pick("重定向次数太多", "too many redirects"), false};
  if (base::Is(err, ErrNotVersion()))
    return {pick("回应不是版本信息，可能被网络代理或登录页拦截",
                 "reply was not version information; a proxy or sign-in page may have intercepted it"),
            false};
  if (base::Is(err, base::ErrCanceled())) return {pick("已取消", "canceled"), false};
  const auto* net = base::As<http::NetError>(err);
  if (net && net->certificate)
    return {pick("网站证书校验没有通过，可能被公司网络的安全设备拦截",
                 "certificate verification failed; a corporate security device may have intercepted the connection"),
            false};
  if (base::Is(err, base::ErrDeadlineExceeded()) || http::IsTimeout(err))
    return {pick("连接超时", "connection timed out"), true};
  if (net && (net->resolve || net->connect)) return {pick("连不上", "could not connect"), true};
  if (net) return {pick("连接失败：", "connection failed: ") + net->reason, true};
  return {err.Text(), false};
}

namespace {

// Resolves a Location value against the URL it came from.
std::string Resolve(const std::string& base_url, std::string_view location) {
  location = base::TrimSpace(location);
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto b = http::ParseURL(base_url);
  if (!b.ok()) return std::string(location);
  if (location.starts_with("//")) return b->scheme + ":" + std::string(location);
  std::string origin = b->scheme + "://" + b->host;
  if (location.starts_with('/')) return origin + std::string(location);
  std::string dir = b->path.substr(0, b->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  if (location.starts_with('?')) return origin + (b->path.empty() ? "/" : b->path) + std::string(location);
  return origin + dir + std::string(location);
}

base::Result<Latest> Fetch(const base::Context& parent, http::Transport& client, std::string url,
                           const std::string& user_agent, bool english) {
  for (int redirects = 0;; ++redirects) {
    auto parts = http::ParseURL(url);
    if (!parts.ok() || parts->scheme != "https") return ErrNotHTTPS();
    http::Request req;
    req.url = url;
    req.header.Set("Accept", "application/json");
    req.header.Set("User-Agent", user_agent);
    auto [ctx, cancel] = base::WithTimeout(parent, kRequestLimit);
    http::Fetched got = http::Fetch(ctx, client, req, kMaxAnswer);
    cancel();
    if (got.error) return got.error;
    int status = got.response.status;
    if (status >= 300 && status < 400 && got.response.header.Has("Location")) {
      if (redirects >= kMaxRedirects) return ErrTooManyRedirects();
      url = Resolve(url, got.response.header.Get("Location"));
      continue;
    }
    if (status == 404)
      return base::Error::New(english ? "no version information yet (HTTP 404)" : "还没有版本信息（HTTP 404）");
    if (status != 200)
      return base::Error::New(english ? fmt::format("did not answer (HTTP {})", status)
                                      : fmt::format("暂时没有回应（HTTP {}）", status));
    std::string_view body = got.response.body;
    if (body.size() > kMaxAnswer) body = body.substr(0, kMaxAnswer);
    return Parse(body);
  }
}

}  // namespace

base::Result<Result> Checker::CheckLang(const base::Context& ctx, std::string_view current,
                                        std::string_view language) const {
  bool english = English(language);
  std::vector<Source> list = sources ? *sources : SourcesFor(language);
  std::shared_ptr<http::Transport> transport = client ? client : NewClient(client_options);
  ProxyFunc proxy = client_options.proxy ? client_options.proxy : ProxyFunc(ProxyFromSystem);
  std::string agent = user_agent.empty() ? buildinfo::UserAgent() : user_agent;
  std::vector<std::string> items;
  bool all_network = true;
  for (const Source& source : list) {
    auto latest = Fetch(ctx, *transport, source.url, agent, english);
    if (latest.ok()) return Compare(*latest, current, source.name);
    Described d = Describe(latest.error(), english);
    all_network = all_network && d.network;
    std::string text = d.text;
    if (!client) {
      auto via = proxy(source.url);
      if (via.ok() && !via->empty()) {
        auto p = http::ParseURL(*via);
        std::string host = p.ok() ? p->host : *via;
        text += english ? ", via proxy " + host : "，经代理 " + host;
      }
    }
    items.push_back(source.name + (english ? ": " : "：") + text);
  }
  std::string message;
  if (english) {
    message = "Could not check for updates. " + base::Join(items, "; ") + ".";
    if (all_network)
      message +=
          " Make sure this computer is online; if your network uses a proxy, configure a manual proxy server in "
          "Windows Settings → Network & internet → Proxy (PAC scripts are not supported yet).";
  } else {
    message = "无法检查更新。" + base::Join(items, "；") + "。";
    if (all_network)
      message +=
          "请确认这台电脑能上网；公司网络要通过代理上网时，在 Windows 设置 → 网络和 Internet → "
          "代理里手动设置代理服务器（暂不支持自动配置脚本）。";
  }
  return base::Error::New(message);
}

}  // namespace kestrov::update
