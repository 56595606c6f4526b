#pragma once
/// @file
/// A form entry: one stored submission of a form, with its fields' values typed. Entries come
/// from webhook messages (WebhookEntry) and from the service's API (APIEntry); FormEntry::create
/// tells the two apart.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/datetime.hpp"
#include "ravenquill_api/field_index.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/value.hpp"

namespace ravenquill {

/// A payment or an amount due: every member as received, with the amount read as an exact
/// decimal so that nobody parses money from text.
// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann's destructor does not throw
struct AmountDetails {
  nlohmann::ordered_json members; ///< as received, `amount` included
  /// The amount: a Decimal for non-empty text or a non-zero number (a number by its shortest
  /// text, so 0.1 stays 0.1); otherwise as received: the number 0 stays 0, empty text stays
  /// empty text, a missing or null amount is absent.
  Value amount;

  /// The `currency` member when it is text.
  std::optional<std::string> currency() const;
};

/// `members` with its amount read as AmountDetails::amount says. Throws std::invalid_argument for
/// amount text that is not decimal text.
AmountDetails to_decimal_amount(nlohmann::ordered_json members);

/// A shared, read-only JSON message: entries of one reply share it instead of copying it.
using SharedJson = std::shared_ptr<const nlohmann::ordered_json>;

/// A date argument: a date-time (sent as its own calendar date), a calendar date, or text sent
/// as it is (ISO 8601 "YYYY-MM-DD").
using DateArgument = std::variant<DateTime, std::chrono::year_month_day, std::string>;

/// Tags for a search: one text sent as it is, or a list joined with ",". Empty: not sent.
using Tags = std::variant<std::string, std::vector<std::string>>;

/// One page of a walk by dates, as it has arrived.
struct EntriesPageInfo {
  std::size_t number = 0; ///< from 1
  std::size_t offset = 0; ///< the place of its first entry in the walk, from 0
  std::size_t size = 0;   ///< its entries
  SharedJson structure;   ///< the form structure its entries are read with
};

/// How a walk by dates reads its pages; the defaults read as it always has.
///
/// An entries reply pairs each entry's values with the form's field descriptions by position,
/// and a walk asks for the descriptions with its first page alone: a form whose fields are
/// changed during a long walk shifts the values of every later page. Asking for the structure
/// with every page costs its size once a page and reads each page as the form was when it was
/// sent.
struct ByDatesOptions {
  /// Ask for the form's structure with every page, not the first alone, and read each page's
  /// entries with the structure that came with it.
  bool structure_every_page = false;
  /// Called when a page has arrived, before its first entry is yielded (also for an empty last
  /// page). An exception it throws ends the walk, as a failed request does.
  std::function<void(const EntriesPageInfo&)> on_page;
};

class EntrySequence;
class IOStream;

/// Entries are handed out shared (std::shared_ptr) and are neither copied nor moved: the fields
/// an entry hands out share its ownership, so a field keeps its entry alive for as long as the
/// caller holds it, and `FormEntry::fetch(auth, ref)->field_by_id(1)->value(v)` works.
class FormEntry : public std::enable_shared_from_this<FormEntry> {
public:
  /// The kinds the entries' builders make, by field type: "upload", "signature" and "date";
  /// any other type gives a plain Field (so a check box holds a boolean on a plain Field).
  static const FieldKinds FIELD_SUBCLASSES;

  ///@{
  /// The service's paths for entries; "{}" is a reference number or a form ID, sent as one
  /// path segment.
  static constexpr std::string_view TAG_URL = "/api/v1/entries/{}/tags";
  static constexpr std::string_view SHARE_URL = "/api/v1/entries/{}/share";
  static constexpr std::string_view SEARCH_BY_DATES_URL = "/api/v1/forms/{}/entries/by/dates";
  static constexpr std::string_view SEARCH_URL = "/api/v1/entries/search";
  static constexpr std::string_view BATCH_URL = "/api/v1/forms/{}/entries/batch";
  static constexpr std::string_view ENTRY_URL = "/api/v1/entries/{}";
  static constexpr std::string_view SUBMIT_URL = "/api/v1/forms/{}/entries";
  static constexpr std::string_view PDF_URL = "/api/v1/entries/{}.pdf";
  ///@}
  static constexpr int API_RESP_LIMIT = 250;    ///< entries in a page of a search by dates
  static constexpr int SEARCH_RESP_LIMIT = 100; ///< results in a page of a search

  virtual ~FormEntry() = 0;
  FormEntry(const FormEntry&) = delete;
  FormEntry& operator=(const FormEntry&) = delete;

  ///@{
  /// A webhook message (its `api_id` is "RQEVAPI") gives a WebhookEntry, without an
  /// authenticator even when one is given; anything else is read as an entries response and
  /// gives an APIEntry carrying `api_authenticator`, which it then requires (APIError "An
  /// APIAuthenticator object is required."). `structure` is a form structure known to the caller
  /// (absent or an empty object: the response's own).
  static std::shared_ptr<FormEntry>
  create(SharedJson message, std::shared_ptr<APIAuthenticator> api_authenticator = nullptr,
         const SharedJson& structure = nullptr);
  static std::shared_ptr<FormEntry>
  create(nlohmann::ordered_json message,
         std::shared_ptr<APIAuthenticator> api_authenticator = nullptr,
         const SharedJson& structure = nullptr);
  ///@}

  /// Asks the service for one entry (the reference number upper-cased) and reads the reply with
  /// create(). With a structure the reply leaves the field descriptions out; `timezone` (e.g.
  /// "Europe/London") is the zone the service writes the reply's dates in; empty: not sent.
  static std::shared_ptr<FormEntry> fetch(std::shared_ptr<APIAuthenticator> api_authenticator,
                                          std::string_view reference_number,
                                          const SharedJson& structure = nullptr,
                                          std::string_view timezone = {});

  /// Entries matching `query` (an e-mail address, a phone number, an ID of an entry, or
  /// "latest"), in the service's order, drafts left out; optionally of one form only and with
  /// the given tags (each list sent joined with ",", its items as given; an empty text or list
  /// is not sent). Each page of 100 results is fetched with one batch request per form.
  static EntrySequence search(std::shared_ptr<APIAuthenticator> api_authenticator,
                              std::string query, std::string form_id = {}, Tags tags = {},
                              Tags system_tags = {});
  /// The form's entries submitted from `start_date` to `end_date` (inclusive; no end, or an
  /// empty one: to date), 250 a page. With a structure the service is never asked for the field
  /// list, unless `options` asks for it with every page (each page is then read with its own,
  /// and the structure given is not used); an empty time zone or structure counts as none.
  static EntrySequence search_by_dates(std::shared_ptr<APIAuthenticator> api_authenticator,
                                       std::string form_id, const DateArgument& start_date,
                                       const std::optional<DateArgument>& end_date = std::nullopt,
                                       const std::string& timezone = {},
                                       SharedJson structure = nullptr, ByDatesOptions options = {});
  /// The form's entries with these reference numbers, in the reply's order (unknown ones left
  /// out). The request is made at once; a structure of another form is refused when the first
  /// entry is asked for.
  static EntrySequence fetch_batch(std::shared_ptr<APIAuthenticator> api_authenticator,
                                   std::string form_id,
                                   const std::vector<std::string>& reference_numbers,
                                   const std::string& timezone = {},
                                   SharedJson structure = nullptr);
  /// The same request, its reply returned as the service sent it.
  static nlohmann::ordered_json
  fetch_batch_raw(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                  const std::string& form_id, const std::vector<std::string>& reference_numbers,
                  const std::string& timezone = {}, const SharedJson& structure = nullptr);

  /// Field values to submit: field IDs and values, in the order given.
  using FieldValues = std::vector<std::pair<FieldId, Value>>;

  /// Submits the form (its ID lower-cased) with these values and, when not empty, the form
  /// context; returns the new entry's reference number. Values are sent as text: booleans
  /// "true"/"false", absent values as empty text, everything else in its text form.
  static std::string submit(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                            std::string_view form_id, const FieldValues& field_values,
                            std::string_view context = {});
  /// The same with fields, each sent as its api_value.
  static std::string submit(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                            std::string_view form_id, const FieldList& fields,
                            std::string_view context = {});
  /// Writes the entry's PDF document to `io_stream` once it has arrived, then closes the stream
  /// (also when the write fails); a failed request leaves the stream unwritten and open.
  /// `timezone` is the zone of the dates printed in it. A document may be as large as
  /// Request::MAX_DOWNLOAD_BYTES.
  static void download_pdf(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                           std::string_view reference_number, IOStream& io_stream,
                           std::string_view timezone = {});

  ///@{
  /// The entry's user tags and system tags, loaded together by the first read of either, once.
  const std::vector<std::string>& tags();
  const std::vector<std::string>& system_tags();
  ///@}
  /// Adds a user tag on the service (no request for a system tag when user tags are loaded
  /// and not empty).
  void add_tag(std::string_view tag);
  /// Has the service send the entry to these addresses.
  void share(const std::vector<std::string>& emails);

  ///@{
  /// The record; each is absent until the kind of entry sets it.
  const std::optional<std::string>& form_id() const noexcept { return form_id_; }
  const std::optional<std::string>& reference_number() const noexcept { return ref_num_; }
  const std::optional<DateTime>& date_submitted() const noexcept { return date_; }
  const std::optional<std::string>& form_name() const noexcept { return form_name_; }
  const std::optional<std::int64_t>& api_version() const noexcept { return version_; }
  const std::optional<nlohmann::ordered_json>& context() const noexcept { return context_; }
  const std::optional<AmountDetails>& payment() const noexcept { return payment_; }
  ///@}

  /// The fields in form order, built on first use. A build that fails keeps nothing: every
  /// read fails again with the same error. Each field handed out shares the entry's ownership
  /// (when a std::shared_ptr holds the entry, as everything that hands out entries does).
  FieldList fields();
  /// The field with exactly this ID (the later of two with one ID); std::out_of_range if none.
  FieldPtr field_by_id(const FieldId& field_id);
  /// The fields whose type is `field_type` lower-cased; empty when none.
  FieldList fields_by_type(std::string_view field_type);
  /// The fields whose lower-cased name is `field_name` trimmed and lower-cased; empty when none.
  FieldList fields_by_name(std::string_view field_name);

  /// The authenticator for the calls that the entry and its fields make.
  void set_authenticator(std::shared_ptr<APIAuthenticator> api_authenticator);
  /// The authenticator set, or null.
  const std::shared_ptr<APIAuthenticator>& authenticator() const noexcept { return auth_; }
  /// "Bearer " and a current access token; APIError "API Authenticator isn't set." without one.
  std::string authorization_header() const;
  /// The one Authorization header, for a request made now.
  Headers headers() const;

  ///@{
  /// Not offered by the service's API yet: each throws NotImplementedError "Not implemented
  /// yet." before any request.
  nlohmann::ordered_json notes() const;
  void add_note(std::string_view note);
  void delete_entry();
  ///@}

  /// A value from entry data, typed by its field's type (compared exactly): "number" gives an
  /// exact Decimal, "posint" a whole number, "boolean" true for exactly "yes" or "true", each
  /// absent for empty text; any other type keeps the value as it is. Throws
  /// std::invalid_argument for text that is not a number of the kind, TypeError for a value
  /// that is not text (null included).
  static Value to_value(std::string_view field_type, const nlohmann::ordered_json& value);

protected:
  /// An entry with nothing set: for the kinds of entry to fill in.
  FormEntry() = default;

  /// Adds the kind's fields to `fields`, in form order, each of the kind FIELD_SUBCLASSES gives
  /// and linked to `entry`, this entry (as make_entry_field makes them). The base has no fields
  /// to build: NotImplementedError "Please use a subclass.".
  virtual void make_fields(FieldIndex& fields, const std::weak_ptr<FormEntry>& entry);
  /// A field of the kind FIELD_SUBCLASSES gives for `type`, linked to `entry`.
  static FieldPtr make_entry_field(FieldId id, std::string type, std::string name, Value value,
                                   const std::weak_ptr<FormEntry>& entry);
  /// `context`, `payment` and `amount_due` of a message or entry item, as received.
  struct OptionalAttributes {
    std::optional<nlohmann::ordered_json> context;    ///< `context`
    std::optional<nlohmann::ordered_json> payment;    ///< `payment`
    std::optional<nlohmann::ordered_json> amount_due; ///< `amount_due`
  };
  /// Reads the optional attributes of a message or entry item.
  void set_optional_entry_attributes(const nlohmann::ordered_json& message_entry);
  /// Takes them (a missing or null one leaves its attribute absent).
  void set_optional_entry_attributes(OptionalAttributes attributes);

  ///@{
  /// The record, as the kind of entry sets it (read through the accessors above); `tags_` and
  /// `system_tags_` once loaded.
  std::optional<std::string> form_id_;
  std::optional<std::string> ref_num_;
  std::optional<DateTime> date_;
  std::optional<std::string> form_name_;
  std::optional<std::int64_t> version_;
  std::optional<nlohmann::ordered_json> context_;
  std::optional<AmountDetails> payment_;
  std::optional<AmountDetails> amount_due_;
  std::optional<std::vector<std::string>> tags_;
  std::optional<std::vector<std::string>> system_tags_;
  ///@}

private:
  const FieldIndex& built_fields();
  /// `fields` as handed out: sharing this entry's ownership.
  FieldList shared(const FieldList& fields);

  std::shared_ptr<APIAuthenticator> auth_;
  FieldIndex fields_;
};

} // namespace ravenquill
