#pragma once
/// @file
/// Outgoing API access tokens (short-lived JSON Web Tokens signed with the API key) and the base
/// that both authenticators share.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravenquill_api/request.hpp"

namespace ravenquill {

/// What both authenticators share: the token rules of the service, and the reading of an
/// incoming Authorization header.
class Authenticator {
public:
  /// The signing algorithms a token may name.
  static constexpr std::array<std::string_view, 3> ALGORITHMS{"HS256", "HS384", "HS512"};
  static constexpr int CLOCK_SKEW = 5; ///< seconds of leeway on incoming time claims
  /// The scheme word of the Authorization header.
  static constexpr std::string_view AUTH_HEADER_SCHEME = "Bearer";
  /// The scheme word in lower case, for comparing schemes in any letter case.
  static constexpr std::string_view AUTH_HEADER_SCHEME_LC = "bearer";

  /// The issuer of every token in both directions: the service issuer setting. A class constant
  /// that follows the settings, hence a function with a constant's name.
  static std::string ISSUER(); // NOLINT(readability-identifier-naming)

  virtual ~Authenticator() = default;

  /// The bearer token of an Authorization header: exactly two pieces split at single spaces,
  /// the first "Bearer" in any letter case. Throws AuthenticationError.
  static std::string parse_authorization_header(std::string_view header);
  /// The account ID (`sub` claim) that a token claims, read WITHOUT verifying anything; it
  /// stays unproven until verify_request has passed. A `sub` that is not text is given as its
  /// JSON text. Throws AuthenticationError.
  static std::string parse_account_id(std::string_view token);

  /// Verifies the Authorization header of an incoming request and returns its claims. Only
  /// authenticators for incoming requests offer it; the base raises NotImplementedError.
  virtual nlohmann::ordered_json verify_request(std::string_view authorization_header) const;
};

/// A token and the Unix time (whole seconds) at which it expires.
struct AccessToken {
  std::int64_t expires = 0; ///< Unix time, whole seconds
  std::string value;        ///< the compact JWS
};

/// Seconds since the Unix epoch, with fraction.
using WallClock = std::function<double()>;
/// The system's clock as a WallClock.
double system_wall_clock();

/// Outgoing access tokens of one account: short-lived JSON Web Tokens signed with its API key,
/// cached and renewed before they expire. Share one per account; its calls are thread-safe.
class APIAuthenticator : public Authenticator {
public:
  static constexpr std::string_view AUDIENCE = "api";    ///< the `aud` claim of every token
  static constexpr std::string_view ALGORITHM = "HS256"; ///< how tokens are signed
  static constexpr int TTL = 300;                        ///< lifetime of a token, seconds
  static constexpr int MIN_TTL = 15; ///< a cached token with less left than this is replaced
  static constexpr std::string_view AUTH_HEADER = "Authorization"; ///< the header's name

  /// Throws AuthenticationError "Invalid Account ID: {}." for a malformed account ID.
  APIAuthenticator(std::string account_id, std::string api_key,
                   WallClock clock = system_wall_clock);
  ~APIAuthenticator() override;
  APIAuthenticator(const APIAuthenticator&) = delete;
  APIAuthenticator& operator=(const APIAuthenticator&) = delete;

  /// The cached token, replaced first when it has less than MIN_TTL seconds left.
  std::string get_access_token();
  /// A new token carrying a single-use nonce; it also becomes the cached token.
  std::string get_single_use_token();
  /// Makes a new token, caches it and returns it.
  AccessToken create_token(bool use_nonce = false);
  /// "Bearer " and the access token: the value of the AUTH_HEADER header.
  std::string get_authorization_header();

  /// 43 characters of base64url text from 32 secure random bytes.
  static std::string create_nonce();
  /// True for "RQA-" followed by one or more digits; otherwise throws AuthenticationError.
  static bool validate_account_id(std::string_view account_id);

private:
  std::string account_id_;
  std::string api_key_;
  WallClock clock_;
  std::mutex token_mutex_;
  std::optional<AccessToken> cached_token_;
};

/// Sends through the gate with the authenticator's Authorization header added to `options`:
/// the one way the library makes a call on behalf of an account.
Reply authorized_request(APIAuthenticator& authenticator, std::string_view method,
                         const std::string& url, RequestOptions options = {});

} // namespace ravenquill
