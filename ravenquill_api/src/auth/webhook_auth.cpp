/*
 * Checks a webhook's authorization header by extracting its token and passing it to jws::verify
 * with the webhook key and the expected claims. The clock is read for each request.
 */
#include "ravenquill_api/webhook_auth.hpp"

#include <openssl/crypto.h>

#include "auth/jws.hpp"
#include "ravenquill_api/errors.hpp"

namespace ravenquill {

WebhookAuthenticator::WebhookAuthenticator(std::string webhook_key, WallClock clock)
    : webhook_key_(std::move(webhook_key)), clock_(std::move(clock)) {}

WebhookAuthenticator::~WebhookAuthenticator() {
  // Unlike a plain memset, this wipe of the key isn't optimized away before the string is freed.
  OPENSSL_cleanse(webhook_key_.data(), webhook_key_.size());
}

nlohmann::ordered_json
WebhookAuthenticator::verify_request(std::string_view authorization_header) const {
  const std::string token = parse_authorization_header(authorization_header);
  // Kept in a local because expected.issuer is only a view of it.
  const std::string expected_issuer = issuer();
  jws::Expectations expected;
  expected.algorithms = algorithms();
  expected.issuer = expected_issuer;
  expected.audience = AUDIENCE;
  expected.leeway = clock_skew();
  expected.now = clock_();
  try {
    return jws::verify(token, webhook_key_, expected);
  } catch (const jws::TokenError& error) {
    // Callers see one error type, with the reason unchanged.
    throw AuthenticationError(error.what());
  }
}

} // namespace ravenquill
