// Addresses and MAC addresses in text, found by their form, and written
// back in the form they were found in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrov::mask {

std::string FormatIPv4(uint32_t addr, char sep = '.');
// RFC 5952: lower case, the longest run of zero groups as "::".
std::string FormatIPv6(const std::array<uint8_t, 16>& addr);
// mac written as sample is: its separators, grouping and letter case.
std::string FormatMACLike(uint64_t mac, std::string_view sample);

struct Found {
  enum Type { kIPv4, kIPv6, kMAC } type = kIPv4;
  uint32_t v4 = 0;
  std::array<uint8_t, 16> v6{};
  uint64_t mac = 0;
  char sep = '.';         // an IPv4 address written with dashes inside a name
  std::string_view text;  // the value as written, without a prefix length
};

// Appends line to out with each address or MAC address found in it
// replaced where replace returns true (setting to). Special addresses
// (unspecified, loopback, broadcast, link-local, multicast, netmasks and
// wildcard masks) are not offered, nor dotted numbers that a version word
// precedes or that are part of a longer dotted run (versions, OIDs).
// bare_mac: whether 12 hex digits standing alone are a MAC address (one
// known in another spelling); may be empty.
void ScanAddresses(std::string_view line, const std::function<bool(const Found&, std::string& to)>& replace,
                   const std::function<bool(uint64_t)>& bare_mac, std::string& out);

// Parsers on their own.
bool ParseIPv4(std::string_view s, uint32_t& out);
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& out);

}  // namespace kestrov::mask
