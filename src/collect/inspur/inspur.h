// The Inspur BMC driver: the one-key log through the BMC's own web API
// (form login with a CSRF token and a session cookie), in the procedure of
// the firmware generation the API reveals: a progress endpoint, a
// check-file endpoint, or a fixed wait where the BMC reports nothing.
#pragma once

#include <memory>
#include <string_view>

#include "collect/collect.h"

namespace kestrov::inspur {

std::shared_ptr<collect::Driver> NewDriver();

// Whether the first "major.minor" in the firmware text is 4.34 or later.
bool firmwareAtLeast434(std::string_view firmware);
// "/" + the path of a path or URL, with its query.
std::string onlyPath(std::string_view path);

}  // namespace kestrov::inspur
