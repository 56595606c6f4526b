#pragma once
// multipart/form-data bodies (RFC 7578) read into their parts, strictly: a body that is cut
// short, lacks its closing boundary line or has a part without a name is refused whole.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravenquill_sandbox/loopback_server.hpp"

namespace ravenquill::sandbox::detail {

// The boundary a multipart Content-Type names, or nullopt when it names none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The parts, in the order sent, or why the body is refused.
std::variant<std::vector<RecordedPart>, std::string> read_multipart(std::string_view body,
                                                                    std::string_view boundary);

} // namespace ravenquill::sandbox::detail
