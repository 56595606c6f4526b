#include <algorithm>
#include <chrono>

#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"
#include "routes/routes.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// Seconds of leeway on the token's time claims, for clocks that differ a little.
constexpr double kLeeway = 5;

std::optional<ordered_json> json_segment(std::string_view segment) {
  const auto bytes = codec::base64url_decode(segment);
  if (!bytes)
    return std::nullopt;
  auto value = ordered_json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

// A time claim in seconds since 1970: any JSON number, fractions included, as a token's dates
// are defined. Read as a double, which holds every second of the years a token may name exactly
// and orders the rest rightly, however large or small.
std::optional<double> time_claim(const ordered_json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_number())
    return std::nullopt;
  return found->get<double>();
}

// Whether the header names HS256, the one algorithm the service signs with; any other value,
// of any JSON type, is not it.
bool signed_with_hs256(const ordered_json& head) {
  const auto algorithm = head.find("alg");
  return algorithm != head.end() && algorithm->is_string() && *algorithm == "HS256";
}

} // namespace

Reply refusal(int status, const std::string& message) {
  return Reply::json({{"message", message}}, status);
}

std::string refuse_token(const RecordedRequest& request, const SandboxContext& context) {
  const auto header = request.header("authorization");
  if (!header || header->size() < 7 || unicode::to_lower_ascii(header->substr(0, 7)) != "bearer ")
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
  if (!signed_with_hs256(*head))
    return "The access token must be signed with HS256.";
  const auto expected = codec::hmac(codec::HashAlgorithm::sha256, context.account.api_key,
                                    token.substr(0, second_dot));
  if (!codec::constant_time_equal(expected, *signature))
    return "The access token's signature does not verify.";
  const auto audience = claims->find("aud");
  const bool for_api = audience != claims->end() &&
                       ((audience->is_string() && *audience == "api") ||
                        (audience->is_array() &&
                         std::find(audience->begin(), audience->end(), "api") != audience->end()));
  if (claims->value("iss", ordered_json()) != context.issuer || !for_api)
    return "The access token is not for this service.";
  if (claims->value("sub", ordered_json()) != context.account.account_id)
    return "The access token names an unknown account.";
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto expires = time_claim(*claims, "exp");
  if (!expires)
    return "The access token has no expiry time.";
  if (*expires <= now - kLeeway)
    return "The access token has expired.";
  for (const char* name : {"nbf", "iat"}) {
    // A time that is not a number is no time: the token is refused, not read as without one.
    if (const auto found = claims->find(name); found != claims->end() && !found->is_number())
      return std::string("The access token's ") + name + " is not a time.";
    if (const auto at = time_claim(*claims, name); at && *at > now + kLeeway)
      return "The access token is not valid yet.";
  }
  return {};
}

void route_with_token(LoopbackServer& server, const SandboxContext& context, const char* method,
                      const char* path_template, ContextHandler handler, RouteOptions::Cost cost) {
  RouteOptions options;
  // From the headers alone, so that a request without a valid token never has its body read.
  options.check_headers = [context](const RecordedRequest& head) -> std::optional<Reply> {
    if (const auto why = refuse_token(head, context); !why.empty())
      return refusal(401, why);
    return std::nullopt;
  };
  options.cost = cost;
  server.route(
      method, path_template,
      [context, handler = std::move(handler)](const RecordedRequest& request,
                                              const std::vector<std::string>& values) {
        return handler(context, request, values);
      },
      std::move(options));
}

} // namespace ravenquill::sandbox
