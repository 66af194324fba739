/*
 * Reduces the written forms of a SHA-256 fingerprint to one by finding the prefix in any case,
 * taking the field after it and dropping the padding.
 */
#include "sshx/fingerprint.h"

#include "base/text.h"

namespace kestrov::sshx {

std::string NormalizeFingerprint(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view rest = text;
  // Raising ASCII letters keeps the length, so at fits text too.
  if (size_t at = upper.find("SHA256:"); at != std::string::npos) rest = text.substr(at + 7);
  // The first field separated by white space.
  rest = base::TrimSpace(rest);
  size_t end = 0;
  while (end < rest.size()) {
    base::DecodedRune d = base::DecodeRune(rest.substr(end));
    if (!(d.rune == base::kRuneError && d.size == 1) && base::IsSpace(d.rune)) break;
    end += d.size;
  }
  std::string field(rest.substr(0, end));
  // Tested before the padding goes, so "SHA256:===" gives "SHA256:".
  if (field.empty()) return "";
  while (!field.empty() && field.back() == '=') field.pop_back();
  return "SHA256:" + field;
}

}  // namespace kestrov::sshx
