/*
 * Compresses and restores whole buffers with one zlib call each; the caller keeps the original
 * size, as zlib's format does not record it.
 */
#include "base/deflate.h"

#include <fmt/format.h>
#include <zlib.h>

namespace kestrov::base {

std::string Deflate(std::string_view data) {
  // The worst-case size, so compress2 cannot run out of room; it then sets n to the bytes used.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return {};  // only on memory exhaustion
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

Result<std::string> Inflate(std::string_view deflated, size_t size) {
  std::string out(size, '\0');
  uLongf n = static_cast<uLongf>(size);
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(deflated.data()),
                      static_cast<uLong>(deflated.size()));
  // Too small a size makes zlib fail; too large a one decodes but leaves n short, hence both
  // checks.
  if (rc != Z_OK || n != size) return Error::New(fmt::format("解压失败（zlib {}）", rc));
  return out;
}

}  // namespace kestrov::base
