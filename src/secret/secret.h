// Sealing of stored passwords.
//
// A sealed password is "dpapi:" followed by the standard Base64 of the blob
// the platform's data-protection call returned; the empty password is the
// empty string. Every failure to open gives ErrCannotOpen()'s one fixed text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrov::secret {

class Box {
 public:
  virtual ~Box() = default;
  // A short name of the sealing method.
  virtual std::string Method() const = 0;
  virtual base::Result<std::string> Open(std::string_view sealed) const = 0;
  virtual base::Result<std::string> Seal(std::string_view plain) const = 0;
};

// The box of this system's data protection (stateless; any thread).
std::unique_ptr<Box> NewBox();

// "无法解密已保存的密码：…请重新填写密码".
const base::Error& ErrCannotOpen();

// The entropy sealed with, and the older ones tried when it fails.
inline constexpr std::string_view kEntropy = "kestrovan-center/device-password/2024";
inline constexpr std::string_view kLegacyEntropies[] = {
    "kestrov-center/device-password/v1ab",
    "pemblor-collector/device-password/v001",
};

}  // namespace kestrov::secret
