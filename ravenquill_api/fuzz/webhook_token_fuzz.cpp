// Callback Authorization headers, checked as the webhook authenticator checks them.
//
// Input: either a header as received, or (when it starts with "{") a token's header and claims
// as two lines of JSON, which are signed here with the key so that the checks after the
// signature (algorithm, issuer, audience, time claims) are reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_auth.hpp"
#include "ravenquill_text/codec.hpp"

namespace {

constexpr std::string_view KEY = "fuzz-webhook-key";

std::string signed_header(std::string_view input) {
  using namespace ravenquill::codec;
  const auto newline = input.find('\n');
  const std::string_view header = input.substr(0, newline);
  const std::string_view claims =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const std::string signing_input =
      base64url_encode(header, false) + "." + base64url_encode(claims, false);
  return "Bearer " + signing_input + "." +
         base64url_encode(hmac(HashAlgorithm::sha256, KEY, signing_input), false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fixed clock: 2026-01-01T00:00:00Z.
  static const ravenquill::WebhookAuthenticator authenticator(std::string(KEY),
                                                              [] { return 1767225600.0; });
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    authenticator.verify_request(input.starts_with('{') ? signed_header(input) : input);
  } catch (const ravenquill::AuthenticationError&) {
  }
  return 0;
}
