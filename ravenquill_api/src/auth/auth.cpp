/*
 * Reads the parts of incoming Authorization headers and issues signed tokens for outgoing ones. On
 * the way in, parse_authorization_header() extracts the token and parse_account_id() reads the
 * account from its claims. On the way out, get_authorization_header() takes the cached token or
 * has create_token() sign a fresh one through jws::sign. The cached token is the state shared
 * between threads, guarded by a mutex.
 */
#include "ravenquill_api/auth.hpp"

#include <chrono>
#include <cmath>

#include <openssl/crypto.h>

#include "auth/jws.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill {
std::string Authenticator::ISSUER() {
  return settings().issuer;
}

// Expects a scheme and a token separated by the header's only space. With "X abc" the space is at
// index 1 and the token is "abc"; "abc" and "X a b" both throw.
std::string Authenticator::parse_authorization_header(std::string_view header) {
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || header.find(' ', space + 1) != std::string_view::npos)
    throw AuthenticationError("Authorization header format is invalid.");
  // Only the scheme is lower-cased for the comparison; the token is case-sensitive and is returned
  // unchanged.
  if (unicode::to_lower(header.substr(0, space)) != AUTH_HEADER_SCHEME_LC)
    throw AuthenticationError("Authorization header scheme is invalid.");
  return std::string(header.substr(space + 1));
}

// Takes no key, so the result is merely what the token states about itself; verification is a
// separate step.
std::string Authenticator::parse_account_id(std::string_view token) {
  nlohmann::ordered_json claims;
  try {
    // Decoding errors are rethrown as AuthenticationError, so callers need not know the jws error
    // type.
    claims = jws::decode(token).claims;
  } catch (const jws::TokenError& error) {
    throw AuthenticationError(error.what());
  }
  const auto sub = claims.find("sub");
  if (sub == claims.end())
    throw AuthenticationError("Account ID missing from the Authorization header.");
  // A subject that is not text is returned as its JSON text, so the number 12 gives "12".
  return sub->is_string() ? sub->get<std::string>() : sub->dump();
}

nlohmann::ordered_json Authenticator::verify_request(std::string_view) const {
  throw NotImplementedError("Please use a subclass.");
}

double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

APIAuthenticator::APIAuthenticator(std::string account_id, std::string api_key, WallClock clock)
    : account_id_(std::move(account_id)), api_key_(std::move(api_key)), clock_(std::move(clock)) {
  validate_account_id(account_id_);
}

APIAuthenticator::~APIAuthenticator() {
  // The key should not outlive its owner in freed memory.
  OPENSSL_cleanse(api_key_.data(), api_key_.size());
}

// Returning normally means valid, since failure throws. At least one digit must follow the prefix,
// and nothing but digits.
bool APIAuthenticator::validate_account_id(std::string_view account_id) {
  constexpr std::string_view prefix = "RQA-";
  const bool valid =
      account_id.starts_with(prefix) && account_id.size() > prefix.size() &&
      account_id.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
  if (!valid)
    throw AuthenticationError("Invalid Account ID: " + std::string(account_id) + ".");
  return true;
}

std::string APIAuthenticator::create_nonce() {
  return codec::base64url_encode(codec::secure_random_bytes(32), false);
}

AccessToken APIAuthenticator::create_token(bool use_nonce) {
  // Whole seconds, rounded down, so that the token is not dated ahead of the clock that made it.
  const auto now = static_cast<std::int64_t>(std::floor(clock_()));
  const std::int64_t expires = now + TTL;
  nlohmann::ordered_json claims;
  claims["iss"] = ISSUER();
  claims["sub"] = account_id_;
  claims["aud"] = AUDIENCE;
  claims["iat"] = now;
  claims["nbf"] = now;
  claims["exp"] = expires;
  if (use_nonce)
    claims["nonce"] = create_nonce();

  AccessToken fresh{expires, jws::sign(ALGORITHM, api_key_, claims)};
  const std::lock_guard lock(token_mutex_);
  cached_token_ = fresh;
  return fresh;
}

// Compares the remaining life with MIN_TTL, so a token about to expire is replaced early instead
// of lapsing on its way to the service. The lock ends with the block because create_token() takes
// the same mutex.
std::string APIAuthenticator::get_access_token() {
  {
    const std::lock_guard lock(token_mutex_);
    if (cached_token_ && static_cast<double>(cached_token_->expires) - clock_() >= MIN_TTL)
      return cached_token_->value;
  }
  // Signing happens outside the lock; two threads that both find the token stale each make
  // one and the last stored wins, which is harmless.
  return create_token().value;
}

std::string APIAuthenticator::get_single_use_token() {
  return create_token(true).value;
}

std::string APIAuthenticator::get_authorization_header() {
  std::string header(AUTH_HEADER_SCHEME);
  header += ' ';
  header += get_access_token();
  return header;
}

} // namespace ravenquill
