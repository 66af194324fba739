// Tests that shape their inputs or check their outputs with Linux programs
// (python3, zip, unzip, tar) skip themselves in the Windows test programs,
// which run under Wine without them.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define KESTROV_NEEDS_LINUX_TOOLS() GTEST_SKIP() << "needs the Linux tools (python3, zip, unzip, tar)"
#else
#define KESTROV_NEEDS_LINUX_TOOLS() static_cast<void>(0)
#endif
