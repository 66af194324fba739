/*
 * Seals passwords with the platform's data protection and opens them again. Seal always uses
 * kEntropy, while Open checks the prefix, decodes the Base64 and tries kEntropy before the legacy
 * entropies.
 */
#include "secret/secret.h"

#include <vector>

#include "base/io.h"
#include "platform/platform.h"

namespace kestrov::secret {

namespace {

constexpr std::string_view kPrefix = "dpapi";

class DPAPIBox final : public Box {
 public:
  std::string Method() const override { return std::string(platform::DataProtectionMethod()); }

  base::Result<std::string> Seal(std::string_view plain) const override {
    if (plain.empty()) return std::string();
    auto blob = platform::ProtectData(
        std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), kEntropy);
    if (!blob.ok()) return base::Wrap(blob.error(), "加密密码失败：");
    return std::string(kPrefix) + ":" + base::Base64Encode(*blob);
  }

  base::Result<std::string> Open(std::string_view sealed) const override {
    if (sealed.empty()) return std::string();
    size_t colon = sealed.find(':');
    if (colon == std::string_view::npos || sealed.substr(0, colon) != kPrefix)
      return ErrCannotOpen();
    auto blob = base::Base64Decode(sealed.substr(colon + 1));
    // A bare "dpapi:" ends here, because only the empty string stands for an empty password.
    if (!blob.ok() || blob->empty()) return ErrCannotOpen();
    auto plain = platform::UnprotectData(*blob, kEntropy);
    // Stops at the first entropy that works, so passwords sealed under an older one still open.
    for (std::string_view legacy : kLegacyEntropies) {
      if (plain.ok()) break;
      plain = platform::UnprotectData(*blob, legacy);
    }
    if (!plain.ok()) return ErrCannotOpen();
    return std::string(plain->begin(), plain->end());
  }
};

}  // namespace

// Changing an entropy would leave blobs sealed with it unopenable. These checks catch edits that
// alter a length, not ones that keep it.
static_assert(kEntropy.size() == 37);
static_assert(kLegacyEntropies[0].size() == 35);
static_assert(kLegacyEntropies[1].size() == 38);

const base::Error& ErrCannotOpen() {
  static const base::Error e = base::Error::New(
      "无法解密已保存的密码：设备库可能是从别的电脑或别的 Windows 账号复制来的，请重新填写密码");
  return e;
}

std::unique_ptr<Box> NewBox() { return std::make_unique<DPAPIBox>(); }

}  // namespace kestrov::secret
