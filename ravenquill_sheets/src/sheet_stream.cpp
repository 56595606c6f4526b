// What every sheet stream shares: the order of its calls, and the choice of format by name.

#include "ravenquill_sheets/sheet_stream.hpp"

#include <algorithm>
#include <stdexcept>

#include "output/output_error.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::sheets {
namespace {

void check_open(const std::filesystem::path& target, bool finished, bool spoiled) {
  if (finished)
    throw std::logic_error(detail::output_message(target, "the sheet is finished already"));
  if (spoiled)
    throw std::logic_error(detail::output_message(target, "an earlier write failed"));
}

} // namespace

SheetStream::~SheetStream() = default;

void SheetStream::add_row(std::span<const Cell> cells, std::span<const std::string> links) {
  check_open(target_, finished_, spoiled_);
  write_row(cells, links);
  ++rows_;
}

void SheetStream::finish() {
  check_open(target_, finished_, spoiled_);
  // A failed end has removed the temporary file: nothing is left to finish.
  spoiled_ = true;
  write_end();
  spoiled_ = false;
  finished_ = true;
}

std::unique_ptr<SheetStream> open_sheet_stream(const std::filesystem::path& target,
                                               std::string_view sheet_name) {
  const auto extension = unicode::to_lower_ascii(target.extension().string());
  if (extension == ".xlsx")
    return std::make_unique<XlsxSheetStream>(target, sheet_name);
  if (extension == ".csv")
    return std::make_unique<CsvSheetStream>(target);
  std::string message("cannot write a sheet as ");
  if (extension.empty())
    message.append("a file without an extension (").append(target.string()).append(")");
  else
    message.append("\"").append(target.extension().string()).append("\"");
  message.append(": the formats are .xlsx and .csv");
  throw std::invalid_argument(message);
}

} // namespace ravenquill::sheets
