// Workbooks checked against independent implementations: openpyxl reads what we write and
// writes what we read; xlwt writes the older .xls format.

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"
#include "workbook_fixture.hpp"
#include "xls/xls_reader.hpp"

namespace {

using namespace ravenquill::sheets;
using namespace std::chrono;
using rqtest::Texts;
using rqtest::texts_of;

// Binary mode keeps the bytes exactly as stored, so results can be compared byte for byte. A file
// that cannot be opened yields an empty string instead of an error.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins the two sides of each check: scripts and C++ code hand workbooks to each other by name
// through `dir`. Since googletest builds a new fixture object for each test, no test sees
// another's files.
class Workbooks : public testing::Test {
protected:
  // GTEST_SKIP returns from SetUp at the first module that is lacking, and googletest then leaves
  // out the test body, so a machine without the Python modules reports skips rather than failures.
  void SetUp() override {
    for (const char* module : {"openpyxl", "xlwt"})
      if (!rqtest::python_has_module(module))
        GTEST_SKIP() << "Debian's python3-" << module << " is not installed";
  }

  // Runs a Python script with the temporary folder as its working directory.
  std::string python(const std::string& script) {
    // Every call overwrites the same script.py, which stays in the folder beside the workbooks. A
    // test that counts the folder's files must allow for it.
    const auto file = dir.write("script.py", script);
    // The `cd` lets scripts save and open workbooks by bare file name, such as "typed.xlsx", which
    // the C++ side then finds under dir.path().
    const auto result = rqtest::run_command("cd " + dir.path().string() + " && " + rqtest::kPython +
                                            " " + file.string());
    // An ASSERT macro cannot be used in a function that returns a value, so a failing script is
    // recorded here with its output and the test goes on.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }

  // Every cell of the first sheet as openpyxl reads it: "type:value", rows on lines.
  std::string read_with_openpyxl(const std::filesystem::path& path) {
    // The path is pasted into the script as a Python string literal. Since python() passes no
    // arguments, sys.argv has one entry and that literal is the path used. Type names are printed
    // so that 42 and "42" differ: "int:42" against "str:42".
    return python(R"(
import openpyxl, sys
sheet = openpyxl.load_workbook(sys.argv[1] if len(sys.argv) > 1 else ")" +
                  path.string() + R"(").worksheets[0]
for row in sheet.iter_rows(values_only=True):
    print("|".join("%s:%s" % (type(v).__name__, v) for v in row))
)");
  }

  rqtest::TempDir dir;
};

// The sheet starts with a one-cell title and a blank row, so the labels must be found in the third
// row. The blank label becomes "Unnamed: 2" after its zero-based column, and the second "name"
// becomes "name.1". Blank rows between data rows are kept.
TEST_F(Workbooks, ReadsEveryValueTypeOpenpyxlWrites) {
  python(R"(
import datetime, openpyxl
book = openpyxl.Workbook()
sheet = book.active
sheet.title = "People"
book.create_sheet("Other")["A1"] = "not this sheet"
sheet.append(["Imported from the CRM"])
sheet.append([])
sheet.append(["name", 42, None, "joined", "at", "active", "score", "total", "name"])
sheet.append(["Zoé", 7, "x", datetime.date(2024, 3, 5), datetime.datetime(2024, 3, 5, 14, 30, 15),
              True, 2.5, "=B4*2", "Zoe"])
sheet.append(["Ann", -3, None, datetime.date(1999, 12, 31), datetime.time(8, 5, 0),
              False, 1e-7, None, None])
sheet.append([])
sheet.append([None, None, None, None, None, None, None, None, "last"])
book.save("typed.xlsx")
)");
  const auto table = smart_load_spreadsheet(dir.path() / "typed.xlsx");
  EXPECT_EQ(
      texts_of(table),
      (Texts{{"name", "42", "Unnamed: 2", "joined", "at", "active", "score", "total", "name.1"},
             {"Zoé", "7", "x", "2024-03-05", "2024-03-05 14:30:15", "True", "2.5", "", "Zoe"},
             {"Ann", "-3", "", "1999-12-31", "08:05:00", "False", "1e-07", "", ""},
             {"", "", "", "", "", "", "", "", ""},
             {"", "", "", "", "", "", "", "", "last"}}));
  // A formula openpyxl writes has no cached value: nothing to show until a program computes it.
  EXPECT_TRUE(table.rows[0][7].is_missing());
  // Comparing texts alone would not notice a number or a date that was loaded as a string, so a
  // few kinds are checked too. Labels keep their kind as well: 42 stays a number.
  EXPECT_EQ(table.labels[1].kind(), Cell::Kind::number);
  EXPECT_EQ(table.rows[0][3].kind(), Cell::Kind::date);
  EXPECT_EQ(table.rows[1][5].kind(), Cell::Kind::boolean);
}

// The 1904 system numbers days 1462 lower than the 1900 system: 2024-02-29 is 43889 instead of
// 45351. A reader that ignored the workbook's epoch would show 2020-02-28 here.
TEST_F(Workbooks, ReadsOpenpyxlDatesInThe1904System) {
  python(R"(
import datetime, openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904
book = openpyxl.Workbook()
book.epoch = CALENDAR_MAC_1904
book.active.append(["when"])
book.active.append([datetime.date(2024, 2, 29)])
book.save("mac.xlsx")
)");
  EXPECT_EQ(texts_of(smart_load_spreadsheet(dir.path() / "mac.xlsx")),
            (Texts{{"when"}, {"2024-02-29"}}));
}

// Covers the same header search and date formats for .xls, then a damaged file. "007" is written
// as text and must keep its zeros.
TEST_F(Workbooks, ReadsXlsWorkbooks) {
  // Rows are numbered from 2, which leaves a title in row 0 and a blank row 1 above the labels.
  // The style test asks for datetime before date because Python's datetime is a subclass of date.
  python(R"(
import datetime, xlwt
book = xlwt.Workbook()
sheet = book.add_sheet("People")
book.add_sheet("Other").write(0, 0, "not this sheet")
date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
stamp = xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM:SS")
sheet.write(0, 0, "Imported")
rows = [["name", "count", "ratio", "joined", "at"],
        ["Zoé", 7, 2.5, datetime.date(2024, 3, 5), datetime.datetime(2024, 3, 5, 14, 30, 15)],
        ["007", -3, 0.1, None, None]]
for r, row in enumerate(rows, start=2):
    for c, value in enumerate(row):
        if value is None:
            continue
        style = stamp if isinstance(value, datetime.datetime) else date if isinstance(value, datetime.date) else xlwt.Style.default_style
        sheet.write(r, c, value, style)
book.save("old.xls")
)");
  EXPECT_EQ(texts_of(smart_load_spreadsheet(dir.path() / "old.xls")),
            (Texts{{"name", "count", "ratio", "joined", "at"},
                   {"Zoé", "7", "2.5", "2024-03-05", "2024-03-05 14:30:15"},
                   {"007", "-3", "0.1", "", ""}}));
  // Half of a good workbook still begins like an .xls file, so the failure comes from its missing
  // content. The error must start with the file's name alone, without its folder.
  const auto bytes = read_bytes(dir.path() / "old.xls");
  EXPECT_THAT(
      [&] { smart_load_spreadsheet(dir.write("cut.xls", bytes.substr(0, bytes.size() / 2))); },
      testing::ThrowsMessage<SpreadsheetError>(testing::StartsWith("cut.xls: ")));
}

// Found by fuzzing: five bytes changed in a small workbook make FreeXL read far below a stack
// buffer while converting text (AddressSanitizer: stack-buffer-underflow in iconv). The reader
// runs in a contained process, so the file is refused and this process is untouched, in every
// build (under AddressSanitizer the contained process reports the read and ends).
void write_misleading_xls(const std::function<std::string(const std::string&)>& python) {
  // The runner comes in as a function because the fixture's python() is protected and out of reach
  // of a free function. The positions patched below belong to the exact bytes xlwt produces for
  // these rows, so changing the rows or styles moves what gets damaged.
  python(R"(
import datetime, xlwt
rows = [["name", "email", "count", "ratio", "joined", "agree"],
        ["Zoé", "zoe@example.org", 7, 2.5, datetime.date(2024, 3, 5), True],
        ["007", "", -3, 0.1, datetime.datetime(2024, 3, 5, 14, 30, 15), False]]
book = xlwt.Workbook()
sheet = book.add_sheet("People")
date_style = xlwt.easyxf(num_format_str="YYYY-MM-DD")
for r, row in enumerate(rows):
    for c, value in enumerate(row):
        sheet.write(r, c, value, date_style if isinstance(value, datetime.date) else xlwt.Style.default_style)
book.save("misleading.xls")
data = bytearray(open("misleading.xls", "rb").read())
for position in (5364, 5365, 5366, 5367, 5441):
    data[position] = 0xFF
open("misleading.xls", "wb").write(data)
)");
}

TEST_F(Workbooks, AnXlsFileThatMisleadsFreeXlIsRefusedSafely) {
  write_misleading_xls([&](const std::string& script) { return python(script); });
  // Reading repeatedly shows that a refusal leaves nothing behind that changes the next read.
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT([&] { smart_load_spreadsheet(dir.path() / "misleading.xls"); },
                testing::ThrowsMessage<SpreadsheetError>(testing::StartsWith("misleading.xls: ")));
}

// The reader is a program started fresh, not a fork of this one: other threads that hold the
// allocator's or another lock at the moment it starts cannot hang it.
TEST_F(Workbooks, XlsReadsWhileOtherThreadsAllocateNeverHang) {
  // The file is prepared before any thread starts, so only the reads compete with the allocating
  // threads.
  write_misleading_xls([&](const std::string& script) { return python(script); });
  std::atomic<bool> reading{true};
  std::vector<std::thread> allocators;
  allocators.reserve(2);
  for (int t = 0; t < 2; ++t)
    allocators.emplace_back([&] {
      std::vector<std::string> kept;
      // The sizes follow a fixed sequence, 20, 153, 1084, 3505 and so on, and the modulus keeps
      // them below 4096.
      std::size_t size = 1;
      while (reading) {
        size = (size * 7 + 13) % 4096; // sizes of every allocator class, in turn
        kept.emplace_back(size, 'x');
        // Caps what a thread holds at about 1 MiB (257 strings of at most 4095 characters), and
        // makes it free memory as well as allocate it.
        if (kept.size() > 256)
          kept.clear();
        char text[64];
        std::snprintf(text, sizeof text, "%zu", kept.size()); // stdio's locale lock
      }
    });
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      smart_load_spreadsheet(dir.path() / "misleading.xls");
    } catch (const SpreadsheetError& error) {
      ++refused;
      // A reader that hung would be stopped at its time limit and also end in a SpreadsheetError.
      // Counting refusals alone would miss that, so the message must not be the one for slowness.
      EXPECT_THAT(error.what(), testing::Not(testing::HasSubstr("too slow"))) << "read " << i;
    }
  }
  // Must come before the joins: the threads loop until this flag is false.
  reading = false;
  for (auto& thread : allocators)
    thread.join();
  // A read that returned a table would throw nothing and leave the count short of 200.
  EXPECT_EQ(refused, 200);
}

// A reader that never answers is stopped at its limit and the file refused; nothing is left
// running.
TEST_F(Workbooks, AnXlsReaderThatNeverAnswersIsStoppedAtItsLimit) {
  // The workbook itself is well formed, so the only reason left for a refusal is the reader
  // program chosen below.
  python(R"(
import xlwt
book = xlwt.Workbook()
book.add_sheet("People").write(0, 0, "name")
book.save("slow.xls")
)");
  detail::XlsReader sleeping{rqtest::beside_test_program(RAVENQUILL_SLEEPING_XLS_READER), {}};
  // Shortens the wait to half a second, which is also the figure expected in the message below.
  sleeping.limits.wall_time = milliseconds(500);
  // A plain string as matcher demands the whole message. It carries no file name, because
  // read_xls_rows is called directly here and not through smart_load_spreadsheet.
  EXPECT_THAT(
      [&] {
        detail::read_xls_rows(
            dir.path() / "slow.xls", [](auto, auto&) { return true; }, sleeping);
      },
      testing::ThrowsMessage<SpreadsheetError>(
          "the file is too slow to read (the XLS reader was stopped: it took longer "
          "than 0.5 s)"));
  siginfo_t child{};
  // With no child process at all, waitid fails with ECHILD. A child still running, or one that
  // ended but was not waited for, would make it return 0. WNOHANG keeps the check from blocking
  // and WNOWAIT from reaping what it finds.
  EXPECT_EQ(::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
  // The installed reader's limit grows with the file's size, from half a minute.
  EXPECT_EQ(detail::XlsReader::for_file(dir.path() / "slow.xls").limits.wall_time.count() % 30'000,
            0);
}

// One table with every kind of cell the writer must handle. "=1+1" must stay text and not become a
// formula, the empty string comes back as a missing cell, and 45296 s is 12:34:56 (43200 + 2040 +
// 56). The date in 1900 lies at the very start of the workbook calendar.
Table typed_table() {
  Table table;
  table.labels = {std::string("name"), 42.0, std::string("when"), std::string("note")};
  table.rows = {
      {std::string("Zoé"), 7.0, Cell(CellDate{CellDate::Kind::date, 2024y / March / 5, {}}),
       std::string("=1+1")},
      {std::string(""), 2.5, Cell(CellDate{CellDate::Kind::date_time, 1900y / January / 1, 3600s}),
       true},
      {std::string("007"), -1e-7, Cell(CellDate{CellDate::Kind::time, {}, 45296s}), false},
  };
  return table;
}

// A generated column of the given texts, one per row.
constexpr const char* kMadeLabel = "Link";
std::filesystem::path write_with_column(const Table& table, std::vector<std::string> texts,
                                        const std::filesystem::path& target) {
  // The lambda owns the texts, so they live as long as the column does. Rows count from 0, and
  // at() throws if the writer asks for a row that has no text.
  write_workbook(table,
                 GeneratedColumn{kMadeLabel, [texts = std::move(texts)](
                                                 std::size_t row) { return texts.at(row); }},
                 target);
  return target;
}

TEST_F(Workbooks, OpenpyxlReadsWhatWeWrite) {
  // The writer is never given this file. It lies beside the output to show that writing touches
  // nothing but its target.
  const auto input = dir.write("people.csv", "unchanged input");
  const auto output =
      write_with_column(typed_table(), {"https://a/1", "https://a/2", "https://a/3"},
                        dir.path() / "people_urls.xlsx");
  // Workbooks do not mark whole numbers apart from others, so openpyxl gives 7.0 back as int 7. A
  // plain date comes back as a datetime at midnight, and the empty string as None.
  EXPECT_EQ(read_with_openpyxl(output),
            "str:name|int:42|str:when|str:note|str:Link\n"
            "str:Zoé|int:7|datetime:2024-03-05 00:00:00|str:=1+1|str:https://a/1\n"
            "NoneType:None|float:2.5|datetime:1900-01-01 01:00:00|bool:True|str:https://a/2\n"
            "str:007|float:-1e-07|time:12:34:56|bool:False|str:https://a/3\n");
  EXPECT_EQ(read_bytes(input), "unchanged input");
  // And we read it back as we wrote it.
  auto table = typed_table();
  // Turns the source table into what the file should contain: one more label, and one more cell in
  // each row.
  table.labels.emplace_back(std::string(kMadeLabel));
  Rows with_urls;
  for (std::size_t row = 0; row < table.row_count(); ++row) {
    std::vector<Cell> cells(table.rows[row].begin(), table.rows[row].end());
    // The URLs above are numbered from 1 while rows count from 0, hence the + 1.
    cells.emplace_back("https://a/" + std::to_string(row + 1));
    with_urls.push_back(std::move(cells));
  }
  table.rows = std::move(with_urls);
  // An empty string is written as a blank cell, and reading cannot tell that from a cell that
  // never had a value.
  table.rows[1][0] = Cell{};
  const auto back = smart_load_spreadsheet(output);
  EXPECT_EQ(back.labels, table.labels);
  EXPECT_EQ(back.rows, table.rows);
}

TEST_F(Workbooks, TextSurvivesTheRoundTripExactly) {
  // Each text targets one way to lose characters: trimmed spaces, a carriage return that XML
  // parsers turn into a line feed unless it is escaped, markup, a leading "=", a character outside
  // the basic plane, and a long text that ends in a newline.
  const std::vector<std::string> texts = {"  padded  ",
                                          "line 1\r\nline 2",
                                          "tab\there",
                                          "<b>&amp;</b> \"q\" 'a'",
                                          "=SUM(A1:A2)",
                                          "Zoé 😀",
                                          std::string(5000, 'y') + "\n"};
  // Control characters and a literal "_x0041_" take the workbook's own escapes, which
  // workbook programs undo but openpyxl 3.0 leaves in inline strings: checked by our reader.
  const std::vector<std::string> workbook_escaped = {"bell\x07", "_x0041_ stays"};
  Table table;
  table.labels = {std::string("text")};
  for (const auto& text : texts)
    table.rows.push_back({text});
  const auto path = dir.path() / "texts.xlsx";
  // This copy adds the escaped texts for our own reader only. The plain table is kept for
  // openpyxl.
  auto everything = table;
  for (const auto& text : workbook_escaped)
    everything.rows.push_back({Cell(text)});
  write_workbook(everything, path);
  EXPECT_EQ(smart_load_spreadsheet(path).rows, everything.rows);
  // Replaces the first workbook, so the script below sees only texts that need no workbook
  // escapes.
  write_workbook(table, path);
  // openpyxl sees the same text: compare the UTF-8 bytes it prints in hexadecimal.
  std::string expected;
  for (const auto& text : texts) {
    // Taking each byte as unsigned keeps it in 0 to 255 for "%02x", two digits and a terminator:
    // "é" becomes "c3a9".
    for (const unsigned char byte : text) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      expected += hex;
    }
    expected += "\n";
  }
  // min_row=2 skips the label row. Printing hexadecimal keeps line breaks inside a value from
  // being mistaken for the end of a row.
  EXPECT_EQ(python("import openpyxl\n"
                   "for (value,) in openpyxl.load_workbook('texts.xlsx').active.iter_rows("
                   "min_row=2, values_only=True):\n"
                   "    print(value.encode().hex())\n"),
            expected);
}

// Feeds an earlier output back in as input. The new values must fill the existing "Link" column
// where it stands, between "name" and "city", and no second column may appear at the end.
TEST_F(Workbooks, AGeneratedColumnTakesThePlaceOfItsNamesake) {
  Table table;
  table.labels = {std::string("name"), std::string(kMadeLabel), std::string("city")};
  table.rows = {{std::string("Ann"), std::string("https://old/1"), std::string("Oslo")}};
  const auto input = dir.path() / "people_urls.xlsx";
  write_workbook(table, input);
  const auto loaded = smart_load_spreadsheet(input);
  const auto output = write_with_column(loaded, {"https://new/1"}, dir.path() / "again.xlsx");
  EXPECT_EQ(read_with_openpyxl(output),
            "str:name|str:Link|str:city\nstr:Ann|str:https://new/1|str:Oslo\n");
}

// With no rows the column's function must not be called at all: the list of texts is empty, so
// at(0) would throw.
TEST_F(Workbooks, AnEmptyTableStillGetsItsLabelRow) {
  Table table;
  table.labels = {std::string("name"), std::string("email")};
  const auto output = write_with_column(table, {}, dir.path() / "empty.xlsx");
  EXPECT_EQ(read_with_openpyxl(output), "str:name|str:email|str:Link\n");
}

TEST_F(Workbooks, AFailedWriteLeavesThePreviousOutputWhole) {
  const auto input = dir.write("people.csv", "name\nAnn\n");
  auto table = read_csv(input);
  const auto output = write_with_column(table, {"https://a/1"}, dir.path() / "people_urls.xlsx");
  const auto previous = read_bytes(output);

  // One character over the limit of 32767. The first data row is named as row 2 in the message,
  // because the labels take row 1.
  table.rows[0][0] = std::string(32'768, 'x');
  EXPECT_THAT([&] { write_with_column(table, {"https://a/1"}, output); },
              testing::ThrowsMessage<SpreadsheetError>(testing::HasSubstr(
                  "people_urls.xlsx: the value in row 2, column \"name\" is 32768 characters "
                  "long; a workbook cell holds at most 32767")));
  EXPECT_EQ(read_bytes(output), previous);
  // A cell that cannot be made ends the writing the same way, with the maker's own error.
  table.rows[0][0] = std::string("Ann");
  // With a second row the error comes after the first URL has been made, so writing is already
  // under way when it ends.
  table.rows.push_back({std::string("Bob")});
  const GeneratedColumn failing{kMadeLabel, [](std::size_t row) -> std::string {
                                  if (row == 1)
                                    throw std::runtime_error("no URL for Bob");
                                  return "https://a/1";
                                }};
  EXPECT_THROW(write_workbook(table, failing, output), std::runtime_error);
  // Bob goes again because the last write below supplies only one URL.
  table.rows.pop_back();
  EXPECT_EQ(read_bytes(output), previous);
  EXPECT_EQ(read_bytes(input), "name\nAnn\n");
  // The two files are people.csv and people_urls.xlsx. This test runs no Python, so there is no
  // script.py to count.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 2u) << "a temporary file was left behind";

  // The longest text a cell holds is written whole, counted in characters, not bytes.
  std::string longest(32'767 / 2, 'x');
  // Ends at 16383 one-byte and 16384 two-byte characters: 32767 characters in 49151 bytes. A limit
  // counted in bytes would refuse this text.
  while (longest.size() < 32'767 / 2 + 2 * (32'767 - 32'767 / 2))
    longest += "é";
  table.rows[0][0] = longest;
  write_with_column(table, {"https://a/1"}, output);
  EXPECT_EQ(smart_load_spreadsheet(output).rows[0][0], Cell(longest));
}

TEST_F(Workbooks, WritingRefusesWhatCannotBeWritten) {
  Table table;
  table.labels = {std::string("name")};
  table.rows = {{std::string("Ann")}};
  // The folder "gone" does not exist, and the writer must report that rather than create it.
  EXPECT_THAT([&] { write_with_column(table, {"u"}, dir.path() / "gone" / "x_urls.xlsx"); },
              testing::ThrowsMessage<SpreadsheetError>(
                  testing::HasSubstr("x_urls.xlsx: cannot create a file in")));
}

} // namespace
