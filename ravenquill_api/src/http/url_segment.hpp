#pragma once
// An ID from outside (a form ID, a reference number) as one segment of a request's path: it
// names one thing and can never reach another path. Everything but unreserved characters is
// escaped, and "", "." and ".." are refused.

#include <stdexcept>
#include <string>
#include <string_view>

#include "ravenquill_text/codec.hpp"

namespace ravenquill::detail {

inline std::string url_segment(std::string_view id, std::string_view what) {
  if (id.empty() || id == "." || id == "..")
    throw std::invalid_argument("Invalid " + std::string(what) + ": '" + std::string(id) + "'");
  return codec::path_segment_encode(id);
}

} // namespace ravenquill::detail
