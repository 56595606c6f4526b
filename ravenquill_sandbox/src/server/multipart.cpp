/*
 * Splits a multipart/form-data body into its parts without decoding their content. The boundary
 * comes from the Content-Type header; read_multipart then walks the body from one delimiter to the
 * next with a single offset and hands each header block to read_part_headers, which picks values
 * out through parameter. Nothing is kept between calls, and the first malformed part gives up the
 * parts already read.
 */
#include "server/multipart.hpp"

#include "ravenquill_text/unicode.hpp"

namespace ravenquill::sandbox::detail {
namespace {

constexpr std::string_view kNotWhole = "The multipart body is not whole: a part is cut short or "
                                       "malformed, or the closing boundary line is missing.";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The value of `name` among a header's "; name=value" parameters, quoted or not.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  // Each semicolon is tried as the start of a parameter: in "form-data; name=a; filename=b" a
  // search for filename first meets the key name, then goes on to the next semicolon.
  std::size_t at = header.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = trimmed(header.substr(at + 1));
    const auto equals = rest.find('=');
    const auto key = trimmed(rest.substr(0, equals));
    // Without an equals sign the key would be the whole rest of the header, so it is not compared.
    if (equals != std::string_view::npos &&
        unicode::to_lower_ascii(std::string(key)) == unicode::to_lower_ascii(std::string(name))) {
      std::string_view value = rest.substr(equals + 1);
      if (value.starts_with('"')) {
        std::string unquoted;
        for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value.
          if (value[i] == '\\' && i + 1 < value.size())
            ++i;
          unquoted += value[i];
        }
        return unquoted;
      }
      return std::string(trimmed(value.substr(0, value.find(';'))));
    }
    at = header.find(';', at + 1);
  }
  return std::nullopt;
}

// A part's header block into `part`; false when it has no form-data name.
bool read_part_headers(std::string_view block, RecordedPart& part) {
  bool named = false;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    // The last line has no line break, because the caller cuts the block before the blank line.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    const std::string name = unicode::to_lower_ascii(std::string(trimmed(line.substr(0, colon))));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (auto field = parameter(value, "name")) {
        part.name = std::move(*field);
        named = true;
      }
      part.filename = parameter(value, "filename").value_or("");
    } else if (name == "content-type") {
      part.content_type = value;
    }
  }
  return named;
}

} // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty())
    return std::nullopt;
  return boundary;
}

std::variant<std::vector<RecordedPart>, std::string> read_multipart(std::string_view body,
                                                                    std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  // The first boundary line opens the body, or follows a preamble's line break.
  std::size_t at = body.starts_with(delimiter) ? 0 : body.find("\r\n" + delimiter);
  if (at == std::string_view::npos)
    return std::string(kNotWhole);
  // Moves just past the delimiter. For boundary XY it is 4 long: a body that opens with it gives
  // 4, while "hi\r\n--XY" is found at 2 and gives 2 + 4 + 2 = 8. A body opening with the line
  // break is also found at 0, hence the second test.
  at += at == 0 && body.starts_with(delimiter) ? delimiter.size() : delimiter.size() + 2;
  std::vector<RecordedPart> parts;
  const std::string next = "\r\n" + delimiter;
  for (;;) {
    if (body.substr(at).starts_with("--"))
      return parts; // the closing boundary line; what follows it is an epilogue
    // Transport padding may follow a boundary before its line break.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t'))
      ++at;
    // Longer text that merely begins with the boundary, such as --XYZ for XY, is refused here.
    if (!body.substr(at).starts_with("\r\n"))
      return std::string(kNotWhole);
    at += 2;
    const auto headers_end = body.find("\r\n\r\n", at);
    const auto content_end = body.find(next, at);
    if (content_end == std::string_view::npos)
      return std::string(kNotWhole);
    // Every part of a form names its field in its headers.
    RecordedPart part;
    // A blank line beyond the next delimiter belongs to a later part, so this part's headers have
    // no end.
    if (headers_end == std::string_view::npos || headers_end > content_end ||
        !read_part_headers(body.substr(at, headers_end - at), part))
      return std::string(kNotWhole);
    const std::size_t content_start = headers_end + 4;
    part.content = body.substr(content_start, content_end - content_start);
    parts.push_back(std::move(part));
    at = content_end + next.size();
  }
}

} // namespace ravenquill::sandbox::detail
