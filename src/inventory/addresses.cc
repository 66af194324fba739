#include "inventory/addresses.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/netaddr.h"
#include "base/text.h"

namespace kestrov::inventory {

using base::FormatIPv4;
using base::IsIPAddress;
using base::ParseIPv4;

namespace {

constexpr size_t kMaxAddresses = 1024;
constexpr size_t kMaxHostBytes = 253;

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kServer: return "server";
    case Type::kStorage: return "storage";
    case Type::kNetwork: return "network";
    case Type::kOther: return "other";
  }
  return "server";
}

std::string_view TypeDisplayName(Type t) {
  switch (t) {
    case Type::kServer: return "服务器";
    case Type::kStorage: return "存储";
    case Type::kNetwork: return "网络";
    case Type::kOther: return "其他";
  }
  return "服务器";
}

std::optional<Type> TypeFromName(std::string_view name) {
  for (Type t : {Type::kServer, Type::kStorage, Type::kNetwork, Type::kOther}) {
    if (TypeName(t) == name) return t;
  }
  return std::nullopt;
}

std::pair<Type, bool> ParseType(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  if (s.empty() || s == "server" || s == "srv" || s == "主机" || has("服务器"))
    return {Type::kServer, true};
  if (s == "storage" || s == "san" || s == "nas" || has("存储")) return {Type::kStorage, true};
  if (s == "network" || s == "switch" || s == "router" || s == "firewall" || has("网络") ||
      has("交换") || has("路由") || has("防火墙"))
    return {Type::kNetwork, true};
  if (s == "other" || s == "其他" || s == "其它") return {Type::kOther, true};
  return {Type::kServer, false};
}

bool validHostname(std::string_view text) {
  bool non_digit = false;
  size_t pos = 0;
  for (;;) {
    size_t dot = text.find('.', pos);
    std::string_view label = text.substr(pos, dot == std::string_view::npos ? text.npos : dot - pos);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      if (!ok) return false;
      if (!digit) non_digit = true;
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return non_digit;
}

base::Result<std::string> NormalizeAddress(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::string();
  if (trimmed.find_first_of(" \t\r\n\\") != std::string_view::npos)
    return base::Error::New(fmt::format("{} 里有空格或反斜杠", base::Quote(trimmed)));

  std::string_view rest = trimmed;
  bool plain_http = false;
  std::string lower = base::ToLowerASCII(trimmed.substr(0, 8));
  if (lower.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (lower.starts_with("http://")) {
    rest.remove_prefix(7);
    plain_http = true;
  } else if (trimmed.find("://") != std::string_view::npos) {
    return base::Error::New(fmt::format("{} 的协议不对，只支持 https", base::Quote(trimmed)));
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));

  const base::Error invalid =
      base::Error::New(fmt::format("{} 不是有效的 IP 地址或主机名", base::Quote(rest)));
  std::string_view host;
  if (IsIPAddress(rest)) {
    host = rest;
  } else {
    if (rest.empty() || rest.find('@') != std::string_view::npos) return invalid;
    std::string_view port;
    bool has_port = false;
    if (rest.front() == '[') {
      size_t close = rest.find(']');
      if (close == std::string_view::npos) return invalid;
      host = rest.substr(1, close - 1);
      std::string_view after = rest.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return invalid;
        port = after.substr(1);
        has_port = true;
      }
      if (!IsIPAddress(host) || host.find(':') == std::string_view::npos) return invalid;
    } else {
      size_t colon = rest.rfind(':');
      host = rest.substr(0, colon);
      if (colon != std::string_view::npos) {
        port = rest.substr(colon + 1);
        has_port = true;
      }
      if (host.empty() || (!IsIPAddress(host) && !validHostname(host))) return invalid;
    }
    // A port is digits after the colon; "host:" has none.
    for (char c : port) {
      if (c < '0' || c > '9') return invalid;
    }
    if (has_port && !port.empty()) {
      unsigned long value = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || value < 1 || value > 65535)
        return base::Error::New(fmt::format("{} 的端口无效", base::Quote(rest)));
    }
  }
  if (host.size() > kMaxHostBytes) return base::Error::New(fmt::format("{} 太长", base::Quote(rest)));
  return (plain_http ? "http://" : "") + std::string(rest);
}

base::Result<std::vector<std::string>> expand(std::string_view token) {
  if (token.find('/') != std::string_view::npos && token.find("://") == std::string_view::npos) {
    const base::Error bad =
        base::Error::New(fmt::format("{} 不是有效的 IPv4 网段", base::Quote(token)));
    size_t slash = token.find('/');
    auto addr = ParseIPv4(token.substr(0, slash));
    std::string_view bits_text = token.substr(slash + 1);
    if (!addr || bits_text.empty() || bits_text.size() > 2 ||
        (bits_text.size() > 1 && bits_text[0] == '0'))
      return bad;
    unsigned bits = 0;
    for (char c : bits_text) {
      if (c < '0' || c > '9') return bad;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > 32) return bad;
    if (bits < 22)
      return base::Error::New(
          fmt::format("网段 {} 太大，一次最多添加 {} 个地址", token, kMaxAddresses));
    uint64_t size = uint64_t{1} << (32 - bits);
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    uint32_t first = *addr & mask;
    std::vector<std::string> out;
    for (uint64_t i = 0; i < size; ++i) {
      if (size > 2 && (i == 0 || i == size - 1)) continue;
      out.push_back(FormatIPv4(first + static_cast<uint32_t>(i)));
    }
    return out;
  }
  if (size_t dash = token.find('-'); dash != std::string_view::npos) {
    if (auto start = ParseIPv4(token.substr(0, dash))) {
      std::string_view end_text = token.substr(dash + 1);
      auto end = ParseIPv4(end_text);
      if (!end) {
        std::string start_text = FormatIPv4(*start);
        std::string prefix = start_text.substr(0, start_text.rfind('.') + 1);
        end = ParseIPv4(prefix + std::string(end_text));
      }
      if (!end || *end < *start)
        return base::Error::New(
            fmt::format("{} 不是有效的地址范围，应写成 10.0.0.10-50 或 10.0.0.10-10.0.0.50",
                        base::Quote(token)));
      uint64_t count = uint64_t{*end} - *start + 1;
      if (count > kMaxAddresses)
        return base::Error::New(
            fmt::format("范围 {} 太大，一次最多添加 {} 个地址", token, kMaxAddresses));
      std::vector<std::string> out;
      for (uint64_t a = *start; a <= *end; ++a) out.push_back(FormatIPv4(static_cast<uint32_t>(a)));
      return out;
    }
  }
  auto one = NormalizeAddress(token);
  if (!one.ok()) return one.error();
  return std::vector<std::string>{*one};
}

base::Result<std::vector<std::string>> ExpandAddresses(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) pieces.push_back(std::move(current));
    current.clear();
  };
  std::string_view s = text;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    char32_t r = d.size == 1 && d.rune == base::kRuneError ? 0xFFFFFFFF : d.rune;
    if (r == '\t' || r == '\n' || r == '\r' || r == ' ' || r == ',' || r == ';' || r == 0xFF0C ||
        r == 0xFF1B || r == 0x3001) {
      flush();
    } else {
      current.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  flush();

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& piece : pieces) {
    auto addrs = expand(piece);
    if (!addrs.ok()) return addrs.error();
    for (std::string& a : *addrs) {
      if (seen.contains(a)) continue;
      if (out.size() == kMaxAddresses)
        return base::Error::New(fmt::format("一次最多添加 {} 个地址", kMaxAddresses));
      seen.insert(a);
      out.push_back(std::move(a));
    }
  }
  if (out.empty()) return base::Error::New("没有填写地址");
  return out;
}

}  // namespace kestrov::inventory
