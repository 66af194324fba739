// Arbitrary bytes as an update source's answer: the parser either refuses
// it as "not version information" or yields a version that parses; the
// release page link is empty or an https link that a second pass leaves
// alone; version precedence is antisymmetric and a version survives being
// printed and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/update.h"

using namespace kestrov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto latest = update::Parse(text);
  if (latest.ok()) {
    if (!update::ParseVersion(latest->version)) std::abort();
    update::Result r = update::Compare(*latest, "0.1.0-beta.1", "fuzz");
    if (r.latest.empty()) std::abort();
  } else if (!base::Is(latest.error(), update::ErrNotVersion())) {
    std::abort();
  }

  std::string page = update::PageLink(text);
  if (!page.empty()) {
    if (!page.starts_with("https://")) std::abort();
    if (update::PageLink(page) != page) std::abort();
  }

  // Two versions from the two halves of the input.
  auto a = update::ParseVersion(text.substr(0, size / 2));
  auto b = update::ParseVersion(text.substr(size / 2));
  if (a && b) {
    int ab = a->Compare(*b), ba = b->Compare(*a);
    if (ab != -ba) std::abort();
    auto again = update::ParseVersion(a->String());
    if (!again || again->Compare(*a) != 0 || again->String() != a->String()) std::abort();
  }
  return 0;
}
