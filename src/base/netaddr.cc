/*
 * Parses and classifies IP addresses, ports and host:port pairs. IPv4 text goes through a strict
 * parser written here, on which IsIPAddress and MistypedIPv4 rely, while IPv6 is left to
 * inet_pton. SplitHostPort only separates the two halves; whether the port is a valid number is
 * for ValidPort to say.
 */
#include "base/netaddr.h"

#include <charconv>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include <fmt/format.h>

namespace kestrov::base {

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t addr = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    // The scan stops after four digits, enough to see that a part is too long, so v below stays at
    // 999 or less.
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) ++pos;
    size_t len = pos - start;
    // A leading zero is refused because some parsers read it as octal; "0" alone passes.
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return std::nullopt;
    unsigned v = 0;
    for (size_t i = start; i < pos; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > 255) return std::nullopt;
    addr = (addr << 8) | v;
  }
  if (pos != text.size()) return std::nullopt;
  return addr;
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

bool IsIPAddress(std::string_view text) {
  if (ParseIPv4(text)) return true;
  if (text.find(':') == std::string_view::npos) return false;
  return ParseIPv6(text).has_value();
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &a6, 16);
  return out;
}

bool ValidPort(std::string_view port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The end check refuses trailing text such as "80x", and ec catches numbers too large for int. A
  // minus sign does parse, so the lower bound has to refuse it.
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

bool MistypedIPv4(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos && !ParseIPv4(host);
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // The last colon separates the port, so "[::1]:443" gives "::1" and "443", while "::1:443" is
  // refused below.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  std::string_view port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" also fails here, so at least two characters remain and the size - 2 below cannot
    // wrap.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

bool IsLoopbackIP(std::string_view text) {
  std::string s(text);
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace kestrov::base
