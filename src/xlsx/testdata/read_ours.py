# Reads a workbook written by the program with openpyxl and prints what a
# user would see: cell values, the bold header, the frozen pane and widths.
import json
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
rows = [[c.value for c in row] for row in ws.iter_rows()]
print(json.dumps({
    "title": ws.title,
    "rows": rows,
    "bold": [c.font.b for c in ws[1]],
    "bold_row2": [bool(c.font.b) for c in ws[2]] if ws.max_row > 1 else [],
    "freeze": ws.freeze_panes,
    "widths": [ws.column_dimensions[k].width for k in sorted(ws.column_dimensions.keys())],
    "types": [c.data_type for c in ws[2]] if ws.max_row > 1 else [],
}, ensure_ascii=False))
