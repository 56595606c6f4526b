#pragma once
// How a request's body is framed, judged from its headers alone, strictly: where two readings of
// the same bytes are possible (two lengths, a length and chunks, a body on a HEAD), a proxy in
// front and this server could disagree on where the next request starts, so such a request is
// refused and its connection closed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ravenquill_http_server/http_server.hpp"

namespace ravenquill::http_server::detail {

struct Framing {
  std::optional<std::uint64_t> content_length; // when the request gave one
  bool chunked = false;
  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

// The framing, or the refusal to send before closing: 431 for too many header fields; 400 for a
// field name that is no token (a space before its colon: `Content-Length : 5` would be another
// field to a proxy that reads it as this one), a value holding a CR or LF, an HTTP/1.1 request
// without exactly one Host, or a framing that reads two ways; 417 for an expectation other than
// 100-continue. `version`: the request line's, e.g. "HTTP/1.1".
std::variant<Framing, Response> read_framing(std::string_view method, std::string_view version,
                                             const Fields& headers, std::size_t header_count_limit);

// Whether two header names are the same (ASCII letter case aside).
bool same_name(std::string_view a, std::string_view b);

} // namespace ravenquill::http_server::detail
