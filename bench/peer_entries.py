"""The entries conversion as a Python script would do it: json.loads, then each value typed by
its field's type (Decimal for "number", int for "posint", bool for "boolean", None for empty
text), paired by position with the field descriptions. A benchmark peer.

Usage: peer_entries.py PAGE.json REPETITIONS   (prints the median seconds per page)
"""
import json, statistics, sys, time
from decimal import Decimal

TRUE_VALS = ("yes", "true")


def typed(kind, value):
    if kind in ("number", "posint", "boolean") and value == "":
        return None
    if kind == "number":
        return Decimal(value)
    if kind == "posint":
        return int(value)
    if kind == "boolean":
        return value in TRUE_VALS
    return value


def convert(data):
    page = json.loads(data)
    descriptions = page["fields"]
    entries = []
    for item in page["entries"]:
        fields = [(d["id"], d["type"], d["name"], typed(d["type"], v))
                  for d, v in zip(descriptions, item["entry"])]
        entries.append((item["metadata"]["reference_number"], fields))
    return entries


data = open(sys.argv[1], "rb").read()
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    convert(data)
    times.append(time.perf_counter() - start)
print(statistics.median(times))
