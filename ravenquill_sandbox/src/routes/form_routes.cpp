// The form routes: a form's field descriptions; pre-filled form URLs checked against their
// signatures, answered as JSON or, for a browser, as the form's page; and that page submitted.

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "documents/form_page.hpp"
#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"
#include "routes/routes.hpp"
#include "routes/value_checks.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// RFC 2396 escaping: letters, digits and "-_.!~*'()" stay, every other byte is %XX. Written
// again here on purpose: the sandbox checks the library's signatures from the wire format.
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

Reply form_fields(const SandboxContext& context, const std::string& form_id) {
  const auto form = context.state.form(form_id);
  if (!form)
    return refusal(404, "Form not found.");
  return Reply::json(*form);
}

// A pre-filled form URL's query, checked against its signature.
struct PrefilledQuery {
  Pairs pairs;           // as sent, in order
  std::string algorithm; // "sha256" or "sha384"
};

// Why a request is refused: its status and message.
struct Refused {
  int status;
  std::string message;
};

// The query when its signature is the one the pre-fill key makes, else the refusal (403).
std::variant<PrefilledQuery, Refused> check_signature(const SandboxContext& context,
                                                      const std::string& form_id,
                                                      const std::string& raw_query) {
  PrefilledQuery query{parse_query(raw_query), {}};
  std::string signature;
  std::vector<std::pair<std::string, std::string>> signed_pairs;
  for (const auto& [name, value] : query.pairs) {
    if (name == "pf_s") {
      signature = value;
      continue;
    }
    if (name == "pf_h")
      query.algorithm = value;
    signed_pairs.emplace_back(name, value);
  }
  if (signature.empty())
    return Refused{403, "The pre-filled URL has no signature."};
  if (query.algorithm != "sha256" && query.algorithm != "sha384")
    return Refused{403, "The pre-filled URL names no supported hash algorithm."};
  signed_pairs.emplace_back("form_id", form_id);
  std::stable_sort(signed_pairs.begin(), signed_pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string normalized;
  for (const auto& [name, value] : signed_pairs)
    normalized += (normalized.empty() ? "" : "&") + name + "=" + rfc2396(value);
  const auto digest = codec::hmac(query.algorithm == "sha256" ? codec::HashAlgorithm::sha256
                                                              : codec::HashAlgorithm::sha384,
                                  context.account.prefill_key, normalized);
  if (!codec::constant_time_equal(codec::base64url_encode(digest, true), signature))
    return Refused{403, "The pre-filled URL's signature does not match."};
  return query;
}

bool is_locked(const PrefilledQuery& query, const ordered_json& field) {
  const auto marker = "pf_ro" + std::to_string(field.value("index", -1));
  return std::any_of(query.pairs.begin(), query.pairs.end(),
                     [&](const auto& pair) { return pair.first == marker && pair.second == "1"; });
}

const ordered_json* field_of_parameter(const ordered_json& form, const std::string& parameter) {
  const auto found = std::find_if(form.begin(), form.end(), [&](const ordered_json& field) {
    return field.is_object() && field.value("prefill_parameter", ordered_json()) == parameter;
  });
  return found == form.end() ? nullptr : &*found;
}

// The value the URL gives a parameter, if it gives one.
std::optional<std::string> query_value(const PrefilledQuery& query, const std::string& name) {
  for (const auto& [key, value] : query.pairs)
    if (key == name)
      return value;
  return std::nullopt;
}

bool wants_html(const RecordedRequest& request) {
  const auto accept = request.header("accept");
  return accept && accept->find("text/html") != std::string::npos;
}

// A refusal in the form the client asked for: a page for a browser, JSON otherwise.
Reply refuse(const RecordedRequest& request, int status, const std::string& message) {
  if (!wants_html(request))
    return refusal(status, message);
  return html_page("Not accepted", "<h1>Not accepted</h1><p>" + escape_html(message) + "</p>",
                   status);
}

// The form a pre-filled URL opens, with the URL's values in its fields.
Reply form_page(const SandboxContext& context, const RecordedRequest& request,
                const std::string& form_id, const ordered_json& form, const PrefilledQuery& query) {
  return prefilled_form_page(
      form_id, context.state.form_settings(form_id).name, form, request.raw_query,
      [&](const ordered_json& field) {
        const auto parameter = field.value("prefill_parameter", "");
        return PrefilledValue{query_value(query, parameter), is_locked(query, field)};
      });
}

// A form and the pre-filled URL's query that opens it, checked.
struct CheckedForm {
  std::shared_ptr<const ordered_json> form;
  PrefilledQuery query;
};

// The form with the URL's checked query, or the refusal: 404 for an unknown form, 403 for a
// signature that does not match.
std::variant<CheckedForm, Reply> checked_form(const SandboxContext& context,
                                              const RecordedRequest& request,
                                              const std::string& form_id) {
  auto form = context.state.form(form_id);
  if (!form)
    return refuse(request, 404, "Form not found.");
  auto checked = check_signature(context, form_id, request.raw_query);
  if (const auto* refused = std::get_if<Refused>(&checked))
    return refuse(request, refused->status, refused->message);
  return CheckedForm{std::move(form), std::move(std::get<PrefilledQuery>(checked))};
}

Reply prefilled_form(const SandboxContext& context, const RecordedRequest& request,
                     const std::string& form_id) {
  auto checked = checked_form(context, request, form_id);
  if (auto* refused = std::get_if<Reply>(&checked))
    return std::move(*refused);
  const auto& opened = std::get<CheckedForm>(checked);
  const auto& form = opened.form;
  const auto& query = opened.query;
  if (wants_html(request))
    return form_page(context, request, form_id, *form, query);

  ordered_json fields = ordered_json::array();
  ordered_json unknown = ordered_json::array();
  for (const auto& [name, value] : query.pairs) {
    if (name == "pf_h" || name == "pf_s" || name.starts_with("pf_ro"))
      continue;
    const auto* field = field_of_parameter(*form, name);
    if (field == nullptr) {
      unknown.push_back(name);
      continue;
    }
    fields.push_back({{"parameter", name},
                      {"name", field->value("name", "")},
                      {"value", value},
                      {"locked", is_locked(query, *field)}});
  }
  return Reply::json(
      {{"form", form_id}, {"hash", query.algorithm}, {"fields", fields}, {"unknown", unknown}});
}

// A pre-filled form submitted: the URL's signature checked, locked values kept as signed, the
// entry stored and its webhook sent (after the form's validation webhook, when it has one).
Reply submit_prefilled_form(const SandboxContext& context, const RecordedRequest& request,
                            const std::string& form_id) {
  auto checked = checked_form(context, request, form_id);
  if (auto* refused = std::get_if<Reply>(&checked))
    return std::move(*refused);
  const auto& opened = std::get<CheckedForm>(checked);
  const auto& form = opened.form;
  const auto& query = opened.query;

  // The values: the URL's, then what was posted over them.
  Pairs posted = request.parts.empty() ? parse_query(request.body) : Pairs{};
  for (const auto& part : request.parts)
    posted.emplace_back(part.name, part.content);
  StoredEntry entry;
  entry.form_id = unicode::to_lower_ascii(form_id);
  const auto set = [&](const std::string& parameter, const std::string& value,
                       bool from_post) -> std::optional<Reply> {
    const auto* field = field_of_parameter(*form, parameter);
    if (field == nullptr)
      return from_post ? std::optional(refuse(request, 400,
                                              "No field of the form takes '" + parameter + "'."))
                       : std::nullopt;
    if (from_post && is_locked(query, *field) && query_value(query, parameter) != value)
      return refuse(request, 400,
                    "The field '" + field->value("name", parameter) +
                        "' is locked by the pre-filled URL; its value cannot be changed.");
    entry.values[id_text((*field)["id"])] = value;
    return std::nullopt;
  };
  for (const auto& [name, value] : query.pairs)
    if (name != "pf_h" && name != "pf_s" && !name.starts_with("pf_ro"))
      (void)set(name, value, false);
  for (const auto& [name, value] : posted)
    if (auto refused = set(name, value, true))
      return *refused;
  // The values the entry would hold, checked by the same rules as a submission through the API,
  // refused with the same status and message; nothing is stored and no webhook is sent.
  for (const auto& field : *form)
    if (field.is_object() && field.contains("id"))
      if (const auto value = entry.values.find(id_text(field["id"])); value != entry.values.end())
        if (const auto why = refuse_value(field, value->get<std::string>()))
          return refuse(request, 400, *why);
  entry.submitted = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  entry.system_tags = {"form"};

  if (context.state.form_settings(form_id).validate && context.webhooks.has_target()) {
    // The receiver sees the number before the entry is stored: it is taken now.
    entry.reference_number = context.state.new_reference_number();
    const auto answer =
        context.webhooks.send_now(entry.reference_number, message_of(context, entry, true));
    if (answer.status < 200 || answer.status >= 300)
      return refuse(request, 400,
                    "The form's validation webhook did not accept the entry: " +
                        (answer.status != 0 ? std::to_string(answer.status) + " " + answer.body
                                            : answer.error));
  }
  const std::string reference = add_new_entry(context, std::move(entry));
  if (!wants_html(request))
    return Reply::json({{"reference_number", reference}});
  return html_page("Thank you",
                   "<h1>Thank you</h1><p>Your entry was received: reference number <b>" +
                       escape_html(reference) + "</b>.</p>");
}

} // namespace

namespace {

// A form page's fields, typed by a person: a few MiB is far more than any form posts.
constexpr std::size_t kMostFormBody = std::size_t{4} << 20;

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
               },
               {.check_headers = {}, .cost = RouteOptions::Cost::memory, .body_limit = {}});
  // Its link's signature is in the request line: a submission whose link does not verify is
  // refused before a byte of its body is read, so that no one without a signed link makes the
  // sandbox take in a body. It may wait on the form's validation webhook: in the pool of
  // handlers that wait on another server, never on a thread that reads requests.
  server.route("POST", "/form/{}",
               [context](const RecordedRequest& request, const std::vector<std::string>& values) {
                 return submit_prefilled_form(context, request, values[0]);
               },
               {.check_headers = [context](const RecordedRequest& head) -> std::optional<Reply> {
                  constexpr std::string_view kPrefix = "/form/";
                  const std::string form_id = head.path.substr(kPrefix.size());
                  auto checked = checked_form(context, head, form_id);
                  if (auto* refused = std::get_if<Reply>(&checked))
                    return std::move(*refused);
                  return std::nullopt;
                },
                .cost = RouteOptions::Cost::peer,
                .body_limit = kMostFormBody});
}

} // namespace ravenquill::sandbox
