// The entry routes: stored entries read back as the service's entries responses, with their
// submission times written in the zone the caller asks for.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <set>

#include <date/tz.h>

#include "ravenquill_text/unicode.hpp"
#include "routes/routes.hpp"
#include "routes/time_zones.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// The most entries a page of the service holds.
constexpr std::size_t kMostReferencesInABatch = 1000;

// What a caller asked of an entries response, or the refusal of a bad query.
struct ResponseOptions {
  bool structure = false; // the field descriptions only when asked for
  // Null until a zone is resolved. entry_item gets it dereferenced, so refused has to be checked
  // before these options are used.
  const date::time_zone* zone = nullptr;
  std::optional<Reply> refused;
};

// Reads the options from the query for by_dates and one_entry; batch fills the same struct from
// its JSON body. A bad structure returns at once, with zone still null, so it is reported ahead of
// a bad time zone. If structure is repeated, each value must be valid and the last one counts.
ResponseOptions response_options(const RecordedRequest& request) {
  ResponseOptions options;
  for (const auto& [name, value] : request.query) {
    if (name == "structure") {
      if (value != "true" && value != "false") {
        options.refused = refusal(400, "structure must be true or false, not \"" + value + "\".");
        return options;
      }
      options.structure = value == "true";
    }
  }
  const auto zone = requested_zone(timezone_parameter(request));
  options.zone = zone.zone;
  options.refused = zone.refused;
  return options;
}

// Each field must be an object holding id, type and name: operator[] on a const json offers no
// fallback for a missing key.
ordered_json descriptions_of(const ordered_json& fields) {
  ordered_json descriptions = ordered_json::array();
  for (const auto& field : fields)
    descriptions.push_back({{"id", field["id"]}, {"type", field["type"]}, {"name", field["name"]}});
  return descriptions;
}

// One entry as an item of the response. Its values carry no field IDs: they are matched to the
// fields by position alone, so they follow the form's order, as descriptions_of does.
ordered_json entry_item(const StoredEntry& entry, const ordered_json& fields,
                        const date::time_zone& zone) {
  // The time is written as local time with its offset: an entry submitted at 12:00:00 UTC on 1
  // March 2024 reads 2024-03-01T13:00:00+01:00 in Europe/Berlin.
  ordered_json metadata = {
      {"reference_number", entry.reference_number},
      {"date_submitted", date::format("%FT%T%Ez", date::zoned_time(&zone, entry.submitted))}};
  if (entry.ip_address)
    metadata["ip_address"] = *entry.ip_address;
  ordered_json values = ordered_json::array();
  // A field the entry has no value for still gets an empty text. Skipping it would shift every
  // later value onto the wrong field.
  for (const auto& field : fields) {
    const auto value = entry.values.find(id_text(field["id"]));
    values.push_back(value == entry.values.end() ? ordered_json("") : *value);
  }
  ordered_json item = {{"metadata", std::move(metadata)}, {"entry", std::move(values)}};
  // Extras go in last, at the top level of the item; one named "metadata" or "entry" would replace
  // the part built above.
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
  // Made an array from the start, so that no entries gives [] rather than null.
  ordered_json items = ordered_json::array();
  for (const auto& entry : entries)
    items.push_back(entry_item(entry, fields, *options.zone));
  response["entries"] = std::move(items);
  return response;
}

// With limit, 1, 1000 and "0" this reads: limit must be a whole number from 1 to 1000, not "0".
Reply not_a_whole_number(const std::string& name, std::size_t low, std::size_t high,
                         const std::string& value) {
  return refusal(400, name + " must be a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not \"" + value + "\".");
}

// A whole number from the query within [low, high], or the refusal naming the field.
std::optional<std::size_t> bounded(const RecordedRequest& request, const std::string& name,
                                   std::size_t fallback, std::size_t low, std::size_t high,
                                   std::optional<Reply>& refused) {
  // The first parameter of that name decides and later ones are not looked at. An absent one gives
  // the fallback, which is not checked against the range.
  for (const auto& [field, value] : request.query) {
    if (field != name)
      continue;
    std::size_t number = 0;
    // from_chars skips no blanks and takes no "+", and for an unsigned number no "-" either. It
    // stops at the first character that is not a digit, so "12x" is caught by comparing end with
    // the end of the value; a number too large for size_t comes back as an error.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        number < low || number > high) {
      // refused is written only on failure, so a caller can make several calls and check it once
      // afterwards; when more than one fails, the last message stands.
      refused = not_a_whole_number(name, low, high, value);
      return std::nullopt;
    }
    return number;
  }
  return fallback;
}

// The first value of that name. An absent parameter gives nullopt, while one sent empty gives an
// empty text; search refuses both for "query".
std::optional<std::string> query_value(const RecordedRequest& request, std::string_view name) {
  for (const auto& [field, value] : request.query)
    if (field == name)
      return value;
  return std::nullopt;
}

// Empty pieces are dropped and blanks are kept: "a,,b" gives "a" and "b", and an empty text gives
// no parts.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // When no comma is left, find gives npos and min turns it into the text's length, so the last
    // piece is cut like the others. In "a,,b" the commas used are 1, 2 and 4; the one at 2 equals
    // start, so nothing is added for it.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start)
      parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

// True when nothing is wanted, which is how a search without tags leaves them unfiltered. Tags are
// compared exactly, letter case included.
bool has_all(const std::vector<std::string>& held, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& tag) {
    return std::find(held.begin(), held.end(), tag) != held.end();
  });
}

// "+41 (44) 123-45" becomes "414412345".
std::string digits_of(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c >= '0' && c <= '9')
      digits += c;
  return digits;
}

// A free query as the service reads it: a reference number, an e-mail address or any text
// value containing it (letter case aside), or a phone number written with other separators.
bool matches_text(const StoredEntry& entry, const std::string& query) {
  const std::string wanted = unicode::to_lower_ascii(query);
  if (unicode::to_lower_ascii(entry.reference_number) == wanted)
    return true;
  // At least five digits are needed, so "12-34" is tried only as plain text. The digits must then
  // agree in full: "+41 44 123 45 67" does not find "044 123 45 67", as the country code counts.
  const bool phone = query.find_first_not_of("+-() .0123456789") == std::string::npos &&
                     digits_of(query).size() >= 5;
  for (const auto& [id, value] : entry.values.items()) {
    if (!value.is_string())
      continue;
    // get_ref throws on a value that is not a string, hence the check above.
    const auto& text = value.get_ref<const std::string&>();
    if (unicode::to_lower_ascii(text).find(wanted) != std::string::npos)
      return true;
    if (phone && digits_of(text) == digits_of(query))
      return true;
  }
  return false;
}

Reply search(const SandboxContext& context, const RecordedRequest& request) {
  const auto query = query_value(request, "query");
  if (!query || query->empty())
    return refusal(400, "query is required: an e-mail address, a phone number, an ID or "
                        "\"latest\".");
  std::optional<Reply> refused;
  const auto limit = bounded(request, "limit", 100, 1, 1000, refused);
  // The upper bound leaves room to add a limit to the offset without wrapping round.
  const auto offset = bounded(request, "offset", 0, 0, SIZE_MAX / 2, refused);
  if (refused)
    return *refused;
  const auto form_id = query_value(request, "form_id");
  const auto tags = split_commas(query_value(request, "tags").value_or(""));
  const auto system_tags = split_commas(query_value(request, "system_tags").value_or(""));
  // "latest" only switches off the text match. The form, tag and draft conditions still apply, and
  // up to limit entries are answered, not just one.
  const bool latest = *query == "latest";
  EntryQuery wanted;
  wanted.newest_first = true;
  wanted.offset = *offset;
  wanted.limit = *limit;
  // The lambda holds references to this function's locals, so wanted must not outlive the call.
  wanted.matches = [&](const StoredEntry& entry) {
    return !entry.draft && (!form_id || entry.form_id == unicode::to_lower_ascii(*form_id)) &&
           has_all(entry.tags, tags) && has_all(entry.system_tags, system_tags) &&
           (latest || matches_text(entry, *query));
  };
  ordered_json results = ordered_json::array();
  for (const auto& entry : context.state.entries(wanted))
    results.push_back({{"form_id", entry.form_id}, {"reference_number", entry.reference_number}});
  return Reply::json(results);
}

// A calendar date of the query, or the refusal naming the field.
std::optional<date::year_month_day> date_of(const std::string& name, const std::string& text,
                                            std::optional<Reply>& refused) {
  // Exactly "YYYY-MM-DD", digits only.
  unsigned y = 0, m = 0, d = 0;
  // Reads exactly length characters, so "1a" fails as a month. It does not check the text's size
  // itself: the caller must do so first.
  const auto number = [&](std::size_t from, std::size_t length, unsigned& value) {
    const char* first = text.data() + from;
    const auto [end, error] = std::from_chars(first, first + length, value);
    return error == std::errc() && end == first + length &&
           std::all_of(first, first + length, [](char c) { return c >= '0' && c <= '9'; });
  };
  // The size is tested first because the indexing and the reads after it rely on ten characters
  // being there.
  const bool read = text.size() == 10 && text[4] == '-' && text[7] == '-' && number(0, 4, y) &&
                    number(5, 2, m) && number(8, 2, d);
  // Built even when reading failed, which is harmless as read is tested first. ok() then refuses
  // days the calendar lacks, such as 2023-02-29.
  const date::year_month_day day{date::year(static_cast<int>(y)), date::month(m), date::day(d)};
  if (!read || !day.ok()) {
    refused = refusal(400, name + " must be a date written YYYY-MM-DD, not \"" + text + "\".");
    return std::nullopt;
  }
  return day;
}

Reply by_dates(const SandboxContext& context, const RecordedRequest& request,
               const std::string& form_id) {
  auto options = response_options(request);
  if (options.refused)
    return *options.refused;
  // Shared by both dates and both numbers, and checked once below, before start, limit and offset
  // are dereferenced. It also tells a bad end_date from an absent one, since both leave end empty.
  std::optional<Reply> refused;
  const auto start_text = query_value(request, "start_date");
  if (!start_text)
    return refusal(400, "start_date is required (YYYY-MM-DD).");
  const auto start = date_of("start_date", *start_text, refused);
  std::optional<date::year_month_day> end;
  if (const auto end_text = query_value(request, "end_date"))
    end = date_of("end_date", *end_text, refused);
  const auto limit = bounded(request, "limit", 250, 1, 1000, refused);
  const auto offset = bounded(request, "offset", 0, 0, SIZE_MAX / 2, refused);
  if (refused)
    return *refused;
  const std::string id = unicode::to_lower_ascii(form_id);
  const auto fields = context.state.form(id);
  if (!fields)
    return refusal(404, "Form not found.");
  // The dates are days in the zone asked for, both included.
  const auto from = options.zone->to_sys(date::local_days(*start), date::choose::earliest);
  // The end is the midnight that opens the following day, itself excluded. For 2024-03-31 in
  // Europe/Berlin, from is 23:00 UTC on the 30th and until 22:00 UTC on the 31st, a day of 23
  // hours, which is why the day is added in local time. Without choose::earliest, to_sys would
  // throw where a clock change skips or repeats midnight. An end before the start gives an empty
  // list, not a refusal.
  const auto until =
      end ? options.zone->to_sys(date::local_days(*end) + date::days(1), date::choose::earliest)
          : std::chrono::sys_seconds::max();
  EntryQuery wanted;
  wanted.offset = *offset;
  wanted.limit = *limit;
  wanted.matches = [&](const StoredEntry& entry) {
    return entry.form_id == id && entry.submitted >= from && entry.submitted < until;
  };
  return Reply::json(entries_response(id, *fields, context.state.entries(wanted), options));
}

// Answers the entries in the order their numbers were asked for. A number that is unknown or
// belongs to another form is left out without an error. Unlike in the query, structure must be
// given here.
Reply batch(const SandboxContext& context, const RecordedRequest& request,
            const std::string& form_id) {
  if (!request.json || !request.json->is_object())
    return refusal(400, "The body must be a JSON object with reference_numbers, structure and "
                        "timezone.");
  const auto& body = *request.json;
  const auto references = body.find("reference_numbers");
  // Checking every element here lets the loop below call get<std::string>() without it throwing.
  // An empty list passes and gives no entries.
  if (references == body.end() || !references->is_array() ||
      !std::all_of(references->begin(), references->end(),
                   [](const ordered_json& r) { return r.is_string(); }))
    return refusal(400, "reference_numbers must be a list of texts.");
  const auto structure = body.find("structure");
  if (structure == body.end() || !structure->is_boolean())
    return refusal(400, "structure must be true or false.");
  const auto timezone = body.find("timezone");
  if (timezone != body.end() && !timezone->is_null() && !timezone->is_string())
    return refusal(400, "timezone must be a time zone name or null.");
  ResponseOptions options;
  options.structure = structure->get<bool>();
  // An absent timezone and a null one are treated alike. The comparison with end() comes first, as
  // that iterator must not be dereferenced.
  const auto zone = requested_zone(timezone == body.end() || timezone->is_null()
                                       ? std::nullopt
                                       : std::optional(timezone->get<std::string>()));
  if (zone.refused)
    return *zone.refused;
  options.zone = zone.zone;
  const std::string id = unicode::to_lower_ascii(form_id);
  const auto fields = context.state.form(id);
  if (!fields)
    return refusal(404, "Form not found.");
  // Repeats count towards the limit, as the list is measured before they are merged.
  if (references->size() > kMostReferencesInABatch)
    return refusal(400, "A batch asks for at most " + std::to_string(kMostReferencesInABatch) +
                            " reference numbers, not " + std::to_string(references->size()) + ".");
  // Each entry once, however many times and in whatever letter case it was asked for.
  std::vector<StoredEntry> found;
  // Keyed by the stored entry's own number rather than the text sent, so differently written
  // requests for one entry meet here. insert comes last in the condition: only entries of this
  // form are recorded, and the number is copied before the entry is moved away.
  std::set<std::string> answered;
  for (const auto& reference : *references)
    if (auto entry = context.state.entry(reference.get<std::string>());
        entry && entry->form_id == id && answered.insert(entry->reference_number).second)
      found.push_back(std::move(*entry));
  return Reply::json(entries_response(id, *fields, found, options));
}

// No form is named in the path, so it is taken from the entry, and the answer has the same shape
// as a list, with one item.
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

// The handlers are given the context as c and so capture nothing; values[0] is the text that stood
// in place of the path's "{}".
void add_entry_routes(LoopbackServer& server, const SandboxContext& context) {
  // Before "/api/v1/entries/{}", which would take "search" for a reference number.
  route_with_token(server, context, "GET", "/api/v1/entries/search",
                   [](const SandboxContext& c, const RecordedRequest& request, const auto&) {
                     return search(c, request);
                   });
  route_with_token(server, context, "GET", "/api/v1/forms/{}/entries/by/dates",
                   [](const SandboxContext& c, const RecordedRequest& request, const auto& values) {
                     return by_dates(c, request, values[0]);
                   });
  route_with_token(server, context, "POST", "/api/v1/forms/{}/entries/batch",
                   [](const SandboxContext& c, const RecordedRequest& request, const auto& values) {
                     return batch(c, request, values[0]);
                   });
  route_with_token(server, context, "GET", "/api/v1/entries/{}",
                   [](const SandboxContext& c, const RecordedRequest& request, const auto& values) {
                     return one_entry(c, request, values[0]);
                   });
}

} // namespace ravenquill::sandbox
