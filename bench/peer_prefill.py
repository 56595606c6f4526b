"""The same job as ravenquill-prefill, done the way a user would script it: openpyxl to read
and write, python3-jwt for the access token, hmac for the signatures. A benchmark peer; its
URLs are checked against the generator's.

Usage: peer_prefill.py SHEET FORM_ID ACCOUNT_ID SERVICE_URL ISSUER [READONLY_COLUMN ...]
Keys from RAVENQUILL_API_KEY and RAVENQUILL_PREFILL_KEY.
"""
import base64, hashlib, hmac, json, os, sys, time, urllib.parse, urllib.request

import jwt
import openpyxl

sheet_path, form_id, account_id, service_url, issuer = sys.argv[1:6]
readonly_columns = set(sys.argv[6:])
api_key = os.environ["RAVENQUILL_API_KEY"]
prefill_key = os.environ["RAVENQUILL_PREFILL_KEY"].encode()
form_id = form_id.lower()


def text_form(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    if hasattr(value, "hour"):
        text = value.isoformat(sep=" ")
        return text[:10] if text.endswith("00:00:00") else text
    return str(value)


# Header row: the fullest of the first ten rows.
book = openpyxl.load_workbook(sheet_path, read_only=True)
rows = book.worksheets[0].iter_rows(values_only=True)
preview = []
for row in rows:
    preview.append(row)
    if len(preview) == 10:
        break
counts = [sum(value is not None for value in row) for row in preview]
header = counts.index(max(counts)) if counts and max(counts) > 0 else 0
labels = [text_form(value) for value in preview[header]]
data = preview[header + 1:] + list(rows)

now = int(time.time())
token = jwt.encode({"iss": issuer, "sub": account_id, "aud": "api", "iat": now, "nbf": now,
                    "exp": now + 300}, api_key, algorithm="HS256")
request = urllib.request.Request(f"{service_url}/api/v1/forms/{form_id}/fields",
                                 headers={"Authorization": f"Bearer {token}"})
fields = json.load(urllib.request.urlopen(request))
by_name = {}
for field in fields:
    if field["type"] in ("readonly", "upload", "signature") or "prefill_parameter" not in field:
        continue
    by_name.setdefault(field["name"].lower(), field)


def field_value(field, text):
    if field["type"] == "boolean":
        return "true" if text.lower() in ("yes", "true") else "false"
    return text


urls = []
output = openpyxl.Workbook(write_only=True)
out_sheet = output.create_sheet()
out_sheet.append(labels + ["Pre-filled URL"])
for row in data:
    if all(value is None for value in row):
        continue
    params = {"pf_h": "sha256"}
    for label, value in zip(labels, row):
        text = text_form(value)
        field = by_name.get(label.strip().lower())
        if not text or "Unnamed" in label or field is None:
            continue
        params[field["prefill_parameter"]] = field_value(field, text)
        marker = "pf_ro%d" % field["index"]
        params.pop(marker, None)
        if label in readonly_columns:
            params[marker] = "1"
    signed = sorted(list(params.items()) + [("form_id", form_id)])
    normalized = "&".join(f"{name}={urllib.parse.quote(value, safe=chr(39) + '!~*()')}"
                          for name, value in signed)
    digest = hmac.new(prefill_key, normalized.encode(), hashlib.sha256).digest()
    signature = base64.urlsafe_b64encode(digest).decode()
    url = f"{service_url}/form/{form_id}?{urllib.parse.urlencode(params)}&pf_s={signature}"
    out_sheet.append(list(row) + [url])
    urls.append(url)
stem = sheet_path.rsplit(".", 1)[0]
output.save(stem + "_peer_urls.xlsx")
# The URLs also as plain text: openpyxl writes a literal "_x005F_" (which a URL's signature can
# hold) without the workbook escape, so its workbook cannot be compared cell for cell.
with open(stem + "_peer_urls.txt", "w") as listing:
    listing.write("\n".join(urls) + "\n")
