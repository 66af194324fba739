// UTF-8 text helpers. Limits in this program are counted in code points;
// an invalid byte counts as one code point, as does each valid sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrov::base {

inline constexpr char32_t kRuneError = U'\uFFFD';

// Decodes the code point at the start of s. Returns {kRuneError, 1} for an
// invalid or truncated sequence (and {kRuneError, 0} for empty s).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
// The longest prefix of s with at most n code points.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Replaces every invalid byte by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// UTF-16 for the system calls that take it (Windows), and back. Invalid
// input becomes U+FFFD; nothing is lost silently in valid text.
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// Unicode white space (the Go unicode.IsSpace set).
bool IsSpace(char32_t r);
// Printable in the sense of Go's strconv.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Non-ASCII spaces, controls,
// format characters, private-use and non-characters are not printable.
bool IsPrint(char32_t r);

// A Unicode letter (L*) or number (N*).
bool IsLetterOrDigit(char32_t r);

// Equal under Unicode simple case folding ("Ärzte" and "ärzte"); invalid
// bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);
// A key for case-insensitive lookups: FoldCase(a) == FoldCase(b) exactly
// when EqualFold(a, b).
std::string FoldCase(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Double-quoted text with backslash escapes (the %q of message formats):
// printable code points as they are; \a \b \f \n \r \t \v \\ \"; other
// bytes below 0x80 as \xHH; other non-printable code points as \uHHHH or
// \UHHHHHHHH; invalid bytes as \xHH.
std::string Quote(std::string_view s);

// Every occurrence of what replaced by with; an empty what changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with);

// The pieces of s between the separators: "a,,b" → {"a", "", "b"}; an
// empty s gives one empty piece. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The parts with sep between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace kestrov::base
