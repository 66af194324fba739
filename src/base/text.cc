/*
 * Decodes, encodes, compares and escapes UTF-8 text. Nearly all code-point work goes through
 * DecodeRune: a loop decodes at the front of a view, handles the result and drops the bytes it
 * covered. Invalid input has size 1, so such loops advance on any non-empty text, and that size
 * also tells a bad byte from a genuine U+FFFD, which takes three bytes. Case folding and letter
 * classes come from utf8proc, while the space and printable sets are written out here.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace kestrov::base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2. Stray
  // continuation bytes fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // The smallest value that needs this length. E0 80 AF would decode to 0x2F, which is below
    // 0x800, and is refused as overlong.
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A cut-off sequence consumes just one byte, so its remaining bytes are judged again on their
  // own: E4 B8 counts as two invalid bytes.
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: E6 9C BA goes 0x6, 0x19C, 0x673A.
    r = (r << 6) | (b & 0x3F);
  }
  // The upper bound is needed because a lead of F4 can still reach past 0x10FFFF.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing values that UTF-8 cannot carry means the appended bytes are always valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0|3 and 0x80|0x29, that is C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
// An invalid sequence decodes as U+FFFD of size 1; a real U+FFFD has size 3.
bool IsInvalid(DecodedRune d) { return d.rune == kRuneError && d.size == 1; }
}  // namespace

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 has bytes, so one reservation is enough.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r >= 0x10000) {
      // The 20 bits left after the subtraction are split in halves: U+1F600 becomes 0xF600, then
      // D800+3D and DC00+200, giving D83D DE00.
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high half counts only with a low half right after it; the length test comes first so that
    // the last unit does not read past the end.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half is already used up; without this step it would be seen again as unpaired.
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kRuneError;  // an unpaired surrogate
    }
    AppendRune(out, c);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).size;
  return s.substr(0, pos);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) {
      AppendRune(out, kRuneError);
    } else {
      // Copies the original bytes, so valid text, a real U+FFFD included, comes out unchanged.
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;        // C1 controls
  // The ASCII space has already returned true above, so this rejects just the wider ones.
  if (IsSpace(r)) return false;       // only the ASCII space is printable
  if (r == 0xAD) return false;        // soft hyphen (format)
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so one test covers the last two code points of each: 0x1FFFE &
  // 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE, U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // planes 15-16: private use
  return r <= 0x10FFFF;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d) || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    // Looks at no more than the last four bytes, the longest sequence there is.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // The decoded sequence must end exactly at the end of s. In a space followed by a stray 0x80,
    // the step back lands on the space, whose size of 1 leaves the stray byte over, so trimming
    // stops.
    if (IsInvalid(d) || start + d.size != s.size() || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) {
      // Shows the raw byte rather than U+FFFD, so different invalid bytes stay distinguishable in
      // the output.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(0, d.size));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  // An empty needle would match at pos without moving it, and the loop below would not end.
  if (what.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  // The search resumes behind each match in the source text, so inserted text is not searched
  // again: replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t at; (at = text.find(what, pos)) != std::string_view::npos; pos = at + what.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(with);
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte sequences are 0x80 or above and stay untouched.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool IsLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {
// One representative of a code point's simple case-folding orbit: upper
// then lower maps "ſ", "S" and "s" alike, and "ς", "Σ" and "σ".
utf8proc_int32_t FoldKey(char32_t r) {
  auto c = static_cast<utf8proc_int32_t>(r);
  return utf8proc_tolower(utf8proc_toupper(c));
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    // The size check keeps an invalid byte from matching a real U+FFFD. Two invalid bytes match
    // only when they are the same byte.
    bool bad_a = ra.rune == kRuneError && ra.size == 1, bad_b = rb.rune == kRuneError && rb.size == 1;
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && a[0] == b[0])) return false;
    } else if (ra.rune != rb.rune && FoldKey(ra.rune) != FoldKey(rb.rune)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  // Lengths can't be compared up front, since equal texts may differ in bytes: the Kelvin sign
  // takes three and "k" one. Both sides must run out together.
  return a.empty() && b.empty();
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == kRuneError && r.size == 1) {
      // An invalid byte matches only itself; 0xFF never starts valid UTF-8.
      out.push_back('\xff');
      // The byte follows its 0xFF marker, so "\xff" and "\xfe" get different keys. Such a key is
      // no valid UTF-8 and serves for lookups, not for display.
      out.push_back(s[0]);
    } else {
      AppendRune(out, static_cast<char32_t>(FoldKey(r.rune)));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace kestrov::base
