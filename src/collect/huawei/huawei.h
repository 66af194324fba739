// The Huawei and xFusion iBMC driver: the one-key collection (the OEM
// Manager.Dump action and its task), then the dump archive fetched with
// Manager.GeneralDownload and streamed into the result.
#pragma once

#include <memory>

#include "collect/collect.h"

namespace kestrov::huawei {

std::shared_ptr<collect::Driver> NewDriver();

}  // namespace kestrov::huawei
