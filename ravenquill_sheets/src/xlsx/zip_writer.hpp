#pragma once
// The zip container of a workbook, through minizip.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <minizip/zip.h>

namespace ravenquill::sheets::detail {

class ZipWriter {
public:
  // Errors are SpreadsheetError reading "CONTEXT: REASON".
  explicit ZipWriter(const std::filesystem::path& file,
                     std::string context = "cannot write the workbook");
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A whole entry, compressed here.
  void add(const char* name, std::string_view content);

  // An entry written in pieces, compressed here.
  void open(const char* name);
  void write(std::string_view bytes);
  void close_entry();

  // An entry whose DEFLATE data the caller supplies, with its size and checksum at the end.
  // `large` (ZIP64) only where the entry could pass 4 GiB: some programs still stumble over it.
  void open_raw(const char* name, bool large);
  void write_raw(std::string_view bytes) { write(bytes); }
  void close_raw(std::uint64_t size, std::uint32_t crc);

  void close();

private:
  void check(int result) const;

  zipFile zip_;
  zip_fileinfo info_{};
  std::string context_;
};

} // namespace ravenquill::sheets::detail
