// The Dell iDRAC driver: the SupportAssist collection through DellLCService.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collect/collect.h"

namespace kestrov::dell {

inline constexpr std::string_view kUnsupportedAdvice =
    "这台 iDRAC 不支持通过 Redfish 本地导出 SupportAssist 收集。iDRAC9 可先升级 iDRAC 固件再试；iDRAC7/8 计划在 1.1 支持。";
inline constexpr std::string_view kEULAAdvice =
    "这台 iDRAC 还没有接受 Dell SupportAssist 许可协议（EULA），接受后才能导出收集包。可以先在 iDRAC 网页的 "
    "SupportAssist 页面接受；或者在设置里勾选“代为接受 Dell SupportAssist 许可协议”（命令行加 --accept-eula）后重试。";

std::shared_ptr<collect::Driver> NewDriver();

// The location itself when it names the zip (ends with ".zip" or holds
// "sacollect" before any query), else nothing.
std::optional<std::string> zipLocation(std::string_view location);

}  // namespace kestrov::dell
