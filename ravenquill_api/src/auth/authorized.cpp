/*
 * Sends requests that carry an account's authorization header, and turns a null authenticator into
 * an APIError. held_request first dereferences its pointer through held_authenticator and then
 * hands the reference to authorized_request, so a missing authenticator ends the call before
 * anything is sent.
 */
#include "auth/authorized.hpp"

#include "ravenquill_api/errors.hpp"

namespace ravenquill {

Reply authorized_request(APIAuthenticator& authenticator, std::string_view method,
                         const std::string& url, RequestOptions options) {
  // The options were taken by value, so the header joins this call's own copy, after any headers
  // already in it.
  options.headers.emplace_back(APIAuthenticator::AUTH_HEADER,
                               authenticator.get_authorization_header());
  return request()(method, url, options);
}

namespace detail {

APIAuthenticator& given_authenticator(const std::shared_ptr<APIAuthenticator>& authenticator) {
  if (!authenticator)
    throw APIError("An APIAuthenticator object is required.");
  return *authenticator;
}

APIAuthenticator& held_authenticator(const std::shared_ptr<APIAuthenticator>& authenticator) {
  if (!authenticator)
    throw APIError("API Authenticator isn't set.");
  return *authenticator;
}

Reply held_request(const std::shared_ptr<APIAuthenticator>& authenticator, std::string_view method,
                   const std::string& url, RequestOptions options) {
  return authorized_request(held_authenticator(authenticator), method, url, std::move(options));
}

} // namespace detail
} // namespace ravenquill
