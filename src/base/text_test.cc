/*
 * Checks the UTF-8 helpers on ordinary text and at the edges where they are easiest to break:
 * truncated and overlong sequences, surrogates, invalid bytes and empty input. Several tests check
 * functions against each other, such as encoding against decoding and FoldCase against EqualFold,
 * so changing one side alone shows up here.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

// Raw strings hold the expected escapes literally. The control-character case gives its length
// explicitly because a plain literal would end at the NUL byte. A truncated, overlong or surrogate
// sequence is expected to come out byte by byte as \xHH.
TEST(QuoteTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "probe", R"("probe")"},
      {"chinese kept", "收集", "\"收集\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"bom", "\xef\xbb\xbf", R"("\ufeff")"},
      {"astral printable", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"astral private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"invalid bytes", "a\xff\xfe", R"("a\xff\xfe")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(RuneTest, CountAndTruncate) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("机房A"), 3u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);  // each invalid byte counts once
  EXPECT_EQ(TruncateRunes("机房A区", 2), "机房");
  EXPECT_EQ(TruncateRunes("abc", 10), "abc");
  EXPECT_EQ(TruncateRunes("abc", 0), "");
  // The limit falls between a three-byte character and a stray byte, so the cut must count code
  // points and not bytes.
  EXPECT_EQ(TruncateRunes("\xe6\x9c\xba\xff", 1), "\xe6\x9c\xba");
}

TEST(RuneTest, DecodeEncodeRoundTrip) {
  // One code point for each encoded length, from one byte to four.
  for (char32_t r : {U'a', U'\u00e9', U'\u6d4b', U'\U0001F600'}) {
    std::string s;
    AppendRune(s, r);
    DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
  EXPECT_TRUE(ValidUTF8("机房"));
  EXPECT_FALSE(ValidUTF8("\xe6\x9c"));
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(SplitTest, Table) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ','), (V{"a", "", "b"}));
  // The number of pieces is the number of separators plus one, so even empty text yields a piece.
  EXPECT_EQ(Split("", ','), (V{""}));
  EXPECT_EQ(Split(",", ','), (V{"", ""}));
  EXPECT_EQ(Split("abc", ','), (V{"abc"}));
  EXPECT_EQ(Split("a;b;", ';'), (V{"a", "b", ""}));
}

TEST(TrimSpaceTest, UnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80机房\xe3\x80\x80"), "机房");
  EXPECT_EQ(TrimSpace("   "), "");
  // The space at the end goes, but the invalid byte stops the trimming and is kept.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(AsciiTest, FoldAndLower) {
  EXPECT_TRUE(EqualFoldASCII("Members", "mEMBERS"));
  // A prefix is not a match; lengths have to agree.
  EXPECT_FALSE(EqualFoldASCII("Member", "Members"));
  EXPECT_EQ(ToLowerASCII("HPE-iLO 机"), "hpe-ilo 机");
}

TEST(FoldTest, UnicodeSimpleFolding) {
  // Simple folding maps one code point to one code point, so "ß" does not match "SS", while the
  // Kelvin sign does match "k" despite its different byte length.
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"Ärzte", "ärzte", true},        {"ACME", "acme", true},       {"ΣΟΦΊΑ", "σοφία", true},
      {"\u212Aelvin", "kelvin", true}, {"ſ", "S", true},            {"ǅ", "ǆ", true},
      {"straße", "STRASSE", false},    {"a", "ab", false},           {"\xff", "\xff", true},
      {"\xff", "\xfe", false},         {"某某医院", "某某医院", true}, {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(IsLetterOrDigit(U'é'));
  EXPECT_TRUE(IsLetterOrDigit(U'华'));
  EXPECT_TRUE(IsLetterOrDigit(U'٣'));
  for (char32_t r : {U'®', U'™', U'·', U'×', U'-', U' ', U'、'}) EXPECT_FALSE(IsLetterOrDigit(r)) << static_cast<int>(r);
}

TEST(TextTest, UTF16BothWays) {
  for (std::string_view s : {"", "abc", "某某医院", "emoji 😀 end", "\u00e9\u4e2d"}) {
    std::u16string w = ToUTF16(s);
    EXPECT_EQ(FromUTF16(w), s);
  }
  // An astral character must become a surrogate pair, high half first.
  EXPECT_EQ(ToUTF16("😀"), std::u16string(u"\xD83D\xDE00"));
  // Invalid input becomes U+FFFD on either side.
  EXPECT_EQ(ToUTF16("a\xff"), std::u16string(u"a\xFFFD"));
  // A lone high half and a lone low half are each replaced, and the text after them survives.
  EXPECT_EQ(FromUTF16(std::u16string(1, char16_t{0xD800})), "\uFFFD");
  EXPECT_EQ(FromUTF16(std::u16string(1, char16_t{0xDC00}) + u"x"), "\uFFFDx");
}

TEST(TextTest, FoldCaseKeysMatchEqualFold) {
  const char* words[] = {"某某医院", "Ärzte", "ärzte", "ÄRZTE", "straße", "STRASSE", "ſ", "S", "s", "Σ", "σ", "ς",
                         "a\xff", "A\xff", "a\xfe", "", "10.0.0.1"};
  // Each word is paired with every other and with itself, so the test catches keys that collide as
  // well as keys that differ when they should not.
  for (const char* a : words) {
    for (const char* b : words) {
      EXPECT_EQ(FoldCase(a) == FoldCase(b), EqualFold(a, b)) << a << " / " << b;
    }
  }
}

}  // namespace
}  // namespace kestrov::base
