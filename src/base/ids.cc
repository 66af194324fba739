/*
 * Draws bytes from OpenSSL and formats them as hex identifiers and UUIDs, ending the process when
 * no random bytes can be had.
 */
#include "base/ids.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/io.h"

namespace kestrov::base {

void RandomBytes(std::span<uint8_t> buf) {
  if (buf.empty()) return;
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::fputs("kestrovan-center: the system random source failed\n", stderr);
    std::abort();
  }
}

std::string RandomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  RandomBytes(buf);
  return HexEncode(buf);
}

std::string NewUUID() {
  uint8_t b[16];
  RandomBytes(b);
  // The high half of byte 6 becomes the version: 0xAB turns into 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so 0xFF turns into 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace kestrov::base
