// IP address text.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrov::base {

// Strict dotted-decimal IPv4 (four parts, no leading zeros).
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t addr);
// An IPv4 or IPv6 address without brackets or zone.
bool IsIPAddress(std::string_view text);
// The 16 bytes of an IPv6 address in text form.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text);
// A port as written in an address: decimal 1–65535.
bool ValidPort(std::string_view port);
// Only digits and dots, yet no IPv4 address: meant as one and mistyped
// ("999.1.1.1", "10.0.0").
bool MistypedIPv4(std::string_view host);

// "host:port", "[v6]:port" or ":port" split into host (brackets removed) and
// port; nothing when the port is missing or the brackets are wrong.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Whether the address text is a loopback address (127.0.0.0/8, ::1, or an
// IPv4-mapped loopback address).
bool IsLoopbackIP(std::string_view text);

}  // namespace kestrov::base
