#pragma once
/// @file
/// An entry read from an entries response of the service's API (one entry, a page of entries by
/// dates, a batch). Entries of one response share it; none copies it. Entries read straight
/// from a reply's bytes read its parsed text in place, and make the response's JSON tree only
/// when message() asks for it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravenquill_api/entry.hpp"

namespace ravenquill {

/// An entry read from the service's entries responses (a fetch, a search, a batch): it shares
/// the response with the other entries read from it, and its fields the response's structure.
class APIEntry : public FormEntry {
public:
  /// Reads the item at `message_index` of the response's `entries`: the form ID, the structure
  /// (below), the reference number, the submission time (with the offset it was written with),
  /// the IP address, then context, payment and amount due. A missing member or item is a
  /// std::out_of_range; a date that does not read a std::invalid_argument.
  ///
  /// `structure` is a form structure ({"form": {"id": ...}, "fields": [...]}) known to the
  /// caller, held as it is; absent or an empty object takes the response's own `form` and
  /// `fields` (then required). A structure of another form, or with null fields, is refused
  /// with APIError "Did you pass the structure of the wrong form?"; one without the members
  /// that check reads with APIError "Not a valid form structure.".
  ///
  /// Its fields reach it (for amendments and attachments) only while a std::shared_ptr holds
  /// it: make one with std::make_shared, or take one from create(), fetch() or a sequence.
  explicit APIEntry(SharedJson message, const SharedJson& structure = nullptr,
                    std::size_t message_index = 0);
  ~APIEntry() override;

  /// Every entry of an entries response, in order.
  static std::vector<std::shared_ptr<APIEntry>> entries_of(SharedJson message,
                                                           SharedJson structure = nullptr);
  /// Every entry of an entries reply, read straight from its bytes. Bytes that are not JSON
  /// raise the JSON reader's parse error.
  static std::vector<std::shared_ptr<APIEntry>> entries_of(const Reply& reply,
                                                           SharedJson structure = nullptr);

  /// The PDF document of this entry (FormEntry::download_pdf with its authenticator and
  /// reference number); APIError "API Authenticator isn't set." before any request without one.
  void get_pdf(IOStream& io_stream, std::string_view timezone = {}) const;

  /// This entry's form's entries submitted from `start_date` to `end_date` (inclusive), paged
  /// by FormEntry::search_by_dates with this entry's authenticator and form structure, so the
  /// service is never asked for the field list. Without an authenticator the first step fails
  /// with APIError "API Authenticator isn't set.".
  EntrySequence entries_by_dates(const DateArgument& start_date,
                                 const std::optional<DateArgument>& end_date = std::nullopt,
                                 std::string_view timezone = {}) const;

  /// The address the entry was submitted from, when the service gave one.
  const std::optional<std::string>& ip_address() const noexcept { return ip_address_; }
  /// The form structure the fields are built from: the caller's own, or one made of the
  /// response's `form` and `fields` (made when first asked for).
  SharedJson form_structure() const;
  /// Which item of the response's `entries` it is.
  std::size_t message_index() const noexcept { return message_index_; }
  /// The entries response, shared with the other entries read from it (for entries read from a
  /// reply's bytes, made when first asked for).
  const SharedJson& message() const;

protected:
  /// Pairs the structure's field descriptions with the item's values by position, up to the
  /// shorter of the two lists.
  void make_fields(FieldIndex& fields, const std::weak_ptr<FormEntry>& entry) override;

private:
  /// The entries of one page share their reply and its reading.
  friend class EntriesPage;
  class Response;
  class FieldDescriptions;
  class FieldBlock;

  APIEntry(std::shared_ptr<const Response> response, const SharedJson& structure,
           std::size_t message_index, std::shared_ptr<FieldDescriptions> descriptions);

  void load(const SharedJson& structure);
  /// The field descriptions of `structure`, or of the response when none is given.
  std::shared_ptr<FieldDescriptions> set_structure(const SharedJson& structure);

  std::shared_ptr<const Response> response_; ///< shared by the entries of a response
  std::size_t message_index_;
  std::optional<std::string> ip_address_;
  SharedJson structure_; ///< the caller's, or null for the response's own
  std::shared_ptr<FieldDescriptions> read_descriptions_; ///< shared by the entries of a response
  mutable SharedJson response_structure_;                ///< made by form_structure() when asked
};

} // namespace ravenquill
