#include "ravenquill_sandbox/sandbox_service.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ravenquill_api/detail/codec.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// Seconds of leeway on the token's time claims, for clocks that differ a little.
constexpr std::int64_t kLeeway = 5;

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::optional<ordered_json> json_segment(std::string_view segment) {
  const auto bytes = codec::base64url_decode(segment);
  if (!bytes)
    return std::nullopt;
  auto value = ordered_json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

std::optional<std::int64_t> time_claim(const ordered_json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_number_integer())
    return std::nullopt;
  return found->get<std::int64_t>();
}

Reply refusal(int status, const std::string& message) {
  return Reply::json({{"message", message}}, status);
}

// RFC 2396 escaping: letters, digits and "-_.!~*'()" stay, every other byte is %XX.
std::string rfc2396(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

} // namespace

const char* SandboxService::DEMO_FORM_ID = "signup";

SandboxService::SandboxService(SandboxAccount account, std::string issuer, int port)
    : account_(std::move(account)), issuer_(std::move(issuer)), server_(std::nullopt, port) {
  server_.route("GET", "/api/v1/forms/{}/fields",
                [this](const RecordedRequest& request, const std::vector<std::string>& values) {
                  return form_fields(request, values[0]);
                });
  server_.route("GET", "/form/{}",
                [this](const RecordedRequest& request, const std::vector<std::string>& values) {
                  return prefilled_form(request, values[0]);
                });
}

void SandboxService::add_form(const std::string& form_id, ordered_json fields) {
  const std::lock_guard lock(mutex_);
  forms_[lower_ascii(form_id)] = std::move(fields);
}

void SandboxService::add_forms(const ordered_json& seed) {
  if (!seed.is_object() || !seed.contains("forms") || !seed["forms"].is_object())
    throw std::invalid_argument("a seed is a JSON object with an object \"forms\"");
  for (const auto& [id, fields] : seed["forms"].items()) {
    if (!fields.is_array())
      throw std::invalid_argument("the fields of form \"" + id + "\" are not a JSON array");
    add_form(id, fields);
  }
}

std::size_t SandboxService::requests_for(const std::string& path) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests())
    count += request.path == path ? 1 : 0;
  return count;
}

const ordered_json* SandboxService::find_form(const std::string& form_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = forms_.find(form_id);
  return found == forms_.end() ? nullptr : &found->second;
}

std::string SandboxService::refuse_token(const RecordedRequest& request) const {
  const auto header = request.header("authorization");
  if (!header || header->size() < 7 || lower_ascii(header->substr(0, 7)) != "bearer ")
    return "A bearer access token is required.";
  const std::string_view token = std::string_view(*header).substr(7);
  const auto first_dot = token.find('.');
  const auto second_dot = token.find('.', first_dot + 1);
  if (first_dot == std::string_view::npos || second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos)
    return "The access token is malformed.";
  const auto head = json_segment(token.substr(0, first_dot));
  const auto claims = json_segment(token.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto signature = codec::base64url_decode(token.substr(second_dot + 1));
  if (!head || !claims || !signature)
    return "The access token is malformed.";
  if (head->value("alg", "") != "HS256")
    return "The access token must be signed with HS256.";
  const auto expected =
      codec::hmac(codec::HashAlgorithm::sha256, account_.api_key, token.substr(0, second_dot));
  if (!codec::constant_time_equal(expected, *signature))
    return "The access token's signature does not verify.";
  const auto audience = claims->find("aud");
  const bool for_api = audience != claims->end() &&
                       ((audience->is_string() && *audience == "api") ||
                        (audience->is_array() &&
                         std::find(audience->begin(), audience->end(), "api") != audience->end()));
  if (claims->value("iss", ordered_json()) != issuer_ || !for_api)
    return "The access token is not for this service.";
  if (claims->value("sub", ordered_json()) != account_.account_id)
    return "The access token names an unknown account.";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto expires = time_claim(*claims, "exp");
  if (!expires)
    return "The access token has no expiry time.";
  if (*expires + kLeeway <= now)
    return "The access token has expired.";
  for (const char* name : {"nbf", "iat"})
    if (const auto at = time_claim(*claims, name); at && *at > now + kLeeway)
      return "The access token is not valid yet.";
  return {};
}

Reply SandboxService::form_fields(const RecordedRequest& request,
                                  const std::string& form_id) const {
  if (const auto why = refuse_token(request); !why.empty())
    return refusal(401, why);
  const auto* form = find_form(form_id);
  if (!form)
    return refusal(404, "Form not found.");
  return Reply::json(*form);
}

Reply SandboxService::prefilled_form(const RecordedRequest& request,
                                     const std::string& form_id) const {
  const auto* form = find_form(form_id);
  if (!form)
    return refusal(404, "Form not found.");
  auto pairs = parse_query(request.raw_query);
  std::string signature, algorithm;
  std::vector<std::pair<std::string, std::string>> signed_pairs;
  for (auto& [name, value] : pairs) {
    if (name == "pf_s") {
      signature = value;
      continue;
    }
    if (name == "pf_h")
      algorithm = value;
    signed_pairs.emplace_back(name, value);
  }
  if (signature.empty())
    return refusal(403, "The pre-filled URL has no signature.");
  if (algorithm != "sha256" && algorithm != "sha384")
    return refusal(403, "The pre-filled URL names no supported hash algorithm.");
  signed_pairs.emplace_back("form_id", form_id);
  std::stable_sort(signed_pairs.begin(), signed_pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string normalized;
  for (const auto& [name, value] : signed_pairs)
    normalized += (normalized.empty() ? "" : "&") + name + "=" + rfc2396(value);
  const auto digest = codec::hmac(algorithm == "sha256" ? codec::HashAlgorithm::sha256
                                                        : codec::HashAlgorithm::sha384,
                                  account_.prefill_key, normalized);
  if (!codec::constant_time_equal(codec::base64url_encode(digest, true), signature))
    return refusal(403, "The pre-filled URL's signature does not match.");

  ordered_json fields = ordered_json::array();
  ordered_json unknown = ordered_json::array();
  const auto locked = [&](const ordered_json& field) {
    const auto marker = "pf_ro" + std::to_string(field.value("index", -1));
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
      return pair.first == marker && pair.second == "1";
    });
  };
  for (const auto& [name, value] : pairs) {
    if (name == "pf_h" || name == "pf_s" || name.starts_with("pf_ro"))
      continue;
    const auto field = std::find_if(form->begin(), form->end(), [&](const ordered_json& f) {
      return f.value("prefill_parameter", ordered_json()) == name;
    });
    if (field == form->end()) {
      unknown.push_back(name);
      continue;
    }
    fields.push_back({{"parameter", name},
                      {"name", field->value("name", "")},
                      {"value", value},
                      {"locked", locked(*field)}});
  }
  return Reply::json(
      {{"form", form_id}, {"hash", algorithm}, {"fields", fields}, {"unknown", unknown}});
}

ordered_json SandboxService::demo_form_fields() {
  const auto field = [](ordered_json id, const char* type, const char* name, int index,
                        const char* parameter) {
    ordered_json description = {
        {"id", std::move(id)}, {"type", type}, {"name", name}, {"index", index}};
    if (parameter)
      description["prefill_parameter"] = parameter;
    return description;
  };
  ordered_json fields = ordered_json::array({
      field(100, "readonly", "Welcome! Please check your details.", 0, nullptr),
      field(101, "text", "First name", 1, "first_name"),
      field(102, "text", "Last name", 2, "last_name"),
      field(103, "email", "Email", 3, "email"),
      field(104, "date", "Date of birth", 4, "birth_date"),
      field(105, "option", "Team", 5, "team"),
      field(106, "boolean", "Newsletter", 6, "newsletter"),
      field(107, "text", "Ville de résidence", 7, "ville"),
      field(108, "email", "Email", 8, "email_confirmation"),
      field("member_no", "number", "Member number", 9, "member_no"),
      field(110, "upload", "Photo", 10, "photo"),
      field(111, "signature", "Signature", 11, "signature"),
      // Names are matched without their letter case, after trimming the column's label but not
      // the field's name: no column reaches this one.
      field(112, "textarea", "  Comments  ", 12, "comments"),
  });
  fields[5]["options"] = {"Red", "Green", "Blue"};
  return fields;
}

} // namespace ravenquill::sandbox
