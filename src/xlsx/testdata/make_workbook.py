# Writes a device table the way a user's spreadsheet program would, with
# openpyxl: text cells that look like numbers, real numbers, gaps, and a
# second sheet that must be ignored.
import sys

import openpyxl

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "设备"
ws.append(["管理IP", "类型", "品牌", "序列号", "备注"])
ws.append(["10.0.0.5", "server", "Dell", "0012345", "机房 A"])
ws.append(["10.0.0.6", "network", "Huawei", "123456789012345678", None])
ws["A4"] = 1000
ws["B4"] = 1.5
ws["A6"] = "only A"
ws["C6"] = "and C"
ws["A7"] = "trailing"
ws["B7"] = "   "
other = wb.create_sheet("Other")
other["A1"] = "must not be read"
wb.save(sys.argv[1])
