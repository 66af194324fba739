// Text conversions of C libraries follow the process (or thread) locale,
// which this program never sets. Where a library must read or write UTF-8
// names (zip entries), this switches the calling thread to a UTF-8 character
// locale for a scope. On Windows the program runs with UTF-8 as its code
// page (its manifest says so) and the libraries take UTF-8 names there
// already: nothing to switch.
#pragma once

#include <locale.h>

namespace kestrov::base {

class ScopedUTF8Locale {
 public:
  ScopedUTF8Locale();
  ~ScopedUTF8Locale();
  ScopedUTF8Locale(const ScopedUTF8Locale&) = delete;
  ScopedUTF8Locale& operator=(const ScopedUTF8Locale&) = delete;

 private:
#ifndef _WIN32
  locale_t previous_ = nullptr;
#endif
};

}  // namespace kestrov::base
