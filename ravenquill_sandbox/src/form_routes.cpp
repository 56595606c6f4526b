// The form routes: a form's field descriptions, and pre-filled form URLs checked against their
// signatures.

#include <algorithm>

#include "ravenquill_api/detail/codec.hpp"
#include "routes.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// RFC 2396 escaping: letters, digits and "-_.!~*'()" stay, every other byte is %XX.
std::string rfc2396(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since a negative char would index outside kHex. The byte 0xE9
  // gives 14 and 9, written "%E9"; the digits' case matters because the result is signed text.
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

Reply form_fields(const SandboxContext& context, const std::string& form_id) {
  const auto form = context.state.form(form_id);
  if (!form)
    return refusal(404, "Form not found.");
  return Reply::json(*form);
}

// Rebuilds the text that was signed from the query and the path, checks its HMAC, and only then
// matches the parameters to the form's fields.
Reply prefilled_form(const SandboxContext& context, const RecordedRequest& request,
                     const std::string& form_id) {
  const auto form = context.state.form(form_id);
  if (!form)
    return refusal(404, "Form not found.");
  auto pairs = parse_query(request.raw_query);
  std::string signature, algorithm;
  std::vector<std::pair<std::string, std::string>> signed_pairs;
  for (auto& [name, value] : pairs) {
    // The signature cannot cover itself, so it is left out of the signed text.
    if (name == "pf_s") {
      signature = value;
      continue;
    }
    if (name == "pf_h")
      algorithm = value;
    // The hash name and the lock markers are signed too, so changing either breaks the signature.
    // The pairs are copied, not moved, because they are read again below.
    signed_pairs.emplace_back(name, value);
  }
  if (signature.empty())
    return refusal(403, "The pre-filled URL has no signature.");
  if (algorithm != "sha256" && algorithm != "sha384")
    return refusal(403, "The pre-filled URL names no supported hash algorithm.");
  // The form ID comes from the path but is signed with the rest, so a link made for one form does
  // not verify on another.
  signed_pairs.emplace_back("form_id", form_id);
  // The sort is stable because order counts in the signed text: pairs that share a name keep their
  // order from the URL.
  std::stable_sort(signed_pairs.begin(), signed_pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only values are escaped. The pairs pf_h=sha256 and name="Ann Lee" on form 42 become
  // "form_id=42&name=Ann%20Lee&pf_h=sha256".
  std::string normalized;
  for (const auto& [name, value] : signed_pairs)
    normalized += (normalized.empty() ? "" : "&") + name + "=" + rfc2396(value);
  // The check above left only two names, so anything but sha256 is sha384 here.
  const auto digest = codec::hmac(algorithm == "sha256" ? codec::HashAlgorithm::sha256
                                                        : codec::HashAlgorithm::sha384,
                                  context.account.prefill_key, normalized);
  // Compared in constant time, so that the time taken does not tell how much of a wrong signature
  // matched.
  if (!codec::constant_time_equal(codec::base64url_encode(digest, true), signature))
    return refusal(403, "The pre-filled URL's signature does not match.");

  ordered_json fields = ordered_json::array();
  ordered_json unknown = ordered_json::array();
  // A field is locked by its index, not its parameter: index 3 needs the pair pf_ro3=1. Any other
  // value leaves it unlocked, and whole names are compared, so pf_ro1 does not lock index 12.
  const auto locked = [&](const ordered_json& field) {
    const auto marker = "pf_ro" + std::to_string(field.value("index", -1));
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
      return pair.first == marker && pair.second == "1";
    });
  };
  // Walks the pairs in the URL's order, not the sorted one; a repeated parameter is listed each
  // time it occurs.
  for (const auto& pair : pairs) {
    const std::string& name = pair.first;
    const std::string& value = pair.second;
    if (name == "pf_h" || name == "pf_s" || name.starts_with("pf_ro"))
      continue;
    // (Not a structured binding: C++20 does not let a lambda capture one.)
    const auto field = std::find_if(form->begin(), form->end(), [&](const ordered_json& f) {
      // A field without a prefill_parameter yields null, which equals no name. The first field
      // that matches is taken.
      return f.value("prefill_parameter", ordered_json()) == name;
    });
    // A parameter that no field takes is reported, not refused, since the signature already holds.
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

} // namespace

void add_form_routes(LoopbackServer& server, const SandboxContext& context) {
  route_with_token(server, context, "GET", "/api/v1/forms/{}/fields",
                   [](const SandboxContext& c, const RecordedRequest&, const auto& values) {
                     return form_fields(c, values[0]);
                   });
  // A pre-filled form's page takes no token: its signature is its proof.
  server.route("GET", "/form/{}",
               [context](const RecordedRequest& request, const std::vector<std::string>& values) {
                 return prefilled_form(context, request, values[0]);
               });
}

} // namespace ravenquill::sandbox
