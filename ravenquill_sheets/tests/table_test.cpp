/*
 * Checks the in-memory table: cells as plain values, rows that share storage, and the text a user
 * gets to see. Cells are built directly, with no workbook file involved, so a failure here points
 * at the table code and not at the reader. Text forms double as the yardstick in the copy and
 * padding tests, which makes the first test the one to look at when several fail. Missing cells
 * and empty text look alike as text, so the tests that care about the difference compare the cells
 * themselves.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/table.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

namespace {

using namespace ravenquill::sheets;
using namespace std::chrono;

TEST(TextForm, EachCellTypeHasOneTextForm) {
  // Whole numbers print without a decimal point, up to 2^53 = 9007199254740992 in full digits,
  // while 1e20 switches to an exponent of at least two digits. Text such as "007" keeps its zeros.
  // Times count seconds from midnight: 3723 is 1 h 2 min 3 s, and 86399 is the last second of the
  // day.
  const struct {
    Cell cell;
    const char* text;
  } cases[] = {
      {Cell{}, ""},
      {Cell{std::string("007")}, "007"},
      {Cell{5.0}, "5"},
      {Cell{-12.0}, "-12"},
      {Cell{0.0}, "0"},
      {Cell{0.1}, "0.1"},
      {Cell{2.5}, "2.5"},
      {Cell{1.0 / 3.0}, "0.3333333333333333"},
      {Cell{9007199254740992.0}, "9007199254740992"},
      {Cell{1e20}, "1e+20"},
      {Cell{1.5e-7}, "1.5e-07"},
      {Cell{true}, "True"},
      {Cell{false}, "False"},
      {Cell{CellDate{CellDate::Kind::date, 2024y / March / 5, {}}}, "2024-03-05"},
      {Cell{CellDate{CellDate::Kind::date_time, 1999y / December / 31, 86399s}},
       "1999-12-31 23:59:59"},
      {Cell{CellDate{CellDate::Kind::time, {}, 3723s}}, "01:02:03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_form(c.cell), c.text);
  }
}

// Cells keep short text inline and longer text on the heap; both must behave as plain values.
TEST(Cell, KeepsItsValueThroughCopiesAndMoves) {
  // No two values may be equal, because the loop below compares every pair. The missing cell, the
  // empty text and false are easy to mix up, so all three are here. The explicit length of 19
  // keeps the text after the NUL, which a plain C string would cut off at "nul".
  const std::vector<Cell> values = {
      Cell{},
      Cell{""},
      Cell{std::string(15, 'a')},
      Cell{std::string(16, 'b')},
      Cell{std::string("nul\0inside and long", 19)},
      Cell{-0.5},
      Cell{true},
      Cell{false},
      Cell{CellDate{CellDate::Kind::date, 1900y / January / 1, {}}},
      Cell{CellDate{CellDate::Kind::date_time, 9999y / December / 31, 86399s}},
      Cell{CellDate{CellDate::Kind::time, {}, 45296s}},
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto expected = text_form(values[i]);
    SCOPED_TRACE(expected);
    Cell copy = values[i];
    EXPECT_EQ(copy, values[i]);
    Cell moved = std::move(copy);
    EXPECT_EQ(moved, values[i]);
    // A moved-from cell is promised to be missing, which is more than the standard library
    // promises for its own types.
    EXPECT_TRUE(copy.is_missing()); // NOLINT(bugprone-use-after-move)
    // Starts with long text, so the assignment has to release a heap value before it takes over
    // the new one.
    Cell assigned{std::string(40, 'z')};
    assigned = moved;
    EXPECT_EQ(text_form(assigned), expected);
    // Assigns the cell to itself through a second name. An assignment that freed its old text
    // before copying would lose the value here.
    const Cell& same = assigned;
    assigned = same;
    EXPECT_EQ(text_form(assigned), expected);
    for (std::size_t j = 0; j < values.size(); ++j)
      EXPECT_EQ(values[i] == values[j], i == j) << expected << " vs " << text_form(values[j]);
  }
  EXPECT_EQ(Cell{std::string(16, 'b')}.text(), std::string(16, 'b'));
  // Lies before the 1970 epoch of std::chrono, so its day count is negative and must survive being
  // stored.
  const CellDate before_1970{CellDate::Kind::date_time, 1899y / December / 30, 60s};
  EXPECT_EQ(Cell(before_1970).date(), before_1970);
  EXPECT_EQ(Cell{7}.kind(), Cell::Kind::number); // whole numbers never become booleans
}

// Rows share one block of cells; every way of adding, padding and removing rows must keep
// each row's cells its own.
TEST(Rows, KeepEachRowsCellsApart) {
  // The rows start with lengths 2, 0 and 3, so padding has to move later rows along without mixing
  // up their cells.
  Rows rows = {{"a", 1.0}, {}, {"long text beyond the inline size", true, "c"}};
  rows.push_back(rows[0]); // a row of the same table, which growing may move
  std::vector<Cell> moved = {Cell{2.0}};
  rows.push_back(std::move(moved));
  EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move): a moved-from row is left empty
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].size(), 0u);
  EXPECT_EQ(rows[3][0], Cell{"a"});
  EXPECT_EQ(rows[4][0], Cell{2.0});

  rows.pad_to(3);
  std::vector<std::vector<std::string>> texts;
  for (const auto row : rows) {
    texts.emplace_back();
    for (const auto& cell : row)
      texts.back().push_back(text_form(cell));
  }
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{
                       {"a", "1", ""},
                       {"", "", ""},
                       {"long text beyond the inline size", "True", "c"},
                       {"a", "1", ""},
                       {"2", "", ""}}));
  EXPECT_TRUE(rows[1][2].is_missing());

  rows.pop_back();
  EXPECT_EQ(rows, (Rows{{"a", 1.0, Cell{}},
                        {Cell{}, Cell{}, Cell{}},
                        {"long text beyond the inline size", true, "c"},
                        {"a", 1.0, Cell{}}}));
  // Row 3 was pushed as a copy of row 0, so a change to one must not show in the other.
  rows[0][0] = "changed";
  EXPECT_NE(rows[0][0], rows[3][0]);
  const Rows copy = rows;
  // The same holds for a whole table: the copy keeps its text when the original is changed.
  rows[2][0] = "";
  EXPECT_EQ(copy[2][0].text(), "long text beyond the inline size");
}

// Past a megabyte the cells live in memory mapped for them; it must hold, grow and free like
// any other.
TEST(Rows, HoldManyRows) {
  Rows rows;
  for (int i = 0; i < 200'000; ++i)
    rows.push_back({std::to_string(i) + " and some text to make it long", static_cast<double>(i)});
  Rows copy = rows;
  // The original is dropped before the copy is read, so a copy that still leaned on the old block
  // would fail here.
  rows = Rows{};
  ASSERT_EQ(copy.size(), 200'000u);
  EXPECT_EQ(copy[199'999][0].text(), "199999 and some text to make it long");
  EXPECT_EQ(copy[123'456][1].number(), 123456.0);
}

TEST(TextForm, NumbersReadBackExactly) {
  // Includes the negative normal double closest to zero; below that lie subnormals, for which
  // std::stod may throw.
  for (const double number : {0.1, 1.0 / 3.0, 123456.789, -2.2250738585072014e-308, 1e300}) {
    const auto text = format_number(number);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::stod(text), number);
  }
}

TEST(OfferedColumns, LeaveOutLabelsContainingUnnamedExactly) {
  Table table;
  // The match is case-sensitive and looks anywhere in the label, so "Unnamed field" goes while
  // "unnamed field" stays. The number 42.0 is offered in its text form, "42", and the order of the
  // columns is kept.
  table.labels = {std::string("Name"),          std::string("Unnamed field"),
                  std::string("unnamed field"), 42.0,
                  std::string("Unnamed: 4"),    std::string("E-mail")};
  EXPECT_EQ(offered_columns(table),
            (std::vector<std::string>{"Name", "unnamed field", "42", "E-mail"}));
}

TEST(FillMissingCells, GivesEveryMissingCellEmptyText) {
  Table table;
  table.labels = {std::string("a"), std::string("b")};
  table.rows = {{Cell{}, 3.0}, {std::string("x"), Cell{}}};
  fill_missing_cells(table);
  // Compares cells rather than text forms, since a missing cell also prints as "" and would pass
  // unfilled.
  EXPECT_EQ(table.rows[0][0], Cell(std::string()));
  EXPECT_EQ(table.rows[0][1], Cell(3.0));
  EXPECT_EQ(table.rows[1][1], Cell(std::string()));
}

} // namespace
