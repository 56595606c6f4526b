#pragma once
// The text a pre-filled form's signature covers.

#include <string>

#include "ravenquill_api/prefilled_form.hpp"

namespace ravenquill::detail {

// `parameters` and `extra` sorted by name (stably: equal names keep their order), each
// "name=value" with the value escaped by RFC 2396, joined by "&".
std::string normalized_parameters(const PreFilledForm::Parameters& parameters,
                                  const PreFilledForm::Parameters& extra);

} // namespace ravenquill::detail
