// The redactor's stream property: cutting the input into writes anywhere
// never changes the masked output. The first bytes of the input choose the
// cuts; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collect/netdev/redact.h"

namespace {

std::string Mask(std::string_view text, const std::vector<size_t>& cuts) {
  kestrov::base::StringWriter out;
  kestrov::netdev::Redactor r;
  kestrov::netdev::RedactingWriter w(out, r);
  size_t prev = 0;
  for (size_t c : cuts) {
    if (c < prev || c > text.size()) continue;
    (void)w.Write(text.substr(prev, c - prev));
    prev = c;
  }
  (void)w.Write(text.substr(prev));
  (void)w.Flush();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::vector<size_t> cuts;
  for (int i = 0; i < 4; ++i) {
    size_t c = text.empty() ? 0 : data[i] * text.size() / 255;
    if (cuts.empty() || c >= cuts.back()) cuts.push_back(c);
  }
  std::string whole = Mask(text, {});
  if (Mask(text, cuts) != whole) __builtin_trap();
  // Below the line limit, the writer is exactly masking the whole text.
  if (whole != kestrov::netdev::Redactor().text(text)) __builtin_trap();
  return 0;
}
