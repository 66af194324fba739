// The Lenovo XClarity Controller driver: the service data (FFDC) through
// the OEM ServiceData export, else through the standard diagnostic-data
// action of the system's DiagnosticLog service, and a precise explanation
// when the controller can only push the data to a file server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "collect/collect.h"

namespace kestrov::lenovo {

inline constexpr std::string_view kUnsupportedAdvice =
    "这台联想服务器的 BMC 没有提供 FFDC 收集接口，可先升级 XCC 固件再试；IMM2（System x）计划在 v0.2 支持。";
inline constexpr std::string_view kPushOnlyAdvice =
    "这台联想服务器的 BMC 只能把服务数据推送到 SFTP 或 HTTP 服务器，暂不支持；可以在 BMC 网页上手动下载服务数据。";

std::shared_ptr<collect::Driver> NewDriver();

// A list of texts as given, or one text split at ","; empty otherwise.
std::vector<std::string> splitList(const base::Json& value);
// The first preferred type that is offered, else "ProcessorDump".
std::string pickType(const std::vector<std::string>& offered);

}  // namespace kestrov::lenovo
