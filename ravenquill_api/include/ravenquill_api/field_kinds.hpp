#pragma once
/// @file
/// The kinds of field (check boxes, options, dates, attachments, ...) and the registry that picks a
/// kind by a field's type.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravenquill_api/field.hpp"

namespace ravenquill {

class APIAuthenticator;
class IOStream;

/// Content that takes no input: text blocks, headings, dividers, agreements.
class Readonly : public Field {
public:
  /// Made as a Field is.
  using Field::Field;
  /// Nothing: content holds no value.
  Value value() const override { return {}; }
  /// Sends nothing: content takes no value. The outcome says so.
  RevisionOutcome value(const Value&) override;
};

/// Check boxes.
class Boolean : public Field {
public:
  /// The texts (in lower case) that mean a ticked box.
  static constexpr std::array<std::string_view, 2> TRUE_VALS{"yes", "true"};
  /// Made as a Field is.
  using Field::Field;
  using Field::value;
  /// "true" or "false": a boolean as it is, text by whether its lower case is one of TRUE_VALS.
  std::string api_value() const override;
};

/// Drop-down lists and radio buttons.
class Option : public Field {
public:
  /// Made as a Field is.
  using Field::Field;
  using Field::value;
  ///@{
  /// The choices the form's structure offers (a JSON array), or absent.
  const std::optional<nlohmann::ordered_json>& options() const noexcept { return options_; }
  void options(std::optional<nlohmann::ordered_json> options) { options_ = std::move(options); }
  ///@}
  /// Amends like Field, after refusing (std::invalid_argument "Invalid option: ...", no
  /// request) a value that is not one of a non-empty list of options.
  RevisionOutcome value(const Value& new_value) override;

private:
  std::optional<nlohmann::ordered_json> options_;
};

/// Date fields: the value reads text as a calendar date, parsed once.
class Date : public Field {
public:
  /// Made as a Field is.
  using Field::Field;
  using Field::value;
  /// A calendar date read from the text, or the raw value when it is absent, empty or a date
  /// already. Throws std::invalid_argument for text that is not a date.
  Value value() const override;
  /// Amends like Field with "YYYY-MM-DD" text; the cached date is dropped either way.
  RevisionOutcome value(const Value& new_value) override;

protected:
  /// Drops the date read from the previous value.
  void raw_value_changed() override { cached_date_.reset(); }

private:
  mutable std::optional<std::chrono::year_month_day> cached_date_;
};

/// File attachments.
class Upload : public Field {
public:
  static constexpr std::string_view DOWN_URL = "/api/v1/attachments/{}"; ///< an attachment's data
  static constexpr std::string_view UPL_URL = "/api/v1/attachments";     ///< where files are stored
  static constexpr std::string_view ACCESS_URL = "/attachments/{}";      ///< an attachment's page

  /// What a raw value that is a JSON object says of its attachment: its `filename`,
  /// `attachment_id` and `presigned_url`, each absent where the member is missing or null.
  struct Attachment {
    std::optional<std::string> filename;      ///< `filename`
    std::optional<std::string> upload_id;     ///< `attachment_id`
    std::optional<std::string> presigned_url; ///< `presigned_url`
  };

  /// Made as a Field is; a raw value that is a JSON object gives the attachment's data.
  Upload(FieldId id, std::string type, std::string name, Value value = {});

  /// Nothing: an attachment is read with download().
  Value value() const override { return {}; }
  /// Sends nothing: an attachment is changed with replace(). The outcome says so.
  RevisionOutcome value(const Value&) override;

  /// Stores a file on the service for a field of the form and returns its new upload ID. The
  /// stream is read whole and closed, whether this succeeds or fails.
  static std::string upload(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                            std::string_view form_id, const FieldId& field_id, IOStream& io_stream,
                            std::string_view filename, std::string_view content_type);
  /// Writes the attachment to the stream once it has arrived, then closes it; it may be as large
  /// as Request::MAX_DOWNLOAD_BYTES. APIError "Upload field is empty, nothing to download."
  /// without an upload ID, before any request and with the stream untouched.
  void download(IOStream& io_stream);
  /// Stores the stream's file and revises the field to it (SHA-256 of the file sent along);
  /// the stream is closed when this ends. An accepted revision gives the field the new upload
  /// ID and file name, and drops the old file's URLs; a refused one leaves the field as it was
  /// (the stored file is then not used) and is told in the outcome.
  virtual RevisionOutcome replace(IOStream& io_stream, std::string_view filename,
                                  std::string_view content_type);

  ///@{
  /// The attachment's file name.
  const std::optional<std::string>& filename() const noexcept { return filename_; }
  void filename(std::optional<std::string> name) { filename_ = std::move(name); }
  ///@}
  ///@{
  /// The upload ID, derived from the URL's last segment when there is none (and kept).
  const std::optional<std::string>& upload_id() const;
  void upload_id(std::optional<std::string> id) { upload_id_ = std::move(id); }
  ///@}
  /// The attachment's page, derived from the upload ID when there is none (and kept).
  const std::optional<std::string>& url() const;
  /// Accepts one value only: throws APIError "URL was already set." once one is stored.
  void url(std::optional<std::string> url);
  ///@{
  /// A time-limited address of the file, when the service gave one. Accepts one value only, as
  /// url() does.
  const std::optional<std::string>& presigned_url() const noexcept { return presigned_url_; }
  void presigned_url(std::optional<std::string> url);
  ///@}
  /// The attachment's API address, or absent without an upload ID.
  std::optional<std::string> api_url() const;

protected:
  /// @cond LIBRARY
  /// The fields of an entry's block (see Field).
  Upload(const detail::FieldSlot& slot, Value value);
  /// An upload whose attachment data was read from its JSON value already.
  Upload(const detail::FieldSlot& slot, Value value, Attachment attachment);
  friend struct detail::FieldPlacer;
  /// @endcond

  /// The revision that points the field at a stored file (its SHA-256 in hexadecimal).
  RevisionOutcome revise_field(const std::string& new_upload_id, std::string_view filename,
                               const std::string& file_hash);

private:
  /// Takes the file name, upload ID and presigned URL from a raw value that is a JSON object.
  void read_attachment();

  std::optional<std::string> filename_;
  /// Derived from each other on first read: a cache, safe for the one thread that uses a field.
  mutable std::optional<std::string> upload_id_;
  mutable std::optional<std::string> url_;
  std::optional<std::string> presigned_url_;
};

/// Signatures: an upload whose raw value is the signature's text.
class Signature : public Upload {
public:
  /// Made as an Upload is, its raw value then reduced to the signature's text.
  Signature(FieldId id, std::string type, std::string name, Value value = {});
  /// NotImplementedError "Signatures can't be updated."; the stream is neither read nor closed.
  RevisionOutcome replace(IOStream& io_stream, std::string_view filename,
                          std::string_view content_type) override;

private:
  /// The fields of an entry's block (see Field).
  Signature(const detail::FieldSlot& slot, Value value);
  /// A signature whose JSON value was read already: its `text` member, and its attachment data.
  /// Made this way, the JSON object that the signature would drop is never copied.
  Signature(const detail::FieldSlot& slot, std::optional<std::string> text, Attachment attachment);
  friend struct detail::FieldPlacer;

  /// Replaces a raw value that is a JSON object by its `text` member.
  void keep_text_only();
};

/// Makes a field of one kind from (ID, type, name, value).
using FieldFactory = FieldPtr (*)(FieldId, std::string, std::string, Value);

/// One kind of field: how to make one.
struct FieldKind {
  FieldFactory make; ///< makes a field of this kind
};

/// Field kinds by the type text that picks them.
using FieldKinds = std::map<std::string, FieldKind, std::less<>>;

/// The field-kind registry: each kind under its class name in lower case. Built once, never
/// changed; a type that is not a key here gives a plain Field.
const FieldKinds& field_kinds();

/// The kind that `kinds` gives for `type` (matched exactly), else a plain Field's.
const FieldKind& field_kind(std::string_view type, const FieldKinds& kinds = field_kinds());

/// A field of the kind that `kinds` gives for `type` (matched exactly), else a plain Field.
FieldPtr make_field(FieldId id, std::string type, std::string name, Value value = {},
                    const FieldKinds& kinds = field_kinds());

} // namespace ravenquill
