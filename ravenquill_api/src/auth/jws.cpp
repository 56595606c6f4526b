/*
 * Builds and checks compact HMAC tokens: header, payload and signature, each base64url encoded and
 * joined by dots. sign produces one, and decode splits and parses one without looking at whether
 * the signature matches. verify starts from decode, then checks the algorithm, the signature and
 * the claims in that order, and the first check that fails throws TokenError.
 */
#include "auth/jws.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "ravenquill_text/codec.hpp"

namespace ravenquill::jws {
namespace {

// Tokens arrive in HTTP headers; anything this long is not one the service made.
constexpr std::size_t kMaxTokenLength = std::size_t{64} * 1024;
// Claims and headers are flat objects; deep nesting is only ever an attack on the parser.
constexpr int kMaxJsonDepth = 32;

nlohmann::ordered_json parse_object(std::string_view segment, const char* what) {
  const auto bytes = codec::base64url_decode(segment);
  if (!bytes)
    throw TokenError(std::string("The token ") + what + " is not valid base64url");
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(
        *bytes, [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
          // Throwing stops the parse at once; returning false would only discard the value and go
          // on reading.
          if (depth > kMaxJsonDepth)
            throw TokenError("nested too deeply");
          return true;
        });
  } catch (const std::exception&) {
    // The depth refusal above is caught here too, so a segment nested too deeply is reported as
    // not valid JSON.
    throw TokenError(std::string("The token ") + what + " is not valid JSON");
  }
  if (!value.is_object())
    throw TokenError(std::string("The token ") + what + " is not a JSON object");
  return value;
}

// A NumericDate: seconds since the epoch that fit a 64-bit count (so no overflow, infinity or
// NaN reaches the time checks).
void require_numeric_date(const nlohmann::ordered_json& claims, const char* name) {
  // On a const object operator[] can't insert a missing key, so the caller must already know that
  // the claim exists.
  const auto& value = claims[name];
  // An unsigned integer can exceed the signed range: 9223372036854775808 is one more than
  // INT64_MAX and is refused. For floats, 9.2e18 lies just under that limit, about 9.223e18.
  const bool fits = value.is_number_integer()
                        ? !(value.is_number_unsigned() &&
                            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                        : value.is_number_float() && std::isfinite(value.get<double>()) &&
                              std::abs(value.get<double>()) < 9.2e18;
  if (!fits)
    throw TokenError(std::string("The \"") + name + "\" claim must be a number of seconds");
}

// The claim may be one string or an array. In an array one equal entry is enough, entries that
// aren't strings are skipped, and an empty array matches nothing.
bool audience_matches(const nlohmann::ordered_json& aud, std::string_view audience) {
  if (aud.is_string())
    return aud.get_ref<const std::string&>() == audience;
  if (aud.is_array())
    return std::any_of(aud.begin(), aud.end(), [&](const auto& entry) {
      return entry.is_string() && entry.template get_ref<const std::string&>() == audience;
    });
  return false;
}

} // namespace

std::string sign(std::string_view algorithm, std::string_view key,
                 const nlohmann::ordered_json& claims) {
  const auto hash = codec::jws_hmac_hash(algorithm);
  if (!hash)
    throw TokenError("The algorithm \"" + std::string(algorithm) + "\" is not supported");
  std::string token = codec::base64url_encode(
      nlohmann::ordered_json{{"alg", algorithm}, {"typ", "JWT"}}.dump(), false);
  token += '.';
  token += codec::base64url_encode(claims.dump(), false);
  // The signature covers the encoded header, the first dot and the encoded payload, so it is
  // computed before the second dot is appended.
  const std::string signature = codec::hmac(*hash, key, token);
  token += '.';
  token += codec::base64url_encode(signature, false);
  return token;
}

DecodedToken decode(std::string_view token) {
  if (token.size() > kMaxTokenLength)
    throw TokenError("The token is too long");
  const std::size_t first = token.find('.');
  // Without a first dot this is npos too, so the test below refuses a token with no dot or one
  // dot, and also one with three or more.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw TokenError("The token must have three segments");
  DecodedToken decoded;
  decoded.header = parse_object(token.substr(0, first), "header");
  // For "aa.bbb.cc", first is 2 and second is 6, so the payload is the 3 characters from index 3.
  decoded.claims = parse_object(token.substr(first + 1, second - first - 1), "payload");
  // A view into the caller's token, not a copy: it is valid only as long as that text is.
  decoded.signing_input = token.substr(0, second);
  const auto signature = codec::base64url_decode(token.substr(second + 1));
  if (!signature)
    throw TokenError("The token signature is not valid base64url");
  decoded.signature = *signature;
  return decoded;
}

nlohmann::ordered_json verify(std::string_view token, std::string_view key,
                              const Expectations& expected) {
  DecodedToken decoded = decode(token);

  const auto alg = decoded.header.find("alg");
  if (alg == decoded.header.end() || !alg->is_string())
    throw TokenError("The token header names no algorithm");
  const std::string& algorithm = alg->get_ref<const std::string&>();
  const auto hash = codec::jws_hmac_hash(algorithm);
  // The token's own header names the algorithm, so it must be on the caller's list before the key
  // is used with it.
  if (!hash || std::find(expected.algorithms.begin(), expected.algorithms.end(), algorithm) ==
                   expected.algorithms.end())
    throw TokenError("The algorithm \"" + algorithm + "\" is not allowed");
  const std::string computed = codec::hmac(*hash, key, decoded.signing_input);
  // The comparison time must not reveal how many leading bytes of a guessed signature were right.
  if (!codec::constant_time_equal(computed, decoded.signature))
    throw TokenError("Signature verification failed");

  // Only a token proven to come from the key holder has its claims read.
  const nlohmann::ordered_json& claims = decoded.claims;
  // Presence is settled first because the lookups below need each of these claims to exist.
  for (const char* name : {"iss", "sub", "aud", "iat", "nbf", "exp"})
    if (!claims.contains(name))
      throw TokenError(std::string("The token is missing the \"") + name + "\" claim");
  for (const char* name : {"iat", "nbf", "exp"})
    require_numeric_date(claims, name);
  // With exp 1000 and leeway 10, a time of 1009 still passes and 1010 is expired.
  if (expected.now >= claims["exp"].get<double>() + expected.leeway)
    throw TokenError("The token has expired");
  // With nbf 1000 and leeway 10, a time of 990 is accepted and 989 is too early.
  if (expected.now + expected.leeway < claims["nbf"].get<double>())
    throw TokenError("The token is not yet valid");
  if (!audience_matches(claims["aud"], expected.audience))
    throw TokenError("The token is meant for another audience");
  if (!claims["iss"].is_string() || claims["iss"].get_ref<const std::string&>() != expected.issuer)
    throw TokenError("The token has another issuer");
  // A member isn't moved implicitly on return, so without std::move the claims would be copied.
  return std::move(decoded.claims);
}

} // namespace ravenquill::jws
