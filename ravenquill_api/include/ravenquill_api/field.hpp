#pragma once
// The field record shared by form structures and form entries, and its kinds.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravenquill_api/value.hpp"

namespace ravenquill {

class APIAuthenticator;
class FormEntry;
class IOStream;

namespace detail {
// How an entry's block of fields makes its fields in place, sharing one description each; only
// the library can make one.
struct FieldSlot;
struct FieldLayout;
} // namespace detail

// A field's ID as the service gives it: text or a number, compared exactly (the text "12" and
// the number 12 are different IDs).
using FieldId = std::variant<std::string, std::int64_t>;
std::string to_string(const FieldId& id);

// What a field is, apart from its value: its ID, its type and its name.
struct FieldDescription {
  FieldId id;
  std::string type;
  std::string name;
};

// What the service answered to a change it was asked to make and may refuse without an error (a
// revised value, a replaced attachment). Converts to true when the change was accepted.
struct [[nodiscard]] RevisionOutcome {
  bool accepted = false;
  // The service's code ("ok" when accepted); empty when nothing was sent or none came back.
  std::string code;
  // Why it was not accepted: the service's message, or ours when nothing was sent.
  std::string message;

  explicit operator bool() const noexcept { return accepted; }
};

class Field {
public:
  static constexpr std::string_view REVISION_URL = "/api/v1/entries/{}/fields/{}/revisions";

  Field(FieldId id, std::string type, std::string name, Value value = {});
  // The library's own: a field of an entry's block, sharing its description with the entries of
  // its page.
  Field(const detail::FieldSlot& slot, Value value);
  virtual ~Field() = default;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  const FieldId& id() const noexcept { return description_->id; }
  const std::string& type() const noexcept { return description_->type; }
  const std::string& name() const noexcept { return description_->name; }

  // The value as this kind reads it (the raw value for a plain field).
  virtual Value value() const;
  // Amends the value of the stored entry on the service: a revision carrying the SHA-1 of the
  // current raw value's text form. The field takes `new_value` only when the service answers
  // "ok"; a refusal (a stale hash, say) leaves it as it was, raises nothing and is told in the
  // outcome. APIError "The field belongs to no entry." for a field of no entry (or of an entry
  // that no std::shared_ptr holds), before any request.
  virtual RevisionOutcome value(const Value& new_value);
  // The value as received or set, before any reading of it.
  const Value& raw_value() const noexcept { return value_; }
  // Stores a new raw value locally; sends nothing.
  void set_value(Value new_value);
  // The raw value as text, in the form the service expects on input.
  virtual std::string api_value() const;

  // The entry this field belongs to, or null. An entry's own fields keep it alive: a field
  // handed out by an entry shares the entry's ownership, so it can be amended after the caller
  // has dropped the entry. A field attached with set_entry() only refers to the entry; once
  // the entry is gone the field belongs to none.
  std::shared_ptr<FormEntry> entry() const noexcept { return entry_.lock(); }
  void set_entry(std::weak_ptr<FormEntry> entry) noexcept { entry_ = std::move(entry); }

  // Where a form's structure places the field: its pre-fill parameter and its index.
  const std::optional<std::string>& prefill_parameter() const noexcept;
  void prefill_parameter(std::optional<std::string> parameter);
  std::optional<std::int64_t> index() const noexcept;
  void index(std::optional<std::int64_t> index);

protected:
  // Told after every change of the raw value, so that kinds can drop what they derived.
  virtual void raw_value_changed() {}
  // The entry this field belongs to, kept alive for the call; APIError when none.
  std::shared_ptr<FormEntry> owning_entry() const;
  // The revision request for this field, and what the service answered.
  RevisionOutcome revise(const std::string& new_value, const std::string& current_value,
                         const std::optional<std::string>& file_hash = std::nullopt);

private:
  struct Placement {
    std::optional<std::string> prefill_parameter;
    std::optional<std::int64_t> index;
  };
  Placement& placement();

  std::unique_ptr<const FieldDescription> own_description_; // null when shared
  const FieldDescription* description_;
  Value value_;
  std::weak_ptr<FormEntry> entry_; // never owning: the entry owns its fields
  // Made when first set: only form structures place their fields, and an entry's fields stay
  // small without it.
  std::unique_ptr<Placement> placement_;
};

// Content that takes no input: text blocks, headings, dividers, agreements.
class Readonly : public Field {
public:
  using Field::Field;
  Value value() const override { return {}; }
  // Sends nothing: content takes no value. The outcome says so.
  RevisionOutcome value(const Value&) override;
};

// Check boxes.
class Boolean : public Field {
public:
  static constexpr std::array<std::string_view, 2> TRUE_VALS{"yes", "true"};
  using Field::Field;
  using Field::value;
  // "true" or "false": a boolean as it is, text by whether its lower case is one of TRUE_VALS.
  std::string api_value() const override;
};

// Drop-down lists and radio buttons.
class Option : public Field {
public:
  using Field::Field;
  using Field::value;
  const std::optional<nlohmann::ordered_json>& options() const noexcept { return options_; }
  void options(std::optional<nlohmann::ordered_json> options) { options_ = std::move(options); }
  // Amends like Field, after refusing (std::invalid_argument "Invalid option: ...", no
  // request) a value that is not one of a non-empty list of options.
  RevisionOutcome value(const Value& new_value) override;

private:
  std::optional<nlohmann::ordered_json> options_;
};

// Date fields: the value reads text as a calendar date, parsed once.
class Date : public Field {
public:
  using Field::Field;
  using Field::value;
  Value value() const override;
  // Amends like Field with "YYYY-MM-DD" text; the cached date is dropped either way.
  RevisionOutcome value(const Value& new_value) override;

protected:
  void raw_value_changed() override { cached_date_.reset(); }

private:
  mutable std::optional<std::chrono::year_month_day> cached_date_;
};

// File attachments.
class Upload : public Field {
public:
  static constexpr std::string_view DOWN_URL = "/api/v1/attachments/{}";
  static constexpr std::string_view UPL_URL = "/api/v1/attachments";
  static constexpr std::string_view ACCESS_URL = "/attachments/{}";

  // What a raw value that is a JSON object says of its attachment: its `filename`,
  // `attachment_id` and `presigned_url`, each absent where the member is missing or null.
  struct Attachment {
    std::optional<std::string> filename;
    std::optional<std::string> upload_id;
    std::optional<std::string> presigned_url;
  };

  Upload(FieldId id, std::string type, std::string name, Value value = {});
  Upload(const detail::FieldSlot& slot, Value value);

  Value value() const override { return {}; }
  // Sends nothing: an attachment is changed with replace(). The outcome says so.
  RevisionOutcome value(const Value&) override;

  // Stores a file on the service for a field of the form and returns its new upload ID. The
  // stream is read whole and closed, whether this succeeds or fails.
  static std::string upload(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                            std::string_view form_id, const FieldId& field_id, IOStream& io_stream,
                            std::string_view filename, std::string_view content_type);
  // Writes the attachment to the stream once it has arrived, then closes it. APIError
  // "Upload field is empty, nothing to download." without an upload ID, before any request
  // and with the stream untouched.
  void download(IOStream& io_stream);
  // Stores the stream's file and revises the field to it (SHA-256 of the file sent along);
  // the stream is closed when this ends. An accepted revision gives the field the new upload
  // ID and file name, and drops the old file's URLs; a refused one leaves the field as it was
  // (the stored file is then not used) and is told in the outcome.
  virtual RevisionOutcome replace(IOStream& io_stream, std::string_view filename,
                                  std::string_view content_type);

  const std::optional<std::string>& filename() const noexcept { return filename_; }
  void filename(std::optional<std::string> name) { filename_ = std::move(name); }
  // The upload ID, derived from the URL's last segment when there is none (and kept).
  const std::optional<std::string>& upload_id() const;
  void upload_id(std::optional<std::string> id) { upload_id_ = std::move(id); }
  // The attachment's page, derived from the upload ID when there is none (and kept).
  const std::optional<std::string>& url() const;
  // Accepts one value only: throws APIError "URL was already set." once one is stored.
  void url(std::optional<std::string> url);
  const std::optional<std::string>& presigned_url() const noexcept { return presigned_url_; }
  void presigned_url(std::optional<std::string> url);
  // The attachment's API address, or absent without an upload ID.
  std::optional<std::string> api_url() const;

protected:
  // An upload whose attachment data was read from its JSON value already.
  Upload(const detail::FieldSlot& slot, Value value, Attachment attachment);

  // The revision that points the field at a stored file (its SHA-256 in hexadecimal).
  RevisionOutcome revise_field(const std::string& new_upload_id, std::string_view filename,
                               const std::string& file_hash);

private:
  // Takes the file name, upload ID and presigned URL from a raw value that is a JSON object.
  void read_attachment();

  std::optional<std::string> filename_;
  // Derived from each other on first read: a cache, safe for the one thread that uses a field.
  mutable std::optional<std::string> upload_id_;
  mutable std::optional<std::string> url_;
  std::optional<std::string> presigned_url_;
};

// Signatures: an upload whose raw value is the signature's text.
class Signature : public Upload {
public:
  Signature(FieldId id, std::string type, std::string name, Value value = {});
  Signature(const detail::FieldSlot& slot, Value value);
  // A signature whose JSON value was read already: its `text` member, and its attachment data.
  // Made this way, the JSON object that the signature would drop is never copied.
  Signature(const detail::FieldSlot& slot, std::optional<std::string> text, Attachment attachment);
  // NotImplementedError "Signatures can't be updated."; the stream is neither read nor closed.
  RevisionOutcome replace(IOStream& io_stream, std::string_view filename,
                          std::string_view content_type) override;

private:
  // Replaces a raw value that is a JSON object by its `text` member.
  void keep_text_only();
};

using FieldPtr = std::shared_ptr<Field>;
using FieldList = std::vector<FieldPtr>;

// Makes a field of one kind from (ID, type, name, value).
using FieldFactory = FieldPtr (*)(FieldId, std::string, std::string, Value);

// One kind of field: how to make one, and (the library's own) how an entry's block of fields
// lays one out.
struct FieldKind {
  FieldFactory make;
  const detail::FieldLayout* layout;
};

// Field kinds by the type text that picks them.
using FieldKinds = std::map<std::string, FieldKind, std::less<>>;

// The field-kind registry: each kind under its class name in lower case. Built once, never
// changed; a type that is not a key here gives a plain Field.
const FieldKinds& field_kinds();

// The kind that `kinds` gives for `type` (matched exactly), else a plain Field's.
const FieldKind& field_kind(std::string_view type, const FieldKinds& kinds = field_kinds());

// A field of the kind that `kinds` gives for `type` (matched exactly), else a plain Field.
FieldPtr make_field(FieldId id, std::string type, std::string name, Value value = {},
                    const FieldKinds& kinds = field_kinds());

// A field ID from JSON: text or a whole number; TypeError for anything else.
FieldId field_id_from_json(const nlohmann::ordered_json& id);

// Fields in form order with the three lookups that forms and entries share:
// - by ID: exactly, with no conversion (a later field replaces an earlier one of the same ID);
// - by type: the type lower-cased, against each field's type exactly as it holds it;
// - by name: the name trimmed of Unicode white space and lower-cased (full Unicode mapping),
//   against each field's name lower-cased but not trimmed.
// The maps behind the lookups are built together on the first lookup, so that a list that is
// only walked costs nothing more. Not safe for use from several threads until build_lookups()
// has run; from then on the lookups only read.
class FieldIndex {
public:
  FieldIndex();
  explicit FieldIndex(FieldList fields);
  ~FieldIndex();
  FieldIndex(FieldIndex&&) noexcept;
  FieldIndex& operator=(FieldIndex&&) noexcept;

  void reserve(std::size_t count);
  // Appends a field.
  void add(FieldPtr field);
  // Builds the lookup maps now.
  void build_lookups() const;

  const FieldList& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }

  // The field with exactly this ID, or null.
  const FieldPtr* find(const FieldId& field_id) const;
  // The fields of a type or name, in form order; an empty list when there are none. The lists
  // are for reading only.
  const FieldList& by_type(std::string_view field_type) const;
  const FieldList& by_name(std::string_view field_name) const;

private:
  struct Lookups;

  FieldList fields_;
  mutable std::unique_ptr<Lookups> lookups_;
};

} // namespace ravenquill
