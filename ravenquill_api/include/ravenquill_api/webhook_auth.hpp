#pragma once
/// @file
/// Verification of the tokens the service puts on webhook callbacks.

#include <span>
#include <string>
#include <string_view>

#include "ravenquill_api/auth.hpp"

namespace ravenquill {

/// Checks the tokens on the service's webhook callbacks against the account's webhook key.
class WebhookAuthenticator : public Authenticator {
public:
  static constexpr std::string_view AUDIENCE = "webhook"; ///< the `aud` claim callbacks carry

  /// An authenticator for callbacks signed with `webhook_key`, checking time claims against
  /// `clock`.
  explicit WebhookAuthenticator(std::string webhook_key, WallClock clock = system_wall_clock);
  ~WebhookAuthenticator() override;
  WebhookAuthenticator(const WebhookAuthenticator&) = delete;
  WebhookAuthenticator& operator=(const WebhookAuthenticator&) = delete;

  /// Verifies the Authorization header of a callback and returns the token's claims. The token
  /// must be signed with the webhook key (HS256, HS384 or HS512), come from the service issuer,
  /// be meant for the "webhook" audience, and be within its time claims give or take
  /// CLOCK_SKEW seconds. Throws AuthenticationError saying why otherwise. Safe to call from
  /// several threads at once.
  nlohmann::ordered_json verify_request(std::string_view authorization_header) const override;

protected:
  ///@{
  /// The values the checks use, read through the object so that a derived class can replace
  /// them.
  virtual std::string issuer() const { return ISSUER(); }
  virtual std::span<const std::string_view> algorithms() const { return ALGORITHMS; }
  virtual int clock_skew() const { return CLOCK_SKEW; }
  ///@}

private:
  std::string webhook_key_;
  WallClock clock_;
};

} // namespace ravenquill
