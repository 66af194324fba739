// IP address text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrov::base {

// Strict dotted-decimal IPv4 (four parts, no leading zeros).
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t addr);
// An IPv4 or IPv6 address without brackets or zone.
bool IsIPAddress(std::string_view text);

}  // namespace kestrov::base
