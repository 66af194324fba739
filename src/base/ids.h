// Identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrov::base {

// Fills buf from OpenSSL's RAND_bytes. Aborts the process if the random
// source fails: no identifier or key may ever come from a weaker source.
void RandomBytes(std::span<uint8_t> buf);
// 2*n lower-case hex digits from n random bytes: device, template and task
// IDs use 8 bytes; tokens and keys 32.
std::string RandomHex(size_t n);
// A version-4 UUID in lower-case 8-4-4-4-12 form.
std::string NewUUID();

}  // namespace kestrov::base
