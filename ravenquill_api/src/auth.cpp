/*
 * Issues the signed tokens that authorize requests to the service. get_authorization_header() asks
 * get_access_token(), which reuses the cached token while enough of its life remains and otherwise
 * has create_token() build, sign and cache a new one. The mutex guards only the cached token;
 * claims and signature are made outside it.
 */
#include "ravenquill_api/auth.hpp"

#include <chrono>
#include <cmath>

#include <openssl/crypto.h>

#include "ravenquill_api/codec.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"

namespace ravenquill {
namespace {

// {"alg":"HS256","typ":"JWT"}, encoded once.
const std::string& encoded_token_header() {
  static const std::string header = codec::base64url_encode(
      nlohmann::ordered_json{{"alg", APIAuthenticator::ALGORITHM}, {"typ", "JWT"}}.dump(), false);
  return header;
}

} // namespace

// Read afresh on each call, so a later configure() affects new tokens, while a cached one keeps
// the issuer it was signed with.
std::string Authenticator::ISSUER() {
  return settings().issuer;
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

// Returns true or throws, never false. "RQA-12" passes; "RQA-" has no digits and "RQA-1x" has a
// letter, so both throw.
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
  // Rounding down keeps iat and nbf from lying ahead of the clock: 1000.9 becomes 1000.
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

  // The signature covers the encoded header, a dot and the encoded claims, so it must be computed
  // before the second dot is added.
  std::string token = encoded_token_header();
  token += '.';
  token += codec::base64url_encode(claims.dump(), false);
  const std::string signature = codec::hmac(codec::HashAlgorithm::sha256, api_key_, token);
  token += '.';
  token += codec::base64url_encode(signature, false);

  AccessToken fresh{expires, std::move(token)};
  const std::lock_guard lock(token_mutex_);
  cached_token_ = fresh;
  return fresh;
}

// A token with exactly MIN_TTL seconds left is still reused. The inner block must release the
// mutex before create_token(), which locks it again.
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
