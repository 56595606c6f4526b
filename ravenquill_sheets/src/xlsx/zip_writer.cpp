/*
 * Writes a zip archive one entry at a time through minizip and turns failures into
 * SpreadsheetError texts that begin with the writer's context. Between construction and close,
 * entries follow one another as open, write, close_entry, or as open_raw, write, close_raw for
 * data already deflated; add runs the first sequence in one call. close reports a failed ending,
 * while the destructor discards that result.
 */
#include "xlsx/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ravenquill_sheets/spreadsheet.hpp"

namespace ravenquill::sheets::detail {
namespace {

std::string with_reason(const std::string& context, const std::string& reason) {
  std::string message = context;
  message.append(": ").append(reason);
  return message;
}

} // namespace

ZipWriter::ZipWriter(const std::filesystem::path& file, std::string context)
    : zip_(zipOpen64(file.c_str(), APPEND_STATUS_CREATE)), context_(std::move(context)) {
  if (!zip_)
    throw SpreadsheetError(with_reason(context_, std::generic_category().message(errno)));
}

ZipWriter::~ZipWriter() {
  if (zip_)
    zipClose(zip_, nullptr);
}

void ZipWriter::add(const char* name, std::string_view content) {
  open(name);
  write(content);
  close_entry();
}

void ZipWriter::open(const char* name) {
  check(zipOpenNewFileInZip64(zip_, name, &info_, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0));
}

void ZipWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // The length goes to minizip as an unsigned int, so 2.5 GiB is passed as 1, 1 and 0.5 GiB.
    // Empty input makes no call.
    const auto piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    check(zipWriteInFileInZip(zip_, bytes.data(), static_cast<unsigned>(piece)));
    bytes.remove_prefix(piece);
  }
}

void ZipWriter::close_entry() {
  check(zipCloseFileInZip(zip_));
}

void ZipWriter::open_raw(const char* name, bool large) {
  check(zipOpenNewFileInZip2_64(zip_, name, &info_, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1,
                                1, large ? 1 : 0));
}

void ZipWriter::close_raw(std::uint64_t size, std::uint32_t crc) {
  check(zipCloseFileInZipRaw64(zip_, size, crc));
}

void ZipWriter::close() {
  const int result = zipClose(zip_, nullptr);
  // Cleared before the check: zipClose has freed the handle, and the destructor must not close it
  // again.
  zip_ = nullptr;
  check(result);
}

void ZipWriter::check(int result) const {
  if (result == ZIP_OK)
    return;
  throw SpreadsheetError(
      result == ZIP_ERRNO
          ? with_reason(context_, std::generic_category().message(errno))
          : with_reason(context_, std::string("zip error ").append(std::to_string(result))));
}

} // namespace ravenquill::sheets::detail
