// Small file-system helpers over POSIX calls; failures carry ErrnoDetail.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrov::base {

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// Creates path and its missing parents with the given mode; existing
// folders are left as they are.
Error MkdirAll(const std::string& path, unsigned mode);
// True when err (anywhere in its tree) is an errno of ENOENT.
bool IsNotExist(const Error& err);
// Writes data to path directly (no temporary file), creating or replacing
// it with exactly the given mode.
Error WriteFileMode(const std::string& path, std::string_view data, unsigned mode);
// The reason of a file-system errno in words for the user ("文件不存在",
// "没有权限"); the system's own text for the rarer ones.
std::string FileErrorReason(int code);

// dir + "/" + name, without doubling a separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace kestrov::base
