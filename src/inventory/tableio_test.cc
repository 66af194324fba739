#include "inventory/tableio.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "inventory/store_test_util.h"
#include "xlsx/xlsx.h"

namespace kestrov::inventory {
namespace {

std::string EncodeUTF16(const std::string& utf8, bool big_endian) {
  std::string out;
  for (char16_t c : base::ToUTF16(utf8)) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(TableRead, EncodingsAndSeparators) {
  const std::string csv = "客户名称,管理IP,账号\r\n甲医院,10.0.0.5,root\r\n";
  const Grid want = {{"客户名称", "管理IP", "账号"}, {"甲医院", "10.0.0.5", "root"}};
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"utf-8", csv},
      {"utf-8 bom", "\xEF\xBB\xBF" + csv},
      // As a Chinese Excel saves it (GBK).
      {"gbk from a Chinese Excel",
       "\xBF\xCD\xBB\xA7\xC3\xFB\xB3\xC6,\xB9\xDC\xC0\xED" "IP,\xD5\xCB\xBA\xC5\r\n"
       "\xBC\xD7\xD2\xBD\xD4\xBA,10.0.0.5,root\r\n"},
      {"utf-16le tab with bom", "\xFF\xFE" + EncodeUTF16(base::ReplaceAll(csv, ",", "\t"), false)},
      {"utf-16be tab with bom, odd byte", "\xFE\xFF" + EncodeUTF16(base::ReplaceAll(csv, ",", "\t"), true) + "x"},
      {"semicolons", base::ReplaceAll(csv, ",", ";")},
  };
  for (const auto& c : cases) {
    auto g = ReadTable(c.bytes);
    ASSERT_TRUE(g.ok()) << c.name << ": " << g.error().Text();
    EXPECT_EQ(*g, want) << c.name;
  }
  // Quoted fields with line breaks and doubled quotes; a stray quote stays.
  auto q = ReadTable("a,b\n\"line\nbreak\",\"say \"\"hi\"\"\"\n5\"x,y\n");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, (Grid{{"a", "b"}, {"line\nbreak", "say \"hi\""}, {"5\"x", "y"}}));

  EXPECT_EQ(ReadTable(std::string("\xD0\xCF\x11\xE0rest", 8)).error().Text(),
            "不是 Excel 工作簿（.xlsx）；老式的 .xls 请在 Excel 里另存为 .xlsx 或 CSV");
  EXPECT_EQ(ReadTable(std::string(kMaxTableBytes + 1, 'a')).error().Text(), "文件太大（超过 20 MB）");
  EXPECT_EQ(ReadTable("\xEF\xBB\xBF\xFF\xFE bad").error().Text(),
            "无法识别文件编码，请在 Excel 里另存为“CSV UTF-8（逗号分隔）”或 .xlsx");
}

TEST(TableRead, HeaderForms) {
  EXPECT_EQ(normalizeHeader(" 管理口 IP（带外，必填）"), "管理口ip");
  EXPECT_EQ(normalizeHeader("Mgmt_IP"), "mgmtip");
  EXPECT_EQ(normalizeHeader("(note)"), "(note)");
  EXPECT_EQ(normalizeHeader("S/N："), "s/n");
  EXPECT_EQ(TemplateRows().front().size(), 14u);
  EXPECT_EQ(ColumnWidths(false).size(), 14u);
  EXPECT_EQ(ColumnWidths(true).size(), 13u);
  EXPECT_EQ(guessVendor("Hewlett Packard Enterprise"), "HPE");
  EXPECT_EQ(guessVendor("IEIT SYSTEMS"), "Inspur");
  EXPECT_EQ(guessVendor("unknown"), "");
}

class ImportTest : public ::testing::Test, public StoreFixture {};

TEST_F(ImportTest, PreviewValidatesAndCommitAddsTheAcceptedRows) {
  ASSERT_TRUE(store->Add(ServerAt("10.0.0.9", "甲医院")).ok());
  auto cred = store->AddCredential({.name = std::string("机房默认"), .user = std::string("admin"), .password = std::string("pw")});
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  Grid grid = {
      {},
      {"客户名称", "管理口 IP（必填）", "账号", "密码", "位置", "机柜", "管理IP", "凭据模板", "说明书"},
      {"甲医院", "10.0.0.5", "root", "secret1", "3楼", "A-01", "10.9.9.9", "", "x"},
      {"甲医院", "10.0.0.9", "root", "", "", "", "", "", ""},       // already in the library
      {"甲医院", "10.0.0.5", "", "", "", "", "", "", ""},           // earlier in the file
      {"", "300.1.1.1", "", "", "", "", "", "", ""},                 // not an address
      {"乙公司", "10.0.0.6", "", "", "", "", "", "不存在的模板", ""},
      {"乙公司", "10.0.0.7", "", "", "", "", "", "机房默认", ""},
      {"", "", "", "", "", "", "", "", ""},
      {"乙公司", "'10.0.0.8", "", "", "", "", "", "", ""},
  };
  auto p = store->PreviewImport(grid);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->format, "table");
  EXPECT_EQ(p->columns, (std::vector<std::string>{"客户名称", "管理口 IP（必填）", "账号", "密码", "位置", "机柜", "凭据模板"}));
  EXPECT_EQ(p->ignored, (std::vector<std::string>{"管理IP", "说明书"}));
  ASSERT_EQ(p->rows.size(), 7u);
  EXPECT_EQ(p->rows[0].line, 3);
  EXPECT_EQ(p->rows[0].device.location, "3楼 A-01");
  EXPECT_TRUE(p->rows[0].device.has_password);
  EXPECT_TRUE(p->rows[1].duplicate);
  EXPECT_TRUE(p->rows[2].duplicate);
  EXPECT_NE(p->rows[3].error.find("管理口 IP"), std::string::npos) << p->rows[3].error;
  EXPECT_EQ(p->rows[4].error, "凭据模板“不存在的模板”不存在，请先在凭据模板里新建");
  EXPECT_EQ(p->rows[5].device.credential_id, cred->id);
  EXPECT_EQ(p->rows[6].device.mgmt_ip, "10.0.0.8");
  EXPECT_EQ(p->Ready(), 3);
  // The preview shows no password and keeps the patch out of its JSON.
  std::string shown = base::Marshal(p->ToJson());
  EXPECT_EQ(shown.find("secret1"), std::string::npos);
  EXPECT_EQ(store->List().size(), 1u);  // nothing written before the commit

  auto added = store->CommitImport(*p, "默认客户", "");
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(added->size(), 3u);
  EXPECT_EQ(store->List().size(), 4u);
  auto access = store->Access((*added)[0].id);
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(access->password, "secret1");
}

TEST_F(ImportTest, ListsPortolanAndRefusals) {
  auto list = store->PreviewImport({{"10.0.1.1"}, {"10.0.1.2", "ignored"}, {""}});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->format, "list");
  EXPECT_EQ(list->rows.front().line, 1);
  EXPECT_EQ(list->rows.size(), 2u);

  Grid portolan = {{"地址或状态", "MAC", "设备角色", "是否本机", "MAC注册厂商", "识别线索"},
                   {"10.0.2.1", "aa:bb", "Server", "否", "Huawei Technologies", "iBMC web"},
                   {"10.0.2.2", "cc:dd", "Switch", "否", "", ""},
                   {"10.0.2.3", "", "", "是", "", ""},
                   {"超时", "", "", "", "", ""}};
  auto pp = store->PreviewImport(portolan);
  ASSERT_TRUE(pp.ok()) << pp.error().Text();
  EXPECT_EQ(pp->format, "portolan");
  ASSERT_EQ(pp->rows.size(), 1u);
  EXPECT_EQ(pp->rows[0].device.vendor, "Huawei");
  EXPECT_EQ(pp->rows[0].device.notes, "Portolan 发现：MAC aa:bb；MAC 厂商 Huawei Technologies；iBMC web");
  ASSERT_EQ(pp->warnings.size(), 2u);
  EXPECT_EQ(pp->warnings[0], "跳过了 3 行：本机、疑似交换机或路由器，以及没有 IP 地址的记录。");

  struct Case {
    Grid grid;
    std::string want;
  } cases[] = {
      {{{}, {" "}}, "表格是空的"},
      {{{"客户名称", "型号"}, {"甲", "x"}}, "没有找到“管理口IP”列（也认“管理IP”“BMC IP”“带外IP”等写法）"},
      {{{"名字", "地址"}}, "没有认出表头。第一行应是“客户名称、管理口IP、管理口账号……”这样的列名，可以先下载导入模板对照"},
      {{{"管理IP"}, {""}}, "表格里没有设备"},
  };
  for (const auto& c : cases) EXPECT_EQ(store->PreviewImport(c.grid).error().Text(), c.want);
  Grid big = {{"管理IP"}};
  for (int i = 0; i < 5001; ++i) big.push_back({fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256 + 1 > 255 ? 1 : i % 256)});
  big.pop_back();
  EXPECT_TRUE(store->PreviewImport(big).ok());
  big.push_back({"10.200.0.1"});
  EXPECT_EQ(store->PreviewImport(big).error().Text(), "一次最多导入 5000 行");
  EXPECT_EQ(store->CommitImport(*list, "", "").value().size(), 2u);
  // Committed again: the rows became duplicates since and are left out.
  EXPECT_EQ(store->CommitImport(*list, "", "").value().size(), 0u);
  auto again = store->PreviewImport({{"10.0.1.1"}});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->rows[0].duplicate);
  EXPECT_EQ(store->CommitImport(*again, "", "").error().Text(), "没有可以导入的设备");
}

TEST_F(ImportTest, ExportRoundTripsThroughCSVAndXLSX) {
  Patch p = ServerAt("10.0.3.1", "丙公司");
  p.notes = "=SUM(A1) 备注";
  p.password = "never-exported";
  ASSERT_TRUE(store->Add(p).ok());
  Grid rows = store->ExportRows({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 13u);
  EXPECT_EQ(rows[1][1], "服务器");
  base::StringWriter csv;
  ASSERT_FALSE(WriteCSV(csv, rows));
  EXPECT_TRUE(csv.str().starts_with("\xEF\xBB\xBF客户名称,设备类型,"));
  EXPECT_NE(csv.str().find(",'=SUM(A1) 备注\r\n"), std::string::npos);
  EXPECT_EQ(csv.str().find("never-exported"), std::string::npos);
  base::StringWriter book;
  ASSERT_FALSE(xlsx::Write(book, "设备", rows, ColumnWidths(true)));
  for (const std::string& bytes : {csv.str(), book.str()}) {
    auto grid = ReadTable(bytes);
    ASSERT_TRUE(grid.ok()) << grid.error().Text();
    StoreFixture other;
    auto back = other.store->PreviewImport(*grid);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    ASSERT_EQ(back->rows.size(), 1u);
    EXPECT_EQ(back->rows[0].device.notes, "=SUM(A1) 备注");
    EXPECT_EQ(back->rows[0].device.customer, "丙公司");
    EXPECT_EQ(back->rows[0].device.type, "server");
  }
}

}  // namespace
}  // namespace kestrov::inventory
