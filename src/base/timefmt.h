// Time stamps as records and names carry them, and durations as people
// write them.
#pragma once

#include <chrono>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrov::base {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with the zone offset ("Z" for UTC):
// "2026-12-15T10:04:05+08:00".
// The calendar time of t in the local time zone and in UTC (thread-safe
// on every system).
std::tm LocalTm(std::time_t t);
std::tm UtcTm(std::time_t t);
// Seconds since the epoch of a calendar time in UTC (the inverse of UtcTm).
int64_t UtcSeconds(const std::tm& tm);
// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") as
// seconds since the epoch.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

std::string FormatRFC3339(SysTime t);
// The same with milliseconds: "2026-12-15T10:04:05.123+08:00".
std::string FormatRFC3339Millis(SysTime t);
// The same with as many fractional digits as needed, trailing zeros
// dropped: "2026-12-15T10:04:05.1234+08:00", "2026-12-15T10:04:05+08:00".
std::string FormatRFC3339Nano(SysTime t);
// The same in UTC: "2026-12-15T02:04:05Z".
std::string FormatRFC3339UTC(SysTime t);
// Parses RFC 3339 with optional fraction and "Z" or an offset.
Result<SysTime> ParseRFC3339(std::string_view text);

// Local date and time for folder and file names.
std::string LocalYYYYMMDD(SysTime t);          // "20261215"
std::string LocalYYYYMMDD_HHMM(SysTime t);     // "20261215-1004"
std::string LocalYYYYMMDD_HHMMSS(SysTime t);   // "20261215-100405"

// Durations written as "1h0m0s", "30m0s", "45s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// each optionally fractional, with an optional sign: "1h30m", "90s", "500ms".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kestrov::base
