/*
 * Writes export rows to a workbook, CSV or JSON Lines file, chosen by the file name's extension. A
 * caller gets a writer from open_entry_writer, gives it the header, then the rows, and calls
 * finish at the end. Workbook and CSV share one writer, whose flag decides between typed cells and
 * plain text; JSON Lines builds each line as a string. Both keep their row buffers between calls,
 * so each write must first clear what the last row left.
 */
#include "entry_writer.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>

#include "ravenquill_sheets/replaced_output.hpp"
#include "ravenquill_sheets/sheet_stream.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli {
namespace {

// The submission time as a workbook cell: the wall-clock time as the service wrote it, in the
// zone the export asked for.
sheets::Cell submitted_cell(const std::optional<DateTime>& submitted) {
  if (!submitted)
    return {};
  // Flooring twice splits the time: 14:30:15.250 on 5 March becomes 14:30:15, then the day and the
  // 14:30:15 since its midnight. Floor also rounds down before 1970, where truncation would leave
  // a negative time of day.
  const auto local = std::chrono::floor<std::chrono::seconds>(submitted->local_time());
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return sheets::CellDate{sheets::CellDate::Kind::date_time, std::chrono::year_month_day(day),
                          local - day};
}

// from_chars ignores the locale, so the point is always the decimal separator. The text comes from
// a decimal that fits_number_cell has accepted.
double number_of(const std::string& text) {
  double number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

// A workbook or CSV file through the spreadsheet component's row streams.
class SheetEntryWriter final : public EntryWriter {
public:
  SheetEntryWriter(const std::filesystem::path& target, bool typed)
      : sheet_(sheets::open_sheet_stream(target)), typed_(typed) {}

  void write_header(const std::vector<std::string>& names) override {
    cells_.assign(names.begin(), names.end());
    sheet_->add_row(cells_);
  }

  // Cells go in the order of EntryColumns::names(): reference number, submission time, then the
  // field columns. Any change here must be matched in the header.
  void write(const EntryRow& row) override {
    cells_.clear();
    // Without this, a row with no files would be written with the links of the row before it.
    links_.clear();
    cells_.emplace_back(row.reference_number);
    if (typed_)
      cells_.push_back(submitted_cell(row.submitted));
    else
      cells_.emplace_back(row.submitted ? row.submitted->to_string() : std::string());
    for (const auto& value : row.values) {
      cells_.push_back(typed_ ? typed_cell(value) : text_cell(value));
      if (const auto* file = std::get_if<LinkedFile>(&value); file && typed_) {
        // The file's cell has just been pushed, so the resize makes its link the last element: for
        // a file in the third cell, links_ grows to 3, with empty text for the cells that have no
        // link. Links stop at the row's last file and may be fewer than the cells.
        links_.resize(cells_.size());
        links_.back() = std::string(file->url);
      }
    }
    sheet_->add_row(cells_, links_);
  }

  void finish() override { sheet_->finish(); }

private:
  // The value's text form as a cell, copied once.
  static sheets::Cell text_cell(const ExportValue& value) {
    // Views go straight into a cell, sparing the temporary string that text_form would make.
    if (const auto* text = std::get_if<std::string_view>(&value))
      return sheets::Cell(*text);
    if (const auto* file = std::get_if<LinkedFile>(&value))
      return sheets::Cell(file->filename);
    return sheets::Cell(text_form(value));
  }

  // Numbers become number cells only where a double keeps them exact; the others are written as
  // text with all their digits.
  static sheets::Cell typed_cell(const ExportValue& value) {
    return std::visit(
        [](const auto& held) -> sheets::Cell {
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::monostate>) {
            return {};
          } else if constexpr (std::is_same_v<Held, std::string_view> ||
                               std::is_same_v<Held, std::string>) {
            // An empty field holds empty text: in a workbook, an empty cell.
            return held.empty() ? sheets::Cell() : sheets::Cell(std::string_view(held));
          } else if constexpr (std::is_same_v<Held, Decimal>) {
            const std::string text = held.to_string();
            return fits_number_cell(held) ? sheets::Cell(number_of(text)) : sheets::Cell(text);
          } else if constexpr (std::is_same_v<Held, std::int64_t>) {
            // 9007199254740993, which is 2^53 + 1, stays text: as a double it would turn into
            // 9007199254740992.
            return fits_number_cell(held) ? sheets::Cell(static_cast<double>(held))
                                          : sheets::Cell(std::to_string(held));
          } else if constexpr (std::is_same_v<Held, bool>) {
            return sheets::Cell(held);
          } else if constexpr (std::is_same_v<Held, std::chrono::year_month_day>) {
            return sheets::Cell(sheets::CellDate{sheets::CellDate::Kind::date, held});
          } else {
            // Only LinkedFile is left for this branch. Its address is not part of the cell:
            // write() passes it in links_.
            return sheets::Cell(held.filename);
          }
        },
        value);
  }

  std::unique_ptr<sheets::SheetStream> sheet_;
  // True for a workbook, false for CSV, which gets text cells and no links.
  bool typed_;
  std::vector<sheets::Cell> cells_; // the row being written, kept to spare its allocation
  // Matched to cells_ by index; empty text means no link.
  std::vector<std::string> links_;
};

// One JSON object a line: {"reference_number", "date_submitted", "values": {column: value}}.
class JsonLinesEntryWriter final : public EntryWriter {
public:
  explicit JsonLinesEntryWriter(const std::filesystem::path& target) : output_(target) {}

  // Must come before the first write: without keys, append_json_object writes an empty "values"
  // object. The min keeps the start within the list when it has fewer than two names.
  void write_header(const std::vector<std::string>& names) override {
    // The two fixed columns are members of their own; the rest are the values' keys.
    keys_ =
        json_keys({names.begin() + std::min<std::ptrdiff_t>(2, std::ssize(names)), names.end()});
  }

  // The line is put together in full and handed to the output in one call. assign drops the
  // previous line.
  void write(const EntryRow& row) override {
    line_.assign("{\"reference_number\": ");
    append_json_text(line_, row.reference_number);
    line_.append(", \"date_submitted\": ");
    if (row.submitted)
      append_json_text(line_, row.submitted->to_string());
    else
      line_.append("null");
    line_.append(", \"values\": ");
    append_json_object(line_, keys_, row.values);
    line_.append("}\n");
    output_.write(line_);
  }

  // The output is committed here and nowhere else in this class, so a caller that stops early
  // leaves it uncommitted.
  void finish() override { output_.commit(); }

private:
  sheets::ReplacedOutput output_;
  std::vector<std::string> keys_;
  std::string line_;
};

} // namespace

// Only the last extension counts, in any case: "may.csv.XLSX" is a workbook. A name without an
// extension is refused like an unknown one.
OutputFormat output_format(const std::filesystem::path& target) {
  const std::string extension = unicode::to_lower_ascii(target.extension().string());
  if (extension == ".xlsx")
    return OutputFormat::xlsx;
  if (extension == ".csv")
    return OutputFormat::csv;
  if (extension == ".jsonl")
    return OutputFormat::json_lines;
  throw std::invalid_argument("cannot write entries to '" + target.string() +
                              "': the file name must end in .xlsx, .csv or .jsonl");
}

std::unique_ptr<EntryWriter> open_entry_writer(const std::filesystem::path& target) {
  // The format is settled before a writer is made, so a refused name throws before any output is
  // opened.
  switch (output_format(target)) {
  case OutputFormat::xlsx:
    return std::make_unique<SheetEntryWriter>(target, true);
  case OutputFormat::csv:
    return std::make_unique<SheetEntryWriter>(target, false);
  case OutputFormat::json_lines:
    return std::make_unique<JsonLinesEntryWriter>(target);
  }
  // Reached only if OutputFormat has a value without a case above.
  throw std::logic_error("no writer for this format");
}

} // namespace ravenquill::entries_cli
