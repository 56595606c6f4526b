// The XML scanner over a part of a workbook, fed in pieces whose sizes come from the input, so
// that tokens split across feeds are scanned as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xlsx/xml_scanner.hpp"

namespace {

using namespace ravenquill::sheets::detail;

class Counter : public XmlHandler {
public:
  void start(std::string_view element, std::span<const XmlAttribute> attributes) override {
    seen += element.size() + attributes.size();
    (void)find_attribute(attributes, "r");
    (void)find_attribute(attributes, "id", true);
  }
  void end(std::string_view element) override { seen += element.size(); }
  void text(std::string_view text) override { seen += text.size(); }
  std::size_t seen = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the feed size (1 to 256 bytes); the rest is the document.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  Counter handler;
  XmlScanner scanner(handler);
  try {
    while (!document.empty() && !handler.done) {
      const auto take = std::min(piece, document.size());
      scanner.feed(document.substr(0, take));
      document.remove_prefix(take);
    }
    scanner.finish();
  } catch (const ravenquill::sheets::SpreadsheetError&) {
  }
  return 0;
}
