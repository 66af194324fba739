/*
 * Checks the workbook reader, the writer and the column-letter conversions by comparing whole
 * grids and error texts. Reader input is either XML written by hand, wrapped by Sheet and packed
 * in memory by Zip, or, outside Windows, a workbook made by openpyxl or LibreOffice. Writer output
 * goes back through Read or out through those programs, so a mistake shared by reader and writer
 * still shows. Tests that need files on disk each use a temporary directory of their own, and the
 * LibreOffice tests are skipped where it is not installed.
 */
#include "xlsx/xlsx.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/zipwriter.h"
#ifndef _WIN32
#include "testing/process.h"
#endif
#include "testing/tempdir.h"

namespace kestrov::xlsx {
namespace {

// Both uses stand under #ifndef _WIN32, so a Windows build would otherwise warn about an unused
// constant.
[[maybe_unused]] const std::string kFixtures = KESTROV_XLSX_FIXTURES;

TEST(XlsxColumns, LettersBothWays) {
  struct Case {
    int n;
    std::string name;
  } cases[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {200, "GR"}, {702, "ZZ"}, {703, "AAA"},
               {16384, "XFD"}};
  // The letters count in base 26 without a zero digit, so each carry is an edge: "ZZ" is 26*26+26
  // = 702 and "AAA" follows as 703. The appended digits show that column stops at the end of the
  // letters.
  for (const auto& c : cases) {
    EXPECT_EQ(colName(c.n), c.name);
    EXPECT_EQ(column(c.name + "12"), c.n);
    EXPECT_EQ(column(base::ToLowerASCII(c.name) + "3"), c.n);
  }
  // 0 means no letters and -1 means too far, and callers must tell them apart. BGQCV is exactly
  // kMaxColumnValue, so one letter further already gives -1.
  EXPECT_EQ(column("12"), 0);
  EXPECT_EQ(column(""), 0);
  EXPECT_EQ(column("BGQCV1"), 1048576);
  EXPECT_EQ(column("BGQCW1"), -1);
}

// The Windows test programs run without python3 and LibreOffice: the
// cross-checks with them run on Linux.
#ifndef _WIN32
TEST(XlsxRead, WorkbookFromOpenpyxl) {
  testing::TempDir dir;
  std::string path = dir.Join("devices.xlsx");
  auto made = testing::RunProcess("/usr/bin/python3", {kFixtures + "/make_workbook.py", path});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto grid = Read(*base::ReadFile(path));
  ASSERT_TRUE(grid.ok()) << grid.error().Text();
  // Rows are not padded to the header's width: the third row ends after four cells. A gap before a
  // filled cell becomes an empty text, and a blank row between filled ones stays as an empty row,
  // which keeps the row numbers right.
  Grid want = {{"管理IP", "类型", "品牌", "序列号", "备注"},
               {"10.0.0.5", "server", "Dell", "0012345", "机房 A"},
               {"10.0.0.6", "network", "Huawei", "123456789012345678"},
               {"1000", "1.5"},
               {},
               {"only A", "", "and C"},
               {"trailing"}};
  EXPECT_EQ(*grid, want);
}
#endif

// A workbook part by part, as other writers lay them out.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  base::StringWriter out;
  base::ZipWriter z(out);
  // A base::Error tests true when something failed, so EXPECT_FALSE here means success.
  for (const auto& [name, text] : parts) EXPECT_FALSE(z.Add(name, text));
  // Close has to come before out.str(), since a zip archive ends with its central directory and
  // cannot be opened without it.
  EXPECT_FALSE(z.Close());
  return out.str();
}

// The first sheet listed, A, points to rId7. Tests that pack no relationships part along with this
// workbook have their sheet read from xl/worksheets/sheet1.xml.
const std::string kWorkbook =
    R"(<?xml version="1.0"?><x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets>)"
    R"(<x:sheet name="A" sheetId="1" r:id="rId7"/><x:sheet name="B" sheetId="2" r:id="rId8"/></x:sheets></x:workbook>)";
// The entries stand in the opposite order to the sheets, and one target is relative to xl/ while
// the other is absolute. Sheet A is found only by following rId7 to data.xml; taking the first
// entry or guessing sheet1.xml gives the wrong sheet.
const std::string kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId8" Target="worksheets/sheet1.xml"/><Relationship Id="rId7" Target="/xl/worksheets/data.xml"/></Relationships>)";

// The rows go in unescaped and must use the x: prefix bound here. Within this unnamed namespace
// the name Sheet means this function and hides the header's struct Sheet.
std::string Sheet(const std::string& rows) {
  return R"(<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)" +
         rows + "</x:sheetData></x:worksheet>";
}

TEST(XlsxRead, LayoutsOfOtherWriters) {
  std::string sheet = Sheet(
      R"(<x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:r><x:t>rich </x:t></x:r><x:r><x:t>text</x:t></x:r></x:is></x:c>)"
      R"(<x:c r="B1" t="s"><x:v> 1 </x:v></x:c><x:c r="C1"><x:v>1E+3</x:v></x:c><x:c r="D1" t="str"><x:v>=raw</x:v></x:c>)"
      R"(<x:c r="E1"><x:v>1.5</x:v></x:c><x:c r="GS1" t="inlineStr"><x:is><x:t>beyond GR</x:t></x:is></x:c></x:row>)"
      R"(<x:row r="5"><x:c><x:v>7</x:v></x:c><x:c><x:v>8</x:v></x:c></x:row>)"
      R"(<x:row r="5"><x:c r="B5"><x:v>replaced</x:v></x:c></x:row>)");
  std::string shared = R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                       R"(<si><t>zero</t></si><si><t>plain</t><r><t> and</t></r><r><t> runs</t></r></si></sst>)";
  auto grid = Read(Zip({{"xl/workbook.xml", kWorkbook},
                        {"xl/_rels/workbook.xml.rels", kRels},
                        {"xl/sharedStrings.xml", shared},
                        {"xl/worksheets/sheet1.xml", Sheet(R"(<x:row r="1"><x:c t="inlineStr"><x:is><x:t>wrong sheet</x:t></x:is></x:c></x:row>)")},
                        {"xl/worksheets/data.xml", sheet}}));
  ASSERT_TRUE(grid.ok()) << grid.error().Text();
  // Shared string 1 joins its plain text with both runs, and the spaces around the index are
  // ignored. 1E+3 is written out as 1000, and GS1, column 201, is dropped without an error because
  // it lies past kMaxColumns. Cells without a reference take the next position, but the second row
  // 5 replaces the first as a whole, so the 7 in column A is gone too.
  Grid want = {{"rich text", "plain and runs", "1000", "=raw", "1.5"}, {}, {}, {}, {"", "replaced"}};
  EXPECT_EQ(*grid, want);
}

// A sheet far larger than one inflated piece: tokens cut at every kind of
// boundary, entities, character references, CDATA, comments and a '>'
// inside a quoted attribute are read as in a whole document.
TEST(XlsxRead, LargeSheetReadInPieces) {
  std::string rows;
  Grid want;
  for (int r = 1; r <= 3000; ++r) {
    rows += fmt::format(R"(<x:row r="{}" spans='1:3' x14ac:dyDescent="0.25 > odd"><!-- row {} -->)", r, r);
    rows += fmt::format(R"(<x:c r="A{}" t="inlineStr"><x:is><x:t>甲&amp;乙 &lt;{}&gt; &#x4E2D;&#25991;</x:t></x:is></x:c>)", r, r);
    rows += fmt::format(R"(<x:c r="C{}" t="str"><x:v><![CDATA[a<b>&c{}]]></x:v></x:c></x:row>)", r, r);
    // Column B is absent from the XML and must come back as an empty text. The two character
    // references, one hexadecimal and one decimal, spell 中文.
    want.push_back({fmt::format("甲&乙 <{}> 中文", r), "", fmt::format("a<b>&c{}", r)});
  }
  auto grid = Read(Zip({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", Sheet(rows)}}));
  ASSERT_TRUE(grid.ok()) << grid.error().Text();
  EXPECT_EQ(*grid, want);

  // Cut short, or with tags that do not match: a clear refusal.
  for (std::string bad : {Sheet(rows).substr(0, 100000), Sheet("<x:row r=\"1\"><x:c></x:row>")}) {
    // Each row takes over 200 bytes, so the cut at 100000 falls long before row 3000 and leaves
    // elements open. The second input closes the row while its cell is still open.
    auto g = Read(Zip({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", bad}}));
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().Text().starts_with("读取工作表：")) << g.error().Text();
  }
}

TEST(XlsxRead, RefusalsWithTheirTexts) {
  auto with_sheet = [](const std::string& rows) {
    return Zip({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", Sheet(rows)}});
  };
  // Row 100001 is one past kMaxRows. A reference that is present but has no letters, such as "12",
  // is refused, although a cell with no reference at all is accepted. The last case has no shared
  // strings part, so index 3 points at nothing.
  struct Case {
    std::string data, want;
  } cases[] = {
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old xls", 16),
       "不是 Excel 工作簿（.xlsx）；老式的 .xls 请在 Excel 里另存为 .xlsx 或 CSV"},
      {Zip({{"word/document.xml", "<w/>"}}), "不是 Excel 工作簿（.xlsx）；老式的 .xls 请在 Excel 里另存为 .xlsx 或 CSV"},
      {Zip({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}}), "工作簿里没有工作表"},
      {Zip({{"xl/workbook.xml", kWorkbook}}), "工作簿里找不到工作表 xl/worksheets/sheet1.xml"},
      {with_sheet(R"(<x:row r="100001"><x:c><x:v>1</x:v></x:c></x:row>)"), "工作表超过 100000 行"},
      {with_sheet(R"(<x:row r="1"><x:c r="12"><x:v>1</x:v></x:c></x:row>)"), "单元格引用 \"12\" 无效"},
      {with_sheet(R"(<x:row r="1"><x:c r="BGQCW1"><x:v>1</x:v></x:c></x:row>)"), "单元格引用 \"BGQCW1\" 无效"},
      {with_sheet(R"(<x:row r="1"><x:c r="B1" t="s"><x:v>3</x:v></x:c></x:row>)"), "单元格 B1 引用的共享字符串不存在"},
  };
  for (const auto& c : cases) {
    auto g = Read(c.data);
    ASSERT_FALSE(g.ok()) << c.want;
    EXPECT_EQ(g.error().Text(), c.want);
  }
  auto broken = Read(Zip({{"xl/workbook.xml", "<workbook><sheets>"}}));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Text().starts_with("读取 workbook.xml：")) << broken.error().Text();

  // A zip bomb: a sheet that inflates past the part limit.
  std::string huge = Sheet("") + std::string(kMaxPart, ' ');
  // The sheet is complete before the padding starts, so only the size can cause the refusal. The
  // spaces alone fill kMaxPart, and the XML in front of them takes the part over the limit.
  auto bomb = Read(Zip({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", huge}}));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().Text(), "xl/worksheets/sheet1.xml 太大");
}

TEST(XlsxWrite, OpensInOpenpyxlAsWritten) {
  // The cells cover what a writer can spoil: leading zeros, a text that looks like a formula, line
  // breaks and tabs, a control character, XML's special characters and an empty cell between
  // filled ones.
  Grid grid = {{"管理IP", "序列号", "备注"},
               {"10.0.0.5", "0012345", "=1+1"},
               {"fe80::1", "line\nbreak\tand tab", std::string("ctl\x01gone")},
               {"<&>\"'", "", "末尾"}};
  testing::TempDir dir;
  std::string path = dir.Join("export.xlsx");
  {
    base::StringWriter out;
    // Two widths for three columns: the list may be shorter than the grid is wide.
    ASSERT_FALSE(Write(out, "设备 & 备注", grid, {20, 30}));
    ASSERT_FALSE(base::WriteFileMode(path, out.str(), 0644));
    // Our own reader gives the same grid back, the control character gone.
    auto again = Read(out.str());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    Grid want = grid;
    want[2][2] = "ctlgone";
    EXPECT_EQ(*again, want);
  }
#ifndef _WIN32
  auto r = testing::RunProcess("/usr/bin/python3", {kFixtures + "/read_ours.py", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = base::Json::parse(r.out);
  EXPECT_EQ(j["title"], "设备 & 备注");
  EXPECT_EQ(j["rows"], base::Json::parse(R"([["管理IP","序列号","备注"],["10.0.0.5","0012345","=1+1"],
      ["fe80::1","line\nbreak\tand tab","ctlgone"],["<&>\"'","","末尾"]])"));
  EXPECT_EQ(j["bold"], base::Json::parse("[true,true,true]"));
  EXPECT_EQ(j["bold_row2"], base::Json::parse("[false,false,false]"));
  // A freeze at A2 keeps row 1, the header, in place while the rest scrolls.
  EXPECT_EQ(j["freeze"], "A2");
  EXPECT_EQ(j["widths"], base::Json::parse("[20.0,30.0]"));
  // Text cells, so "=1+1" is no formula.
  EXPECT_EQ(j["types"], base::Json::parse(R"(["s","s","s"])"));
  // Python's zipfile sees the entries in the specified order.
  auto names = testing::RunProcess(
      "/usr/bin/python3",
      {"-c", "import sys,zipfile; print(' '.join(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()))", path});
  // No shared strings part is listed: the texts are held in the sheet itself.
  EXPECT_EQ(names.out, "[Content_Types].xml _rels/.rels xl/workbook.xml xl/_rels/workbook.xml.rels xl/styles.xml "
                       "xl/worksheets/sheet1.xml\n");
#endif
}

#ifndef _WIN32
// LibreOffice in headless mode, with a profile of its own in dir.
testing::ProcessResult Soffice(const testing::TempDir& dir, const std::vector<std::string>& args) {
  // A private profile keeps this run apart from a LibreOffice the user may have open, which could
  // otherwise take over the request, and from that user's settings.
  std::vector<std::string> all = {"-env:UserInstallation=file://" + dir.Join("profile"), "--headless", "--norestore"};
  all.insert(all.end(), args.begin(), args.end());
  testing::ProcessOptions o;
  o.env = {{"HOME", dir.path()}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.timeout = std::chrono::seconds(120);
  return testing::RunProcess("/usr/bin/soffice", all, o);
}

constexpr const char* kNoOffice = "LibreOffice (libreoffice-calc-nogui) is not installed; scripts/setup installs it";

TEST(XlsxRead, WorkbookFromLibreOffice) {
  // Reading the program file serves only as a test that it exists.
  if (!base::ReadFile("/usr/bin/soffice").ok()) GTEST_SKIP() << kNoOffice;
  testing::TempDir dir;
  // Columns 1 and 4 imported as text (a serial with leading zeros and a
  // long digit string), the rest as LibreOffice guesses them.
  ASSERT_FALSE(base::WriteFileMode(dir.Join("devices.csv"),
                                   "序列号,管理IP,数量,编号,备注\n"
                                   "00123,10.0.0.5,42,123456789012345678,机房 A\n"
                                   ",,,,\n"
                                   "0456,fe80::1,3.5,000789,\"含,逗号\"\n"
                                   ",,-7,,末尾\n",
                                   0644));
  // The last filter field holds pairs of column and format, where 2 is text and 1 is standard:
  // 1/2, 4/2 and 5/2 keep columns 1, 4 and 5 as text, while 2/1 and 3/1 leave columns 2 and 3 to
  // be guessed. As a number, 00123 would lose its zeros.
  auto made = Soffice(dir, {"--infilter=CSV:44,34,76,1,1/2/2/1/3/1/4/2/5/2", "--convert-to", "xlsx", "--outdir",
                            dir.path(), dir.Join("devices.csv")});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  auto bytes = base::ReadFile(dir.Join("devices.xlsx"));
  ASSERT_TRUE(bytes.ok()) << made.out << made.err;
  auto grid = Read(*bytes);
  ASSERT_TRUE(grid.ok()) << grid.error().Text();
  // The line of commas alone gives an empty row, not five empty texts, while empty cells before a
  // filled one are kept, as in the last row. The quantities were stored as numbers and come back
  // in their plain form.
  Grid want = {{"序列号", "管理IP", "数量", "编号", "备注"},
               {"00123", "10.0.0.5", "42", "123456789012345678", "机房 A"},
               {},
               {"0456", "fe80::1", "3.5", "000789", "含,逗号"},
               {"", "", "-7", "", "末尾"}};
  EXPECT_EQ(*grid, want);
}

TEST(XlsxWrite, LibreOfficeReadsOurWorkbook) {
  if (!base::ReadFile("/usr/bin/soffice").ok()) GTEST_SKIP() << kNoOffice;
  Grid grid = {{"管理IP", "序列号", "备注"},
               {"10.0.0.5", "0012345", "=1+1"},
               {"fe80::1", "123456789012345678", "含,逗号 \"引号\""},
               {"10.0.0.7", "", "末尾"}};
  testing::TempDir dir;
  base::StringWriter out;
  ASSERT_FALSE(Write(out, "设备", grid, {20, 30, 40}));
  ASSERT_FALSE(base::WriteFileMode(dir.Join("ours.xlsx"), out.str(), 0644));
  auto conv = Soffice(dir, {"--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", dir.Join("csv"),
                            dir.Join("ours.xlsx")});
  ASSERT_EQ(conv.exit_code, 0) << conv.out << conv.err;
  // LibreOffice names the result after its input, so ours.xlsx becomes ours.csv in the output
  // directory.
  auto csv = base::ReadFile(dir.Join("csv/ours.csv"));
  ASSERT_TRUE(csv.ok()) << conv.out << conv.err;
  // Text cells stay text (LibreOffice quotes every text cell and no
  // number): the leading zeros, the long number and the formula-looking
  // text come back as written; the empty cell stays empty.
  EXPECT_EQ(*csv,
            "\"管理IP\",\"序列号\",\"备注\"\n"
            "\"10.0.0.5\",\"0012345\",\"=1+1\"\n"
            "\"fe80::1\",\"123456789012345678\",\"含,逗号 \"\"引号\"\"\"\n"
            "\"10.0.0.7\",,\"末尾\"\n");
}

#endif

}  // namespace
}  // namespace kestrov::xlsx
