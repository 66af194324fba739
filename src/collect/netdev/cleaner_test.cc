#include "collect/netdev/cleaner.h"

#include <gtest/gtest.h>

namespace kestrov::netdev {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string line;  // as the terminal shows it
  size_t cursor = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Clean(const std::vector<std::string_view>& pieces) {
  Cleaner c;
  Outcome o;
  for (std::string_view p : pieces) c.Feed(p, [&](std::string_view l) { o.lines.emplace_back(l); });
  o.line = c.Line();
  o.cursor = c.Cursor();
  return o;
}

// Byte streams shaped as devices send them, cleaned whole, in two pieces cut
// at every byte, and byte by byte: always the same lines.
TEST(CleanerTest, StreamsInAnyPieces) {
  const std::string long_line(Cleaner::kMaxLine, 'x');
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::string> lines;
    std::string line;
    size_t cursor;
  };
  const Case cases[] = {
      {"backspace", "abc\bd\n", {"abd"}, "", 0},
      {"carriage return overwrites", "hello\rJ\n", {"Jello"}, "", 0},
      {"erase after return", "abc\r\x1b[K", {}, "", 0},
      {"erase whole line", "abc\x1b[2K", {}, "   ", 3},
      {"forward past the end", "ab\x1b[3C", {}, "ab   ", 5},
      {"back never below zero", "ab\x1b[5DX", {}, "Xb", 1},
      {"colours", "ok \x1b[1;32mgreen\x1b[0m done\n", {"ok green done"}, "", 0},
      {"window title ending ESC \\", "\x1b]0;sw1: admin\x1b\\sw1#", {}, "sw1#", 4},
      {"window title ending BEL", "\x1b]0;title\x07sw1>", {}, "sw1>", 4},
      {"character sets", "\x1b(Bx\x1b)0y\n", {"xy"}, "", 0},
      {"two-byte sequence", "\x1b" "7saved\x1b" "8\n", {"saved"}, "", 0},
      {"IOS more prompt erased", " --More-- \b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\bnext line\n",
       {"next line"}, "", 0},
      {"VRP more prompt erased", "  ---- More ----\x1b[42D" + std::string(42, ' ') + "\x1b[42Dinterface X\n",
       {"interface X"}, "", 0},
      {"tabs and UTF-8 kept, trailing blanks cut", "名称\tvalue\t \n", {"名称\tvalue"}, "", 0},
      {"other control bytes dropped", std::string("a\0\x01" "b\x7f\n", 6), {"ab"}, "", 0},
      {"line at the limit", long_line + "y\n", {long_line, "y"}, "", 0},
      {"runaway sequence abandoned", "\x1b[" + std::string(40, '1') + "zz\n", {"111111111zz"}, "", 0},
      {"CR LF", "sw1>show ver\r\nVersion 15.2\r\nsw1>", {"sw1>show ver", "Version 15.2"}, "sw1>", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want{c.lines, c.line, c.cursor};
    ASSERT_EQ(Clean({c.in}), want);
    if (c.in.size() > 1000) continue;
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      std::string_view in = c.in;
      ASSERT_EQ(Clean({in.substr(0, cut), in.substr(cut)}), want) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.in.size(); ++i) bytes.push_back(std::string_view(c.in).substr(i, 1));
    ASSERT_EQ(Clean(bytes), want);
  }
}

TEST(CleanerTest, PartialLineIsThePrompt) {
  Cleaner c;
  std::vector<std::string> lines;
  c.Feed("\r\n<HUAWEI>  ", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{""}));
  EXPECT_EQ(c.Partial(), "<HUAWEI>");
  // Huge cursor moves stay bounded by the line limit.
  c.Feed("\x1b[99999999C", nullptr);
  EXPECT_LT(c.Line().size(), Cleaner::kMaxLine);
}

}  // namespace
}  // namespace kestrov::netdev
