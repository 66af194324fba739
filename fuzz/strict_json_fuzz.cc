// Arbitrary text as package.json and as a manifest.
#include <cstdint>
#include <string_view>

#include "results/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrov::base::Json out;
  (void)kestrov::results::ReadPackageJSON(text, &out);
  (void)kestrov::results::ReadManifestJSON(text, "dev/manifest.json", &out);
  return 0;
}
