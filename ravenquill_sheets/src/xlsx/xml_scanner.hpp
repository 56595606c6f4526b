#pragma once
// A streaming scanner of the XML that workbook parts use: elements, attributes, text, the
// predefined and numeric entities, comments, CDATA and processing instructions. It refuses
// document type declarations (and with them every entity expansion), checks that tags nest,
// and bounds the size of any one token. It is several times faster than a general parser on
// sheet data, where the time of reading a workbook goes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravenquill_sheets/spreadsheet.hpp"

namespace ravenquill::sheets::detail {

// What the scanner throws on malformed XML.
class XmlError : public SpreadsheetError {
public:
  using SpreadsheetError::SpreadsheetError;
};

struct XmlAttribute {
  std::string_view name;  // as written, prefix included
  std::string_view value; // entities decoded
};

// The name without its namespace prefix: "x:row" gives "row".
std::string_view local_name(std::string_view name);

// The value of the attribute with this local name; `prefixed` asks for one with a prefix
// ("r:id"), so that it is told apart from an unprefixed attribute of the same local name.
std::optional<std::string_view> find_attribute(std::span<const XmlAttribute> attributes,
                                               std::string_view local, bool prefixed = false);

// What the scanner reports; elements arrive by local name.
class XmlHandler {
public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view element, std::span<const XmlAttribute> attributes) = 0;
  virtual void end(std::string_view element) = 0;
  virtual void text(std::string_view) {}
  // Set by a handler that has read all it wants; scanning stops.
  bool done = false;
};

class XmlScanner {
public:
  explicit XmlScanner(XmlHandler& handler) : handler_(handler) {}

  // Scans the next bytes of the document. Throws SpreadsheetError on malformed XML.
  void feed(std::string_view bytes);
  // The document is complete: throws when it ended inside a tag or an element.
  void finish();

private:
  // Scans the complete tokens at the start of `data`; returns how many bytes they took.
  std::size_t scan(std::string_view data, bool last);
  // Returns the length of the tag at the start of `data` or 0 when it is incomplete.
  std::size_t start_tag(std::string_view data);
  std::size_t end_tag(std::string_view data);
  void deliver_text(std::string_view raw);
  // Throws when the held-back start of a token has grown past any real token's size.
  void check_token_size() const;
  [[noreturn]] void fail(const std::string& what) const;

  XmlHandler& handler_;
  std::string buffer_;
  std::size_t offset_ = 0; // bytes of the document before buffer_
  std::vector<std::string> open_;
  std::size_t depth_ = 0;
  bool seen_root_ = false;
  std::vector<XmlAttribute> attributes_;
  struct DecodedValue {
    std::size_t attribute, from, length;
  };
  std::vector<DecodedValue> decoded_; // attribute values that live in values_
  std::string values_;
  std::string text_;
};

} // namespace ravenquill::sheets::detail
