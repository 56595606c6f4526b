#pragma once
/// @file
/// A signed pre-filled form URL: a form opened with some fields filled in and possibly locked,
/// signed with the account's pre-fill key so the values and locks cannot be changed.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/field.hpp"
#include "ravenquill_api/form.hpp"

namespace ravenquill {

/// A signed pre-filled form URL: a form, the values given to its fields (some of them locked
/// read-only), and an HMAC of them with the account's pre-fill key, which the service checks.
class PreFilledForm {
public:
  /// The URL: the form ID (one path segment), the query, then its signature.
  static constexpr std::string_view PF_URL = "/form/{}?{}&pf_s={}";
  /// The marker that locks a field read-only; "{}" is the field's index.
  static constexpr std::string_view READONLY_PARAM = "pf_ro{}";
  /// Characters the signed text leaves unescaped besides letters, digits, "-", "_" and ".".
  static constexpr std::string_view OTHER_RFC2396_CHARS = "!~*'()";
  /// The accepted hash algorithms; the first is the default.
  static constexpr std::array<std::string_view, 2> HASH_ALGOS{"sha256", "sha384"};
  /// Kinds never offered for pre-filling (their registry keys).
  static constexpr std::array<std::string_view, 3> NON_EDITABLE_TYPES{"readonly", "signature",
                                                                      "upload"};

  /// Query parameters (name, value), in the order they are sent.
  using Parameters = std::vector<std::pair<std::string, std::string>>;

  /// Makes no request. `prefill_key` is used as bytes (text as its UTF-8 bytes). Throws
  /// std::invalid_argument "Unsupported hashing algorithm: ..." unless `hash_algo` is exactly one
  /// of HASH_ALGOS; APIError "An APIAuthenticator object is required." for a null authenticator.
  PreFilledForm(std::shared_ptr<APIAuthenticator> api_authenticator, std::string_view form_id,
                std::string prefill_key, std::string_view hash_algo = HASH_ALGOS[0]);
  ~PreFilledForm();
  PreFilledForm(const PreFilledForm&) = delete;
  PreFilledForm& operator=(const PreFilledForm&) = delete;

  /// The form's fields of that name that can be pre-filled (an editable kind with a pre-fill
  /// parameter), in form order.
  FieldList fields_by_name(std::string_view field_name);
  /// std::out_of_range for an unknown ID; std::invalid_argument for a non-editable kind.
  FieldPtr field_by_id(const FieldId& field_id);
  /// std::invalid_argument for "readonly", "upload" or "signature" in any letter case.
  FieldList fields_by_type(std::string_view field_type);

  /// Stores `value` in the field (unless absent) and records the field's api_value under its
  /// pre-fill parameter, with a read-only marker when `readonly`. std::invalid_argument for a
  /// field without a pre-fill parameter, or without an index when `readonly`.
  void pre_fill(Field& field, const Value& value = {}, bool readonly = false);

  /// The signature: HMAC under the pre-fill key (SHA-256 or SHA-384, as chosen) of the
  /// normalised parameters plus "form_id", in base64url with its "=" padding kept.
  std::string build_signature() const;
  /// The pre-filled form URL: the form's page, the parameters form-encoded in the order they
  /// were first set, and "&pf_s=" with the signature last. Reflects every pre_fill made so far.
  std::string get_url() const;

  /// The form ID, lower-cased (its form structure's).
  const std::string& form_id() const noexcept { return form_.form_id(); }
  /// The parameters in insertion order, the first always "pf_h".
  const Parameters& parameters() const noexcept { return parameters_; }

private:
  void set_parameter(const std::string& name, std::string value);

  std::string prefill_key_;
  std::string hash_algo_;
  Parameters parameters_;
  Form form_;
};

/// True for fields of a kind that is never pre-filled (Readonly, Upload, Signature).
bool is_non_editable(const Field& field);
/// True for the fields a pre-filled form offers: of an editable kind, with a pre-fill parameter.
bool can_be_pre_filled(const Field& field);

} // namespace ravenquill
