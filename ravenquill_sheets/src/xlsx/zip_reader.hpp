#pragma once
// Reading a workbook's zip container through minizip: a part at a time, inflated as it is
// scanned, each part bounded in size. The mirror of zip_writer.hpp.

#include <filesystem>
#include <memory>
#include <string>

#include "xlsx/xml_scanner.hpp"

namespace ravenquill::sheets::detail {

// Errors are SpreadsheetError naming the part and what is wrong with it.
class ZipReader {
public:
  explicit ZipReader(const std::filesystem::path& path);

  bool contains(const std::string& name) const;

  // Scans the part's inflated bytes, reporting to `handler`; stops early once the handler is
  // done.
  void parse(const std::string& name, XmlHandler& handler) const;

private:
  struct Closer {
    void operator()(void* zip) const;
  };
  std::unique_ptr<void, Closer> zip_;
};

} // namespace ravenquill::sheets::detail
