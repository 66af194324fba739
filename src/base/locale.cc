#include "base/locale.h"

#include <initializer_list>

namespace kestrov::base {

#ifdef _WIN32
ScopedUTF8Locale::ScopedUTF8Locale() = default;
ScopedUTF8Locale::~ScopedUTF8Locale() = default;
#else

namespace {
// Created once and kept for the life of the process (threads may use it
// until they end).
locale_t UTF8Locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}
}  // namespace

ScopedUTF8Locale::ScopedUTF8Locale() {
  if (locale_t l = UTF8Locale()) previous_ = uselocale(l);
}

ScopedUTF8Locale::~ScopedUTF8Locale() {
  if (previous_) uselocale(previous_);
}

#endif

}  // namespace kestrov::base
