// The HPE iLO driver: the Active Health System log of the last seven days
// (clipped to the days the AHS holds), with the IML and iLO event logs
// beside it as JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"
#include "collect/collect.h"

namespace kestrov::hpe {

inline constexpr std::string_view kUnsupportedAdvice = "这台 iLO 没有提供 AHS 下载接口，可先升级 iLO 固件再试。";
inline constexpr std::string_view kBusyAdvice =
    "AHS 日志正被其他程序使用（例如有人在 iLO 网页上下载），稍后再试。";

std::shared_ptr<collect::Driver> NewDriver();

// The download path for the days the AHS holds within the last seven, or ""
// when the AHS gives no location.
std::string recentURI(const base::Json& links, std::string_view start, std::string_view end, base::SysTime now);
// The local-time range a download path asks for; empty texts when it names
// none.
collect::LogRange rangeOf(std::string_view path, base::SysTime now);
// "?$expand=." or "&$expand=." added unless the path has it already.
std::string withExpand(std::string_view path);

}  // namespace kestrov::hpe
