// Sheets streamed row by row: read back by openpyxl, Python's csv module and our own reader;
// written whole or not at all; in the same memory however many rows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_sheets/sheet_stream.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "workbook_fixture.hpp"

namespace sheet_stream_test {
namespace {

using namespace ravenquill::sheets;
using namespace std::chrono;
using testing::HasSubstr;
using testing::ThrowsMessage;

// Directory iteration has no fixed order, so the names are sorted for the tests that compare them
// one by one.
std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two digits per byte, so "é" becomes c3a9. The bytes are taken as unsigned, since a negative char
// would be widened and print as more than two digits.
std::string hex_of(std::string_view text) {
  std::string hex;
  for (const unsigned char byte : text) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

// The views may point into temporaries such as path.string(), which live until the end of the
// calling expression; the text is copied before then.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts)
    text.append(part);
  return text;
}

// The process's resident memory in bytes, from /proc/self/statm.
std::size_t resident_bytes() {
  // The first two fields are the total and the resident size, both in pages, hence the
  // multiplication by the page size. If the file cannot be read the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<Cell> text_row(std::initializer_list<const char*> texts) {
  return {texts.begin(), texts.end()};
}

// GoogleTest builds a new fixture object for each test, so every test has its own folder and the
// exact folder listings below are not disturbed by other tests.
class SheetStreams : public testing::Test {
protected:
  // Runs a Python script with the temporary folder as its working directory; its output.
  std::string python(const std::string& script) {
    // The script is named by its full path, while the change of folder lets it open the test's
    // files by bare name. A failing script is recorded without ending the test, and its output is
    // still returned.
    const auto file = dir.write("script.py", script);
    const auto result = rqtest::run_command(
        joined({"cd ", dir.path().string(), " && ", rqtest::kPython, " ", file.string()}));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }

  void require_python_module(const char* module) {
    if (!rqtest::python_has_module(module))
      GTEST_SKIP() << "Debian's python3-" << module << " is not installed";
  }

  rqtest::TempDir dir;
};

// Header, then three rows with every kind of cell, a missing one and links.
void write_people(SheetStream& sheet) {
  // Links are matched to cells by position, so seven empty strings put the link of the next row in
  // the eighth column, H. Its space, ampersand and angle brackets need care in a URL or in XML.
  // The times are seconds since midnight: 52215 is 14:30:15 and 45296 is 12:34:56.
  sheet.add_row(text_row({"name", "count", "ratio", "agree", "joined", "at", "alarm", "file"}));
  const std::vector<std::string> links = {"", "", "", "",
                                          "", "", "", "https://files.example/a b?x=1&y=<2>"};
  sheet.add_row(std::vector<Cell>{"Zoé, \"Z\"", 7.0, 0.1 + 0.2, true,
                                  CellDate{CellDate::Kind::date, 2024y / March / 5, {}},
                                  CellDate{CellDate::Kind::date_time, 2024y / March / 5, 52215s},
                                  CellDate{CellDate::Kind::time, {}, 45296s}, "report.pdf"},
                links);
  // Here the list of links is shorter than the row, and the linked cell is empty, so the link's
  // own address has to appear as its text. The numbers and dates lie near the edges: very small,
  // very large, midnight, and the first day of 1900.
  sheet.add_row(std::vector<Cell>{Cell(), -1e-7, 1e300, false,
                                  CellDate{CellDate::Kind::date, 1999y / December / 31, {}},
                                  CellDate{CellDate::Kind::date_time, 1900y / January / 1, 3600s},
                                  CellDate{CellDate::Kind::time, {}, 0s}, Cell()},
                std::vector<std::string>{"https://a.example/1"});
  // A row may be shorter than the header and come without links; readers see the remaining six
  // cells as empty.
  sheet.add_row(std::vector<Cell>{"line 1\nline 2", 123456789012.0});
}

TEST_F(SheetStreams, OpenpyxlReadsEveryKindOfCellAndTheLinks) {
  require_python_module("openpyxl");
  const auto path = dir.path() / "people.xlsx";
  XlsxSheetStream sheet(path);
  write_people(sheet);
  sheet.finish();
  // The stream counts the header row too, unlike the row count of a table that was read.
  EXPECT_EQ(sheet.row_count(), 4u);
  // The types are printed with the values, so a number or a date stored as text would show.
  // openpyxl returns whole numbers as int and plain dates as datetime at midnight. The pane frozen
  // at A2 keeps the labels in view, and the space in the first link arrives as %20.
  EXPECT_EQ(python(R"(
import openpyxl
book = openpyxl.load_workbook("people.xlsx")
sheet = book.active
print(book.sheetnames, sheet.freeze_panes)
for row in sheet.iter_rows():
    print("|".join("%s:%r" % (type(c.value).__name__, c.value) for c in row))
for row in sheet.iter_rows():
    for c in row:
        if c.hyperlink is not None:
            print(c.coordinate, repr(c.value), c.hyperlink.target)
)"),
            "['Entries'] A2\n"
            "str:'name'|str:'count'|str:'ratio'|str:'agree'|str:'joined'|str:'at'|str:'alarm'|"
            "str:'file'\n"
            "str:'Zoé, \"Z\"'|int:7|float:0.30000000000000004|bool:True|"
            "datetime:datetime.datetime(2024, 3, 5, 0, 0)|"
            "datetime:datetime.datetime(2024, 3, 5, 14, 30, 15)|time:datetime.time(12, 34, 56)|"
            "str:'report.pdf'\n"
            "str:'https://a.example/1'|float:-1e-07|float:1e+300|bool:False|"
            "datetime:datetime.datetime(1999, 12, 31, 0, 0)|"
            "datetime:datetime.datetime(1900, 1, 1, 1, 0)|time:datetime.time(0, 0)|"
            "NoneType:None\n"
            "str:'line 1\\nline 2'|int:123456789012|NoneType:None|NoneType:None|NoneType:None|"
            "NoneType:None|NoneType:None|NoneType:None\n"
            "H2 'report.pdf' https://files.example/a%20b?x=1&y=<2>\n"
            "A3 'https://a.example/1' https://a.example/1\n");
}

// Columns are as wide as their labels or their first values ask, so that a date-time under a
// short label shows rather than "#####".
TEST_F(SheetStreams, ColumnsAreSizedByTheirLabelsAndFirstValues) {
  require_python_module("openpyxl");
  XlsxSheetStream sheet(dir.path() / "people.xlsx");
  write_people(sheet);
  sheet.finish();
  // The expected widths fit the text length plus 2, and at least 10: the 19 characters of
  // 0.30000000000000004 give 21, the 10 of report.pdf give 12, and "count" over 7 stays at 10. The
  // 19-character link in the second row of values leaves column A at 10.
  EXPECT_EQ(python(R"(
import openpyxl
sheet = openpyxl.load_workbook("people.xlsx").active
print([sheet.column_dimensions[c].width for c in "ABCDEFGH"])
)"),
            "[10.0, 10.0, 21.0, 10.0, 12.0, 21.0, 10.0, 12.0]\n");
}

TEST_F(SheetStreams, OurReaderReadsBackWhatWasStreamed) {
  const auto path = dir.path() / "people.xlsx";
  // The ampersand in the sheet name has to be escaped in the workbook's XML, or the file could not
  // be parsed again.
  XlsxSheetStream sheet(path, "People & more");
  write_people(sheet);
  sheet.finish();
  const auto table = read_workbook(path, 0);
  EXPECT_EQ(rqtest::texts_of(table),
            (rqtest::Texts{
                {"name", "count", "ratio", "agree", "joined", "at", "alarm", "file"},
                {"Zoé, \"Z\"", "7", "0.30000000000000004", "True", "2024-03-05",
                 "2024-03-05 14:30:15", "12:34:56", "report.pdf"},
                {"https://a.example/1", "-1e-07", "1e+300", "False", "1999-12-31",
                 "1900-01-01 01:00:00", "00:00:00", ""},
                {"line 1\nline 2", "123456789012", "", "", "", "", "", ""},
            }));
  // Equal texts do not prove equal kinds, so these cells are also compared as values: a number
  // must not come back as text, nor a date as a date-time at midnight.
  EXPECT_EQ(table.rows[0][1].kind(), Cell::Kind::number);
  EXPECT_EQ(table.rows[0][2], Cell(0.1 + 0.2)); // the number exactly, not its rounding
  EXPECT_EQ(table.rows[0][4], Cell(CellDate{CellDate::Kind::date, 2024y / March / 5, {}}));
  EXPECT_EQ(table.rows[0][6], Cell(CellDate{CellDate::Kind::time, {}, 45296s}));
}

TEST_F(SheetStreams, PythonsCsvModuleReadsAwkwardText) {
  const auto path = dir.path() / "people.csv";
  // Each row holds something a naive writer would break: separators, quotes, mixed line ends,
  // outer spaces, characters of several bytes, and a missing cell at either end. The last row is a
  // single empty text.
  const std::vector<std::vector<Cell>> rows = {
      text_row({"name", "note", "count"}),
      {"Smith, Ann", "she said \"hi\"", 7.0},
      {"Zoé 😀", "line 1\r\nline 2\nline 3", 2.5},
      {Cell(), "  padded  ", true},
      {CellDate{CellDate::Kind::date_time, 2024y / March / 5, 52215s}, "'quoted'", Cell()},
      {Cell("")},
  };
  CsvSheetStream sheet(path);
  // CSV has no place for links, so the ones passed here must leave no trace in the output.
  for (const auto& row : rows)
    sheet.add_row(row, std::vector<std::string>{"https://ignored.example"});
  sheet.finish();

  std::string expected;
  // Fields are compared in hexadecimal because several contain line breaks, which would otherwise
  // be confused with the line breaks between the printed rows.
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column)
      expected.append(column > 0 ? "|" : "").append(hex_of(text_form(row[column])));
    expected += "\n";
  }
  EXPECT_EQ(python(R"(
import csv
with open("people.csv", newline="", encoding="utf-8") as f:
    for row in csv.reader(f):
        print("|".join(field.encode().hex() for field in row))
)"),
            expected);
  const auto bytes = rqtest::read_file(path);
  // The header takes 17 bytes with its line end, so 21 bytes reach four into the next record and
  // show its opening quote.
  EXPECT_EQ(bytes.substr(0, 21), "name,note,count\r\n\"Smi") << "no byte order mark, CR LF";
  EXPECT_THAT(bytes, HasSubstr("\"she said \"\"hi\"\"\",7\r\n"));
  // Checked in the bytes because the script cannot tell the two apart: a blank line and a quoted
  // empty field both print as an empty line.
  EXPECT_THAT(bytes, testing::EndsWith("\r\n\"\"\r\n"));
}

TEST_F(SheetStreams, AnUnfinishedStreamLeavesNoFileAndTheTargetAsItWas) {
  // For both formats, a stream is dropped first with no target present, then over an existing
  // file, and is finally finished. Dropping must remove the temporary file and leave the target
  // alone; finishing must replace the target.
  for (const char* name : {"out.xlsx", "out.csv"}) {
    SCOPED_TRACE(name);
    const auto path = dir.path() / name;
    {
      auto sheet = open_sheet_stream(path);
      sheet->add_row(text_row({"name"}));
      sheet->add_row(text_row({"Ann"}));
    }
    EXPECT_THAT(file_names(dir.path()), testing::IsEmpty());

    dir.write(name, "the earlier file");
    {
      auto sheet = open_sheet_stream(path);
      sheet->add_row(text_row({"name"}));
      EXPECT_EQ(file_names(dir.path()).size(), 2u) << "the temporary file beside the target";
    }
    EXPECT_EQ(rqtest::read_file(path), "the earlier file");
    EXPECT_THAT(file_names(dir.path()), testing::ElementsAre(name));

    // This stream stays alive after finish, to show that a late row is refused with a logic_error
    // and not silently lost.
    auto sheet = open_sheet_stream(path);
    sheet->add_row(text_row({"name"}));
    sheet->finish();
    EXPECT_NE(rqtest::read_file(path), "the earlier file");
    EXPECT_THAT(file_names(dir.path()), testing::ElementsAre(name));
    EXPECT_THAT([&] { sheet->add_row(text_row({"late"})); },
                ThrowsMessage<std::logic_error>(HasSubstr("finished")));
    // The next format starts by expecting an empty folder.
    std::filesystem::remove(path);
  }
}

// A program that starts ending cannot go back to writing: such a test ends in a process of its
// own, which reports its failures and exits with 1 on any.
void in_a_process_that_ends(const std::function<void()>& body) {
  // The body runs in the child process, where failed expectations would be lost to the parent, so
  // they are turned into the exit status. _Exit skips exit handlers and static destructors, which
  // belong to the parent's test run.
  EXPECT_EXIT(
      {
        body();
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SheetStreams, AProgramEndingRemovesUnfinishedStreamsAndKeepsThemFromReplacing) {
  const auto xlsx = dir.write("out.xlsx", "earlier workbook");
  const auto csv = dir.write("out.csv", "earlier text");
  in_a_process_that_ends([&] {
    XlsxSheetStream workbook(xlsx);
    CsvSheetStream text(csv);
    ReplacedOutput lines(dir.path() / "out.jsonl");
    for (SheetStream* sheet :
         {static_cast<SheetStream*>(&workbook), static_cast<SheetStream*>(&text)})
      sheet->add_row(text_row({"name"}));
    lines.write("{}\n");
    // Two earlier files and three temporary ones; out.jsonl itself does not exist before a commit.
    EXPECT_EQ(file_names(dir.path()).size(), 5u);

    remove_unfinished_outputs();
    EXPECT_THAT(file_names(dir.path()), testing::ElementsAre("out.csv", "out.xlsx"));
    // The temporary files are gone, so finishing must fail with a clear reason and must not touch
    // the targets. The same holds for a commit, and a new output cannot be started either.
    for (SheetStream* sheet :
         {static_cast<SheetStream*>(&workbook), static_cast<SheetStream*>(&text)})
      EXPECT_THAT([&] { sheet->finish(); },
                  ThrowsMessage<SpreadsheetError>(HasSubstr("the program is ending")));
    EXPECT_THAT([&] { lines.commit(); },
                ThrowsMessage<SpreadsheetError>(HasSubstr("the program is ending")));
    EXPECT_THAT([&] { ReplacedOutput later(dir.path() / "later.jsonl"); },
                ThrowsMessage<SpreadsheetError>(HasSubstr("the program is ending")));
  });
  // Looked at again from the parent, after the streams in the other process have also been
  // destroyed: their destructors must not change the outcome.
  EXPECT_EQ(rqtest::read_file(xlsx), "earlier workbook");
  EXPECT_EQ(rqtest::read_file(csv), "earlier text");
  EXPECT_THAT(file_names(dir.path()), testing::ElementsAre("out.csv", "out.xlsx"));
}

TEST_F(SheetStreams, AProgramEndingWhileOutputsStartLeavesNoTemporaryFile) {
  // One thread starts and drops outputs as fast as it can; the program ends at a different
  // moment of that loop each round, as Ctrl+C would.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    in_a_process_that_ends([&] {
      std::atomic<bool> started = false;
      // The loop ends only by the refusal. It has to be caught inside the thread, because an
      // exception leaving a thread function terminates the process.
      std::thread writer([&] {
        try {
          for (;;) {
            ReplacedOutput out(dir.path() / "out.jsonl");
            started = true;
            out.write("{}\n");
          }
        } catch (const SpreadsheetError&) {
          // refused once the program is ending
        }
      });
      // Without this wait the process could end before the first output was created, and the round
      // would test nothing.
      while (!started)
        std::this_thread::yield();
      // The delay grows by 25 microseconds a round, from 0 to 975, to hit different points between
      // creating and removing the temporary file.
      std::this_thread::sleep_for(microseconds(round * 25));
      remove_unfinished_outputs();
      // Leaves with the writer still running. Returning instead would destroy a joinable
      // std::thread, which calls std::terminate.
      std::_Exit(0);
    });
    EXPECT_THAT(file_names(dir.path()), testing::IsEmpty());
  }
}

TEST_F(SheetStreams, OpeningWhereNothingCanBeWrittenFailsAtOnceNamingThePath) {
  // A folder at the target's place would make the final replacement fail, so it has to be noticed
  // on opening, before any rows are written.
  const auto folder_target = dir.path() / "taken.xlsx";
  std::filesystem::create_directory(folder_target);
  struct Case {
    const char* name;
    std::filesystem::path target;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder that does not exist", dir.path() / "gone" / "out.xlsx",
       "No such file or directory"},
      {"a folder that does not exist, as CSV", dir.path() / "gone" / "out.csv",
       "No such file or directory"},
      {"a target that is a folder", folder_target, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared here, whereas for ReplacedOutput only the path is required to
    // appear in it.
    EXPECT_THAT([&] { open_sheet_stream(c.target); },
                ThrowsMessage<SpreadsheetError>(
                    testing::StrEq(joined({"Cannot write ", c.target.string(), ": ", c.reason}))));
    EXPECT_THAT([&] { ReplacedOutput output(c.target); },
                ThrowsMessage<SpreadsheetError>(HasSubstr(c.target.string())));
  }
  // The failed attempts must leave nothing behind, neither beside the target nor inside the folder
  // that has its name.
  EXPECT_THAT(file_names(dir.path()), testing::ElementsAre("taken.xlsx"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_target));
}

// A folder this process may not write into: one of its own with the write bit taken away, or,
// for root (whom that does not stop), the kernel's /sys.
std::optional<std::filesystem::path> unwritable_folder(const std::filesystem::path& own) {
  std::filesystem::create_directory(own);
  ::chmod(own.c_str(), 0555);
  // Permission is tested by really creating a file, since the mode bits do not bind root. Only
  // EACCES counts, as the caller expects "Permission denied"; a read-only file system, for
  // instance, gives another error and the search moves on. A probe that was created is removed
  // again.
  for (const auto& folder : {own, std::filesystem::path("/sys")}) {
    const auto probe = folder / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EACCES)
      return folder;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  return std::nullopt;
}

TEST_F(SheetStreams, OpeningInAFolderThatCannotBeWrittenFailsAtOnce) {
  const auto locked = dir.path() / "locked";
  const auto folder = unwritable_folder(locked);
  // Without such a folder the expected failure cannot be provoked, so the test is skipped.
  if (!folder)
    GTEST_SKIP() << "no folder here refuses this user's files";
  for (const char* name : {"out.xlsx", "out.csv"}) {
    SCOPED_TRACE(name);
    const auto target = *folder / name;
    EXPECT_THAT([&] { open_sheet_stream(target); },
                ThrowsMessage<SpreadsheetError>(testing::StrEq(
                    joined({"Cannot write ", target.string(), ": Permission denied"}))));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_TRUE(std::filesystem::is_empty(locked));
  ::chmod(locked.c_str(), 0755);
}

TEST_F(SheetStreams, TheFormatFollowsTheExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* starts_with;
  };
  // The content shows which writer was chosen: a zip archive starts with PK, while CSV starts with
  // the label itself.
  for (const auto& c : {Case{"a.XLSX", "PK"}, Case{"b.Csv", "name\r\n"}, Case{"c.xlsx", "PK"}}) {
    SCOPED_TRACE(c.name);
    auto sheet = open_sheet_stream(dir.path() / c.name);
    sheet->add_row(text_row({"name"}));
    sheet->finish();
    EXPECT_THAT(rqtest::read_file(dir.path() / c.name), testing::StartsWith(c.starts_with));
  }
  // An unknown or absent extension and a bad sheet name are the caller's mistakes, hence
  // invalid_argument and not SpreadsheetError. The listing at the end shows that these calls
  // created no file.
  EXPECT_THAT([&] { open_sheet_stream(dir.path() / "entries.txt"); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("\".txt\"")));
  EXPECT_THAT([&] { open_sheet_stream(dir.path() / "entries"); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("without an extension")));
  EXPECT_THAT([&] { XlsxSheetStream(dir.path() / "d.xlsx", "a/b"); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("sheet name \"a/b\"")));
  EXPECT_THAT(file_names(dir.path()), testing::ElementsAre("a.XLSX", "b.Csv", "c.xlsx"));
}

TEST_F(SheetStreams, ARowRefusedForItsContentLeavesTheStreamGoing) {
  const auto path = dir.path() / "long.xlsx";
  XlsxSheetStream sheet(path);
  sheet.add_row(text_row({"name", "note"}));
  sheet.add_row(text_row({"Ann", "short"}));
  // One character over the limit of 32767, and placed after a valid cell: the row must be refused
  // as a whole, without "Bob" reaching the sheet. The message counts the label row as row 1, so
  // this would be row 3.
  const std::vector<Cell> too_long = {"Bob", std::string(32'768, 'x')};
  EXPECT_THAT([&] { sheet.add_row(too_long, std::vector<std::string>{"https://b"}); },
              ThrowsMessage<SpreadsheetError>(testing::StrEq(joined(
                  {"Cannot write ", path.string(),
                   ": the value in row 3, column \"note\" is 32768 characters long; a workbook "
                   "cell holds at most 32767"}))));
  sheet.add_row(text_row({"Cy", "fine"}), std::vector<std::string>{"https://c"});
  sheet.finish();
  // The refused row leaves no gap: the one added after it directly follows "Ann".
  EXPECT_EQ(rqtest::texts_of(read_workbook(path, 0)),
            (rqtest::Texts{{"name", "note"}, {"Ann", "short"}, {"Cy", "fine"}}));
}

TEST_F(SheetStreams, ALongStreamTakesTheSameMemory) {
  const auto path = dir.path() / "long.xlsx";
  XlsxSheetStream sheet(path);
  std::vector<Cell> header;
  header.reserve(10);
  for (int column = 0; column < 10; ++column)
    header.emplace_back(std::string("column ").append(std::to_string(column)));
  sheet.add_row(header);
  const std::vector<std::string> links = {"https://files.example/some/long/path/of/a/file.pdf"};
  std::vector<Cell> row;
  // Rows are numbered from the stream's own count, which is 1 after the header, so the first is
  // "entry 1". The row vector is reused, so the test itself does not gather memory as the count
  // rises.
  const auto add_rows = [&](std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      row.clear();
      const auto number = static_cast<double>(sheet.row_count());
      row.emplace_back(std::string("entry ").append(std::to_string(sheet.row_count())));
      for (int column = 1; column < 10; ++column)
        row.emplace_back(number * column + 0.25);
      sheet.add_row(row, links);
    }
  };
  // The first measurement comes after 20,000 rows, when the stream's working buffers have already
  // been allocated, so the comparison shows growth per row and not the cost of starting.
  add_rows(20'000);
  const auto after_few = resident_bytes();
  add_rows(180'000);
  const auto after_many = resident_bytes();
  // About 200 MB of XML went by; a stream that kept it would have grown by that much.
  EXPECT_LT(after_many, after_few + (32u << 20))
      << after_few / 1024 << " KiB after 20,000 rows, " << after_many / 1024 << " after 200,000";
  EXPECT_LE(sheet.buffered_bytes(), 2u << 20);
  sheet.finish();
  // Every row carries one link, so whatever exceeds the maximum is dropped and counted while the
  // rows themselves are kept.
  EXPECT_EQ(sheet.links_left_out(), 200'000 - XlsxSheetStream::MAX_LINKS);
  const auto table = read_workbook(path, 0);
  ASSERT_EQ(table.row_count(), 200'000u);
  // The last row was added when the count stood at 200,000. Its last cell is 200000 * 9 + 0.25 =
  // 1800000.25, which a double holds exactly, so comparing for equality is sound.
  EXPECT_EQ(table.rows[199'999][0], Cell("entry 200000"));
  EXPECT_EQ(table.rows[199'999][9], Cell(200000.0 * 9 + 0.25));
}

TEST_F(SheetStreams, AReplacedOutputIsWrittenWholeOrNotAtAll) {
  const auto path = dir.write("entries.jsonl", "earlier");
  {
    ReplacedOutput output(path);
    output.write("{\"a\":1}\n");
  }
  // Dropped without a commit, the output leaves the earlier file untouched.
  EXPECT_EQ(rqtest::read_file(path), "earlier");
  const std::string big(200'000, 'b');
  ReplacedOutput output(path);
  output.write("{\"a\":1}\n");
  output.write(big);
  output.write("\n");
  // The first line is 8 bytes with its line end, and the last write adds 1. The size covers
  // everything written so far, although the target still holds its earlier content until the
  // commit.
  EXPECT_EQ(output.size(), 8 + big.size() + 1);
  EXPECT_EQ(rqtest::read_file(path), "earlier");
  output.commit();
  EXPECT_TRUE(output.committed());
  EXPECT_EQ(rqtest::read_file(path), joined({"{\"a\":1}\n", big, "\n"}));
  EXPECT_THAT(file_names(dir.path()), testing::ElementsAre("entries.jsonl"));
  // A committed output is closed for good; more text would no longer have a file to go to.
  EXPECT_THROW(output.write("more"), std::logic_error);
}

} // namespace
} // namespace sheet_stream_test
