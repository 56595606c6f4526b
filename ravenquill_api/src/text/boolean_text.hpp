#pragma once
// A boolean has two texts. Its text form, as a raw value is shown and hashed, is "True" or
// "False": the spelling the service stores a check box's value in, so a revision's hash of a
// stored boolean matches the service's. What the API takes on input (a submission, a pre-filled
// check box) is "true" or "false".

#include <string_view>

namespace ravenquill::detail {

constexpr std::string_view text_form_of(bool flag) noexcept {
  return flag ? "True" : "False";
}

constexpr std::string_view api_text_of(bool flag) noexcept {
  return flag ? "true" : "false";
}

} // namespace ravenquill::detail
