/*
 * Turns the bytes of an XML document, fed in chunks, into start, end and text calls on a handler.
 * feed() passes them to scan(), which tells the kind of token from its first characters and leaves
 * tags to start_tag() and end_tag(). Whatever is incomplete at the end of a chunk waits in buffer_
 * and is scanned again from its first byte once more arrives. finish() belongs after the last
 * feed(): it scans the leftover as final and checks that the root was opened and closed. Scanning
 * stops once the handler sets done.
 */
#include "xlsx/xml_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "table/utf8.hpp"
#include "xlsx/workbook_text.hpp"

namespace ravenquill::sheets::detail {
namespace {

// No tag, comment or entity of a workbook part comes near this.
constexpr std::size_t kMaxToken = 16u << 20;
// Workbook parts nest a handful of levels.
constexpr std::size_t kMaxDepth = 256;

// One look-up per character: names are scanned for every element and attribute of a sheet.
constexpr auto kNameEnds = [] {
  std::array<bool, 256> ends{};
  for (const unsigned char c : std::string_view(" \n\r\t/>="))
    ends[c] = true;
  return ends;
}();

bool is_name_end(char c) {
  // A plain char may be negative for bytes above 127 and would then index outside the table.
  return kNameEnds[static_cast<unsigned char>(c)];
}

// Appends `raw` to `out` with its entity references replaced; false on an unknown entity.
bool decode_entities(std::string_view raw, std::string& out) {
  // `out` is appended to and not cleared, so several attribute values can share one string. On
  // false it may already hold decoded text; both callers then throw.
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos)
      return true;
    const auto semicolon = raw.find(';', amp);
    if (semicolon == std::string_view::npos)
      return false;
    const auto name = raw.substr(amp + 1, semicolon - amp - 1);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const auto digits = name.substr(hex ? 2 : 1);
      // Eight digits at most fit 32 bits even in hex, so the range check below sees the true
      // value. For #x41 the digits are 41, and 4 * 16 + 1 = 65 is the letter A.
      if (digits.empty() || digits.size() > 8)
        return false;
      unsigned long code_point = 0;
      for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
          digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          digit = c - 'A' + 10;
        if (digit < 0)
          return false;
        code_point = code_point * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
      }
      // Zero is not allowed in XML, and the surrogates D800 to DFFF have no valid UTF-8 form.
      if (code_point == 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point < 0xE000))
        return false;
      append_utf8(out, static_cast<char32_t>(code_point));
    } else {
      return false;
    }
    raw.remove_prefix(semicolon + 1);
  }
  return true;
}

} // namespace

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> find_attribute(std::span<const XmlAttribute> attributes,
                                               std::string_view local, bool prefixed) {
  // The first match wins. The result is a view of the attribute's value and lives no longer than
  // that does.
  for (const auto& attribute : attributes)
    if (local_name(attribute.name) == local &&
        (attribute.name.find(':') != std::string_view::npos) == prefixed)
      return attribute.value;
  return std::nullopt;
}

void XmlScanner::fail(const std::string& what) const {
  throw XmlError(what);
}

void XmlScanner::feed(std::string_view bytes) {
  // A token cut off by the end of the previous bytes is completed from the front of these, so
  // that the rest is scanned where it lies instead of being copied.
  while (!buffer_.empty() && !bytes.empty() && !handler_.done) {
    // With 7 bytes held and the next '>' as the third new byte, max(3, 7) = 7 bytes move over. If
    // that '>' lies inside a quoted value or a comment, scan() uses nothing and the loop takes
    // more.
    const auto close = bytes.find('>');
    // At least as much again as is held, so that a token spanning many chunks costs linear time.
    const auto take =
        std::min(bytes.size(), std::max(close == std::string_view::npos ? bytes.size() : close + 1,
                                        buffer_.size()));
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    const auto used = scan(buffer_, false);
    offset_ += used;
    buffer_.erase(0, used);
    check_token_size();
  }
  if (bytes.empty() || handler_.done)
    return;
  // buffer_ is empty here. Only the unfinished tail is copied, because the caller's bytes need not
  // outlive this call.
  const auto used = scan(bytes, false);
  offset_ += used;
  buffer_.assign(bytes.substr(used));
  check_token_size();
}

void XmlScanner::check_token_size() const {
  // Without this limit, a comment or quoted value that is never closed would gather the rest of
  // the document in memory.
  if (buffer_.size() > kMaxToken)
    fail("a single tag or text run near byte " + std::to_string(offset_) + " exceeds " +
         std::to_string(kMaxToken >> 20) + " MiB");
}

void XmlScanner::finish() {
  // A handler that stopped early leaves elements open, which must not be reported as a cut-off
  // document.
  if (handler_.done)
    return;
  const auto used = scan(buffer_, true);
  if (handler_.done)
    return;
  if (used < buffer_.size())
    fail("the document ends inside a tag");
  if (depth_ > 0)
    fail("the document ends before element <" + open_[depth_ - 1] + "> is closed");
  if (!seen_root_)
    fail("the document holds no element");
}

void XmlScanner::deliver_text(std::string_view raw) {
  if (raw.empty())
    return;
  if (depth_ == 0) {
    // White space around the root, such as a line break after the XML declaration, is dropped
    // without telling the handler.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return !is_xml_space(c); }))
      fail("text outside the root element near byte " + std::to_string(offset_));
    return;
  }
  if (raw.find('&') == std::string_view::npos) {
    handler_.text(raw);
    return;
  }
  // text_ is reused by the next run that holds an entity, so a handler must copy what it keeps.
  text_.clear();
  if (!decode_entities(raw, text_))
    fail("an unknown or malformed entity reference near byte " + std::to_string(offset_));
  handler_.text(text_);
}

std::size_t XmlScanner::scan(std::string_view data, bool last) {
  std::size_t at = 0;
  while (at < data.size() && !handler_.done) {
    const auto rest = data.substr(at);
    if (rest[0] != '<') {
      const auto lt = rest.find('<');
      if (lt != std::string_view::npos) {
        deliver_text(rest.substr(0, lt));
        at += lt;
        continue;
      }
      // Text running past this chunk: hand over what is complete, keeping a split entity.
      std::size_t complete = rest.size();
      // Only the last '&' can be cut off by the chunk's end. Of "a &lt; b &am" the first 9 bytes
      // are delivered and "&am" waits for the next chunk.
      const auto amp = rest.rfind('&');
      if (!last && amp != std::string_view::npos && rest.find(';', amp) == std::string_view::npos)
        complete = amp;
      // One run of text can therefore reach the handler in several calls, which it has to join.
      deliver_text(rest.substr(0, complete));
      at += complete;
      if (complete < rest.size() && last)
        fail("an unfinished entity reference at the end of the document");
      return at;
    }
    std::size_t length = 0;
    if (rest.size() < 2) {
      // the next bytes tell what this is
    } else if (rest[1] != '/' && rest[1] != '?' && rest[1] != '!') {
      length = start_tag(rest); // by far the most common: tested first
    } else if (rest[1] == '/') {
      length = end_tag(rest);
    } else if (rest[1] == '?') {
      const auto close = rest.find("?>", 2);
      length = close == std::string_view::npos ? 0 : close + 2;
    } else if (rest.starts_with("<!--")) {
      // Searching from 4 keeps the opening dashes from being taken for the closing ones.
      const auto close = rest.find("-->", 4);
      length = close == std::string_view::npos ? 0 : close + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const auto close = rest.find("]]>", 9);
      if (close != std::string_view::npos) {
        if (depth_ == 0)
          fail("CDATA outside the root element");
        // CDATA is passed on as written: an '&' in it is plain text.
        handler_.text(rest.substr(9, close - 9));
        length = close + 3;
      }
    } else if (rest.starts_with("<!")) {
      // The longest openings told apart here take nine bytes, so a shorter piece may still become
      // a comment or CDATA.
      if (rest.size() >= 9 || last) {
        // Not an XmlError, so ZipReader::parse lets this message through instead of wrapping it as
        // malformed XML.
        if (rest.starts_with("<!DOCTYPE"))
          throw SpreadsheetError("the workbook holds a document type declaration, which "
                                 "workbooks never contain");
        fail("an unknown declaration near byte " + std::to_string(offset_ + at));
      }
    }
    // Zero means incomplete. `at` stays on the token's first byte, so the caller keeps all of it.
    if (length == 0) {
      if (last)
        fail("the document ends inside a tag");
      return at;
    }
    at += length;
  }
  return at;
}

std::size_t XmlScanner::end_tag(std::string_view data) {
  std::size_t i = 2;
  while (i < data.size() && !is_name_end(data[i]))
    ++i;
  const auto name = data.substr(2, i - 2);
  while (i < data.size() && is_xml_space(data[i]))
    ++i;
  if (i >= data.size())
    return 0;
  if (data[i] != '>')
    fail("a malformed end tag </" + std::string(name) + "> near byte " + std::to_string(offset_));
  // Names are compared with their prefixes, although the handler gets only the local part.
  if (depth_ == 0 || open_[depth_ - 1] != name)
    fail("end tag </" + std::string(name) + "> does not match " +
         (depth_ == 0 ? std::string("any open element") : "<" + open_[depth_ - 1] + ">"));
  // The string stays in open_, so that the next element at this depth reuses its memory.
  --depth_;
  handler_.end(local_name(name));
  return i + 1;
}

std::size_t XmlScanner::start_tag(std::string_view data) {
  std::size_t i = 1;
  while (i < data.size() && !is_name_end(data[i]))
    ++i;
  if (i >= data.size())
    return 0;
  const auto name = data.substr(1, i - 1);
  if (name.empty())
    fail("a tag without a name near byte " + std::to_string(offset_));
  // A cut-off tag is scanned again from its start, so these begin empty on each attempt. For the
  // same reason every return of 0 comes before the handler is called or depth_ changes.
  attributes_.clear();
  decoded_.clear();
  values_.clear();
  bool self_closing = false;
  for (;;) {
    while (i < data.size() && is_xml_space(data[i]))
      ++i;
    if (i >= data.size())
      return 0;
    if (data[i] == '>') {
      ++i;
      break;
    }
    if (data[i] == '/') {
      if (i + 1 >= data.size())
        return 0;
      if (data[i + 1] != '>')
        fail("a malformed tag <" + std::string(name) + ">");
      self_closing = true;
      i += 2;
      break;
    }
    const auto name_start = i;
    while (i < data.size() && !is_name_end(data[i]))
      ++i;
    const auto attribute_name = data.substr(name_start, i - name_start);
    while (i < data.size() && is_xml_space(data[i]))
      ++i;
    if (i >= data.size())
      return 0;
    if (attribute_name.empty() || data[i] != '=')
      fail("a malformed attribute in tag <" + std::string(name) + ">");
    ++i;
    while (i < data.size() && is_xml_space(data[i]))
      ++i;
    if (i >= data.size())
      return 0;
    const char quote = data[i];
    if (quote != '"' && quote != '\'')
      fail("an attribute value without quotes in tag <" + std::string(name) + ">");
    // Only the matching quote ends a value; a '>' or the other kind of quote inside belongs to it.
    const auto close = data.find(quote, i + 1);
    if (close == std::string_view::npos)
      return 0;
    const auto raw = data.substr(i + 1, close - i - 1);
    i = close + 1;
    if (raw.find('&') == std::string_view::npos) {
      attributes_.push_back({attribute_name, raw});
    } else {
      // Decoded into values_; the view is set once values_ stops growing.
      const auto from = values_.size();
      if (!decode_entities(raw, values_))
        fail("an unknown or malformed entity reference in tag <" + std::string(name) + ">");
      // With values 1, a&amp;b and &lt; in that order, values_ becomes "a&b<" and the entries are
      // {1, 0, 3} and {2, 3, 1}.
      decoded_.push_back({attributes_.size(), from, values_.size() - from});
      attributes_.push_back({attribute_name, {}});
    }
  }
  for (const auto& value : decoded_)
    attributes_[value.attribute].value = std::string_view(values_).substr(value.from, value.length);
  if (depth_ == 0 && seen_root_)
    fail("a second root element <" + std::string(name) + ">");
  seen_root_ = true;
  // The views point into the scanned bytes or values_, both of which are soon reused, so they hold
  // only during this call.
  handler_.start(local_name(name), attributes_);
  // A self-closing element gets both calls but never enters open_, so it does not count towards
  // the depth limit.
  if (self_closing) {
    if (!handler_.done)
      handler_.end(local_name(name));
  } else {
    if (depth_ == kMaxDepth)
      fail("elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
    // A slot is added only when the document goes deeper than before. The name is copied because
    // the end tag may come in a later chunk.
    if (open_.size() <= depth_)
      open_.emplace_back();
    open_[depth_++].assign(name);
  }
  return i;
}

} // namespace ravenquill::sheets::detail
