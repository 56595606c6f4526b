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

// The framing, or the refusal (400, or 431 for too many header fields) to send before closing.
std::variant<Framing, Response> read_framing(std::string_view method, const Fields& headers,
                                             std::size_t header_count_limit);

// Whether two header names are the same (ASCII letter case aside).
bool same_name(std::string_view a, std::string_view b);

} // namespace ravenquill::http_server::detail
