/*
 * Turns a request's method, version and header fields into a Framing, or into the response that
 * refuses it. read_framing checks the field count, then makes one pass over the fields, testing a
 * name and value for forbidden characters before comparing the name with the few it acts on. Rules
 * about combinations wait until the pass is over, since fields may come in any order. Nothing is
 * kept between calls.
 */
#include "request_framing.hpp"

#include <charconv>

#include "ravenquill_text/unicode.hpp"

namespace ravenquill::http_server::detail {
namespace {

// from_chars takes no leading space or sign, and the check of `end` refuses anything left over:
// "3, 3" stops after the first 3 and gives nullopt. A value of 2^64 or more sets `error`.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

Response refused(std::string_view message) {
  return Response::json_message(400, message);
}

// A field name is a token (RFC 9110, 5.6.2): letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_token(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty())
    return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          kMarks.find(c) != std::string_view::npos))
      return false;
  return true;
}

} // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (unicode::to_lower_ascii(a[i]) != unicode::to_lower_ascii(b[i]))
      return false;
  return true;
}

std::variant<Framing, Response> read_framing(std::string_view method, std::string_view version,
                                             const Fields& headers,
                                             std::size_t header_count_limit) {
  if (headers.size() > header_count_limit)
    return Response::json_message(431, "The request has more than " +
                                           std::to_string(header_count_limit) + " header fields.");
  Framing framing;
  bool has_transfer_encoding = false;
  // Counted rather than flagged, because HTTP/1.1 is refused both for none and for two.
  std::size_t hosts = 0;
  for (const auto& [name, value] : headers) {
    if (!is_token(name))
      return refused("A header field's name holds a character no name may hold.");
    if (value.find_first_of("\r\n") != std::string::npos)
      return refused("A header field's value holds a line break.");
    if (same_name(name, "Host")) {
      ++hosts;
    } else if (same_name(name, "Expect")) {
      if (!same_name(value, "100-continue"))
        return Response::json_message(417, "The only expectation met is 100-continue.");
    } else if (same_name(name, "Content-Length")) {
      const auto length = whole_number(value);
      if (!length)
        return refused("Content-Length is not a number of bytes.");
      // A repeated equal length passes: 3 and 3 give 3, while 3 and 5 are refused.
      if (framing.content_length && *framing.content_length != *length)
        return refused("The request has two different Content-Length headers.");
      framing.content_length = length;
    } else if (same_name(name, "Transfer-Encoding")) {
      // Chunked alone is the one coding a request body may come in here.
      if (has_transfer_encoding || value.size() != 7 || !same_name(value, "chunked"))
        return refused("The only Transfer-Encoding accepted is chunked, given once.");
      has_transfer_encoding = true;
      framing.chunked = true;
    }
  }
  // Where a proxy sends the request on depends on its Host: an HTTP/1.1 request has exactly one.
  if (version == "HTTP/1.1" && hosts != 1)
    return refused("An HTTP/1.1 request has one Host header field.");
  // Tests that a length was given, not its size, so even `Content-Length: 0` beside chunked is
  // refused.
  if (framing.content_length && framing.chunked)
    return refused("The request has both Content-Length and Transfer-Encoding.");
  // has_body() asks for more than 0 bytes, so a HEAD with `Content-Length: 0` passes.
  if (method == "HEAD" && framing.has_body())
    return refused("A HEAD request has no body.");
  return framing;
}

} // namespace ravenquill::http_server::detail
