/*
 * Exercises the CSV reader from file to table: a case's bytes are written to a temporary file,
 * read back, and compared as texts with the labels as the first row. Separate tests cover missing
 * cells, the wording of errors, and the choice of reader by file suffix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "workbook_fixture.hpp"

namespace {

using namespace ravenquill::sheets;
using rqtest::Texts;
using rqtest::texts_of;

Table read_csv_text(const std::string& content) {
  rqtest::TempDir dir;
  return read_csv(dir.write("input.csv", content));
}

// The less obvious cases: a row of three fields under two labels widens the table, adding
// "Unnamed: 2" (counted from 0) and padding the shorter row. Repeated labels take the next free
// suffix from left to right: in "a,,a,a.1,a" the second a becomes a.1, so the literal a.1 becomes
// a.1.1 and the last a becomes a.2. The byte E9 before a comma is not valid UTF-8, so that file is
// read as Windows-1252.
TEST(Csv, ReadsRfc4180Records) {
  const struct {
    const char* name;
    std::string content;
    Texts expected;
  } cases[] = {
      {"plain LF", "a,b\n1,2\n3,4\n", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"CRLF without final line end", "a,b\r\n1,2\r\n3,4", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"quoted separators and quotes",
       "name,note\n\"Doe, Jane\",\"said \"\"hi\"\"\"\n",
       {{"name", "note"}, {"Doe, Jane", "said \"hi\""}}},
      {"line breaks inside quotes",
       "a,b\n\"line 1\r\nline 2\",x\n",
       {{"a", "b"}, {"line 1\r\nline 2", "x"}}},
      {"text stays text",
       "id,phone\n00012345678901234567890,007\n",
       {{"id", "phone"}, {"00012345678901234567890", "007"}}},
      {"spaces are kept", "a\n  padded  \n", {{"a"}, {"  padded  "}}},
      {"short and long rows",
       "a,b\n1\n1,2,3\n",
       {{"a", "b", "Unnamed: 2"}, {"1", "", ""}, {"1", "2", "3"}}},
      {"empty rows keep their place; those after the last filled row are dropped",
       "a,b\n\n,\n1,2\n\"\",\n\n",
       {{"a", "b"}, {"", ""}, {"", ""}, {"1", "2"}}},
      {"empty and repeated labels",
       "a,,a,a.1,a\n1,2,3,4,5\n",
       {{"a", "Unnamed: 1", "a.1", "a.1.1", "a.2"}, {"1", "2", "3", "4", "5"}}},
      {"labels only", "a,b\n", {{"a", "b"}}},
      {"empty file", "", {{}}},
      {"UTF-8 with BOM", "\xEF\xBB\xBFnom,ville\nZoé,Île\n", {{"nom", "ville"}, {"Zoé", "Île"}}},
      {"Windows-1252", "nom,prix\nZo\xE9,\x80 5\n", {{"nom", "prix"}, {"Zoé", "€ 5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts_of(read_csv_text(c.content)), c.expected);
  }
}

TEST(Csv, EmptyFieldsAreMissingCells) {
  const auto table = read_csv_text("a,b,c\n1,,\"\"\n");
  ASSERT_EQ(table.row_count(), 1u);
  // A quoted empty field counts as missing just as an unquoted one does, and the digit stays text.
  EXPECT_TRUE(table.rows[0][1].is_missing());
  EXPECT_TRUE(table.rows[0][2].is_missing());
  EXPECT_EQ(table.rows[0][0], Cell(std::string("1")));
}

TEST(Csv, BadInputNamesTheFileAndTheFault) {
  rqtest::TempDir dir;
  // An unclosed quote is reported by the line it opens on, not by the end of the file. The UTF-16
  // text needs its explicit length of 8 because it contains zero bytes, and its split literal
  // keeps the letter a from being taken as part of the hex escape.
  const struct {
    const char* name;
    std::string content;
    const char* message;
  } cases[] = {
      {"open.csv", "a,b\n1,\"never\nclosed\n", "open.csv: the quoted field that starts on line 2"},
      {"wide.csv",
       std::string("\xFF\xFE"
                   "a\0,\0b\0",
                   8),
       "wide.csv: the file is UTF-16 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.content);
    EXPECT_THAT([&] { read_csv(path); },
                testing::ThrowsMessage<SpreadsheetError>(testing::HasSubstr(c.message)));
  }
  EXPECT_THAT([&] { read_csv(dir.path() / "gone.csv"); },
              testing::ThrowsMessage<SpreadsheetError>(
                  testing::StartsWith("gone.csv: cannot open the file: No such file")));
}

TEST(Csv, TheSuffixInAnyCaseChoosesTheCsvReader) {
  rqtest::TempDir dir;
  // Header detection would pick the fuller second line; CSV takes the first as labels.
  const std::string content = "title\nname,email,city\nAnn,a@x.org,Oslo\n";
  EXPECT_EQ(smart_load_spreadsheet(dir.write("DATA.CSV", content)).label_text(0), "title");
  // The label line is not counted, which leaves two rows.
  EXPECT_EQ(smart_load_spreadsheet(dir.write("data.Csv", content)).row_count(), 2u);
  // Not a workbook, and not read as CSV either: the error reaches the caller.
  EXPECT_THROW(smart_load_spreadsheet(dir.write("data.csv.xlsx", content)), SpreadsheetError);
}

} // namespace
