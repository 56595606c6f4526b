#pragma once
/// @file
/// A form's structure as the service reports it: its fields in form order, fetched at most once
/// per process and shared by every Form of the same form ID.

#include <memory>
#include <string>
#include <string_view>

#include "ravenquill_api/auth.hpp"
// The fields it hands out are of the kinds, read through their classes.
#include "ravenquill_api/field_kinds.hpp"

namespace ravenquill {

/// A form of the account, and its fields as the service describes them: fetched once per process
/// for every Form of the same form ID, then shared.
class Form {
public:
  /// Where a form's fields are described; the form ID is one segment of the path.
  static constexpr std::string_view FIELDS_URL = "/api/v1/forms/{}/fields";

  /// Makes no request; the fields are loaded on first use. APIError "An APIAuthenticator object
  /// is required." for a null authenticator.
  Form(std::shared_ptr<APIAuthenticator> api_authenticator, std::string_view form_id);
  ~Form();
  ///@{
  /// Moved with its fields, once loaded.
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;
  ///@}

  /// The form ID, lower-cased.
  const std::string& form_id() const noexcept { return form_id_; }

  /// The fields in form order. The lookups below return lists for reading only.
  const FieldList& fields();
  /// The field with exactly this ID; std::out_of_range when there is none.
  FieldPtr field_by_id(const FieldId& field_id);
  /// The fields whose type is `field_type` lower-cased; empty when none.
  const FieldList& fields_by_type(std::string_view field_type);
  /// The fields whose lower-cased name is `field_name` trimmed and lower-cased; empty when none.
  const FieldList& fields_by_name(std::string_view field_name);

  struct Structure;

private:
  const Structure& structure();

  std::shared_ptr<APIAuthenticator> api_authenticator_;
  std::string form_id_;
  std::shared_ptr<const Structure> structure_;
};

} // namespace ravenquill
