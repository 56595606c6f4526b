// The XLSX reader and header detection, on hand-made workbooks.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"
#include "workbook_fixture.hpp"

namespace {

using namespace ravenquill::sheets;
using rqtest::inline_row;
using rqtest::Texts;
using rqtest::texts_of;
using testing::HasSubstr;
using testing::ThrowsMessage;

// Goes through a real file, so a case covers unzipping, XML parsing and header choice in one call.
// The table is returned after the directory's last use, so it has to own its data.
Table load(const rqtest::WorkbookParts& parts) {
  rqtest::TempDir dir;
  const auto path = dir.path() / "book.xlsx";
  rqtest::write_workbook_file(path, parts);
  return smart_load_spreadsheet(path);
}

// Numbers the rows upward from `first`. An empty inner list still writes a row element with no
// cells, so {{"a"}, {}} gives row 1 holding A1 and an empty row 2. To leave a row out of the XML
// altogether, a case calls inline_row with its own numbers.
std::string rows(const std::vector<std::vector<std::string>>& texts, std::size_t first = 1) {
  std::string xml;
  for (std::size_t i = 0; i < texts.size(); ++i)
    xml += inline_row(first + i, texts[i]);
  return xml;
}

// Fullness is the number of filled cells in a row, and a later row has to beat the best so far,
// not just equal it. Rows above the chosen one are dropped; rows below it become data, even when
// they are empty.
TEST(HeaderDetection, TakesTheFullestOfTheFirstTenRows) {
  // The table is as wide as its widest row, and a column without a label is named by its
  // zero-based index. With "title" in row 1 and three cells in row 11, row 1 wins with one filled
  // cell, columns 1 and 2 become "Unnamed: 1" and "Unnamed: 2", and rows 2 to 10 give nine empty
  // data rows. Empty rows after the last filled one vanish: in the sparse case the data ends at
  // row 9 although the XML has a row 12.
  const struct {
    const char* name;
    std::string sheet;
    Texts expected;
  } cases[] = {
      {"title row and empty row above the header",
       rows({{"Staff list"}, {}, {"name", "email", "city", "team"}, {"Ann", "a@x", "Oslo", "A"}}),
       {{"name", "email", "city", "team"}, {"Ann", "a@x", "Oslo", "A"}}},
      {"rows left out of the XML count as empty",
       inline_row(1, {"Staff list"}) + inline_row(4, {"name", "email"}) +
           inline_row(5, {"Ann", "a@x"}),
       {{"name", "email"}, {"Ann", "a@x"}}},
      {"a fuller data row wins and drops everything above it",
       rows({{"name", "email"}, {"Ann", "a@x"}, {"Bob", "b@x", "note"}, {"Cy", "c@x"}}),
       {{"Bob", "b@x", "note"}, {"Cy", "c@x", ""}}},
      {"a tie keeps the earlier row",
       rows({{"name", "email"}, {"Ann", "a@x"}}),
       {{"name", "email"}, {"Ann", "a@x"}}},
      {"a header below the tenth row is never chosen",
       inline_row(1, {"title"}) + inline_row(11, {"name", "email", "city"}) +
           inline_row(12, {"Ann", "a@x", "Oslo"}),
       {{"title", "Unnamed: 1", "Unnamed: 2"},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"name", "email", "city"},
        {"Ann", "a@x", "Oslo"}}},
      {"first ten rows empty: the first row is the header",
       inline_row(12, {"name", "email"}) + inline_row(13, {"Ann", "a@x"}),
       {{"Unnamed: 0", "Unnamed: 1"},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"", ""},
        {"name", "email"},
        {"Ann", "a@x"}}},
      {"empty data rows keep their place, sparse cells stay in their columns",
       rows({{"a", "b", "c"}, {}, {"", "", "3"}, {"1"}, {}}) + inline_row(9, {"4"}) +
           inline_row(12, {""}),
       {{"a", "b", "c"},
        {"", "", ""},
        {"", "", "3"},
        {"1", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"4", "", ""}}},
      {"an empty sheet yields no columns", "", {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rqtest::WorkbookParts parts;
    parts.sheet_data = c.sheet;
    // The labels come first in the texts, so a wrong header choice shows up as shifted rows. An
    // empty sheet still gives one entry, the empty list of labels.
    EXPECT_EQ(texts_of(load(parts)), c.expected);
  }
}

// A cell's `s` is an index into the cell formats, which in turn name a number format; that chain
// decides whether a stored number is a date. The text form and the kind are both checked, since
// "3" would look the same as text or as a number.
TEST(XlsxReader, TypesCellsAsTheWorkbookStoresThem) {
  rqtest::WorkbookParts parts;
  // Cells refer to these items by position, 0 to 3. In item 1 the runs are joined with their
  // trailing spaces kept, and the phonetic run is left out. In item 3 the halves D83D and DE00
  // combine into the single character U+1F600, while D800 has no partner and 12G4 is not
  // hexadecimal.
  parts.shared_strings = "<si><t>plain</t></si>"
                         "<si><r><rPr><b/></rPr><t>rich </t></r><r><t xml:space=\"preserve\">"
                         "text </t></r><rPh><t>phonetic</t></rPh></si>"
                         "<si><t>tab_x0009_here &amp; &lt;there&gt;</t></si>"
                         "<si><t>_xD83D__xDE00_ _xD800_ _x12G4_</t></si>";
  // Formats 166 and 167 contain the letter d inside a quoted literal and a colour name. A reader
  // that searched the raw code for date letters would turn both into dates, so quoted and
  // bracketed parts must be skipped first.
  parts.number_formats = "<numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy;@\"/>"
                         "<numFmt numFmtId=\"165\" formatCode=\"[$-409]h:mm:ss\\ AM/PM\"/>"
                         "<numFmt numFmtId=\"166\" formatCode=\"&quot;day&quot; 0.00\"/>"
                         "<numFmt numFmtId=\"167\" formatCode=\"[Red]#,##0\"/>";
  // Styles: 0 general, 1 built-in date, 2 built-in date-time, 3 custom date, 4 custom time,
  // 5 quoted "day" is not a date, 6 a colour is not a date, 7 built-in time.
  parts.cell_formats = "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"22\"/>"
                       "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"166\"/>"
                       "<xf numFmtId=\"167\"/><xf numFmtId=\"21\"/>";
  using Kind = Cell::Kind;
  // Dates are stored as days, with the time as a fraction of a day. 45356 is 2024-03-05, and .25
  // adds 6 of 24 hours, which must show even under a format that has no time. Under a time format
  // 0.75 gives 18:00:00 with no date part. Serial 1 is 1900-01-01.
  const struct {
    const char* name;
    std::string cell; // the <c> element in B2, under label "x" in B1
    const char* text;
    Kind kind;
  } cases[] = {
      {"shared string", "<c r=\"B2\" t=\"s\"><v>0</v></c>", "plain", Kind::text},
      {"rich text without phonetic runs", "<c r=\"B2\" t=\"s\"><v>1</v></c>", "rich text ",
       Kind::text},
      {"escaped characters", "<c r=\"B2\" t=\"s\"><v>2</v></c>", "tab\there & <there>", Kind::text},
      {"escaped UTF-16 halves; lone or malformed escapes stay text",
       "<c r=\"B2\" t=\"s\"><v>3</v></c>", "😀 _xD800_ _x12G4_", Kind::text},
      {"inline string", "<c r=\"B2\" t=\"inlineStr\"><is><t>inline</t></is></c>", "inline",
       Kind::text},
      {"whole number", "<c r=\"B2\"><v>42</v></c>", "42", Kind::number},
      {"number in exponent form", "<c r=\"B2\" t=\"n\"><v>1.5E+3</v></c>", "1500", Kind::number},
      {"decimal", "<c r=\"B2\"><v>0.1</v></c>", "0.1", Kind::number},
      {"boolean", "<c r=\"B2\" t=\"b\"><v>1</v></c>", "True", Kind::boolean},
      {"error", "<c r=\"B2\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>", "#DIV/0!", Kind::text},
      {"formula with cached number", "<c r=\"B2\"><f>SUM(1,2)</f><v>3</v></c>", "3", Kind::number},
      {"formula with cached text", "<c r=\"B2\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>",
       "ab", Kind::text},
      {"built-in date", "<c r=\"B2\" s=\"1\"><v>45356</v></c>", "2024-03-05", Kind::date},
      {"built-in date-time", "<c r=\"B2\" s=\"2\"><v>45356.5</v></c>", "2024-03-05 12:00:00",
       Kind::date},
      {"date with a time of day under a date format", "<c r=\"B2\" s=\"1\"><v>45356.25</v></c>",
       "2024-03-05 06:00:00", Kind::date},
      {"custom date", "<c r=\"B2\" s=\"3\"><v>1</v></c>", "1900-01-01", Kind::date},
      {"custom time", "<c r=\"B2\" s=\"4\"><v>0.75</v></c>", "18:00:00", Kind::date},
      {"built-in time", "<c r=\"B2\" s=\"7\"><v>0.5208333333333334</v></c>", "12:30:00",
       Kind::date},
      {"quoted letters are not a date", "<c r=\"B2\" s=\"5\"><v>3</v></c>", "3", Kind::number},
      {"a colour is not a date", "<c r=\"B2\" s=\"6\"><v>3</v></c>", "3", Kind::number},
      {"ISO date cell", "<c r=\"B2\" t=\"d\"><v>2023-12-31T08:15:00</v></c>", "2023-12-31 08:15:00",
       Kind::date},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows have one filled cell, so the tie makes row 1 the header and B2 lands in the first
    // data row. Column A has no cells but still counts, which puts the value at index 1.
    parts.sheet_data = "<row r=\"1\"><c r=\"B1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
                       "<row r=\"2\">" +
                       c.cell + "</row>";
    const auto table = load(parts);
    // The sizes are asserted because the next lines index into the table. A failure here ends the
    // whole test, later cases included.
    ASSERT_EQ(table.row_count(), 1u);
    ASSERT_EQ(table.column_count(), 2u);
    EXPECT_EQ(text_form(table.rows[0][1]), c.text);
    EXPECT_EQ(table.rows[0][1].kind(), c.kind);
  }
}

// A sheet of several megabytes is deflated and inflated in many chunks on helper threads;
// tokens and characters that straddle a chunk's edge must come back whole.
TEST(XlsxReader, ALargeSheetReadsBackExactlyAsWritten) {
  using namespace std::chrono;
  Table table;
  table.labels = {"text", "number", "date", "flag", "sparse"};
  // The periods differ from column to column, so the bytes of a row keep shifting against the
  // chunk edges. Row 10 has ten x's, 1.25, 1995-03-11 00:00:11, false and a missing last cell. The
  // text mixes two-byte and four-byte characters, XML specials and a literal _x0041_, which the
  // writer must escape or it would come back as "A". Eighths are exact in binary, so the numbers
  // can be compared for equality.
  for (std::size_t i = 0; i < 30'000; ++i) {
    const auto day = sys_days(1995y / March / 1) + days(i % 5000);
    table.rows.push_back({
        "Zoé " + std::to_string(i) + std::string(i % 40, 'x') + " 😀 & <tag> _x0041_",
        static_cast<double>(i) / 8.0,
        CellDate{CellDate::Kind::date_time, year_month_day(day), seconds(1 + i % 86399)},
        i % 3 == 0,
        i % 7 == 0 ? Cell{"seventh"} : Cell{},
    });
  }
  rqtest::TempDir dir;
  const auto path = dir.path() / "large.xlsx";
  write_workbook(table, path);
  const auto back = read_workbook(path, 0);
  EXPECT_EQ(back.labels, table.labels);
  // The loop below indexes both tables by the same row number, so a difference in row count has to
  // stop the test here.
  ASSERT_EQ(back.row_count(), table.row_count());
  // Stops at the first row that differs, so a broken sheet prints one row and not thousands.
  // Lengths are compared too: a missing last cell must come back as a missing cell, neither
  // dropped nor turned into empty text.
  for (std::size_t row = 0; row < table.row_count(); ++row)
    ASSERT_TRUE(std::ranges::equal(back.rows[row], table.rows[row]))
        << "row " << row << " reads back as " << testing::PrintToString(back.rows[row]);
}

// In this system serial 0 is 1904-01-01, and dates lie 1462 days below their 1900 serials:
// 2024-01-01 is 45292 there and 43830 here. Just the sheet uses the prefix, so the reader has to
// match element names by namespace or local name. The last two rows carry no numbers and follow on
// from row 1.
TEST(XlsxReader, HonoursThe1904DateSystemAndPrefixedElements) {
  rqtest::WorkbookParts parts;
  parts.date1904 = true;
  parts.sheet_prefix = "x:";
  parts.cell_formats = "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/>";
  parts.sheet_data = "<x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>when</x:t></x:is>"
                     "</x:c></x:row><x:row><x:c s=\"1\"><x:v>0</x:v></x:c></x:row>"
                     "<x:row><x:c s=\"1\"><x:v>43830</x:v></x:c></x:row>";
  EXPECT_EQ(texts_of(load(parts)), (Texts{{"when"}, {"1904-01-01"}, {"2024-01-01"}}));
}

// A cell without a reference goes one column right of the cell before it, or into column A at the
// start of a row. Here "a" is A1, the next cell jumps to C1 and "d" lands in D1, which leaves
// column B without a label.
TEST(XlsxReader, CellsWithoutReferencesFollowTheirNeighbours) {
  rqtest::WorkbookParts parts;
  parts.sheet_data = "<row><c t=\"inlineStr\"><is><t>a</t></is></c><c r=\"C1\" t=\"inlineStr\">"
                     "<is><t>c</t></is></c><c t=\"inlineStr\"><is><t>d</t></is></c></row>"
                     "<row><c><v>1</v></c><c><v>2</v></c></row>";
  EXPECT_EQ(texts_of(load(parts)), (Texts{{"a", "Unnamed: 1", "c", "d"}, {"1", "2", "", ""}}));
}

// The directory belongs to the fixture and not to a helper, so the files are still there when a
// test loads them after the helper has returned.
class HostileWorkbook : public testing::Test {
protected:
  rqtest::TempDir dir;

  // Each call writes the same file name, so the returned path has to be used before the next call
  // replaces the file.
  std::filesystem::path sheet(const std::string& sheet_data) {
    rqtest::WorkbookParts parts;
    parts.sheet_data = sheet_data;
    auto path = dir.path() / "hostile.xlsx";
    rqtest::write_workbook_file(path, parts);
    return path;
  }

  // Loading must throw a SpreadsheetError; no exception, or one of another type, fails the test.
  // The message is matched as a substring, so a case can check the fault alone or the file name
  // along with it.
  void expect_error(const std::filesystem::path& path, const std::string& message) {
    EXPECT_THAT([&] { smart_load_spreadsheet(path); },
                ThrowsMessage<SpreadsheetError>(HasSubstr(message)));
  }
};

TEST_F(HostileWorkbook, EndsInAnErrorThatNamesTheFileAndTheFault) {
  // Checks that the file name stands in front of the fault; the cases below match just the fault.
  expect_error(sheet("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>"), "hostile.xlsx: cell XFE1");

  // XFD is column 24*676 + 6*26 + 4 = 16384, the last one, so XFE is the first beyond it; 1048576
  // is likewise the last row. Five column letters are malformed rather than out of range. A parser
  // that stops at the first bad character would read 12abc as 12, and common parsers accept "inf",
  // so both need a refusal of their own.
  const struct {
    const char* name;
    std::string sheet;
    const char* message;
  } cases[] = {
      {"column beyond XFD", "<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>",
       "cell XFE1 lies beyond the last column"},
      {"a million columns", "<row r=\"1\"><c r=\"AMJZZ1\"><v>1</v></c></row>",
       "cell reference \"AMJZZ1\" is malformed"},
      {"row beyond the last", "<row r=\"1048577\"><c><v>1</v></c></row>",
       "row 1048577 lies beyond the last row"},
      {"rows out of order", "<row r=\"5\"><c><v>1</v></c></row><row r=\"2\"><c><v>1</v></c></row>",
       "row 2 is out of order"},
      {"cell outside its row", "<row r=\"1\"><c r=\"A9\"><v>1</v></c></row>",
       "cell A9 is not in row 1"},
      {"number that is not one", "<row r=\"1\"><c r=\"B1\"><v>12abc</v></c></row>",
       "cell B1 holds \"12abc\", which is not a number"},
      {"infinity", "<row r=\"1\"><c r=\"B1\"><v>inf</v></c></row>", "which is not a number"},
      {"missing shared string", "<row r=\"1\"><c r=\"C1\" t=\"s\"><v>99</v></c></row>",
       "cell C1 refers to a shared string that does not exist"},
      {"malformed XML", "<row r=\"1\"><c><v>1</c></row>", "is not well-formed XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(sheet(c.sheet), c.message);
  }
}

TEST_F(HostileWorkbook, SparseCellsCannotBlowUpTheTable) {
  // Each row is a few bytes of XML but one cell in the last column: 16,384 cells per row.
  std::string sheet_data;
  // 2000 rows of 16,384 cells would make 32,768,000, and the limit is passed in row 1221. The XML
  // stays under about 100 KB, so a limit on file size would not catch this.
  for (int row = 1; row <= 2000; ++row)
    sheet_data += "<row r=\"" + std::to_string(row) + "\"><c r=\"XFD" + std::to_string(row) +
                  "\"><v>1</v></c></row>";
  expect_error(sheet(sheet_data), "more than 20000000 cells");
}

TEST_F(HostileWorkbook, EntityExpansionIsRefused) {
  // Starts from a complete workbook and swaps one part, so the error can come from nothing else.
  // The sheet has no cells, which shows that the shared strings are parsed even when no cell
  // refers to them.
  auto entries = rqtest::workbook_entries({});
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level names the one below it ten times. Fully expanded, lol9 would be a billion copies of
  // "lol", or 3 GB, from a part of about a kilobyte. The reader refuses the declaration itself, so
  // no entity has to be expanded first.
  for (int level = 2; level <= 9; ++level)
    laughs += "<!ENTITY lol" + std::to_string(level) + " \"" + [&] {
      std::string refs;
      for (int i = 0; i < 10; ++i)
        refs += "&lol" + std::to_string(level - 1) + ";";
      return refs;
    }() + "\">";
  laughs += "]><sst><si><t>&lol9;</t></si></sst>";
  for (auto& [name, content] : entries)
    if (name == "xl/sharedStrings.xml")
      content = laughs;
  const auto path = dir.path() / "laughs.xlsx";
  rqtest::write_zip(path, entries);
  expect_error(path, "document type declaration");
}

TEST_F(HostileWorkbook, AZipBombIsRefusedBeforeInflating) {
  // The archive claims that its shared strings inflate to 3 GiB. The unzip layer never
  // inflates more than an entry claims, so the claim is what bounds the work.
  const auto path = dir.path() / "bomb.xlsx";
  rqtest::write_zip(path, rqtest::workbook_entries({}));
  // Read in a scope of its own, so the stream is closed before the same file is written again
  // below.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string name = "xl/sharedStrings.xml";
  // Finds the headers by their signature and overwrites the claimed size where the entry's name
  // matches. A `header` of 0 searches local file headers, another value the central directory.
  // Both offsets count from the start of the signature.
  const auto patch_size = [&](std::size_t header, std::size_t size_offset,
                              std::size_t name_offset) {
    for (auto at =
             bytes.find(header == 0 ? std::string("PK\x03\x04", 4) : std::string("PK\x01\x02", 4));
         at != std::string::npos;
         at = bytes.find(header == 0 ? std::string("PK\x03\x04", 4) : std::string("PK\x01\x02", 4),
                         at + 4))
      if (bytes.compare(at + name_offset, name.size(), name) == 0) {
        // This is 3,221,225,472, which needs an unsigned type. It stays below 0xFFFFFFFF, the
        // value that would tell a reader to look for the size in a Zip64 field.
        const std::uint32_t claimed = 3u << 30;
        // ZIP fields are little-endian, so the bytes go in as 00 00 00 C0.
        for (int i = 0; i < 4; ++i)
          bytes[at + size_offset + i] = static_cast<char>(claimed >> (8 * i));
      }
  };
  // The size is stored in both places, and both are patched so that the archive agrees with itself
  // whichever one a reader trusts. The compressed data stays as it was.
  patch_size(0, 22, 30); // local file header
  patch_size(1, 24, 46); // central directory
  expect_error(dir.write("bomb.xlsx", bytes), "sharedStrings.xml inflates to more than 1024 MiB");
}

TEST_F(HostileWorkbook, DamagedArchivesAreRefused) {
  const auto good = sheet(inline_row(1, {"name"}) + inline_row(2, {"Ann"}));
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A ZIP archive keeps its directory at the end, so half a file has lost the list of its entries.
  expect_error(dir.write("truncated.xlsx", bytes.substr(0, bytes.size() / 2)),
               "truncated.xlsx: not a readable XLSX workbook");
  expect_error(dir.write("empty.xlsx", ""), "empty.xlsx: the file is empty");
  // The .xlsx extension does not help here: the content decides whether the file is taken for a
  // workbook.
  expect_error(dir.write("text.xlsx", "name,email\n"), "text.xlsx: not a workbook");
  expect_error(dir.path() / "gone.xlsx", "gone.xlsx: cannot open the file");
  const auto ods = dir.path() / "other.xlsx";
  // A sound archive with no workbook inside gets past the unzip step, so the error has to name the
  // part that is absent.
  rqtest::write_zip(ods, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}});
  expect_error(ods, "other.xlsx: the workbook has no part xl/workbook.xml");
}

} // namespace
