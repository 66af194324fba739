// The command handlers the dispatch table calls.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace kestrov::cmd {

int runProbe(const base::Context& ctx, std::span<const std::string> args, base::Reader& in,
             base::Writer& out, base::Writer& err);

}  // namespace kestrov::cmd
