#include "ravenquill_api/prefilled_form.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/crypto.h>

#include "auth/authorized.hpp"
#include "forms/normalized_parameters.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill {

// The class's constant names what the signature's escaping keeps; codec is where it is done.
static_assert(PreFilledForm::OTHER_RFC2396_CHARS == codec::RFC2396_OTHER_MARKS);
namespace {

// Fields of a form structure are shared by every pre-filled form of that form in the process:
// storing a value and reading back its api_value happen under this one lock, so another
// thread's pre-fill of the same field cannot step in between.
std::mutex& pre_fill_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The read-only marker of a field, or nothing for a field without an index (which no marker
// can name: "pf_ro0" would lock another field).
std::optional<std::string> readonly_marker(const Field& field) {
  if (!field.index())
    return std::nullopt;
  std::string name(
      PreFilledForm::READONLY_PARAM.substr(0, PreFilledForm::READONLY_PARAM.find('{')));
  name += std::to_string(*field.index());
  return name;
}

// Refuses a missing authenticator before the form is made, wiping the key already taken.
std::shared_ptr<APIAuthenticator> checked(std::shared_ptr<APIAuthenticator> api_authenticator,
                                          std::string& prefill_key) {
  if (!api_authenticator)
    OPENSSL_cleanse(prefill_key.data(), prefill_key.size());
  (void)detail::given_authenticator(api_authenticator);
  return api_authenticator;
}

std::string cannot_be_pre_filled(std::string_view field_type) {
  return "'" + std::string(field_type) + "' fields can't be pre-filled.";
}

std::string has_no_parameter(const Field& field) {
  return "The field '" + field.name() + "' has no pre-fill parameter and can't be pre-filled.";
}

} // namespace

bool is_non_editable(const Field& field) {
  return dynamic_cast<const Readonly*>(&field) != nullptr ||
         dynamic_cast<const Upload*>(&field) != nullptr;
}

bool can_be_pre_filled(const Field& field) {
  return !is_non_editable(field) && field.prefill_parameter().has_value();
}

PreFilledForm::PreFilledForm(std::shared_ptr<APIAuthenticator> api_authenticator,
                             std::string_view form_id, std::string prefill_key,
                             std::string_view hash_algo)
    : prefill_key_(std::move(prefill_key)), hash_algo_(hash_algo),
      form_(checked(std::move(api_authenticator), prefill_key_), form_id) {
  if (std::find(HASH_ALGOS.begin(), HASH_ALGOS.end(), hash_algo) == HASH_ALGOS.end()) {
    OPENSSL_cleanse(prefill_key_.data(), prefill_key_.size());
    throw std::invalid_argument("Unsupported hashing algorithm: " + std::string(hash_algo));
  }
  parameters_.emplace_back("pf_h", hash_algo_);
}

PreFilledForm::~PreFilledForm() {
  OPENSSL_cleanse(prefill_key_.data(), prefill_key_.size());
}

FieldList PreFilledForm::fields_by_name(std::string_view field_name) {
  FieldList editable;
  for (const auto& field : form_.fields_by_name(field_name))
    if (can_be_pre_filled(*field))
      editable.push_back(field);
  return editable;
}

FieldPtr PreFilledForm::field_by_id(const FieldId& field_id) {
  FieldPtr field = form_.field_by_id(field_id);
  if (is_non_editable(*field))
    throw std::invalid_argument(cannot_be_pre_filled(field->type()));
  if (!field->prefill_parameter())
    throw std::invalid_argument(has_no_parameter(*field));
  return field;
}

FieldList PreFilledForm::fields_by_type(std::string_view field_type) {
  const std::string lower = unicode::to_lower(field_type);
  if (std::find(NON_EDITABLE_TYPES.begin(), NON_EDITABLE_TYPES.end(), lower) !=
      NON_EDITABLE_TYPES.end())
    throw std::invalid_argument(cannot_be_pre_filled(field_type));
  FieldList editable;
  for (const auto& field : form_.fields_by_type(field_type))
    if (can_be_pre_filled(*field))
      editable.push_back(field);
  return editable;
}

void PreFilledForm::set_parameter(const std::string& name, std::string value) {
  const auto found = std::find_if(parameters_.begin(), parameters_.end(),
                                  [&](const auto& entry) { return entry.first == name; });
  if (found != parameters_.end())
    found->second = std::move(value); // keeps its place
  else
    parameters_.emplace_back(name, std::move(value));
}

void PreFilledForm::pre_fill(Field& field, const Value& value, bool readonly) {
  // A value under an empty parameter name would be signed, then dropped by the service.
  if (!field.prefill_parameter())
    throw std::invalid_argument(has_no_parameter(field));
  const auto marker = readonly_marker(field);
  if (readonly && !marker)
    throw std::invalid_argument("The field '" + field.name() +
                                "' has no index and can't be made read-only.");
  std::string api_value;
  {
    const std::lock_guard lock(pre_fill_mutex());
    if (!is_absent(value))
      field.set_value(value);
    api_value = field.api_value();
  }
  set_parameter(*field.prefill_parameter(), std::move(api_value));
  if (readonly) {
    set_parameter(*marker, "1");
  } else if (marker) {
    std::erase_if(parameters_, [&](const auto& entry) { return entry.first == *marker; });
  }
}

std::string detail::normalized_parameters(const PreFilledForm::Parameters& parameters,
                                          const PreFilledForm::Parameters& extra) {
  std::vector<const std::pair<std::string, std::string>*> pairs;
  pairs.reserve(parameters.size() + extra.size());
  for (const auto& entry : parameters)
    pairs.push_back(&entry);
  for (const auto& entry : extra)
    pairs.push_back(&entry);
  // Byte order of UTF-8 names is code point order. Stable, so equal names keep their order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text;
  text.reserve(256);
  for (const auto* pair : pairs) {
    if (!text.empty())
      text += '&';
    text += pair->first;
    text += '=';
    codec::append_rfc2396_encoded(text, pair->second);
  }
  return text;
}

std::string PreFilledForm::build_signature() const {
  const std::string normalized =
      detail::normalized_parameters(parameters_, {{"form_id", form_id()}});
  const auto algorithm =
      hash_algo_ == "sha384" ? codec::HashAlgorithm::sha384 : codec::HashAlgorithm::sha256;
  return codec::base64url_encode(codec::hmac(algorithm, prefill_key_, normalized), true);
}

std::string PreFilledForm::get_url() const {
  std::string query;
  query.reserve(256);
  for (const auto& [name, value] : parameters_) {
    if (!query.empty())
      query += '&';
    codec::append_form_encoded(query, name);
    query += '=';
    codec::append_form_encoded(query, value);
  }
  return service_url(PF_URL, {detail::url_segment(form_id(), "form ID"), query, build_signature()});
}

} // namespace ravenquill
