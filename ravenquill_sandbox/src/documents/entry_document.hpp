#pragma once
// An entry as the service hands it out by other means than JSON: a one-page PDF document, and
// the text of an e-mail that shares it.

#include <string>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "ravenquill_sandbox/sandbox_state.hpp"

namespace ravenquill::sandbox {

// The PDF document: title, reference number, submission time in `zone`, and each field's name
// and value. Throws std::runtime_error when it cannot be drawn.
std::string entry_pdf(const StoredEntry& entry, const nlohmann::ordered_json& fields,
                      const date::time_zone& zone);

// Each field's name and value as "Name: value" lines, for reading in a mail.
std::string entry_text(const StoredEntry& entry, const nlohmann::ordered_json& fields);

// A field's value as a person reads it: text as it is, a file by its name, a signature by its
// text.
std::string shown_value(const nlohmann::ordered_json& value);

} // namespace ravenquill::sandbox
