// The entry routes: stored entries read back as the service's entries responses, with their
// submission times written in the zone the caller asks for.

#include <date/tz.h>

#include "routes.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// What a caller asked of an entries response, or the refusal of a bad query.
struct ResponseOptions {
  bool structure = true;
  // Null until the zone has been found, so it may be read only once refused is known to be empty.
  const date::time_zone* zone = nullptr;
  std::optional<Reply> refused;
};

// A repeated timezone takes its last value, because the zone is looked up only after the loop. A
// bad structure value is answered at once, whatever the timezone says, and other parameters are
// ignored.
ResponseOptions response_options(const RecordedRequest& request) {
  ResponseOptions options;
  std::string zone_name = "UTC";
  for (const auto& [name, value] : request.query) {
    if (name == "structure") {
      // Only these two exact words pass: "True", "1" or an empty value is refused rather than read
      // as false.
      if (value != "true" && value != "false") {
        options.refused = refusal(400, "structure must be true or false, not \"" + value + "\".");
        return options;
      }
      options.structure = value == "true";
    } else if (name == "timezone") {
      zone_name = value;
    }
  }
  try {
    // locate_zone throws for a name the time zone database does not hold, which becomes a 400
    // below.
    options.zone = date::locate_zone(zone_name);
  } catch (const std::exception&) {
    options.refused = refusal(400, "Unknown time zone: \"" + zone_name + "\".");
  }
  return options;
}

// Each field must hold all three keys: the fields are const here, and reading a missing key of a
// const JSON object is undefined, not null.
ordered_json descriptions_of(const ordered_json& fields) {
  ordered_json descriptions = ordered_json::array();
  for (const auto& field : fields)
    descriptions.push_back({{"id", field["id"]}, {"type", field["type"]}, {"name", field["name"]}});
  return descriptions;
}

// The values carry no field IDs, only their place in the list, so they must follow the same field
// order as descriptions_of.
ordered_json entry_item(const StoredEntry& entry, const ordered_json& fields,
                        const date::time_zone& zone) {
  // The time is local to the zone and ends in its offset: noon UTC in a zone one hour ahead is
  // written as 13:00 with "+01:00".
  ordered_json metadata = {
      {"reference_number", entry.reference_number},
      {"date_submitted", date::format("%FT%T%Ez", date::zoned_time(&zone, entry.submitted))}};
  if (entry.ip_address)
    metadata["ip_address"] = *entry.ip_address;
  ordered_json values = ordered_json::array();
  for (const auto& field : fields) {
    const auto value = entry.values.find(id_text(field["id"]));
    // A field without a stored value still takes its place as empty text: with fields 1, 2 and 3
    // and values "a" for 1 and "c" for 3, the list is "a", "", "c".
    values.push_back(value == entry.values.end() ? ordered_json("") : *value);
  }
  ordered_json item = {{"metadata", std::move(metadata)}, {"entry", std::move(values)}};
  // Extras, such as the context stored with a submission, stand beside metadata and entry. They
  // are written last, so an extra with a name already in the item replaces it.
  for (const auto& [name, value] : entry.extras.items())
    item[name] = value;
  return item;
}

// An entries response: the form, its field descriptions when asked for, and the entries.
ordered_json entries_response(const std::string& form_id, const ordered_json& fields,
                              const std::vector<StoredEntry>& entries,
                              const ResponseOptions& options) {
  ordered_json response = {{"form", {{"id", form_id}}}};
  if (options.structure)
    response["fields"] = descriptions_of(fields);
  ordered_json items = ordered_json::array();
  for (const auto& entry : entries)
    items.push_back(entry_item(entry, fields, *options.zone));
  response["entries"] = std::move(items);
  return response;
}

// The query is checked before the lookup, so a bad query for an unknown entry gets 400, not 404.
Reply one_entry(const SandboxContext& context, const RecordedRequest& request,
                const std::string& reference_number) {
  const auto options = response_options(request);
  if (options.refused)
    return *options.refused;
  auto entry = context.state.entry(reference_number);
  if (!entry)
    return refusal(404, "Entry not found.");
  const auto fields = context.state.form(entry->form_id);
  if (!fields)
    return refusal(404, "Form not found.");
  return Reply::json(entries_response(entry->form_id, *fields, {*entry}, options));
}

} // namespace

// The handler keeps a copy of the context, but that copy holds references: the account, issuer and
// state must outlive the server's routes.
void add_entry_routes(LoopbackServer& server, const SandboxContext& context) {
  server.route("GET", "/api/v1/entries/{}",
               with_access_token(context, [context](const RecordedRequest& request,
                                                    const std::vector<std::string>& values) {
                 return one_entry(context, request, values[0]);
               }));
}

} // namespace ravenquill::sandbox
