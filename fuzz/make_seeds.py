"""Writes the fuzz targets' seed corpora, one folder per target, from the kinds of input the
tests use: workbooks written by openpyxl and xlwt (and their parts unzipped), CSV text, XML
parts, webhook tokens, entries and sandbox requests. Run by scripts/fuzz.

Usage: make_seeds.py OUTPUT_FOLDER
"""
import datetime, io, json, os, sys, zipfile

import openpyxl, xlwt

out = sys.argv[1]


def seed(target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


ROWS = [["name", "email", "count", "ratio", "joined", "agree"],
        ["Zoé", "zoe@example.org", 7, 2.5, datetime.date(2024, 3, 5), True],
        ["007", "", -3, 0.1, datetime.datetime(2024, 3, 5, 14, 30, 15), False]]

# XLSX: plain, dates, inline strings and formulas, a header below a title.
def xlsx(rows, title=None):
    book = openpyxl.Workbook()
    sheet = book.active
    if title:
        sheet.append([title])
    for row in rows:
        sheet.append(row)
    sheet["H2"] = "=C2*2"
    data = io.BytesIO()
    book.save(data)
    return data.getvalue()

workbooks = {"plain.xlsx": xlsx(ROWS), "titled.xlsx": xlsx(ROWS, "Imported people")}
for name, data in workbooks.items():
    seed("xlsx_fuzz", name, data)
    archive = zipfile.ZipFile(io.BytesIO(data))
    parts = b"".join(b"@@part:" + n.encode() + b"\n" + archive.read(n) + b"\n"
                     for n in archive.namelist())
    seed("xlsx_parts_fuzz", name + ".parts", parts)
    for n in archive.namelist():
        if n.endswith(".xml") or n.endswith(".rels"):
            seed("xml_scanner_fuzz", name + "." + n.replace("/", "_"), b"\x3f" + archive.read(n))

# XLS through xlwt.
book = xlwt.Workbook()
sheet = book.add_sheet("People")
date_style = xlwt.easyxf(num_format_str="YYYY-MM-DD")
for r, row in enumerate(ROWS):
    for c, value in enumerate(row):
        sheet.write(r, c, value, date_style if isinstance(value, datetime.date) else xlwt.Style.default_style)
data = io.BytesIO()
book.save(data)
seed("xls_fuzz", "people.xls", data.getvalue())

# XML the scanner must refuse or decode.
for name, text in {
        "entities": '<a b="&lt;&#x41;&#65;">t&amp;<![CDATA[x<y]]><!-- c --><?p i?></a>',
        "doctype": '<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>',
        "prefixed": '<x:worksheet xmlns:x="u"><x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c></x:row></x:worksheet>'}.items():
    seed("xml_scanner_fuzz", name, "\x07" + text)

# CSV: quoting, separators, encodings.
for name, text in {
        "plain.csv": "name,email,count\nZoé,zoe@example.org,7\n",
        "quoted.csv": 'a,b\n"x, y","line\nbreak"\n"he said ""hi""",\n',
        "semicolon.csv": "a;b;c\n1;2;3\n",
        "bom.csv": "\ufeffname\tcount\r\nx\t1\r\n",
        "latin1.csv": "nom,ville\nZo\xe9,Orl\xe9ans\n".encode("latin-1")}.items():
    seed("csv_fuzz", name, text)

# Webhook tokens: headers as received, and header + claims to be signed by the target.
now = 1767225600
for alg in ("HS256", "HS384", "HS512", "none"):
    claims = {"iss": "ravenquill.com", "aud": "webhook", "iat": now, "nbf": now, "exp": now + 300}
    seed("webhook_token_fuzz", "signed-" + alg,
         json.dumps({"alg": alg, "typ": "JWT"}) + "\n" + json.dumps(claims))
seed("webhook_token_fuzz", "aud-list", '{"alg":"HS256"}\n{"iss":"ravenquill.com","aud":["api","webhook"],"exp":1767225900}')
seed("webhook_token_fuzz", "raw", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJ4In0.c2ln")

# Entries: a webhook message and an entries reply with every conversion.
fields = [("1", "number", "12.50"), ("2", "posint", "42"), ("3", "boolean", "yes"),
          ("4", "date", "2024-03-05"), ("5", "text", "Zoë"), ("6", "number", ""),
          ("7", "attachment", "f.pdf"), ("8", "signature", "sig")]
message = {"api_id": "RQEVAPI", "form_id": "f", "rq_ref_num": "R-1", "form_name": "Café",
           "api_date": "2024-03-05T14:30:00.5", "api_version": 2, "action": "validate",
           "payment": {"amount": 19.99, "currency": "EUR"}, "amount_due": {"amount": "0.00"},
           "context": {"k": "v"},
           "fields": [{"field_id": i, "field_name": "F" + i, "field_datatype": k, "field_value": v,
                       "uploaded_file_name": "f.pdf", "attachment_url": "https://h/attachments/u1"}
                      for i, k, v in fields]}
seed("entry_fuzz", "webhook.json", json.dumps(message))
reply = {"form": {"id": "signup"},
         "fields": [{"id": i, "type": k, "name": "F" + i} for i, k, _ in fields],
         "entries": [{"metadata": {"reference_number": "RQ-1",
                                   "date_submitted": "2024-03-05T23:30:00+02:00"},
                      "entry": [v for _, _, v in fields]}]}
seed("entry_fuzz", "reply.json", json.dumps(reply))
seed("entry_fuzz", "numbers.json", '{"entries":[{"metadata":{"reference_number":"R"},"entry":[1e400,-0,18446744073709551616]}],"fields":[{"id":1,"type":"posint","name":"n"}],"form":{"id":"f"}}')
# A page of several entries, as a listing reads it from a reply's bytes: uploads and signatures
# as JSON objects, a short item, a repeated field ID, a null form ID on one page.
page_fields = [(1, "upload"), (2, "signature"), (3, "date"), ("4", "number"), (1, "text")]
page = {"form": {"id": "signup"},
        "fields": [{"id": i, "type": k, "name": "F" + str(n)} for n, (i, k) in enumerate(page_fields)],
        "entries": [{"metadata": {"reference_number": "RQ-%d" % n,
                                  "date_submitted": "2024-03-0%dT08:00:00Z" % (n + 1),
                                  "ip_address": None if n else "10.0.0.1"},
                     "entry": [{"filename": "a.pdf", "attachment_id": "u%d" % n,
                                "presigned_url": None},
                               {"text": "Sig", "attachment_id": "s%d" % n},
                               "2024-02-29", "12.50", "x"][:5 - n],
                     "payment": {"amount": "1.5"}}
                    for n in range(3)]}
seed("entries_page_fuzz", "page.json", json.dumps(page))
seed("entries_page_fuzz", "reply.json", json.dumps(reply))
page["form"]["id"] = None
seed("entries_page_fuzz", "null-form.json", json.dumps(page))

# Sandbox requests.
requests = {
    "fields": "GET /api/v1/forms/{form}/fields\nAuthorization: Bearer @token@\n\n",
    "entry": "GET /api/v1/entries/RQ-1001?structure=true&timezone=Europe%2FParis\nAuthorization: Bearer @token@\n\n",
    "search": "GET /api/v1/entries/search?query=ann&form_id={form}&tags=a,b&limit=5&offset=0\nAuthorization: Bearer @token@\n\n",
    "dates": "GET /api/v1/forms/{form}/entries/by/dates?start_date=2024-01-01&end_date=2024-12-31&page=1&structure=true&timezone=UTC\nAuthorization: Bearer @token@\n\n",
    "submit": "POST /api/v1/forms/{form}/entries\nAuthorization: Bearer @token@\nContent-Type: application/json\n\n{\"fields\":[{\"id\":\"1\",\"value\":\"x\"}],\"context\":\"c\"}",
    "tags": "POST /api/v1/entries/RQ-1001/tags\nAuthorization: Bearer @token@\nContent-Type: application/json\n\n{\"tag\":\"vip\"}",
    "revision": "POST /api/v1/entries/RQ-1001/fields/1/revisions\nAuthorization: Bearer @token@\nContent-Type: application/json\n\n{\"value\":\"y\",\"hash\":\"00\"}",
    "no-token": "GET /api/v1/forms/{form}/fields\nAuthorization: Bearer a.b.c\n\n",
    "batch": "POST /api/v1/forms/{form}/entries/batch\nAuthorization: Bearer @token@\nContent-Type: application/json\n\n{\"reference_numbers\":[\"RQ-1001\",\"RQ-1002\"]}",
    "pdf": "GET /api/v1/entries/RQ-1001.pdf?timezone=Asia%2FTokyo\nAuthorization: Bearer @token@\n\n",
    "attachment": "GET /api/v1/attachments/u1\nAuthorization: Bearer @token@\n\n",
    "form-page": "GET /form/{form}?name=Ann&pf_ro0=1&signature=00\nAccept: text/html\n\n",
}
for name, text in requests.items():
    seed("sandbox_request_fuzz", name, text.replace("{form}", "signup"))

# Raw HTTP requests for the server component.
raw = {
    "get": "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
    "pipelined": "GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n",
    "post": "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "chunked": "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "private": "POST /private HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
    "two-lengths": "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "head-body": "HEAD /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET ",
    "throw": "GET /throw HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n",
    # Header bytes that two readers could read two ways.
    "space-before-colon": "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
    "empty-name": "GET /nope HTTP/1.1\r\nHost: x\r\n: v\r\n\r\nPOST /echo HTTP/1.1\r\n\r\n",
    "folded": "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
    "nul-in-value": "GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\x00junk\r\n\r\n",
    "bare-cr": "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n",
    "two-hosts": "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    "expect": "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: 999-foo\r\n\r\n",
    "bare-lf-chunks": "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
}
for name, text in raw.items():
    seed("http_request_fuzz", name, text)

# Webhook callbacks for listen's receiver: the Authorization line, then the body.
def hooked(field_id, datatype, name, value):
    return {"field_id": field_id, "field_datatype": datatype, "field_name": name, "field_value": value}

callback = {"api_id": "RQEVAPI", "form_id": "signup", "rq_ref_num": "RQ-2001", "form_name": "Sign up",
            "api_date": "2024-03-05T14:30:00", "api_version": 1,
            "fields": [hooked(101, "text", "First name", "Ann"),
                       hooked(106, "boolean", "Newsletter", "yes"),
                       hooked(104, "date", "Date of birth", "1990-01-02")]}
seed("webhook_receiver_fuzz", "entry", "Bearer @token@\n" + json.dumps(callback))
# Names and values that the view's naming and the values' typing must take: letter cases, long
# and empty names, NUL, numbers no database holds, whole numbers that are none.
hostile = dict(callback, rq_ref_num="RQ-2002",
               fields=[hooked(1, "text", "Email", "a"), hooked(2, "text", "EMAIL", "b"),
                       hooked(3, "text", "", "c"), hooked(4, "text", "n\u0000l" + "x" * 70, "d\u0000"),
                       hooked(5, "posint", "Count", "abc"), hooked(6, "number", "Amount", "1e999999"),
                       hooked(7, "date", "Day", "2024-02-30"), hooked(8, "text", "Reference number", "e")])
seed("webhook_receiver_fuzz", "hostile", "Bearer @token@\n" + json.dumps(hostile))
callback["action"] = "validate"
seed("webhook_receiver_fuzz", "validation", "Bearer @token@\n" + json.dumps(callback))
seed("webhook_receiver_fuzz", "no-token", "Bearer a.b.c\n{}")
