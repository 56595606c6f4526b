"""Reads an export back as its readers see it, and prints it as JSON.

XLSX through openpyxl (each cell's value typed as openpyxl gives it, and its link), CSV through
the csv module, JSON Lines through json with decimal numbers kept as their text.
"""
import csv
import datetime
import json
import sys


def typed(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return {"bool": value}
    if isinstance(value, (int, float)):
        return {"number": float(value)}
    if isinstance(value, datetime.datetime):
        return {"datetime": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"date": value.isoformat()}
    return value


def main(path):
    if path.endswith(".xlsx"):
        import openpyxl
        sheet = openpyxl.load_workbook(path).active
        rows = [[typed(cell.value) for cell in row] for row in sheet.iter_rows()]
        links = [[cell.hyperlink.target if cell.hyperlink else None for cell in row]
                 for row in sheet.iter_rows(min_row=2)]
        result = {"header": rows[0], "rows": rows[1:], "links": links}
    elif path.endswith(".csv"):
        with open(path, newline="", encoding="utf-8") as file:
            rows = list(csv.reader(file, strict=True))
        result = {"header": rows[0], "rows": rows[1:]}
    else:
        with open(path, encoding="utf-8") as file:
            result = {"rows": [json.loads(line, parse_float=str) for line in file]}
    json.dump(result, sys.stdout, ensure_ascii=False)


main(sys.argv[1])
