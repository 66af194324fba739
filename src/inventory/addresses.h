// Addresses and device types as people type them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestrov::inventory {

enum class Type { kServer, kStorage, kNetwork, kOther };

// "server", "storage", "network", "other".
std::string_view TypeName(Type t);
// "服务器", "存储", "网络", "其他".
std::string_view TypeDisplayName(Type t);
// The type of a stored name ("server", …); std::nullopt for anything else.
std::optional<Type> TypeFromName(std::string_view name);

// A device type from free text in Chinese or English; false when the text
// names none. The empty text is a server.
std::pair<Type, bool> ParseType(std::string_view text);

// Validates and normalises one address: an IP address; a host name or IPv4
// address with an optional port; a bracketed IPv6 address with a port;
// "http://" kept in front when given. "https://" and any path are dropped.
// The empty text is the valid empty address.
base::Result<std::string> NormalizeAddress(std::string_view text);

// ASCII letters, digits, "-" and "_" in dot-separated labels of 1 to 63
// characters, with at least one character that is not a digit.
bool validHostname(std::string_view text);

// Expands a free-form list (separated by white space, ",", ";", "，", "；",
// "、") of addresses, IPv4 ranges and IPv4 networks into at most 1024
// distinct normalised addresses, in order of first appearance.
base::Result<std::vector<std::string>> ExpandAddresses(std::string_view text);

// One piece of such a list.
base::Result<std::vector<std::string>> expand(std::string_view token);

}  // namespace kestrov::inventory
