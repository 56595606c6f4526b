// XLSX workbooks by their parts: the input lists the parts uncompressed, and they are zipped
// here before the loader reads the file. Mutations then reach the XML and the relationships
// themselves instead of failing the archive's checksums.
//
// Input: parts, each "@@part:" NAME "\n" CONTENT (the seeds are the tests' workbooks, unzipped).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <minizip/zip.h>

#include "fuzz_file.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"

namespace {

constexpr std::string_view MARKER = "@@part:";

struct Part {
  std::string name;
  std::string_view content;
};

std::vector<Part> parts_of(std::string_view input) {
  constexpr auto none = std::string_view::npos;
  std::vector<Part> parts;
  for (auto start = input.find(MARKER); start != none;) {
    const auto name_start = start + MARKER.size();
    const auto newline = input.find('\n', name_start);
    if (newline == none)
      break;
    const auto next = input.find(MARKER, newline + 1);
    parts.push_back({std::string(input.substr(name_start, newline - name_start)),
                     input.substr(newline + 1, next == none ? none : next - newline - 1)});
    start = next;
  }
  return parts;
}

bool zip_parts(const std::filesystem::path& path, const std::vector<Part>& parts) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr)
    return false;
  for (const auto& part : parts) {
    // Stored, not deflated: the fuzzer's time goes to our reading, not to compression.
    if (zipOpenNewFileInZip64(zip, part.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                              0, 0) != ZIP_OK)
      break;
    zipWriteInFileInZip(zip, part.content.data(), static_cast<unsigned>(part.content.size()));
    zipCloseFileInZip(zip);
  }
  return zipClose(zip, nullptr) == ZIP_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rqfuzz::InputFile file(".xlsx");
  const auto parts = parts_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parts.empty() || !zip_parts(file.path(), parts))
    return 0;
  try {
    (void)ravenquill::sheets::smart_load_spreadsheet(file.path());
  } catch (const ravenquill::sheets::SpreadsheetError&) {
  }
  return 0;
}
