// Arbitrary bytes as an offline upload package.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "results/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/kestrov-fuzz-" + std::to_string(getpid()) + ".zip";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)kestrov::results::VerifyPackage(path);
  return 0;
}
