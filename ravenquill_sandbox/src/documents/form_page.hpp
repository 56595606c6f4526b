#pragma once
// The HTML the sandbox shows a browser: a pre-filled form's page, each field drawn as what it
// is, and the short pages that answer its submission. Everything that comes from outside (form
// names, field names, values, options) is escaped.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravenquill_sandbox/loopback_server.hpp"

namespace ravenquill::sandbox {

// Text made safe for HTML, in element content and in quoted attribute values alike.
std::string escape_html(std::string_view text);

// A whole page with the sandbox's style.
Reply html_page(const std::string& title, const std::string& body, int status = 200);

// What a pre-filled URL says of one field: the value it gives (if any) and whether it locks it.
struct PrefilledValue {
  std::optional<std::string> value;
  bool locked = false;
};

// The page of a pre-filled form: `fields` as the form describes them, in order, each given its
// URL value by `value_of`; submitting it posts to /form/{form_id}?{raw_query}.
Reply prefilled_form_page(
    const std::string& form_id, const std::string& form_name, const nlohmann::ordered_json& fields,
    const std::string& raw_query,
    const std::function<PrefilledValue(const nlohmann::ordered_json&)>& value_of);

} // namespace ravenquill::sandbox
