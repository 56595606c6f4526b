#pragma once
// JSON Web Signatures in compact form with the HMAC algorithms (HS256, HS384, HS512): signing,
// decoding without verification, and verifying a JWT's signature and registered claims.

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravenquill::jws {

// A token that is refused; the message says why.
class TokenError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann's destructor does not throw
struct DecodedToken {
  nlohmann::ordered_json header;
  nlohmann::ordered_json claims;
  std::string_view signing_input; // header "." payload, as in the token
  std::string signature;          // raw bytes
};

// "HS256" and so on; throws TokenError for any other algorithm.
std::string sign(std::string_view algorithm, std::string_view key,
                 const nlohmann::ordered_json& claims);

// Splits and decodes a token without verifying anything. Throws TokenError when it is not three
// base64url segments whose header and payload are JSON objects.
DecodedToken decode(std::string_view token);

struct Expectations {
  std::span<const std::string_view> algorithms; // allowed header algorithms
  std::string_view issuer;
  std::string_view audience;
  double leeway = 0; // seconds, on exp and nbf
  double now = 0;    // seconds since the Unix epoch
};

// Verifies the signature with `key` and the claims iss, sub, aud, iat, nbf and exp (all
// required); returns the claims. Throws TokenError with the reason for refusing.
nlohmann::ordered_json verify(std::string_view token, std::string_view key,
                              const Expectations& expected);

} // namespace ravenquill::jws
