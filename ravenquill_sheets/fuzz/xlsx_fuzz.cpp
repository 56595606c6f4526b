// Whole .xlsx files through the loader, as the app and the command line read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_file.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rqfuzz::InputFile file(".xlsx");
  try {
    (void)ravenquill::sheets::smart_load_spreadsheet(
        file.write(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const ravenquill::sheets::SpreadsheetError&) {
  }
  return 0;
}
