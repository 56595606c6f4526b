/*
 * Turns service responses into form entries. The factory functions choose between a webhook entry
 * and an API entry, and the constructor of the latter reads the form ID, locates the field
 * descriptions and reads the item's metadata at once, so a malformed response fails before an
 * entry exists. Field objects are built separately, when make_fields() pairs descriptions with the
 * item's values by position. Entries keep plain pointers into JSON that their shared pointers hold
 * alive, and entries taken from one EntriesPage share one parsed list of descriptions.
 */
#include "ravenquill_api/api_entry.hpp"

#include <mutex>
#include <new>

#include "json_access.hpp"
#include "ravenquill_api/detail/unicode.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "url_segment.hpp"

namespace ravenquill {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kResponse = "The entries response";
constexpr std::string_view kItem = "The entry item";
constexpr std::string_view kMetadata = "The entry's metadata";
constexpr std::string_view kDescription = "A field description";

// A missing api_id, one that is not text and one with different text all give false, and create()
// then goes on to demand an authenticator.
bool is_webhook_message(const ordered_json& message) {
  const auto* api_id = detail::find_member(message, "api_id");
  return api_id != nullptr && *api_id == "RQEVAPI";
}

} // namespace

// A structure's field descriptions, read once for all the entries of a response (entries of
// one response may be used from different threads, hence the once-flag). A description that
// fails to read keeps its error, raised only by an entry that has a value for it.
class APIEntry::FieldDescriptions {
public:
  struct Description {
    FieldId id;
    std::string type;
    std::string name;
    FieldFactory make = nullptr;
    std::exception_ptr error;
  };

  // `descriptions` lives in a response or structure that every entry sharing this holds.
  explicit FieldDescriptions(const ordered_json& descriptions) : descriptions_(descriptions) {}

  // Concurrent callers wait for a single read. When the JSON is not an array, read() throws, the
  // once-flag stays unset and the next call tries again.
  const std::vector<Description>& list() {
    std::call_once(read_, [this] { read(); });
    return list_;
  }

private:
  void read() {
    if (!descriptions_.is_array())
      throw TypeError("The form structure's fields are not a JSON array");
    list_.reserve(descriptions_.size());
    for (const auto& json : descriptions_) {
      Description description;
      try {
        const auto& type = detail::member(json, "type", kDescription);
        if (!type.is_string())
          throw TypeError("A field type is not text: " + type.dump());
        description.type = type.get<std::string>();
        description.id = field_id_from_json(detail::member(json, "id", kDescription));
        description.name = detail::text_of(detail::member(json, "name", kDescription), "name");
        description.make = field_factory(description.type, FIELD_SUBCLASSES);
      } catch (const std::bad_alloc&) {
        throw; // not a fault of the description: no reason to keep failing on it
      } catch (...) {
        // The factory is assigned last in the try block, so a failed description has a null make;
        // users must test error before calling it.
        description.error = std::current_exception();
      }
      // Failed descriptions are stored too: make_fields() matches by position, and leaving one out
      // would pair every later description with the wrong value.
      list_.push_back(std::move(description));
    }
  }

  const ordered_json& descriptions_;
  std::once_flag read_;
  std::vector<Description> list_;
};

// The webhook test comes before the authenticator check because a webhook entry is built from the
// message alone; the authenticator and structure passed with it are ignored. For an entries
// response, only the first item (index 0) becomes the entry.
std::unique_ptr<FormEntry> FormEntry::create(SharedJson message,
                                             std::shared_ptr<APIAuthenticator> api_authenticator,
                                             const SharedJson& structure) {
  if (!message)
    throw std::invalid_argument("An entry needs a message.");
  if (is_webhook_message(*message))
    return std::make_unique<WebhookEntry>(std::move(message));
  if (!api_authenticator)
    throw APIError("An APIAuthenticator object is required.");
  auto entry = std::make_unique<APIEntry>(std::move(message), structure, 0);
  entry->set_authenticator(std::move(api_authenticator));
  return entry;
}

std::unique_ptr<FormEntry> FormEntry::create(ordered_json message,
                                             std::shared_ptr<APIAuthenticator> api_authenticator,
                                             const SharedJson& structure) {
  return create(std::make_shared<const ordered_json>(std::move(message)),
                std::move(api_authenticator), structure);
}

std::unique_ptr<FormEntry> FormEntry::fetch(std::shared_ptr<APIAuthenticator> api_authenticator,
                                            std::string_view ref_num, const SharedJson& structure,
                                            std::string_view timezone) {
  if (!api_authenticator)
    throw APIError("An APIAuthenticator object is required.");
  RequestOptions options;
  // A caller who has the structure asks the service to leave it out. Without one, the response
  // must bring its own "fields", or set_structure() fails.
  options.fields.emplace_back("structure",
                              detail::is_structure_given(structure) ? "false" : "true");
  if (!timezone.empty())
    options.fields.emplace_back("timezone", std::string(timezone));
  // The reference number is upper-cased before it goes into the URL, so "ab12" and "AB12" request
  // the same entry.
  const Reply reply = authorized_request(
      *api_authenticator, "GET",
      service_url(ENTRY_URL, {detail::url_segment(unicode::to_upper(ref_num), "reference number")}),
      options);
  // The authenticator is moved only here, since the request above still needed it.
  return create(std::make_shared<const ordered_json>(reply.json()), std::move(api_authenticator),
                structure);
}

APIEntry::APIEntry(SharedJson message, const SharedJson& structure, std::size_t message_index)
    : APIEntry(std::move(message), structure, message_index, nullptr) {}

APIEntry::APIEntry(SharedJson message, const SharedJson& structure, std::size_t message_index,
                   std::shared_ptr<FieldDescriptions> descriptions)
    : message_(std::move(message)), message_index_(message_index),
      read_descriptions_(std::move(descriptions)) {
  if (!message_)
    throw std::invalid_argument("An API entry needs an entries response.");
  load(structure);
  // Must follow load(), which sets descriptions_ by way of set_structure(). The new object keeps a
  // reference to that JSON, not a copy, so message_ or structure_ has to stay held as long as it
  // is used.
  if (!read_descriptions_)
    read_descriptions_ = std::make_shared<FieldDescriptions>(*descriptions_);
}

APIEntry::~APIEntry() = default;

// One item that fails to load makes the whole call throw; no partial list is returned. To handle
// items one at a time, use EntriesPage.
std::vector<std::unique_ptr<APIEntry>> APIEntry::entries_of(SharedJson message,
                                                            SharedJson structure) {
  EntriesPage page(std::move(message), std::move(structure));
  std::vector<std::unique_ptr<APIEntry>> entries;
  const std::size_t count = page.size();
  entries.reserve(count);
  for (std::size_t index = 0; index < count; ++index)
    entries.push_back(page.entry(index));
  return entries;
}

EntriesPage::EntriesPage(SharedJson message, SharedJson structure)
    : message_(std::move(message)), structure_(std::move(structure)) {
  if (!message_)
    throw std::invalid_argument("An API entry needs an entries response.");
}

std::size_t EntriesPage::size() const {
  const auto& items = detail::member(*message_, "entries", kResponse);
  if (!items.is_array())
    throw TypeError("The entries response's entries are not a JSON array");
  return items.size();
}

// The first call passes null descriptions, so the entry creates them; later calls hand the same
// object on. If construction throws, descriptions_ keeps its previous value. As each call writes
// descriptions_, calls on one page must not overlap.
std::unique_ptr<APIEntry> EntriesPage::entry(std::size_t index) {
  // Not make_unique: the constructor that shares the descriptions is APIEntry's own.
  std::unique_ptr<APIEntry> made(new APIEntry(message_, structure_, index, descriptions_));
  descriptions_ = made->read_descriptions_;
  return made;
}

void APIEntry::load(const SharedJson& structure) {
  const ordered_json& response = *message_;
  // The form ID has to be known before set_structure(), which compares it with the ID in the
  // caller's structure.
  form_id_ = detail::text_of(
      detail::member(detail::member(response, "form", kResponse), "id", "The response's form"),
      "id");
  set_structure(structure);
  const auto& entries = detail::member(response, "entries", kResponse);
  if (!entries.is_array())
    throw TypeError("The entries response's entries are not a JSON array");
  // Indexes start at 0: with three items, index 2 is the last one accepted and index 3 throws.
  if (message_index_ >= entries.size())
    throw std::out_of_range("The entries response has no entry item " +
                            std::to_string(message_index_) + " (it has " +
                            std::to_string(entries.size()) + ")");
  // Points into the response; it stays valid because message_ shares ownership of that constant
  // JSON.
  item_ = &entries[message_index_];
  const auto& metadata = detail::member(*item_, "metadata", kItem);
  ref_num_ =
      detail::text_of(detail::member(metadata, "reference_number", kMetadata), "reference_number");
  const auto& date = detail::member(metadata, "date_submitted", kMetadata);
  if (!date.is_string())
    throw std::invalid_argument("date_submitted is not text: " + date.dump());
  date_ = DateTime::parse(date.get_ref<const std::string&>());
  // The address is optional: a missing member and a JSON null both leave ip_address_ unset.
  if (const auto* ip = detail::find_member(metadata, "ip_address"); ip && !ip->is_null())
    ip_address_ = detail::text_of(*ip, "ip_address");
  set_optional_entry_attributes(*item_);
}

// Chooses where the descriptions come from: the caller's structure if one is given, otherwise the
// response itself. In the second case structure_ stays null, which tells form_structure() to
// assemble one.
void APIEntry::set_structure(const SharedJson& structure) {
  if (!detail::is_structure_given(structure)) {
    descriptions_ = &detail::member(*message_, "fields", kResponse);
    return;
  }
  const auto* form = detail::find_member(*structure, "form");
  // With an empty form ID in the response there is nothing to compare, so the structure is
  // accepted without an ID check.
  if (form_id_ && !form_id_->empty()) {
    const auto* id = form ? detail::find_member(*form, "id") : nullptr;
    if (id == nullptr)
      throw APIError("Not a valid form structure.");
    // IDs are compared in text form, so one side may hold a number and the other a string. An ID
    // of any other JSON type counts as a mismatch and never reaches text_of().
    if (!(id->is_string() || id->is_number()) || detail::text_of(*id, "id") != *form_id_)
      throw APIError("Did you pass the structure of the wrong form?");
  }
  const auto* fields = detail::find_member(*structure, "fields");
  if (fields == nullptr)
    throw APIError("Not a valid form structure.");
  // Only null is refused here; another value that is not an array is reported when the
  // descriptions are first read.
  if (fields->is_null())
    throw APIError("Did you pass the structure of the wrong form?");
  structure_ = structure;
  descriptions_ = fields;
}

// Returns the caller's structure if there was one. Otherwise it copies the form and fields out of
// the response on the first call and keeps the result, so later calls return the same object. The
// "form" member is known to exist, because load() has read its ID.
SharedJson APIEntry::form_structure() const {
  if (structure_)
    return structure_;
  if (!response_structure_)
    response_structure_ = std::make_shared<const ordered_json>(
        ordered_json{{"form", (*message_)["form"]}, {"fields", *descriptions_}});
  return response_structure_;
}

void APIEntry::make_fields(FieldIndex& fields) {
  const auto& descriptions = read_descriptions_->list();
  const auto& values = detail::member(*item_, "entry", kItem);
  if (!values.is_array())
    throw TypeError("The entry item's values are not a JSON array");
  // The shorter list decides: five descriptions and three values give three fields, and errors
  // kept in the last two descriptions are not raised.
  const std::size_t count = std::min(descriptions.size(), values.size());
  fields.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& description = descriptions[i];
    // Rethrowing ends the build, so one unreadable description that has a value stops this entry's
    // fields from being made.
    if (description.error)
      std::rethrow_exception(description.error);
    FieldPtr field = description.make(description.id, description.type, description.name,
                                      to_value(description.type, values[i]));
    field->set_entry(this);
    fields.add(std::move(field));
  }
}

} // namespace ravenquill
