// Writing workbooks with libxlsxwriter in constant-memory mode, into a temporary file beside
// the target that replaces the target only once it is complete.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <xlsxwriter.h>

#include "ravenquill_prefill/spreadsheet.hpp"
#include "sheet_rows.hpp"

namespace ravenquill::prefill {
namespace {

// The longest text a workbook cell holds, in characters.
constexpr std::size_t kMaxCellCharacters = 32'767;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as 1.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char byte : text)
    count += (byte & 0xC0) != 0x80;
  return count;
}

// Reads errno, so it must be called before another system call can overwrite it.
std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A hidden file in the target's folder, removed again unless it is kept.
class TemporaryFile {
public:
  // Creates the file empty, to reserve its name; the workbook library later opens it by path.
  // Staying in the target's folder keeps both on one file system, which rename() needs.
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random());
      // For "out.xlsx" and the random number 0x1a2b this is ".out.xlsx.00001a2b.tmp".
      auto candidate = target.parent_path() / ("." + target.filename().string() + suffix);
      // 0666 before the umask, as any new file of the user's.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        // From here on the destructor removes the file. If the constructor throws instead, no file
        // was created and no destructor runs.
        path_ = std::move(candidate);
        return;
      }
      // O_EXCL refuses a name already in use, which is worth another random suffix; other errors
      // would only repeat.
      if (errno != EEXIST)
        throw SpreadsheetError(
            system_error("cannot create a file in " + target.parent_path().string()));
    }
    throw SpreadsheetError("cannot create a temporary file in " + target.parent_path().string());
  }
  ~TemporaryFile() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  // A copy would unlink the same path a second time, perhaps while the first object still needs
  // it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Flushes the file to the disk and moves it over the target.
  void replace(const std::filesystem::path& target) {
    // The library wrote through a handle of its own, so the file is reopened just to sync it. This
    // comes before the rename, so that the target's name does not point to data that has not
    // reached the disk.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      // The message is built before close(), which may change errno.
      const auto message = system_error("cannot flush " + path_.string());
      if (fd >= 0)
        ::close(fd);
      throw SpreadsheetError(message);
    }
    ::close(fd);
    if (::rename(path_.c_str(), target.c_str()) != 0)
      throw SpreadsheetError(system_error("cannot write " + target.string()));
    // Nothing is left to unlink now. After a failed flush or rename the path stays set, and the
    // destructor removes the file.
    path_.clear();
  }

private:
  std::filesystem::path path_;
};

// Runs when a SheetWriter is destroyed without close(), as after an exception; the result is
// dropped because the file is about to be discarded.
struct WorkbookCloser {
  void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

class SheetWriter {
public:
  explicit SheetWriter(const std::filesystem::path& file) {
    lxw_workbook_options options{};
    // In this mode the library keeps just the current row in memory, so rows must be written from
    // top to bottom: an earlier row cannot be reached again.
    options.constant_memory = LXW_TRUE;
    workbook_.reset(workbook_new_opt(file.c_str(), &options));
    if (!workbook_)
      throw SpreadsheetError("cannot start a workbook at " + file.string());
    sheet_ = workbook_add_worksheet(workbook_.get(), nullptr);
    // The three formats are made once and shared by the cells; the workbook owns them and frees
    // them when it closes.
    date_ = number_format("yyyy-mm-dd");
    date_time_ = number_format("yyyy-mm-dd hh:mm:ss");
    time_ = number_format("hh:mm:ss");
    if (!sheet_ || !date_ || !date_time_ || !time_)
      throw SpreadsheetError("cannot start a workbook at " + file.string());
  }

  // `label` names the column in errors.
  void write(lxw_row_t row, lxw_col_t column, const Cell& cell, const std::string& label) {
    // A cell that holds none of the types below keeps this result and is left blank, as is an
    // empty string.
    lxw_error result = LXW_NO_ERROR;
    if (const auto* text = std::get_if<std::string>(&cell)) {
      if (text->empty())
        return;
      // Checked here so that the error can name the row, the column and the length. Rows count
      // from 0 in the code and from 1 in messages, so the first row below the labels is row 2.
      if (utf8_length(*text) > kMaxCellCharacters)
        throw SpreadsheetError("the value in row " + std::to_string(row + 1) + ", column \"" +
                               label + "\" is " + std::to_string(utf8_length(*text)) +
                               " characters long; a workbook cell holds at most " +
                               std::to_string(kMaxCellCharacters));
      result = worksheet_write_string(sheet_, row, column, text->c_str(), nullptr);
    } else if (const auto* number = std::get_if<double>(&cell)) {
      result = worksheet_write_number(sheet_, row, column, *number, nullptr);
    } else if (const auto* flag = std::get_if<bool>(&cell)) {
      result = worksheet_write_boolean(sheet_, row, column, *flag, nullptr);
    } else if (const auto* date = std::get_if<DateTime>(&cell)) {
      // A date that has no serial number is written as text instead of failing the run.
      if (const auto serial = serial_of(*date))
        result = worksheet_write_number(sheet_, row, column, *serial, format_of(*date));
      else
        result = worksheet_write_string(sheet_, row, column, text_form(cell).c_str(), nullptr);
    }
    if (result != LXW_NO_ERROR)
      throw SpreadsheetError("cannot write the value in row " + std::to_string(row + 1) +
                             ", column \"" + label + "\": " + lxw_strerror(result));
  }

  void close() {
    // workbook_close() frees the workbook even when it fails, so ownership is released first;
    // otherwise the destructor would close it twice. The sheet and format pointers dangle
    // afterwards, so no write() may follow.
    const lxw_error result = workbook_close(workbook_.release());
    if (result != LXW_NO_ERROR)
      throw SpreadsheetError(std::string("cannot finish the workbook: ") + lxw_strerror(result));
  }

private:
  lxw_format* number_format(const char* code) {
    lxw_format* format = workbook_add_format(workbook_.get());
    if (format)
      format_set_num_format(format, code);
    return format;
  }

  lxw_format* format_of(const DateTime& value) const {
    switch (value.kind) {
    case DateTime::Kind::date:
      return date_;
    case DateTime::Kind::time:
      return time_;
    case DateTime::Kind::date_time:
      break;
    }
    return date_time_;
  }

  // The workbook's serial number in the 1900 date system, which cannot show dates before 1900.
  static std::optional<double> serial_of(const DateTime& value) {
    using namespace std::chrono;
    // The time as a share of the day: 06:00 is 21600 / 86400 = 0.25.
    const double fraction = static_cast<double>(value.time_of_day.count()) / 86400.0;
    if (value.kind == DateTime::Kind::time)
      return fraction;
    const sys_days day(value.date);
    if (day < sys_days(1900y / January / 1))
      return std::nullopt;
    // The 1900 system counts a 29 February 1900 that never existed, as serial 60. The base moves
    // back a day from March on to step over it: 28 February is 59 and 1 March is 61.
    const auto base = day < sys_days(1900y / March / 1) ? sys_days(1899y / December / 31)
                                                        : sys_days(1899y / December / 30);
    return static_cast<double>((day - base).count()) + fraction;
  }

  std::unique_ptr<lxw_workbook, WorkbookCloser> workbook_;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* date_ = nullptr;
  lxw_format* date_time_ = nullptr;
  lxw_format* time_ = nullptr;
};

// Writes the labels and rows, with `urls` (when given) in column `url_column`.
void write_table(const Table& table, const std::filesystem::path& target, std::size_t url_column,
                 const std::vector<std::string>* urls) {
  // With three table columns, a new URL column has index 3 and makes four; one found at index 1
  // leaves three.
  const std::size_t columns = std::max(table.column_count(), urls ? url_column + 1 : 0);
  // The label row takes one of the sheet's rows, hence the + 1 here and the - 1 in the message.
  if (table.row_count() + 1 > detail::MAX_SHEET_ROWS)
    throw SpreadsheetError("the table has " + std::to_string(table.row_count()) +
                           " rows; a workbook sheet holds at most " +
                           std::to_string(detail::MAX_SHEET_ROWS - 1) + " below its labels");
  if (columns > detail::MAX_SHEET_COLUMNS)
    throw SpreadsheetError("the table has " + std::to_string(columns) +
                           " columns; a workbook sheet holds at most " +
                           std::to_string(detail::MAX_SHEET_COLUMNS));
  std::vector<std::string> labels;
  for (std::size_t column = 0; column < table.column_count(); ++column)
    labels.push_back(table.label_text(column));
  // True just when the URL column is appended; it gives `labels` an entry for each column written,
  // as the indexing below needs.
  if (columns > labels.size())
    labels.emplace_back(URL_COLUMN_LABEL);

  // Declared outside the writer's block, so that on an error the writer closes its file before the
  // temporary is unlinked.
  TemporaryFile temporary(target);
  {
    SheetWriter writer(temporary.path());
    for (std::size_t column = 0; column < columns; ++column) {
      const Cell label = column < table.column_count() ? table.labels[column]
                                                       : Cell(std::string(URL_COLUMN_LABEL));
      writer.write(0, static_cast<lxw_col_t>(column), label, labels[column]);
    }
    for (std::size_t row = 0; row < table.row_count(); ++row) {
      const auto sheet_row = static_cast<lxw_row_t>(row + 1);
      const auto& cells = table.rows[row];
      for (std::size_t column = 0; column < columns; ++column) {
        // Tested first, so that a new URL replaces whatever the row held in an existing URL
        // column.
        if (urls && column == url_column)
          writer.write(sheet_row, static_cast<lxw_col_t>(column), Cell((*urls)[row]),
                       labels[column]);
        else if (column < cells.size())
          writer.write(sheet_row, static_cast<lxw_col_t>(column), cells[column], labels[column]);
      }
    }
    // Finishes the file and reports late write errors, which must happen before it may replace the
    // target.
    writer.close();
  }
  temporary.replace(target);
}

} // namespace

void write_workbook(const Table& table, const std::filesystem::path& target) {
  try {
    write_table(table, target, 0, nullptr);
  } catch (const SpreadsheetError& error) {
    // Adds the file's name, which the inner messages mostly lack; other exception types pass
    // through unchanged.
    throw SpreadsheetError(target.filename().string() + ": " + error.what());
  }
}

std::filesystem::path write_output_workbook(const Table& table,
                                            const std::vector<std::string>& urls,
                                            const std::filesystem::path& input_path) {
  // write_table() indexes the URLs by row without a check of its own, so the counts must match.
  if (urls.size() != table.row_count())
    throw std::invalid_argument("write_output_workbook: " + std::to_string(urls.size()) +
                                " URLs for " + std::to_string(table.row_count()) + " rows");
  // Defaults to one past the last column, which appends; the first column already labelled as the
  // URL column is reused instead, so a table made from an earlier output does not gain a second
  // one.
  std::size_t url_column = table.column_count();
  for (std::size_t column = 0; column < table.column_count(); ++column)
    if (table.label_text(column) == URL_COLUMN_LABEL) {
      url_column = column;
      break;
    }
  const auto target = output_path_for(input_path);
  try {
    write_table(table, target, url_column, &urls);
  } catch (const SpreadsheetError& error) {
    throw SpreadsheetError(target.filename().string() + ": " + error.what());
  }
  return target;
}

} // namespace ravenquill::prefill
